#pragma once
// How the queue between a reader thread and its owner works: included only
// where a kind of frame's queue is made (explicit instantiation), so the
// rest of the library sees the declaration alone.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "io/frame_queue.hpp"
#include "io/tally.hpp"
#include "io/wake_word.hpp"

namespace qel::ipc {

namespace detail {

// Frames in a ring that grows by doubling. Only the producer allocates or
// frees its storage: a ring grown by a burst is given up by the producer
// when it next finds the ring empty.
template <class Frame>
class FrameRing {
  public:
    static constexpr std::size_t SMALL = 64;
    static constexpr std::size_t SHRINK_ABOVE = 4096;

    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }

    void push(Frame frame) {
        if (count_ == 0 && slots_.size() > SHRINK_ABOVE) {
            slots_ = std::vector<Frame>(SMALL);
            head_ = 0;
        }
        if (count_ == slots_.size())
            grow();
        slots_[(head_ + count_) % slots_.size()] = std::move(frame);
        ++count_;
    }

    Frame pop() {
        Frame frame = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return frame;
    }

  private:
    void grow() {
        std::vector<Frame> bigger(slots_.empty() ? SMALL : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        slots_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<Frame> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace detail

template <class Frame>
struct BasicFrameQueue<Frame>::State {
    std::mutex mutex;
    // The consumer sleeps on this word, outside the lock; the producer moves
    // it on under the lock and wakes the consumer after releasing it.
    WakeWord item_or_end;
    std::condition_variable room_or_close;
    detail::FrameRing<Frame> frames;
    std::optional<IoError> error;
    std::size_t limit = 0;
    std::atomic<std::size_t> queued{0};
    // For stats(): written under the lock, read without it.
    detail::Tally frames_queued;
    detail::Tally high_water_frames;
    detail::Tally high_water_bytes;
    detail::Tally consumer_wakes;
    // Written by the producer alone.
    detail::Tally waited_for_room_ns;
    bool producer_done = false;
    bool consumer_gone = false;
    // Only a waiting side needs a notification; the other skips the call.
    // The producer clears consumer_waiting as it wakes the consumer, so that
    // frames pushed before the consumer runs again wake it only once.
    bool consumer_waiting = false;
    bool producer_waiting = false;
    // Frames of the producer's run so far (push with another to follow).
    std::size_t run = 0;
    // Asked for by a consumer in an event loop; absent, nothing is paid.
    std::optional<Readiness> readiness;
    bool ready = false;
    // nudge() since the last try_recv: written under the lock, read by
    // try_recv without it first.
    std::atomic<bool> nudged{false};

    // Under the lock, after what the consumer waits for changes: whether it
    // is to be woken once the lock is released.
    bool wake_consumer() noexcept {
        if (!consumer_waiting)
            return false;
        consumer_waiting = false;
        item_or_end.advance();
        consumer_wakes.add();
        return true;
    }

    // Under the lock, at each push: whether the producer's run of frames
    // goes on past this one, the consumer left asleep. Counted from the
    // run's first frame; a run that ends starts the count anew.
    bool run_goes_on(bool another_follows) noexcept {
        if (another_follows && ++run < BasicFrameQueue::RUN_MOST)
            return true;
        run = 0;
        return false;
    }

    // Under the lock, after any change: the handle follows whether try_recv
    // would give something, touched only when that changes.
    void show_readiness() noexcept {
        if (!readiness) [[likely]]
            return;
        const bool now = !frames.empty() || error || producer_done || consumer_gone ||
                         nudged.load(std::memory_order_relaxed);
        if (now == ready)
            return;
        ready = now;
        if (now)
            readiness->set();
        else
            readiness->clear();
    }
};

template <class Frame>
BasicFrameQueue<Frame>::BasicFrameQueue(std::optional<std::size_t> max_queued_bytes)
    : state_(std::make_unique<State>()) {
    state_->limit = max_queued_bytes.value_or(0);
}

template <class Frame>
BasicFrameQueue<Frame>::~BasicFrameQueue() = default;

template <class Frame>
bool BasicFrameQueue<Frame>::wait_for_room() {
    State& s = *this->state_;
    if (s.limit == 0)
        return true;
    std::unique_lock lock(s.mutex);
    if (s.consumer_gone || s.queued.load(std::memory_order_relaxed) < s.limit)
        return !s.consumer_gone;
    // A run of frames pushed with another to follow may end here: the
    // consumer hears of them before the producer sleeps.
    s.run = 0;
    if (!s.frames.empty() && s.wake_consumer()) {
        lock.unlock();
        s.item_or_end.wake_one();
        lock.lock();
    }
    const auto waiting_since = Clock::now();
    while (!s.consumer_gone && s.queued.load(std::memory_order_relaxed) >= s.limit) {
        s.producer_waiting = true;
        s.room_or_close.wait(lock);
        s.producer_waiting = false;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - waiting_since);
    s.waited_for_room_ns.add(static_cast<std::uint64_t>(waited.count()));
    return !s.consumer_gone;
}

template <class Frame>
bool BasicFrameQueue<Frame>::push(Frame frame, bool another_follows) {
    State& s = *this->state_;
    bool wake = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.consumer_gone)
            return false;
        // Counted once queued: a ring that cannot grow throws and leaves the
        // count as it was.
        const std::size_t charge = frame.charge;
        s.frames.push(std::move(frame));
        const std::size_t queued = s.queued.load(std::memory_order_relaxed) + charge;
        s.queued.store(queued, std::memory_order_relaxed);
        s.frames_queued.set(s.frames.size());
        s.high_water_frames.raise_to(s.frames.size());
        s.high_water_bytes.raise_to(queued);
        s.show_readiness();
        // A consumer asleep stays so, still marked waiting, until the run's
        // last push.
        wake = !s.run_goes_on(another_follows) && s.wake_consumer();
    }
    if (wake)
        s.item_or_end.wake_one();
    return true;
}

template <class Frame>
bool BasicFrameQueue<Frame>::push_error(IoError error) {
    State& s = *this->state_;
    bool wake = false;
    {
        std::lock_guard lock(s.mutex);
        if (s.consumer_gone)
            return false;
        s.error = std::move(error);
        s.run = 0;
        s.show_readiness();
        wake = s.wake_consumer();
    }
    if (wake)
        s.item_or_end.wake_one();
    return true;
}

template <class Frame>
void BasicFrameQueue<Frame>::finish() {
    State& s = *this->state_;
    bool wake = false;
    {
        std::lock_guard lock(s.mutex);
        s.producer_done = true;
        s.run = 0;
        s.show_readiness();
        wake = s.wake_consumer();
    }
    if (wake)
        s.item_or_end.wake_one();
}

template <class Frame>
std::expected<IoResult<Frame>, RecvError> BasicFrameQueue<Frame>::recv(
    std::optional<Clock::time_point> deadline, IdleCall idle) {
    State& s = *this->state_;
    bool idle_wanted = true;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (!s.frames.empty()) {
            Frame frame = s.frames.pop();
            s.queued.store(s.queued.load(std::memory_order_relaxed) - frame.charge,
                           std::memory_order_relaxed);
            s.frames_queued.set(s.frames.size());
            // A producer waiting at the bound is let go only once a quarter of
            // it is free again, not for every frame taken.
            const bool room = s.producer_waiting &&
                              s.queued.load(std::memory_order_relaxed) < s.limit - s.limit / 4;
            if (room)
                s.producer_waiting = false;
            s.show_readiness();
            lock.unlock();
            if (room)
                s.room_or_close.notify_one();
            return IoResult<Frame>(std::move(frame));
        }
        if (s.error) {
            IoError error = std::move(*s.error);
            s.error.reset();
            s.show_readiness();
            return IoResult<Frame>(std::unexpected(std::move(error)));
        }
        if (s.producer_done || s.consumer_gone)
            return std::unexpected(RecvError::Disconnected);
        const auto now = Clock::now();
        if (deadline && now >= *deadline)
            return std::unexpected(RecvError::Timeout);
        // Asleep in the kernel until the deadline itself (or an idle tick
        // before it): a time-out wakes the thread once, never before the
        // deadline, and nothing polls.
        auto until = deadline.value_or(Clock::time_point::max());
        const bool ticking = idle_wanted && idle.call != nullptr && idle.after.count() > 0 &&
                             until - now > idle.after;
        if (ticking)
            until = now + std::chrono::duration_cast<Clock::duration>(idle.after);
        s.consumer_waiting = true;
        const std::uint32_t seen = s.item_or_end.current();
        lock.unlock();
        s.item_or_end.wait(seen,
                           until == Clock::time_point::max() ? std::nullopt : std::optional(until));
        lock.lock();
        s.consumer_waiting = false;
        const bool still_idle =
            s.frames.empty() && !s.error && !s.producer_done && !s.consumer_gone;
        if (ticking && still_idle && Clock::now() >= until) {
            lock.unlock();
            idle_wanted = idle.call(idle.context);
            lock.lock();
        }
    }
}

template <class Frame>
void BasicFrameQueue<Frame>::close() {
    State& s = *this->state_;
    bool wake_producer = false;
    bool wake_consumer = false;
    {
        std::lock_guard lock(s.mutex);
        s.consumer_gone = true;
        // The frames go back to their blocks; the ring stays the producer's.
        while (!s.frames.empty())
            s.frames.pop();
        s.queued.store(0, std::memory_order_relaxed);
        s.frames_queued.set(0);
        s.error.reset();
        s.show_readiness();
        wake_producer = s.producer_waiting;
        // A consumer asleep in recv (another thread of the owner's) hears
        // of the close from the queue itself, not from the producer.
        wake_consumer = s.wake_consumer();
    }
    if (wake_producer)
        s.room_or_close.notify_one();
    if (wake_consumer)
        s.item_or_end.wake_one();
}

template <class Frame>
std::expected<IoResult<Frame>, RecvError> BasicFrameQueue<Frame>::try_recv() {
    State& s = *this->state_;
    if (s.nudged.load(std::memory_order_relaxed)) {
        std::lock_guard lock(s.mutex);
        s.nudged.store(false, std::memory_order_relaxed);
        s.show_readiness();
    }
    // A deadline long past: recv gives what is queued and never waits.
    return recv(Clock::time_point::min());
}

template <class Frame>
void BasicFrameQueue<Frame>::nudge() noexcept {
    State& s = *this->state_;
    std::lock_guard lock(s.mutex);
    s.nudged.store(true, std::memory_order_relaxed);
    s.show_readiness();
}

template <class Frame>
IoResult<Readiness::Native> BasicFrameQueue<Frame>::readiness() {
    State& s = *this->state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.readiness)
            return s.readiness->native();
    }
    // Made outside the lock, which the producer should not wait on for a
    // system call.
    auto made = Readiness::create();
    if (!made)
        return std::unexpected(std::move(made.error()));
    std::lock_guard lock(s.mutex);
    if (!s.readiness) {
        s.readiness = std::move(*made);
        s.ready = false;
        s.show_readiness();
    }
    return s.readiness->native();
}

