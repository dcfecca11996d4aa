#include "broker/outbox.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <qel/ipc/broker/broker.hpp>

namespace qel::ipc {

namespace {

// Waits on `cv` until `done()` holds, until `until` at most (no limit when
// absent). False when the deadline came first. A deadline that has come is
// not waited for at all: a timed wait until an instant already past still
// puts the thread to sleep in the kernel, for its timer slack (some 50 µs
// on Linux), and a refused send under WhenWritesBackUp::Refuse, whose
// deadline is the moment of the call, must come back at once.
template <class Done>
bool wait_until_done(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     Deadline until, Done done) {
    if (!until) {
        cv.wait(lock, done);
        return true;
    }
    while (!done()) {
        if (SteadyClock::now() >= *until)
            return false;
        cv.wait_until(lock, *until);
    }
    return true;
}

}  // namespace

std::string Outbox::take_buffer() {
    std::lock_guard lock(mutex_);
    if (kept_.empty())
        return {};
    std::string buffer = std::move(kept_.back());
    kept_.pop_back();
    // Clearing a string leaves its capacity, so the next frame can be built without a new
    // allocation.
    kept_bytes_ -= buffer.capacity();
    buffer.clear();
    return buffer;
}

void Outbox::give_back(std::string buffer) noexcept {
    std::lock_guard lock(mutex_);
    keep(std::move(buffer));
}

// A buffer that fails a limit is left with the caller, whose copy frees it. Four buffers of 256
// KiB fill KEPT_BYTES, so a fifth is not kept although only four of the 16 places are used.
void Outbox::keep(std::string&& buffer) noexcept {
    // kept_ has room for KEPT_BUFFERS from the start: this never allocates.
    const std::size_t capacity = buffer.capacity();
    if (kept_.size() < KEPT_BUFFERS && capacity <= KEPT_BUFFER_CAPACITY &&
        kept_bytes_ + capacity <= KEPT_BYTES) {
        kept_.push_back(std::move(buffer));
        kept_bytes_ += capacity;
    }
}

Outbox::Room Outbox::wait_for_room(Deadline until) {
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return ended_ || charged_ < bound_; };
    if (!wait_until_done(room_, lock, until, has_room))
        return Room::Full;
    return ended_ ? Room::Ended : Room::Free;
}

Outbox::Pushed Outbox::push(std::string frame, Deadline room_until) {
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return ended_ || charged_ < bound_; };
    if (!wait_until_done(room_, lock, room_until, has_room)) {
        keep(std::move(frame));
        return Pushed::NoRoom;
    }
    if (ended_) {
        keep(std::move(frame));
        return Pushed::Ended;
    }
    charge(frame);
    frames_.push_back(std::move(frame));
    // Woken after the lock is let go, so the writer does not wake only to
    // wait for it.
    lock.unlock();
    work_.notify_one();
    return Pushed::Queued;
}

// Touches the handle only when the answer changes. With a bound of 1000, going from 900 to 1100
// clears it, 1100 to 1200 does nothing, and falling to 950 sets it again.
void Outbox::follow_room() noexcept {
    if (!room_ready_)
        return;
    const bool room = ended_ || charged_ < bound_;
    if (room == room_signalled_)
        return;
    if (room)
        room_ready_->set();
    else
        room_ready_->clear();
    room_signalled_ = room;
}

IoResult<Readiness::Native> Outbox::room_readiness() {
    std::lock_guard lock(mutex_);
    if (!room_ready_) {
        auto made = Readiness::create();
        if (!made)
            return std::unexpected(std::move(made.error()));
        room_ready_.emplace(std::move(*made));
        // Starting from false lets follow_room() set the new handle at once if there is room
        // already.
        room_signalled_ = false;
        follow_room();
    }
    return room_ready_->native();
}

void Outbox::drop_room_readiness() noexcept {
    std::lock_guard lock(mutex_);
    room_ready_.reset();
}

void Outbox::charge(const std::string& frame) noexcept {
    charged_ += charge_of(frame);
    follow_room();
    frames_charged_.set(++charged_frames_);
    high_water_frames_.raise_to(charged_frames_);
    high_water_bytes_.raise_to(charged_.load(std::memory_order_relaxed));
}

bool Outbox::begin_direct(const std::string& frame) {
    std::lock_guard lock(mutex_);
    // Any frame queued or in flight must go out first, or the direct write would overtake it or
    // cut into it.
    if (ended_ || !frames_.empty() || in_flight_ != 0)
        return false;
    charge(frame);
    in_flight_ = 1;
    return true;
}

