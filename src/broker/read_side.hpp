#pragma once
// The broker's reading of one brain, one of two ways, the platform's file
// chosen by CMake:
//
//   read_on_demand.cpp (a socket): on the caller's thread, one caller at a
//   time, each read with its caller's deadline; an event loop waits on the
//   socket itself (SocketReadiness), so nothing crosses a thread.
//   read_on_thread.cpp (a named pipe, which has no such wait): the
//   connection's reader thread, "brk-ipc-reader", started with the
//   connection, reads into a bounded queue that the callers take from.
//
// Either way the reading is Open until it ends, once, for the first of: the
// brain left, a read failed, or the broker ended the connection (end()).
//
//   state   on demand                         on the thread
//   Open    the caller holding the turn       the reader thread reads,
//           reads, with its deadline; the     without a deadline; callers
//           others wait for the turn until    take from the queue
//           theirs
//   Ended   nobody reads, and the read half   the thread lets go of the read
//           is let go at once (by the turn's  half as it ends; callers take
//           holder as it gives the turn       what is queued, then the
//           back); calls give the reason      reason (the broker's own at
//                                             once)
//
// The reason is not kept here when it is the broker's: that one lives in
// the connection's end (ConnectionEnd), which the reading holds a reference
// to and asks without a lock. The reading keeps only what it found itself
// (the brain left, a frame too large, ...), and only when it found it before
// the broker ended the connection; once the broker's end came first, every
// call gives the broker's reason.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/connection_end.hpp"
#include "codec/frame_reader.hpp"
#include "io/readiness.hpp"
#include "io/tally.hpp"

namespace qel::ipc::detail {

// What a read error gives: the error handed over once, what every later
// call says, and whether the broker gives up on the brain for it.
struct ReadEnding {
    IoError given;
    IoError reason;
    bool stops_connection = false;
};
// `inside_frame`: the error came with part of a frame read.
ReadEnding ending_of(IoError error, bool inside_frame);

class ReadSide {
  public:
    // Called, on whichever thread met it and with no lock of the read side
    // held, when the broker stops reading a brain for a fault of the
    // brain's (a frame too large, memory the next frame cannot have): the
    // connection cannot go on.
    using StopConnection = std::function<void(const IoError& reason, const IoError& fault)>;

    ReadSide(IpcReadHalf half, std::size_t max_queued_bytes, const ConnectionEnd& connection,
             StopConnection stop_connection);
    ReadSide(const ReadSide&) = delete;
    ReadSide& operator=(const ReadSide&) = delete;
    ~ReadSide();

    // Starts what the platform's reading needs from the start (the reader
    // thread); fails only when it cannot be had.
    IoResult<void> begin();
    // The handle an event loop waits on: set while try_next has something
    // to give at once, and for good once Ended.
    IoResult<Readiness::Native> readiness();
    void drop_readiness() noexcept;
    // The handle, once made, is set from `when` on until the next call (the
    // keep-alive's moment): on a socket the readiness set's timer, on a
    // named pipe a timer of the system's pool that nudges the queue.
    IoResult<void> wake_at(SteadyClock::time_point when);

    // The brain's next frame, its body undecoded, waiting until the deadline
    // at most: broker_read_deadline_elapsed() when nothing came by then.
    IoResult<FrameBytes> next(Deadline deadline);
    // The same without waiting: nothing when nothing has arrived, or when
    // another caller holds the turn to read on demand.
    IoResult<std::optional<FrameBytes>> try_next();

    // The broker ended the connection (its socket is shut by the caller),
    // its reason set in the connection's end first: Ended, and every later
    // call gives that reason at once.
    void end() noexcept;
    // Joins the reader thread, if any, and lets go of the read half. After
    // end().
    void close() noexcept;
    bool ended() const;

    // For stats().
    const TrafficTally& received() const noexcept;
    // A frame read before the reading began (the Hello).
    void count_frame(std::size_t wire_bytes) noexcept;
    QueueStats queue_stats() const noexcept;
    ReaderStats reader_stats() const noexcept;

  private:
    // What both ways of reading keep (read_side.cpp): the state, what the
    // reading found itself and the counts. The platform's own part (State)
    // holds the rest.
    struct Shared {
        Shared(const ConnectionEnd& end_of_connection, StopConnection stop)
            : connection(end_of_connection), stop_connection(std::move(stop)) {}

        // The one place the state changes: Open → Ended, once; false when
        // ended already. Under mutex; the platform's part does the rest of
        // an end after it.
        bool end() noexcept;
        // What every call gives once ended: what the reading found, else
        // the broker's reason. Under mutex.
        IoError reason_now() const;
        // The broker's reason, once the broker ended the connection before
        // the reading found anything itself. Under mutex.
        const IoError* broker_reason() const noexcept;
        // The reading ended on a read error (`inside_frame`: part of a frame
        // was read): Ended, recorded, and what to hand over; nothing when
        // it had ended already or the broker's end came first (the calls
        // then give its reason). `on_end()` runs under mutex as the state
        // changes, for the platform's part of the end.
        template <class OnEnd>
        std::optional<ReadEnding> failed(IoError error, bool inside_frame, OnEnd on_end);

        // Asked without its lock (connection_end.hpp).
        const ConnectionEnd& connection;
        const StopConnection stop_connection;
        ReceivePool pool;
        mutable std::mutex mutex;
        bool ended = false;
        // What the reading found itself, before any end of the broker's:
        // the reason later calls give (ReadEnding::reason).
        std::optional<IoError> found;
        // Moved by whoever reads: the turn's holder, or the reader thread.
        TrafficTally received;
        ReaderRecord reader;
    };
    struct State;

    // How long the reading waited for room in its queue, for reader_stats().
    std::chrono::nanoseconds waited_for_room() const noexcept;

    Shared shared_;
    std::unique_ptr<State> state_;
};

template <class OnEnd>
std::optional<ReadEnding> ReadSide::Shared::failed(IoError error, bool inside_frame, OnEnd on_end) {
    std::unique_lock lock(mutex);
    if (!end())
        return std::nullopt;
    on_end();
    // The broker's end came first, though this call found the reading
    // ended before the broker's end reached it.
    if (connection.broker_reason() != nullptr)
        return std::nullopt;
    ReadEnding ending = ending_of(std::move(error), inside_frame);
    found.emplace(copy_for_record(ending.reason));
    lock.unlock();
    reader.ended(ReaderState::Ended, copy_for_record(ending.given));
    return ending;
}

}  // namespace qel::ipc::detail
