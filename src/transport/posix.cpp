// Linux local sockets: Unix stream sockets in the abstract namespace.
// For the Windows named-pipe implementation, see win32.cpp.
//
// The abstract namespace has no file and no permissions, so the peer's user is
// checked with SO_PEERCRED on both sides instead.

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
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
#include <deque>
#include <optional>
#include <string>

#include <qel/ipc/codec/frame_codec.hpp>

#include "codec/first_frame.hpp"
#include "transport/pending_peers.hpp"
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
// default, which works as well, only with more wake-ups. Every connected
// socket made here gets it: connect's, accept's and the pending peers'. The
// receive buffer is left as it is: a Unix stream socket counts the bytes on
// their way against the sender's buffer alone.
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

    // The reading direction alone, the flag first as above.
    void stop_reads() noexcept {
        reads_stopped_.store(true, std::memory_order_release);
        ::shutdown(fd_.get(), SHUT_RD);
    }
    bool reads_over() const noexcept {
        return is_shut() || reads_stopped_.load(std::memory_order_acquire);
    }

  private:
    UniqueFd fd_;
    std::atomic<bool> shut_{false};
    std::atomic<bool> reads_stopped_{false};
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
    if (connection.reads_over())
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
        if (connection.reads_over())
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
    // Our own stop of the reads shows as POLLRDHUP; a peer that closes
    // shuts both directions (POLLHUP).
    const short ended =
        connection.reads_over() ? short(POLLHUP | POLLERR) : short(POLLRDHUP | POLLHUP | POLLERR);
    pollfd ready{.fd = connection.fd(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & ended) != 0;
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

// The peer's socket is shut for sending too: its later writes fail with
// EPIPE instead of filling a buffer nobody reads.
void stop_reads(Connection& connection) noexcept {
    connection.stop_reads();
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

namespace {

// The socket's send timeout, which bounds a blocking connect's wait for room
// in the listener's backlog too. Zero is no limit, the socket's default.
IoResult<void> set_send_timeout(int fd, std::chrono::nanoseconds timeout) {
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(micros);
    const timeval value{.tv_sec = static_cast<time_t>(seconds.count()),
                        .tv_usec = static_cast<suseconds_t>((micros - seconds).count())};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0)
        return std::unexpected(last_os_error());
    return {};
}

IoResult<void> set_nonblocking(int fd, bool nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return std::unexpected(last_os_error());
    const int wanted = nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0)
        return std::unexpected(last_os_error());
    return {};
}

// Connects the blocking socket `fd`, waiting no later than the deadline for
// room in the listener's backlog. A Unix stream connect either completes at
// once or, the backlog full, fails with EAGAIN when it may not wait; when it
// may, it sleeps in the kernel until the listener accepts a connection (or
// closes) or the socket's send timeout runs out, and then tries again. So
// the wait is a sleep bounded by the time left, woken by the listener
// itself, never a loop of tries: the send timeout is set to the time left
// before each try, and taken off afterwards, since it bounds every later
// send as well. The kernel counts it in whole ticks of its clock and may end
// it up to one tick before the time left is out: an EAGAIN before the
// deadline tries again, with what is left. A deadline that has passed gets
// one try that does not wait.
IoResult<void> connect_until(int fd, const AbstractAddress& address,
                             SteadyClock::time_point deadline) {
    for (;;) {
        const auto left = deadline - SteadyClock::now();
        const bool may_wait = left > SteadyClock::duration::zero();
        if (may_wait) {
            // At least a microsecond: a send timeout of zero has no limit.
            if (auto set = set_send_timeout(
                    fd, std::max<std::chrono::nanoseconds>(left, std::chrono::microseconds(1)));
                !set) {
                return set;
            }
        } else if (auto set = set_nonblocking(fd, true); !set) {
            return set;
        }
        const int rc =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
        const int error = rc == 0 ? 0 : errno;
        auto restored = may_wait ? set_send_timeout(fd, std::chrono::nanoseconds::zero())
                                 : set_nonblocking(fd, false);
        if (!restored)
            return restored;
        if (rc == 0)
            return {};
        // A signal, or no room in the backlog by the time given: measured
        // again, and tried again while there is time.
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (SteadyClock::now() >= deadline)
                return std::unexpected(connect_deadline_elapsed());
            continue;
        }
        return std::unexpected(os_error(error));
    }
}

}  // namespace

IoResult<std::shared_ptr<Connection>> connect_to(std::string_view name,
                                                 SteadyClock::time_point deadline) {
    const AbstractAddress address = abstract_address(name);
    auto fd = new_socket();
    if (!fd)
        return std::unexpected(std::move(fd.error()));
    widen_send_buffer(fd->get());
    if (auto connected = connect_until(fd->get(), address, deadline); !connected)
        return std::unexpected(std::move(connected.error()));
    // Refuse a name squatted by another user: it would collect our requests.
    auto uid = peer_uid(fd->get());
    if (!uid)
        return std::unexpected(std::move(uid.error()));
    if (!trusted_peer(*uid)) {
        return std::unexpected(socket_name_held_by_another_user(name));
    }
    return std::make_shared<Connection>(std::move(*fd));
}

