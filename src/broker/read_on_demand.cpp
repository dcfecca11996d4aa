// A socket's reading: on demand, on the caller's thread, with a readiness
// handle that watches the socket itself. No thread, no queue.
//
// The turn: one caller reads at a time (`reading`), and owns the frame
// reader meanwhile; the others wait for it until their own deadline, and
// try_next does not wait. The state is Open or Ended, changed under the
// mutex; once Ended, the read half is let go by whoever finds the turn free:
// end() itself, or the holder as it gives the turn back.
#include <condition_variable>
#include <mutex>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

#include "broker/read_side.hpp"
#include "broker/socket_readiness.hpp"
#include "broker/write_side.hpp"
#include "codec/frame_reader.hpp"

namespace qel::ipc::detail {

const bool WRITES_TRIED_FIRST = true;

namespace {

// The read half, with the deadline of the read in progress.
struct DeadlineReader {
    IpcReadHalf half;
    Deadline deadline;
    IoResult<std::size_t> read(std::span<std::byte> buffer) { return half.read(buffer, deadline); }
};

}  // namespace

struct ReadSide::State {
    State(Shared& shared_part, IpcReadHalf half)
        : shared(shared_part),
          socket(half.native_handle()),
          source(DeadlineReader{std::move(half), std::nullopt}) {
        frames.emplace(*source, shared.pool);
    }

    // Under the mutex.
    void release() noexcept {
        frames.reset();
        source.reset();
    }
    // The caller that held the turn gives it back. Under the mutex.
    void give_back() noexcept {
        reading = false;
        if (shared.ended) {
            release();
        } else if (socket_readiness && frames) {
            // Frames read ahead of this call keep the handle set though the
            // socket is empty.
            socket_readiness->holds_frame(frames->holds_frame());
        }
        turn_free.notify_all();
    }
    // What follows the state's change to Ended: the handle set for good, the
    // half let go unless a caller holds the turn, the waiters woken. Under
    // the mutex.
    void ended() noexcept {
        if (socket_readiness)
            socket_readiness->ended();
        if (!reading)
            release();
        turn_free.notify_all();
    }
    // The next frame, read by the turn's holder without the lock: nothing
    // when the deadline passed first.
    IoResult<std::optional<FrameBytes>> read_here(Deadline deadline) {
        source->deadline = deadline;
        auto frame = frames->next();
        if (!frame) {
            // Only the deadline times a read out, and the frame reader goes
            // on from where it stood.
            if (frame.error().kind() == ErrorKind::TimedOut) {
                std::lock_guard lock(shared.mutex);
                if (!shared.ended)
                    return std::nullopt;
            }
            auto ending = shared.failed(std::move(frame.error()), frames->inside_frame(),
                                        [this]() noexcept { ended(); });
            if (!ending) {
                std::lock_guard lock(shared.mutex);
                return std::unexpected(shared.reason_now());
            }
            if (ending->stops_connection)
                shared.stop_connection(ending->reason, ending->given);
            return std::unexpected(std::move(ending->given));
        }
        shared.received.add_frame(FRAME_HEADER_LEN + frame->body().size());
        return std::move(*frame);
    }

    Shared& shared;
    // Under the shared mutex from here on.
    std::condition_variable turn_free;
    bool reading = false;
    // Taken at the start: asking the read half later would race the turn's
    // holder letting go of it. Watched only while the reading has not
    // ended, so while the descriptor is open.
    const int socket;
    // Made at the first readiness().
    std::optional<SocketReadiness> socket_readiness;
    // Owned by the turn's holder; gone once Ended and the turn is free.
    std::optional<DeadlineReader> source;
    std::optional<FrameReader<DeadlineReader>> frames;
};

ReadSide::ReadSide(IpcReadHalf half, std::size_t, const ConnectionEnd& connection,
                   StopConnection stop_connection)
    : shared_(connection, std::move(stop_connection)),
      state_(std::make_unique<State>(shared_, std::move(half))) {}

ReadSide::~ReadSide() {
    close();
}

IoResult<void> ReadSide::begin() {
    return {};
}

IoResult<Readiness::Native> ReadSide::readiness() {
    State& s = *state_;
    std::lock_guard lock(shared_.mutex);
    if (!s.socket_readiness) {
        auto made = SocketReadiness::create(shared_.ended ? -1 : s.socket);
        if (!made)
            return std::unexpected(std::move(made.error()));
        s.socket_readiness.emplace(std::move(*made));
        if (shared_.ended)
            s.socket_readiness->ended();
        // A caller reading now says what it left when it gives the turn back.
        else if (!s.reading && s.frames)
            s.socket_readiness->holds_frame(s.frames->holds_frame());
    }
    return s.socket_readiness->native();
}

void ReadSide::drop_readiness() noexcept {
    std::lock_guard lock(shared_.mutex);
    state_->socket_readiness.reset();
}

IoResult<void> ReadSide::wake_at(SteadyClock::time_point when) {
    State& s = *state_;
    std::lock_guard lock(shared_.mutex);
    if (!s.socket_readiness || shared_.ended)
        return {};
    return s.socket_readiness->wake_at(when);
}

IoResult<FrameBytes> ReadSide::next(Deadline deadline) {
    State& s = *state_;
    std::unique_lock lock(shared_.mutex);
    const auto free = [&] { return !s.reading || shared_.ended; };
    if (deadline) {
        if (!s.turn_free.wait_until(lock, *deadline, free))
            return std::unexpected(broker_read_deadline_elapsed());
    } else {
        s.turn_free.wait(lock, free);
    }
    if (shared_.ended)
        return std::unexpected(shared_.reason_now());
    s.reading = true;
    lock.unlock();
    auto frame = s.read_here(deadline);
    lock.lock();
    s.give_back();
    lock.unlock();
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    if (!*frame)
        return std::unexpected(broker_read_deadline_elapsed());
    return std::move(**frame);
}

IoResult<std::optional<FrameBytes>> ReadSide::try_next() {
    State& s = *state_;
    std::unique_lock lock(shared_.mutex);
    if (shared_.ended)
        return std::unexpected(shared_.reason_now());
    // Another caller may be waiting for the brain: this call does not wait
    // for it, and has nothing now.
    if (s.reading)
        return std::nullopt;
    s.reading = true;
    lock.unlock();
    auto frame = s.read_here(SteadyClock::now());
    // Nothing arriving: the moment to give back the receive blocks a burst
    // left mapped.
    if (frame && !*frame)
        shared_.pool.trim();
    lock.lock();
    s.give_back();
    return frame;
}

void ReadSide::end() noexcept {
    std::lock_guard lock(shared_.mutex);
    // A read blocked on the brain is woken by the socket's shutdown.
    if (shared_.end())
        state_->ended();
}

void ReadSide::close() noexcept {
    State& s = *state_;
    std::unique_lock lock(shared_.mutex);
    // A read that the end woke gives its turn back, and the half, first.
    s.turn_free.wait(lock, [&] { return !s.reading; });
    s.release();
}

QueueStats ReadSide::queue_stats() const noexcept {
    // Nothing is read before it is asked for: there is no queue.
    return {};
}

std::chrono::nanoseconds ReadSide::waited_for_room() const noexcept {
    return std::chrono::nanoseconds(0);
}

}  // namespace qel::ipc::detail
