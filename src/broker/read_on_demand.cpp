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
    State(IpcReadHalf half, StopConnection stop)
        : stop_connection(std::move(stop)),
          socket(half.native_handle()),
          source(DeadlineReader{std::move(half), std::nullopt}) {
        frames.emplace(*source, pool);
    }

    IoError reason_now() const { return reason.value_or(brain_closed()); }
    // Under mutex.
    void release() noexcept {
        frames.reset();
        source.reset();
    }
    // The caller that held the turn gives it back. Under mutex.
    void give_back() noexcept {
        reading = false;
        if (ended) {
            release();
        } else if (socket_readiness && frames) {
            // Frames read ahead of this call keep the handle set though the
            // socket is empty.
            socket_readiness->holds_frame(frames->holds_frame());
        }
        turn_free.notify_all();
    }
    // The one place the state changes: Open → Ended, once. Under mutex.
    bool end(IoError why, bool by_the_broker) noexcept {
        if (ended)
            return false;
        ended = true;
        by_broker = by_the_broker;
        reason.emplace(std::move(why));
        if (socket_readiness)
            socket_readiness->ended();
        if (!reading)
            release();
        turn_free.notify_all();
        return true;
    }
    // The reading ended on a read error, met by the turn's holder: what to
    // hand over, nothing when the broker had ended it already.
    std::optional<ReadEnding> failed(IoError error) {
        std::unique_lock lock(mutex);
        if (ended)
            return std::nullopt;
        ReadEnding ending = ending_of(std::move(error), frames->inside_frame());
        end(copy_for_record(ending.reason), false);
        lock.unlock();
        reader.ended(ReaderState::Ended, copy_for_record(ending.given));
        return ending;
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
                std::lock_guard lock(mutex);
                if (!ended)
                    return std::nullopt;
            }
            auto ending = failed(std::move(frame.error()));
            if (!ending) {
                std::lock_guard lock(mutex);
                return std::unexpected(reason_now());
            }
            if (ending->stops_connection)
                stop_connection(ending->reason, ending->given);
            return std::unexpected(std::move(ending->given));
        }
        received.add_frame(FRAME_HEADER_LEN + frame->body().size());
        return std::move(*frame);
    }

    const StopConnection stop_connection;
    ReceivePool pool;
    mutable std::mutex mutex;
    std::condition_variable turn_free;
    bool ended = false;
    bool reading = false;
    bool by_broker = false;
    std::optional<IoError> reason;
    // Taken at the start: asking the read half later would race the turn's
    // holder letting go of it. Watched only while the reading has not
    // ended, so while the descriptor is open.
    const int socket;
    // Made at the first readiness().
    std::optional<SocketReadiness> socket_readiness;
    // Owned by the turn's holder; gone once Ended and the turn is free.
    std::optional<DeadlineReader> source;
    std::optional<FrameReader<DeadlineReader>> frames;
    // Moved by the turn's holder.
    TrafficTally received;
    ReaderRecord reader;
};

ReadSide::ReadSide(IpcReadHalf half, std::size_t, StopConnection stop_connection)
    : state_(std::make_unique<State>(std::move(half), std::move(stop_connection))) {}

ReadSide::~ReadSide() {
    close();
}

IoResult<void> ReadSide::begin() {
    return {};
}

IoResult<Readiness::Native> ReadSide::readiness() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.socket_readiness) {
        auto made = SocketReadiness::create(s.ended ? -1 : s.socket);
        if (!made)
            return std::unexpected(std::move(made.error()));
        s.socket_readiness.emplace(std::move(*made));
        if (s.ended)
            s.socket_readiness->ended();
        // A caller reading now says what it left when it gives the turn back.
        else if (!s.reading && s.frames)
            s.socket_readiness->holds_frame(s.frames->holds_frame());
    }
    return s.socket_readiness->native();
}

void ReadSide::drop_readiness() noexcept {
    std::lock_guard lock(state_->mutex);
    state_->socket_readiness.reset();
}

IoResult<void> ReadSide::wake_at(SteadyClock::time_point when) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.socket_readiness || s.ended)
        return {};
    return s.socket_readiness->wake_at(when);
}

IoResult<FrameBytes> ReadSide::next(Deadline deadline) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto free = [&] { return !s.reading || s.ended; };
    if (deadline) {
        if (!s.turn_free.wait_until(lock, *deadline, free))
            return std::unexpected(broker_read_deadline_elapsed());
    } else {
        s.turn_free.wait(lock, free);
    }
    if (s.ended)
        return std::unexpected(s.reason_now());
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
    std::unique_lock lock(s.mutex);
    if (s.ended)
        return std::unexpected(s.reason_now());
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
        s.pool.trim();
    lock.lock();
    s.give_back();
    return frame;
}

void ReadSide::end(const IoError& reason) noexcept {
    std::lock_guard lock(state_->mutex);
    // A read blocked on the brain is woken by the socket's shutdown.
    state_->end(copy_for_record(reason), true);
}

void ReadSide::close() noexcept {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    // A read that the end woke gives its turn back, and the half, first.
    s.turn_free.wait(lock, [&] { return !s.reading; });
    s.release();
}

bool ReadSide::ended() const {
    std::lock_guard lock(state_->mutex);
    return state_->ended;
}

const TrafficTally& ReadSide::received() const noexcept {
    return state_->received;
}

void ReadSide::count_frame(std::size_t wire_bytes) noexcept {
    state_->received.add_frame(wire_bytes);
}

QueueStats ReadSide::queue_stats() const noexcept {
    // Nothing is read before it is asked for: there is no queue.
    return {};
}

ReaderStats ReadSide::reader_stats() const noexcept {
    ReaderStats stats = state_->reader.get(std::chrono::nanoseconds(0));
    // Nobody records that the broker ended the connection until the next
    // read: its reason stands for that record.
    if (stats.state == ReaderState::Running) {
        std::lock_guard lock(state_->mutex);
        if (state_->by_broker && state_->reason) {
            stats.state = ReaderState::Stopped;
            stats.ended_by = copy_for_record(*state_->reason);
        }
    }
    return stats;
}

}  // namespace qel::ipc::detail