// ---- Connections awaiting their first frame --------------------------------
//
// One epoll set holds the listener, a timer and every pending socket, all
// level-triggered; its descriptor is the readiness handle. Pending sockets
// stay blocking, as every accepted socket is, and are read with
// MSG_DONTWAIT.

namespace {

// What an epoll event's data says: the listener, the timer, or a peer by a
// number of its own (a peer closed earlier in the same batch is not found).
constexpr std::uint64_t LISTENER_ID = 0;
constexpr std::uint64_t TIMER_ID = 1;
constexpr std::uint64_t FIRST_PEER_ID = 2;
constexpr int EVENTS_PER_WAIT = 8;

struct Peer {
    std::uint64_t id = 0;
    std::shared_ptr<Connection> connection;
    SteadyClock::time_point expiry;
    FirstFrameReader first;
};

timespec timespec_of(SteadyClock::duration since_epoch) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

}  // namespace

struct PendingPeers::State {
    IpcListener listener;
    PendingLimits limits;
    UniqueFd epoll;
    UniqueFd timer;
    // Oldest first, which is also the order their time runs out in.
    std::deque<Peer> peers;
    std::uint64_t next_id = FIRST_PEER_ID;
    // What the timer is set to: the oldest peer's expiry.
    std::optional<SteadyClock::time_point> armed;

    int listener_fd() const noexcept { return listener.impl_->fd(); }

    IoResult<void> watch(int fd, std::uint64_t id) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = id;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            return std::unexpected(last_os_error());
        return {};
    }

    // The timer follows the oldest peer; a time already past fires at once.
    void rearm() noexcept {
        std::optional<SteadyClock::time_point> want;
        if (!peers.empty())
            want = peers.front().expiry;
        if (want == armed)
            return;
        itimerspec spec{};
        if (want) {
            spec.it_value = timespec_of(want->time_since_epoch());
            // Zero would disarm it: the clock's own zero is long past.
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
                spec.it_value.tv_nsec = 1;
        }
        ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
        armed = want;
    }

    // Lets the peer go: out of the set, its socket closed with it.
    PeerOutcome drop(std::deque<Peer>::iterator peer, IoError why) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, peer->connection->fd(), nullptr);
        peers.erase(peer);
        rearm();
        return std::unexpected(std::move(why));
    }

    PeerOutcome hand_over(std::deque<Peer>::iterator peer) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, peer->connection->fd(), nullptr);
        FirstFrame frame{IpcStream(std::move(peer->connection)), peer->first.take_body()};
        peers.erase(peer);
        rearm();
        return frame;
    }

    // Reads what the peer has sent of its first frame, never past it:
    // nothing while it is not whole.
    std::optional<PeerOutcome> read_peer(std::deque<Peer>::iterator peer) {
        const int fd = peer->connection->fd();
        for (;;) {
            if (peer->first.whole())
                return hand_over(peer);
            const std::span<std::byte> into = peer->first.want();
            const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return std::nullopt;
                if (errno != ECONNRESET && errno != EPIPE)
                    return drop(peer, last_os_error());
            }
            // Gone before its first frame was whole, as read_frame tells it.
            if (n <= 0)
                return drop(peer, short_read());
            if (auto taken = peer->first.took(static_cast<std::size_t>(n)); !taken)
                return drop(peer, std::move(taken.error()));
        }
    }

    // Frees a slot for a newcomer: a peer whose first frame has arrived
    // whole (or that is gone) frees its own, oldest first, however long
    // its bytes waited unread; only when none does is the oldest closed.
    PeerOutcome make_room() {
        for (auto peer = peers.begin(); peer != peers.end(); ++peer) {
            if (auto outcome = read_peer(peer))
                return std::move(*outcome);
        }
        return drop(peers.begin(), pending_peer_evicted(limits.max_peers));
    }

    // The oldest peer at the end of its time: what it sent by then is read
    // first, so a first frame that arrived whole is taken however late the
    // listener looks. Nothing when its time has not run out.
    std::optional<PeerOutcome> expire_oldest() {
        if (peers.empty() || peers.front().expiry > SteadyClock::now())
            return std::nullopt;
        if (auto outcome = read_peer(peers.begin()))
            return outcome;
        return drop(peers.begin(), hello_timed_out(limits.timeout));
    }

    // Takes one connection from the listener, if one is there. Making room
    // for it closes the oldest peer, whose outcome comes first; the new
    // one's bytes are then read on the next round.
    IoResult<std::optional<PeerOutcome>> take_new() {
        UniqueFd fd(::accept4(listener_fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd.get() < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN ||
                errno == EWOULDBLOCK) {
                return std::nullopt;
            }
            return std::unexpected(last_os_error());
        }
        auto uid = peer_uid(fd.get());
        if (!uid)
            return PeerOutcome(std::unexpected(std::move(uid.error())));
        // A client of another user is dropped unheard.
        if (!trusted_peer(*uid))
            return std::nullopt;
        widen_send_buffer(fd.get());
        const std::uint64_t id = next_id++;
        if (auto watched = watch(fd.get(), id); !watched)
            return PeerOutcome(std::unexpected(std::move(watched.error())));
        std::optional<PeerOutcome> evicted;
        if (peers.size() >= limits.max_peers)
            evicted = make_room();
        Peer peer;
        peer.id = id;
        peer.connection = std::make_shared<Connection>(std::move(fd));
        peer.expiry = SteadyClock::now() + limits.timeout;
        peers.push_back(std::move(peer));
        rearm();
        if (evicted)
            return evicted;
        return read_peer(std::prev(peers.end()));
    }

    // One round: the oldest peer's time, then what epoll reports, waiting
    // `timeout` ms at most for it. Stops at the first outcome; the events
    // it leaves are reported again. `active` tells whether anything was
    // there to be done.
    IoResult<std::optional<PeerOutcome>> round(int timeout, bool& active) {
        active = false;
        if (auto expired = expire_oldest()) {
            active = true;
            return std::move(*expired);
        }
        std::array<epoll_event, EVENTS_PER_WAIT> events{};
        const int n = ::epoll_wait(epoll.get(), events.data(), EVENTS_PER_WAIT, timeout);
        if (n < 0) {
            if (errno == EINTR)
                return std::nullopt;
            return std::unexpected(last_os_error());
        }
        active = n > 0;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
            if (id == LISTENER_ID) {
                auto taken = take_new();
                if (!taken || *taken)
                    return taken;
            } else if (id == TIMER_ID) {
                std::uint64_t expirations = 0;
                [[maybe_unused]] const auto r =
                    ::read(timer.get(), &expirations, sizeof expirations);
                armed.reset();
                if (auto expired = expire_oldest())
                    return std::move(*expired);
                rearm();
            } else {
                const auto peer = std::find_if(peers.begin(), peers.end(),
                                               [&](const Peer& p) { return p.id == id; });
                if (peer == peers.end())
                    continue;
                if (auto outcome = read_peer(peer))
                    return outcome;
            }
        }
        return std::nullopt;
    }

    // Rounds without waiting while there is something to do.
    IoResult<std::optional<PeerOutcome>> rounds_now() {
        for (;;) {
            bool active = false;
            auto outcome = round(0, active);
            if (!outcome || *outcome || !active)
                return outcome;
        }
    }
};

