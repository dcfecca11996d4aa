#pragma once
// The broker's reading of one brain: on Linux on demand, on the caller's
// thread, with a readiness handle that watches the socket itself; on
// Windows, whose named pipes have no such wait, on the connection's reader
// thread, "broker-ipc-reader", into a bounded queue that callers take from.
//
// The reading is one state, changed only in set_state() under mutex_:
//
//   OnDemand ──read_on_thread(); reader thread started──▶ HandingOver
//   HandingOver ──the thread has the read half──▶ OnThread
//   any ──the brain left, a read failed, or the broker ended it──▶ Ended
//
//   state        who reads the socket               next / try_next
//   OnDemand     the caller holding the turn        read themselves, each with
//                (`reading_`), one at a time        its own deadline
//   HandingOver  a caller still holding the turn,   take from the queue
//                then the reader thread
//   OnThread     the reader thread, no deadline     take from the queue
//   Ended        nobody: the read half is gone      what is queued, then the
//                                                   reason (the broker's own
//                                                   reason at once)
//
// The hand-over resets what reads on demand leave behind: the thread waits
// for the turn, so a read in progress ends first and the frame reader goes
// on from where it stood, and its reads carry no deadline. A thread that
// cannot be started leaves the state OnDemand, so nobody waits on a queue
// that nothing fills.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "codec/frame_queue.hpp"
#include "codec/frame_reader.hpp"
#include "io/readiness.hpp"
#include "io/tally.hpp"

#ifndef _WIN32
#include "broker/socket_readiness.hpp"
#endif

namespace qel::ipc::detail {

// The read half, with the deadline of the read in progress.
struct DeadlineReader {
    IpcReadHalf half;
    Deadline deadline;
    IoResult<std::size_t> read(std::span<std::byte> buffer) { return half.read(buffer, deadline); }
};

enum class ReadState : std::uint8_t { OnDemand, HandingOver, OnThread, Ended };

class ReadSide {
  public:
    // `stop_connection` is called, on whichever thread met it and with no
    // lock of the read side held, when the broker stops reading a brain
    // for a fault of the brain's (a frame too large, memory the next frame
    // cannot have): the connection cannot go on.
    //
    // `spawn` starts the reader thread running its argument; it throws
    // std::system_error when no thread can be had, as std::thread does.
    using Spawn = std::thread (*)(std::function<void()> body);
    static std::thread spawn_thread(std::function<void()> body) {
        return std::thread(std::move(body));
    }
    ReadSide(IpcReadHalf half, std::size_t max_queued_bytes,
             std::function<void(const IoError& reason, const IoError& fault)> stop_connection,
             Spawn spawn = &spawn_thread);
    ReadSide(const ReadSide&) = delete;
    ReadSide& operator=(const ReadSide&) = delete;
    ~ReadSide();

    // OnDemand → HandingOver: the reader thread takes over. Nothing in any
    // other state; fails only when the thread cannot be started.
    IoResult<void> read_on_thread();
    // Linux: the socket and the frames read ahead of the caller
    // (SocketReadiness), the reading staying where it is. Windows: the
    // queue's, with the reading on the thread.
    IoResult<Readiness::Native> readiness();
    void drop_readiness() noexcept;

    // The brain's next frame, its body undecoded, waiting until the deadline
    // at most: broker_read_deadline_elapsed() when nothing came by then.
    IoResult<FrameBytes> next(Deadline deadline);
    // The same without waiting: nothing when nothing has arrived, or when
    // another caller holds the turn to read on demand.
    IoResult<std::optional<FrameBytes>> try_next();

    // The broker ended the connection (its socket is shut by the caller):
    // Ended with this reason, which every later call gives at once.
    void end(const IoError& reason) noexcept;
    // Joins the reader thread and lets go of the read half. Before the
    // read side goes; after end().
    void close() noexcept;
    bool ended() const;

    // For stats().
    const TrafficTally& received() const noexcept { return received_; }
    // A frame read before the reading began (the Hello).
    void count_frame(std::size_t wire_bytes) noexcept { received_.add_frame(wire_bytes); }
    QueueStats queue_stats() const noexcept { return requests_.stats(); }
    ReaderStats reader_stats() const noexcept;

  private:
    // The one place the state changes. Under mutex_.
    void set_state(ReadState next, std::optional<IoError> reason = std::nullopt);
    void run() noexcept;
    // The next frame read on the caller's thread, which holds the turn:
    // nothing when the deadline passed first.
    IoResult<std::optional<FrameBytes>> read_here(Deadline deadline);
    // What a read error gives: the error handed over once, what every later
    // call says, and whether the broker gives up on the brain for it.
    struct Ending {
        IoError given;
        IoError reason;
        bool stops_connection = false;
    };
    Ending ending_of(IoError error) const;
    // The reading ended on a read error: Ended, and what to hand over.
    // Nothing when the broker had ended it already. By the reader of the
    // moment, which owns the frame reader.
    std::optional<Ending> reading_failed(IoError error);
    // The caller that held the turn gives it back. Under mutex_.
    void turn_given_back() noexcept;
    IoResult<FrameBytes> from_queue(Deadline deadline);
    IoResult<FrameBytes> frame_of(std::expected<IoResult<QueuedFrame>, RecvError> item);
    // What a call gives once the queue has nothing more: the reason.
    IoError reason() const;
    void release_reading() noexcept {
        frames_.reset();
        source_.reset();
    }

    const std::function<void(const IoError& reason, const IoError& fault)> stop_connection_;
    const Spawn spawn_;
    ReceivePool pool_;
    FrameQueue requests_;

    mutable std::mutex mutex_;
    std::condition_variable turn_free_;
    ReadState state_ = ReadState::OnDemand;
    // A caller reads on demand now, and owns source_ and frames_ meanwhile.
    bool reading_ = false;
    // Why the reading ended, and whether it was the broker that ended it.
    std::optional<IoError> reason_;
    bool by_broker_ = false;

#ifndef _WIN32
    // Taken at the start: asking the read half later would race the turn's
    // holder letting go of it. Watched only while the reading has not
    // ended, so while the descriptor is open.
    const int socket_;
    // Under mutex_, made at the first readiness().
    std::optional<SocketReadiness> socket_readiness_;
#endif
    // Owned by the holder of the turn while OnDemand, by the reader thread
    // from HandingOver on; gone once Ended.
    std::optional<DeadlineReader> source_;
    std::optional<FrameReader<DeadlineReader>> frames_;
    std::thread thread_;

    // Moved by one reader at a time.
    TrafficTally received_;
    ReaderRecord reader_;
};

}  // namespace qel::ipc::detail
