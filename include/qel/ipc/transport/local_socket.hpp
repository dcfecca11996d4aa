#pragma once
// Local sockets by name: a listener that a broker binds and accepts on, and
// the connected byte stream that both ends read and write.
//
// A socket name is used verbatim as a namespaced name, never as a path. On
// Linux it lives in the abstract Unix-socket namespace (see posix.cpp); on
// Windows it is the named pipe \\.\pipe\NAME (see win32.cpp). CMake compiles
// exactly one of the two.
//
// Only the same user (or root / the system) may be on the other end: accept
// drops clients of other users and connect refuses a name held by another
// user, so nobody can drive or impersonate a broker across accounts.
//
// A listener, stream or half that was moved from is empty: its fallible
// calls give handle_moved_from() (NotConnected "handle was moved from"),
// peer_closed() is true, and shutdown() does nothing.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

namespace detail {
class Connection;    // one connected endpoint; defined by the platform file
class Listener;      // one bound name; defined by the platform file
class PendingPeers;  // connections awaiting their first frame
struct ListenerDeleter {
    void operator()(Listener* listener) const noexcept;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerDeleter>;
}  // namespace detail

class IpcStream;
class IpcReadHalf;
class IpcWriteHalf;

// Holding the listener keeps the name claimed; dropping it frees the name
// once every stream accepted from it has been dropped too. accept may be
// called any number of times.
class IpcListener {
  public:
    IpcListener(IpcListener&&) noexcept = default;
    IpcListener& operator=(IpcListener&&) noexcept = default;
    ~IpcListener() = default;

    // Blocks until a client is connected; a client that connected before the
    // call is returned at once with whatever it already wrote.
    IoResult<IpcStream> accept() const;
    // The same, waiting no later than the deadline (absent: without limit).
    // A client already waiting is returned even when the deadline has
    // passed; nobody by the deadline is accept_deadline_elapsed(), never
    // before it. Clients of another user are dropped and the wait goes on.
    // The listener stays usable after a timed-out accept.
    IoResult<IpcStream> accept(Deadline deadline) const;

  private:
    friend IoResult<IpcListener> bind(std::string_view name);
    friend class detail::PendingPeers;
    explicit IpcListener(detail::ListenerPtr impl) : impl_(std::move(impl)) {}
    detail::ListenerPtr impl_;
};

// One connected, bidirectional, blocking byte stream. Reads return between one
// byte and the buffer's size, and zero once the peer has closed. Dropping the
// stream closes it; bytes written before that still reach the peer.
//
// shutdown(), on the stream or on either half, from any thread, ends the
// connection in both directions at once: a read blocked on another thread
// returns zero, as does every later read; a write blocked on a peer that does
// not read is released with an error, and every later write fails as a
// write to a gone peer does (BrokenPipe: EPIPE, ERROR_NO_DATA). Calling it
// again, or on the other half, does nothing more. The descriptor or handle
// stays open until the last half is dropped, so no thread ever uses one that
// was closed under it. On Linux the peer sees the end of the stream at once;
// a named pipe has no such half-close, so on Windows the peer sees it when
// the last half is dropped.
class IpcStream {
  public:
    IpcStream(IpcStream&&) noexcept = default;
    IpcStream& operator=(IpcStream&&) noexcept = default;
    ~IpcStream() = default;

    IoResult<std::size_t> read(std::span<std::byte> buffer);
    IoResult<std::size_t> write(std::span<const std::byte> bytes);
    // Takes a prefix of the pieces' concatenation, as write does of one
    // buffer (one system call on Linux; see GatheredByteWriter).
    IoResult<std::size_t> write_vectored(std::span<const std::span<const std::byte>> pieces);
    IoResult<void> flush();
    // Ends the connection now; see above.
    void shutdown() noexcept;

  private:
    friend class IpcListener;
    friend class detail::PendingPeers;
    friend IoResult<IpcStream> connect(std::string_view name, std::chrono::nanoseconds timeout);
    friend std::pair<IpcReadHalf, IpcWriteHalf> split(IpcStream stream);
    explicit IpcStream(std::shared_ptr<detail::Connection> connection);
    std::shared_ptr<detail::Connection> connection_;
};

// The reading side of a split stream. It may be used on another thread than
// its write half, at the same time.
class IpcReadHalf {
  public:
    IpcReadHalf(IpcReadHalf&&) noexcept = default;
    IpcReadHalf& operator=(IpcReadHalf&&) noexcept = default;
    ~IpcReadHalf() = default;

    IoResult<std::size_t> read(std::span<std::byte> buffer);
    // read, waiting until the deadline at most (without limit when absent).
    // Bytes that have arrived are returned even at or past the deadline;
    // nothing by then is socket_read_deadline_elapsed(), and the stream
    // stays usable.
    IoResult<std::size_t> read(std::span<std::byte> buffer, Deadline deadline);
    // Whether the peer has closed its end, asked without waiting (true too
    // once the connection was shut down). Bytes it sent before closing may
    // still be there to read; a named pipe tells only once they are read.
    bool peer_closed() const noexcept;
#ifndef _WIN32
    // The socket's descriptor, for a loop that waits for it to be readable
    // (a named pipe has no such wait): the stream owns it, so never close
    // it. -1 on a moved-from half.
    int native_handle() const noexcept;
#endif
    // Ends the whole connection, both directions, as IpcStream::shutdown.
    void shutdown() noexcept;

