#pragma once
// An unbounded channel between threads: any number of items in order, a
// receive that waits until an absolute instant and tells a time-out from a
// disconnection, and a send that fails once the receiving end is gone.
//
// The reader thread is the only sender of a brain's channel and its owner the
// only receiver, but nothing here depends on that.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qel::ipc {

enum class RecvError {
    // The deadline passed with nothing queued.
    Timeout,
    // Nothing is queued and every sender is gone, so nothing ever will be.
    Disconnected,
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable item_or_hangup;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Only a waiting receiver needs a notification; a sender skips the
    // system call otherwise.
    bool receiver_waiting = false;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Queues the item, or hands it back when the receiver has been dropped.
    std::expected<void, T> send(T item) {
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive)
                return std::unexpected(std::move(item));
            state_->items.push_back(std::move(item));
            wake = state_->receiver_waiting;
        }
        if (wake)
            state_->item_or_hangup.notify_one();
        return {};
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() noexcept {
        if (!state_)
            return;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            wake = --state_->senders == 0 && state_->receiver_waiting;
        }
        if (wake)
            state_->item_or_hangup.notify_one();
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    using Clock = std::chrono::steady_clock;
    // The last part of a timed wait, spent polling instead of asleep.
    static constexpr auto PRECISE_STRETCH = std::chrono::milliseconds(2);

    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits without limit for the next item.
    std::expected<T, RecvError> recv() {
        return wait_for_item([](auto& lock, auto& cv) { cv.wait(lock); });
    }

    // Waits until the deadline at most. An item already queued is delivered
    // even when the deadline has passed.
    //
    // A thread put to sleep until an instant wakes when the timer's slack and
    // the scheduler let it, often a few hundred microseconds late and on a
    // busy machine milliseconds late. So the wait sleeps only until
    // PRECISE_STRETCH before the deadline and spends the rest polling, on the
    // processor already: the time-out comes neither early nor late. That
    // costs at most PRECISE_STRETCH of processor time per time-out.
    std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
        const auto wake = deadline > Clock::time_point::min() + PRECISE_STRETCH
                              ? deadline - PRECISE_STRETCH
                              : deadline;
        auto item = wait_for_item([wake](auto& lock, auto& cv) -> bool {
            return cv.wait_until(lock, wake) == std::cv_status::no_timeout || Clock::now() < wake;
        });
        if (item || item.error() == RecvError::Disconnected)
            return item;
        for (;;) {
            item = try_recv();
            if (item || item.error() == RecvError::Disconnected || Clock::now() >= deadline)
                return item;
            relax();
        }
    }

    // Takes a queued item without waiting.
    std::expected<T, RecvError> try_recv() {
        return wait_for_item([](auto&, auto&) { return false; });
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    // wait(lock, cv) blocks once; it returns false when the wait should give
    // up (the deadline passed). Spurious wake-ups just go round again.
    template <class Wait>
    std::expected<T, RecvError> wait_for_item(Wait wait) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (!state_->items.empty()) {
                T item = std::move(state_->items.front());
                state_->items.pop_front();
                return item;
            }
            if (state_->senders == 0)
                return std::unexpected(RecvError::Disconnected);
            state_->receiver_waiting = true;
            const bool keep_waiting = call_wait(wait, lock);
            state_->receiver_waiting = false;
            if (!keep_waiting && state_->items.empty()) {
                if (state_->senders == 0)
                    return std::unexpected(RecvError::Disconnected);
                return std::unexpected(RecvError::Timeout);
            }
        }
    }

    // A pause between two polls that lets a sibling hardware thread run.
    static void relax() noexcept {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    template <class Wait>
    bool call_wait(Wait& wait, std::unique_lock<std::mutex>& lock) {
        if constexpr (std::is_void_v<decltype(wait(lock, state_->item_or_hangup))>) {
            wait(lock, state_->item_or_hangup);
            return true;
        } else {
            return wait(lock, state_->item_or_hangup);
        }
    }

    void release() noexcept {
        if (!state_)
            return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            // Items still queued die with the last owner of the state.
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qel::ipc