bool Outbox::end_direct(std::string frame, std::size_t written) {
    std::unique_lock lock(mutex_);
    in_flight_ = 0;
    if (written < frame.size() && !ended_) {
        // Still charged: the writer goes on from where the sender stopped.
        head_written_ = written;
        // begin_direct() required an empty queue, so with senders taking turns this frame lands at
        // the front, where head_written_ applies.
        frames_.push_back(std::move(frame));
        lock.unlock();
        work_.notify_one();
        return true;
    }
    // A frame that went out whole counts as a success even if the queue ended during the write.
    const bool whole = written >= frame.size();
    charged_ -= charge_of(frame);
    frames_charged_.set(--charged_frames_);
    follow_room();
    keep(std::move(frame));
    room_.notify_all();
    written_.notify_all();
    return whole;
}

IoResult<void> Outbox::drain(Deadline deadline) {
    std::unique_lock lock(mutex_);
    // Ended, the queue has nothing more to write for the caller: a last word
    // on its way is the connection's, and may wait on a brain that stopped
    // reading.
    const auto done = [&] { return ended_ || (frames_.empty() && in_flight_ == 0); };
    if (!wait_until_done(written_, lock, deadline, done))
        return std::unexpected(write_deadline_elapsed());
    if (ended_)
        return std::unexpected(*ended_);
    return {};
}

void Outbox::wait_written(SteadyClock::time_point until) {
    std::unique_lock lock(mutex_);
    (void)wait_until_done(written_, lock, until, [&] {
        return (ended_ && !last_word_) || (frames_.empty() && in_flight_ == 0);
    });
}

bool Outbox::take(std::vector<std::string>& batch, std::size_t most, std::size_t& skip,
                  bool& final) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return ended_ || !frames_.empty(); });
    // Ended with a last word: what is left goes out first.
    if (ended_ && (!last_word_ || frames_.empty()))
        return false;
    final = ended_.has_value();
    skip = std::exchange(head_written_, 0);
    std::size_t bytes = 0;
    while (batch.size() < most && !frames_.empty() &&
           (batch.empty() || bytes + frames_.front().capacity() <= BATCH_BYTES)) {
        bytes += frames_.front().capacity();
        batch.push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
    in_flight_ += batch.size();
    return true;
}

void Outbox::written(std::vector<std::string>& batch) noexcept {
    std::lock_guard lock(mutex_);
    for (auto& frame : batch) {
        // The charge is read before keep() may move the buffer away and change its capacity.
        charged_ -= charge_of(frame);
        keep(std::move(frame));
    }
    in_flight_ -= batch.size();
    charged_frames_ -= batch.size();
    frames_charged_.set(charged_frames_);
    follow_room();
    batch.clear();
    room_.notify_all();
    written_.notify_all();
}

void Outbox::end(IoError reason, std::optional<std::string> last,
                 std::size_t last_written) noexcept {
    std::lock_guard lock(mutex_);
    const bool first = !ended_;
    if (first)
        ended_.emplace(std::move(reason));
    stopped_.store(true, std::memory_order_release);
    // A frame a sender began stays ahead of the last word: cutting it would
    // leave the brain a frame it cannot read.
    const bool keep_head = first && last && head_written_ != 0 && !frames_.empty();
    const std::size_t kept = keep_head ? 1 : 0;
    for (std::size_t i = kept; i < frames_.size(); ++i)
        charged_ -= charge_of(frames_[i]);
    charged_frames_ -= frames_.size() - kept;
    frames_.resize(kept);
    if (!keep_head)
        head_written_ = 0;
    last_word_ = first && last.has_value();
    if (last_word_) {
        try {
            frames_.push_back(std::move(*last));
            charge(frames_.back());
            // Only a last word the connection took part of already, with
            // nothing begun ahead of it.
            if (!keep_head)
                head_written_ = last_written;
        } catch (const std::bad_alloc&) {
            // No room for a last word: the end comes without it.
            last_word_ = false;
        }
    }
    frames_charged_.set(charged_frames_);
    follow_room();
    room_.notify_all();
    work_.notify_all();
    written_.notify_all();
}

std::optional<IoError> Outbox::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::size_t Outbox::queued_bytes() const noexcept {
    // Relaxed is enough for a bare number that guards no other data.
    return charged_.load(std::memory_order_relaxed);
}

QueueStats Outbox::stats() const noexcept {
    // The four figures are read one by one without the lock, so they may belong to slightly
    // different moments.
    return {static_cast<std::size_t>(frames_charged_.get()),
            charged_.load(std::memory_order_relaxed),
            static_cast<std::size_t>(high_water_frames_.get()),
            static_cast<std::size_t>(high_water_bytes_.get())};
}

}  // namespace qel::ipc
