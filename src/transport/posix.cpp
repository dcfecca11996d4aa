// Linux local sockets: Unix stream sockets in the abstract namespace.
// For the Windows named-pipe implementation, see win32.cpp.
//
// The abstract namespace has no file and no permissions, so the peer's user is
// checked with SO_PEERCRED on both sides instead.

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>

#include "transport/platform.hpp"

namespace qel::ipc::detail {

namespace {

// Owns one descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

IoError last_os_error() {
    return os_error(errno);
}

// The name becomes sun_path after a leading NUL, and the address length covers
// exactly the name: trailing NULs would otherwise become part of it.
struct AbstractAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// bind and connect have checked the name against this limit already.
AbstractAddress abstract_address(std::string_view name) {
    AbstractAddress result;
    result.address.sun_family = AF_UNIX;
    result.address.sun_path[0] = '\0';
    std::memcpy(result.address.sun_path + 1, name.data(), name.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return result;
}

// `flags` adds socket type flags such as SOCK_NONBLOCK.
IoResult<UniqueFd> new_socket(int flags = 0) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (fd.get() < 0)
        return std::unexpected(last_os_error());
    return fd;
}

IoResult<uid_t> peer_uid(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::unexpected(last_os_error());
    }
    return credentials.uid;
}

// What a stream socket may hold unread on its way out. The kernel's default
// (about 200 KiB) holds three 64 KiB frames: a writer that outruns its
// reader then sleeps and is woken every three frames, and so does the
// reader. Four times as much lets each sleep cover four times the frames.
// The kernel caps it (net.core.wmem_max); a socket it refuses keeps its
// default, which works as well, only with more wake-ups.
constexpr int SEND_BUFFER_BYTES = 1 << 20;

void widen_send_buffer(int fd) noexcept {
    const int bytes = SEND_BUFFER_BYTES;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Our own user and root may be on the other end; nobody else.
bool trusted_peer(uid_t uid) {
    return uid == ::geteuid() || uid == 0;
}

// Sleeps in ppoll until `ready` is, or until `deadline` (no limit when
// absent). The time left goes in nanoseconds, which the kernel turns into an
// instant on the monotonic clock after our reading of it, so the wait ends
// once, at the deadline or after it by the timer's slack: not up to a
// millisecond late, as poll's whole milliseconds rounded up would. What
// poll returns; the callers read the clock again either way.
int poll_until(pollfd& ready, Deadline deadline) {
    if (!deadline)
        return ::ppoll(&ready, 1, nullptr, nullptr);
    const auto left = std::max(*deadline - SteadyClock::now(), SteadyClock::duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        .tv_sec = static_cast<time_t>(seconds.count()),
        .tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    return ::ppoll(&ready, 1, &timeout, nullptr);
}

}  // namespace

// sun_path minus the leading NUL that marks the abstract namespace.
const std::size_t MAX_NAME_LEN = sizeof(sockaddr_un::sun_path) - 1;

class Connection {
  public:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const noexcept { return fd_.get(); }

    // The flag first: a read that misses it starts after the flag is set
    // and finds the socket shut down already.
    void shutdown() noexcept {
        shut_.store(true, std::memory_order_release);
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
    bool is_shut() const noexcept { return shut_.load(std::memory_order_acquire); }

  private:
    UniqueFd fd_;
    std::atomic<bool> shut_{false};
};

// The listening socket is non-blocking: accept waits in poll, which can be
// bounded, and a client that another accept took meanwhile costs a retry
// instead of an unbounded wait.
class Listener {
  public:
    explicit Listener(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const noexcept { return fd_.get(); }

  private:
    UniqueFd fd_;
};

void ListenerDeleter::operator()(Listener* listener) const noexcept {
    delete listener;
}

IoResult<std::size_t> read_some(Connection& connection, std::span<std::byte> buffer) {
    // The socket would still hand out bytes that arrived before the
    // shutdown; after it the stream has ended for us.
    if (connection.is_shut())
        return 0;
    const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), 0);
    if (n >= 0)
        return static_cast<std::size_t>(n);
    // A peer that closed with our data still unread resets the connection;
    // for the reader that is the end of the stream, like a broken pipe.
    if (errno == ECONNRESET || errno == EPIPE)
        return 0;
    return std::unexpected(last_os_error());
}

IoResult<std::size_t> read_some_until(Connection& connection, std::span<std::byte> buffer,
                                      SteadyClock::time_point deadline) {
    for (;;) {
        if (connection.is_shut())
            return 0;
        // What is there already is taken without a wait, even at the
        // deadline; only an empty socket is waited on.
        const ssize_t n = ::recv(connection.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == ECONNRESET || errno == EPIPE)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return std::unexpected(last_os_error());
        const auto now = SteadyClock::now();
        if (now >= deadline)
            return std::unexpected(socket_read_deadline_elapsed());
        // Readable, hung up or shut down all end the wait; the loop reads.
        pollfd ready{.fd = connection.fd(), .events = POLLIN, .revents = 0};
        if (poll_until(ready, deadline) < 0 && errno != EINTR)
            return std::unexpected(last_os_error());
    }
}

bool peer_has_closed(const Connection& connection) noexcept {
    if (connection.is_shut())
        return true;
    pollfd ready{.fd = connection.fd(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

IoResult<std::size_t> write_some(Connection& connection, std::span<const std::byte> bytes) {
    // MSG_NOSIGNAL: a gone peer is a BrokenPipe error, not a SIGPIPE.
    const ssize_t n = ::send(connection.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0)
        return static_cast<std::size_t>(n);
    return std::unexpected(last_os_error());
}

namespace {

IoResult<std::size_t> send_gathered(Connection& connection,
                                    std::span<const std::span<const std::byte>> pieces, int flags) {
    // A frame is two pieces; more than this many go out over several calls,
    // which the caller sees as a partial write.
    constexpr std::size_t MAX_PIECES = 8;
    std::array<iovec, MAX_PIECES> vectors{};
    std::size_t count = 0;
    for (const auto piece : pieces) {
        if (count == MAX_PIECES)
            break;
        // sendmsg only reads through iov_base.
        vectors[count++] = {const_cast<std::byte*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL as for send: a gone peer is a BrokenPipe error.
    const ssize_t n = ::sendmsg(connection.fd(), &message, MSG_NOSIGNAL | flags);
    if (n >= 0)
        return static_cast<std::size_t>(n);
    return std::unexpected(last_os_error());
}

}  // namespace

IoResult<std::size_t> write_some_gathered(Connection& connection,
                                          std::span<const std::span<const std::byte>> pieces) {
    return send_gathered(connection, pieces, 0);
}

IoResult<std::size_t> write_gathered_now(Connection& connection,
                                         std::span<const std::span<const std::byte>> pieces) {
    for (;;) {
        auto sent = send_gathered(connection, pieces, MSG_DONTWAIT);
        if (sent)
            return sent;
        if (sent.error().kind() == ErrorKind::Interrupted)
            continue;
        if (sent.error().kind() == ErrorKind::WouldBlock)
            return 0;
        return sent;
    }
}

// send and sendmsg on a socket shut down for writing fail with EPIPE, and a
// send blocked on a full peer is woken by the shutdown and fails the same
// way: writes need no flag of their own.
void shutdown_connection(Connection& connection) noexcept {
    connection.shutdown();
}

IoResult<ListenerPtr> bind_listener(std::string_view name) {
    const AbstractAddress address = abstract_address(name);
    auto fd = new_socket(SOCK_NONBLOCK);
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
        0) {
        return std::unexpected(last_os_error());
    }
    if (::listen(fd->get(), SOMAXCONN) != 0)
        return std::unexpected(last_os_error());
    return ListenerPtr(new Listener(std::move(*fd)));
}

namespace {

// Waits until the listener has a client to accept, or the deadline passes.
IoResult<void> wait_for_client(const Listener& listener, Deadline deadline) {
    for (;;) {
        if (deadline && SteadyClock::now() >= *deadline)
            return std::unexpected(accept_deadline_elapsed());
        pollfd ready{.fd = listener.fd(), .events = POLLIN, .revents = 0};
        const int n = poll_until(ready, deadline);
        if (n > 0)
            return {};
        // A signal or a timeout: the loop measures what is left again.
        if (n < 0 && errno != EINTR)
            return std::unexpected(last_os_error());
    }
}

}  // namespace

IoResult<std::shared_ptr<Connection>> accept_connection(const Listener& listener,
                                                        Deadline deadline) {
    for (;;) {
        // The accepted socket is blocking whatever the listener is: accept4
        // takes its flags from the call alone.
        UniqueFd fd(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return std::unexpected(last_os_error());
            if (auto ready = wait_for_client(listener, deadline); !ready)
                return std::unexpected(std::move(ready.error()));
            continue;
        }
        auto uid = peer_uid(fd.get());
        if (!uid)
            return std::unexpected(std::move(uid.error()));
        // A client of another user is dropped unheard; wait for the next one.
        if (!trusted_peer(*uid))
            continue;
        widen_send_buffer(fd.get());
        return std::make_shared<Connection>(std::move(fd));
    }
}

IoResult<std::shared_ptr<Connection>> connect_to(std::string_view name) {
    const AbstractAddress address = abstract_address(name);
    auto fd = new_socket();
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    widen_send_buffer(fd->get());
    int rc;
    do {
        rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address.address),
                       address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(last_os_error());
    // Refuse a name squatted by another user: it would collect our requests.
    auto uid = peer_uid(fd->get());
    if (!uid)
        return std::unexpected(std::move(uid.error()));
    if (!trusted_peer(*uid)) {
        return std::unexpected(IoError(
            ErrorKind::PermissionDenied,
            fmt::format("socket name {} is held by another user (uid {})", quoted(name), *uid)));
    }
    return std::make_shared<Connection>(std::move(*fd));
}

}  // namespace qel::ipc::detail