  private:
    friend std::pair<IpcReadHalf, IpcWriteHalf> split(IpcStream stream);
    explicit IpcReadHalf(std::shared_ptr<detail::Connection> connection)
        : connection_(std::move(connection)) {}
    std::shared_ptr<detail::Connection> connection_;
};

// The writing side of a split stream.
class IpcWriteHalf {
  public:
    IpcWriteHalf(IpcWriteHalf&&) noexcept = default;
    IpcWriteHalf& operator=(IpcWriteHalf&&) noexcept = default;
    ~IpcWriteHalf() = default;

    IoResult<std::size_t> write(std::span<const std::byte> bytes);
    // Takes a prefix of the pieces' concatenation, as write does of one
    // buffer (one system call on Linux; see GatheredByteWriter).
    IoResult<std::size_t> write_vectored(std::span<const std::span<const std::byte>> pieces);
    // write_vectored without waiting: the prefix the connection takes now,
    // 0 when it takes nothing now (a peer that does not read). A named pipe
    // has no such write, so on Windows this is always 0 and the caller
    // writes as usual.
    IoResult<std::size_t> write_vectored_now(std::span<const std::span<const std::byte>> pieces);
    // As IpcReadHalf::peer_closed.
    bool peer_closed() const noexcept;
    IoResult<void> flush();
    // Ends the whole connection, both directions, as IpcStream::shutdown.
    void shutdown() noexcept;
    // Ends the reading direction alone, from the half that stays with a
    // writer while another thread reads: a read blocked on the read half
    // returns zero, as does every later read, and writes go on. On Linux
    // the peer's later writes fail as writes to a gone reader do; a named
    // pipe cannot tell the peer, so on Windows its writes go on until the
    // pipe is full.
    void stop_reads() noexcept;

  private:
    friend std::pair<IpcReadHalf, IpcWriteHalf> split(IpcStream stream);
    explicit IpcWriteHalf(std::shared_ptr<detail::Connection> connection)
        : connection_(std::move(connection)) {}
    std::shared_ptr<detail::Connection> connection_;
};

// Nothing arrived by the deadline of IpcReadHalf::read: TimedOut "IPC read
// deadline elapsed".
IoError socket_read_deadline_elapsed();
// The listener did not take a connection within connect's timeout: TimedOut
// "IPC connect deadline elapsed".
IoError connect_deadline_elapsed();
// connect refused a name whose listener runs as another user (it would
// collect our requests): PermissionDenied "socket name "N" is held by
// another user", the same on every platform.
IoError socket_name_held_by_another_user(std::string_view name);
// A connection that took longer than its timeout to send its whole Hello,
// closed unheard: ConnectionAborted "no whole Hello within N ms".
IoError hello_timed_out(std::chrono::nanoseconds timeout);
// The oldest connection still awaiting its Hello, closed to make room for a
// newer one under a bound of `max_pending`: ConnectionAborted "too many
// connections awaiting their Hello (N)".
IoError pending_peer_evicted(std::size_t max_pending);

// Whether the platform can use the name as a socket name: not empty, no NUL
// byte, and no longer than the platform allows (socket_name_empty(),
// socket_name_has_nul(), socket_name_too_long()), the checks bind and
// connect make first. For a program that takes names from its user and
// wants to refuse a bad one before it is used.
IoResult<void> check_socket_name(std::string_view name);

// Claims the name. Fails if another live listener holds it, and with
// InvalidInput when the platform cannot express the name. Call it as
// qel::ipc::bind: with a std::string, an unqualified call also finds
// std::bind, which takes anything.
IoResult<IpcListener> bind(std::string_view name);
// How long connect waits for a listener to take the connection, unless told
// otherwise; connect_pump's too (PumpOptions::connect_timeout).
inline constexpr std::chrono::nanoseconds DEFAULT_CONNECT_TIMEOUT = std::chrono::seconds(5);

// Connects to a bound name; fails at once when nobody holds it. A listener
// takes a connection at once while it has room for it, before anyone
// accepts: on Linux while its backlog holds fewer than SOMAXCONN (4096)
// connections not yet accepted, on Windows while it has a pipe instance
// free, one at a time. Without room (a broker that is stopped, wedged or
// slower than its brains), connect waits for it, at most `timeout`, and then
// fails with connect_deadline_elapsed(), never earlier; the wait sleeps
// until the listener accepts or the time is out. A timeout of zero or less
// only takes room that is there. The timeout is measured on the monotonic
// clock from the call; one too large for it waits without limit.
IoResult<IpcStream> connect(std::string_view name,
                            std::chrono::nanoseconds timeout = DEFAULT_CONNECT_TIMEOUT);

inline IoResult<IpcStream> accept(const IpcListener& listener) {
    return listener.accept();
}

// The two halves share the connection by an atomic reference count; it
// closes when both have been dropped.
std::pair<IpcReadHalf, IpcWriteHalf> split(IpcStream stream);

}  // namespace qel::ipc
