#pragma once
// Connections taken from a listener whose first frame has not arrived whole
// yet. Their first frames are read without a thread of their own and
// without waiting on any one of them: on Linux by non-blocking reads that
// an epoll set of the listener and every pending socket drives, on Windows
// by overlapped reads and connects whose completions all set one event.
// Each read asks for exactly what is missing of the length prefix or of the
// body, so a connection is handed over standing just past its first frame,
// with nothing of the next one taken.
//
// The calls that drive it run on one thread at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/native_handle.hpp>
#include <qel/ipc/transport/local_socket.hpp>

namespace qel::ipc::detail {

// A connection whose first frame has arrived whole: the body, and the
// stream standing just past it.
struct FirstFrame {
    IpcStream stream;
    std::string body;
};

// What became of one pending peer: its first frame, or why it was let go
// (its error then; the connection is closed).
using PeerOutcome = IoResult<FirstFrame>;

struct PendingLimits {
    // From the moment a connection is taken from the listener to the last
    // byte of its first frame.
    std::chrono::nanoseconds timeout;
    // Connections pending at most; a newer one closes the oldest whose
    // first frame has not arrived whole (one that has is handed over first).
    std::size_t max_peers;
};

// A pending peer closed at the end of its time is hello_timed_out(), the
// oldest closed to make room for a newer one pending_peer_evicted()
// (<qel/ipc/transport/local_socket.hpp>).

class PendingPeers {
  public:
    using Native = NativeHandle;

    static IoResult<PendingPeers> create(IpcListener listener, PendingLimits limits);

    PendingPeers(PendingPeers&&) noexcept;
    PendingPeers& operator=(PendingPeers&&) noexcept;
    ~PendingPeers();

    // The next peer's outcome, in the order they came to be, waiting until
    // the deadline at most (without limit when absent). What is there at
    // the deadline is still taken. Errors are the listener's own, and
    // accept_deadline_elapsed() when nothing came by the deadline.
    IoResult<PeerOutcome> next(Deadline deadline);
    // next without waiting: nothing when no peer has an outcome now.
    IoResult<std::optional<PeerOutcome>> try_next();
    // Readable (Linux) or signalled (Windows) while try_next has an outcome
    // to give at once, and also while it has bytes to read or a peer's time
    // has run out: a try_next may then read them and give nothing, after
    // which the handle is clear until more comes.
    Native readiness() const noexcept;
    // Connections pending now.
    std::size_t pending() const noexcept;

  private:
    struct State;
    explicit PendingPeers(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qel::ipc::detail