template <class Frame>
void BasicFrameQueue<Frame>::drop_readiness() noexcept {
    State& s = *this->state_;
    std::optional<Readiness> dropped;
    {
        std::lock_guard lock(s.mutex);
        dropped.swap(s.readiness);
        s.ready = false;
    }
}

template <class Frame>
bool BasicFrameQueue<Frame>::consumer_asleep() const noexcept {
    State& s = *this->state_;
    std::lock_guard lock(s.mutex);
    return s.consumer_waiting;
}

template <class Frame>
std::uint64_t BasicFrameQueue<Frame>::consumer_wakes() const noexcept {
    return state_->consumer_wakes.get();
}

template <class Frame>
std::size_t BasicFrameQueue<Frame>::queued_bytes() const noexcept {
    return state_->queued.load(std::memory_order_relaxed);
}

template <class Frame>
QueueStats BasicFrameQueue<Frame>::stats() const noexcept {
    const State& s = *state_;
    return {static_cast<std::size_t>(s.frames_queued.get()),
            s.queued.load(std::memory_order_relaxed),
            static_cast<std::size_t>(s.high_water_frames.get()),
            static_cast<std::size_t>(s.high_water_bytes.get())};
}

template <class Frame>
std::chrono::nanoseconds BasicFrameQueue<Frame>::waited_for_room() const noexcept {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(state_->waited_for_room_ns.get()));
}

}  // namespace qel::ipc
