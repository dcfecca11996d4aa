#pragma once
// The broker's writing to one brain: on the sender's thread while the
// connection takes each frame whole at once; once it does not (and always on
// Windows, whose named pipes have no write that can be tried without
// waiting), through the write queue (Outbox) and the connection's writer
// thread, "brk-ipc-writer".
//
// The writing is one state, changed only in set_state() under mutex_:
//
//   Direct ──a frame the connection did not take whole; writer started──▶ Queued
//   Direct, Queued ──a write failed, or the broker ended the connection──▶ Ended
//
// Ended refuses every frame at once; the write half is shut then, or, when
// the broker's end has a last word for the brain, once the writer thread
// has written it.
//
//   state    who writes                        put(frame)
//   Direct   the sender, at once, without      written whole, or the rest
//            waiting; no thread                queued as the state moves on
//   Queued   the writer thread; a sender       written at once while nothing
//            while nothing waits               waits, else queued
//   Ended    nobody: the write half is shut    fails with the reason
//            (and dropped once no thread
//            can use it)
//
// A thread that cannot be started ends the writing with its error: the
// frame it was for was cut, and nobody waits on a queue nothing empties.
// Senders are taken one at a time by the caller's send lock; put() never
// waits, so the lock is never held across a wait (wait_for_room comes
// first, without it).

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/outbox.hpp"
#include "io/tally.hpp"

namespace qel::ipc::detail {

// Whether a send may try to write its frame at once. A named pipe has no
// write that can be tried without waiting: there every frame goes through
// the writer thread, started with the connection. Defined beside the
// platform's reading (read_on_demand.cpp, read_on_thread.cpp).
extern const bool WRITES_TRIED_FIRST;

enum class WriteState : std::uint8_t { Direct, Queued, Ended };

class WriteSide {
  public:
    WriteSide(IpcWriteHalf half, std::size_t max_queued_bytes);
    WriteSide(const WriteSide&) = delete;
    WriteSide& operator=(const WriteSide&) = delete;
    ~WriteSide();

    // Starts the writer thread where frames always go through it.
    IoResult<void> begin();

    // ---- Senders, under the caller's send lock except wait_for_room.
    std::string take_buffer() { return outbox_.take_buffer(); }
    void give_back(std::string buffer) noexcept { outbox_.give_back(std::move(buffer)); }
    Outbox::Room wait_for_room(Deadline until) { return outbox_.wait_for_room(until); }
    IoResult<Readiness::Native> room_readiness() { return outbox_.room_readiness(); }
    void drop_room_readiness() noexcept { outbox_.drop_room_readiness(); }
    // Writes the frame (its length in front) or queues it; never waits. A
    // frame is refused only once the writing has ended: with its reason.
    IoResult<void> put(std::string frame);
    IoResult<void> drain(Deadline deadline);
    std::size_t queued_bytes() const noexcept { return outbox_.queued_bytes(); }
    std::size_t bound() const noexcept { return outbox_.bound(); }
    QueueStats queue_stats() const noexcept { return outbox_.stats(); }
    const TrafficTally& sent() const noexcept { return sent_; }

    // Ended with this reason unless ended already: frames are refused from
    // now on, what is queued is dropped and the connection is shut in both
    // directions. True if this call ended it.
    //
    // With a `last` frame (the caller holds the send lock, so no sender is
    // writing), the connection is shut only once it is out: written at once
    // as far as the connection takes it, the rest (or, with frames queued,
    // all of it, after the frame being written, in place of the frames that
    // wait) by the writer thread, started for it if need be, waiting for
    // the brain. Meanwhile the reading is stopped, so that no read waits on
    // the brain, and close() cuts the last word short.
    bool end(const IoError& reason, std::optional<std::string> last = std::nullopt) noexcept;
    // Why frames are refused, once ended.
    std::optional<IoError> failure() const;
    // Neither ended nor closed by the brain, asked of the connection.
    bool open() const noexcept;
    // Joins the writer thread and drops the write half. After end(): a last
    // word still going out gets until `last_word_until`, then is cut short.
    void close(SteadyClock::time_point last_word_until = SteadyClock::time_point::min()) noexcept;

  private:
    // The one place the state changes. Under mutex_.
    void set_state(WriteState next, std::optional<IoError> reason = std::nullopt) noexcept;
    // Direct → Queued. Under mutex_.
    IoResult<void> start_writer();
    void run() noexcept;
    // Writes a batch's pieces in order, as much as the connection takes at
    // once and, when it takes nothing, the rest of one frame waiting for
    // the brain, so that an end that comes meanwhile stops the batch at the
    // frame's end: the frames after it are dropped, not written ahead of a
    // last word. `head_begun`: a sender wrote part of the first already.
    // `final`: taken after the end, written whole.
    IoResult<void> write_batch(IpcWriteHalf& half, std::span<std::span<const std::byte>> pieces,
                               bool head_begun, bool final);

    Outbox outbox_;
    mutable std::mutex mutex_;
    WriteState state_ = WriteState::Direct;
    std::optional<IoError> reason_;
    // Present until no frame can go out any more: dropped by the writer
    // thread as it ends, or by whoever ends a writing that has none, so
    // that the brain sees the end as soon as the reading has ended too (a
    // named pipe's peer sees it only then).
    std::optional<IpcWriteHalf> half_;
    std::thread thread_;
    // Moved by one writer at a time: a sender writing at once (the outbox
    // holds the writer thread off meanwhile), or the writer thread.
    TrafficTally sent_;
};

}  // namespace qel::ipc::detail