PendingPeers::PendingPeers(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingPeers::PendingPeers(PendingPeers&&) noexcept = default;
PendingPeers& PendingPeers::operator=(PendingPeers&&) noexcept = default;
PendingPeers::~PendingPeers() = default;

IoResult<PendingPeers> PendingPeers::create(IpcListener listener, PendingLimits limits) {
    auto state = std::make_unique<State>(State{
        std::move(listener), limits, UniqueFd(), UniqueFd(), {}, FIRST_PEER_ID, std::nullopt});
    state->limits.max_peers = std::max<std::size_t>(state->limits.max_peers, 1);
    state->epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (state->epoll.get() < 0)
        return std::unexpected(last_os_error());
    state->timer = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (state->timer.get() < 0)
        return std::unexpected(last_os_error());
    if (auto watched = state->watch(state->listener_fd(), LISTENER_ID); !watched)
        return std::unexpected(std::move(watched.error()));
    if (auto watched = state->watch(state->timer.get(), TIMER_ID); !watched)
        return std::unexpected(std::move(watched.error()));
    return PendingPeers(std::move(state));
}

namespace {

// epoll_wait's timeout for what is left until the deadline: whole
// milliseconds rounded up, so the wait never ends before it. (epoll has no
// finer wait on every kernel this runs on; accept can afford the slack.)
int epoll_timeout(SteadyClock::duration left) {
    using Millis = std::chrono::milliseconds;
    const Millis::rep millis = std::chrono::ceil<Millis>(left).count();
    return static_cast<int>(std::clamp<Millis::rep>(millis, 0, INT_MAX));
}

}  // namespace

IoResult<PeerOutcome> PendingPeers::next(Deadline deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto now = SteadyClock::now();
            if (now >= *deadline) {
                // What is there at the deadline is still taken.
                auto outcome = state_->rounds_now();
                if (!outcome)
                    return std::unexpected(std::move(outcome.error()));
                if (*outcome)
                    return std::move(**outcome);
                return std::unexpected(accept_deadline_elapsed());
            }
            timeout = epoll_timeout(*deadline - now);
        }
        bool active = false;
        auto outcome = state_->round(timeout, active);
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        if (*outcome)
            return std::move(**outcome);
    }
}

IoResult<std::optional<PeerOutcome>> PendingPeers::try_next() {
    return state_->rounds_now();
}

PendingPeers::Native PendingPeers::readiness() const noexcept {
    return state_->epoll.get();
}

std::size_t PendingPeers::pending() const noexcept {
    return state_->peers.size();
}

}  // namespace qel::ipc::detail

namespace qel::ipc {

// Only a socket has a descriptor to wait on: the named pipe's read half has
// no native_handle().
int IpcReadHalf::native_handle() const noexcept {
    return connection_ ? connection_->fd() : -1;
}

}  // namespace qel::ipc
