// Linux specifics of the transport: abstract Unix-socket addresses of exact
// length, the name length limit, close-on-exec descriptors, no SIGPIPE, a
// reset read as end of stream, what shutdown does to the peer and the
// descriptor, the send buffer of every socket the library makes, and the
// same-user checks of accept and connect (those need root to play another
// user, and skip otherwise).

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/blocked_call.hpp"
#include "support/full_listener.hpp"
#include "support/printers.hpp"
#include "support/sigpipe.hpp"
#include "support/socket_names.hpp"
#include "transport/os_error.hpp"

namespace qel::ipc {
namespace {

using testing::fresh_socket_name;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The abstract names that are bound right now, as /proc shows them: "@" and
// the name, with every NUL byte of the address shown as "@" too.
std::set<std::string> bound_abstract_names() {
    std::set<std::string> names;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field, last;
        while (fields >> field)
            last = field;
        if (last.starts_with('@'))
            names.insert(last);
    }
    return names;
}

// A raw client that gives the address with an explicit length.
int raw_connect(std::string_view name, socklen_t length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

TEST(PosixTransportTest, NameIsAnAbstractAddressOfExactLength) {
    const std::string name = fresh_socket_name() + ".Sock";
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();

    EXPECT_TRUE(bound_abstract_names().contains("@" + name));
    EXPECT_FALSE(std::filesystem::exists(name)) << "no file is created";

    // Another program that spells the address the same way reaches us; one
    // that pads the address with NUL bytes names something else.
    const socklen_t exact =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int fd = raw_connect(name, exact);
    EXPECT_GE(fd, 0) << std::strerror(-fd);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(raw_connect(name, sizeof(sockaddr_un)), -ECONNREFUSED);

    // The name is used verbatim: case and ending matter.
    auto other_case = connect(fresh_socket_name() + ".sock");
    ASSERT_FALSE(other_case);
    EXPECT_EQ(other_case.error().kind(), ErrorKind::ConnectionRefused);
    auto upper = name;
    upper.back() = 'K';
    EXPECT_EQ(connect(upper).error(), os_error(ECONNREFUSED));
}

TEST(PosixTransportTest, NamesUpTo107BytesFit) {
    const std::string base = fresh_socket_name() + "-";
    const std::string longest = base + std::string(107 - base.size(), 'n');
    auto listener = qel::ipc::bind(longest);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_TRUE(bound_abstract_names().contains("@" + longest));
    auto client = connect(longest);
    EXPECT_TRUE(client) << client.error();

    const IoError too_long{ErrorKind::InvalidInput,
                           "socket name is 108 bytes long, longer than 107 bytes"};
    EXPECT_EQ(qel::ipc::bind(longest + "x").error(), too_long);
    EXPECT_EQ(connect(longest + "x").error(), too_long);
}

// Every socket descriptor the transport opens (listener, client, accepted
// stream) is close-on-exec, so a spawned process inherits none of them.
TEST(PosixTransportTest, DescriptorsAreCloseOnExec) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = connect(name);
    ASSERT_TRUE(client) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();

    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:"))
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        ++sockets;
        SCOPED_TRACE("fd " + std::to_string(fd));
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_GE(sockets, 3);
}

// SIGPIPE is blocked for the write, so a send without MSG_NOSIGNAL would leave
// it pending instead of ending the test process.
TEST(PosixTransportTest, WriteToAClosedPeerRaisesNoSigpipe) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = connect(name);
    ASSERT_TRUE(client) << client.error();
    { auto server = listener->accept(); }

    auto [written, raised, blocked] =
        testing::write_watching_sigpipe([&] { return client->write(bytes_of("late")); });

    ASSERT_TRUE(blocked);
    EXPECT_FALSE(raised);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), os_error(EPIPE));
    EXPECT_EQ(written.error().kind(), ErrorKind::BrokenPipe);
}

// A peer that closes with our bytes still unread resets the connection; the
// reader sees that as the end of the stream, not as an error.
TEST(PosixTransportTest, ResetByPeerReadsAsEndOfStream) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = connect(name);
    ASSERT_TRUE(client) << client.error();
    {
        auto server = listener->accept();
        ASSERT_TRUE(server) << server.error();
        ASSERT_TRUE(write_all(*client, bytes_of("never read")));
    }
    std::byte byte{};
    EXPECT_EQ(client->read(std::span(&byte, 1)), 0u);
}

// The abstract name a socket address holds, "" for an unnamed one.
std::string abstract_name(const sockaddr_un& address, socklen_t length) {
    const std::size_t header = offsetof(sockaddr_un, sun_path);
    if (length <= header || address.sun_path[0] != '\0')
        return "";
    return std::string(address.sun_path + 1, length - header - 1);
}

// The connected stream sockets this process holds at one end of a
// connection to the listener bound to `name`: the ends accepted from it
// (their own address is the name), or those that connected to it (their
// peer's is).
enum class End { Accepted, Connecting };
std::vector<int> connection_ends(std::string_view name, End end) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:"))
            continue;
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening)
            continue;
        sockaddr_un address{};
        socklen_t length = sizeof address;
        const int got = end == End::Accepted
                            ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)
                            : ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (got == 0 && address.sun_family == AF_UNIX && abstract_name(address, length) == name)
            found.push_back(fd);
    }
    return found;
}

// What the kernel reports for a send buffer the library asked 1 MiB for:
// twice the request (the kernel's bookkeeping), the request capped at
// net.core.wmem_max first.
int widened_send_buffer() {
    long most = 0;
    std::ifstream("/proc/sys/net/core/wmem_max") >> most;
    return 2 * static_cast<int>(std::min(most, 1L << 20));
}

// Every way the library makes a connected socket gives it the widened send
// buffer: the client's connect, the brain's pump client, the plain
// listener's accept and the broker's, whose sockets wait for their Hello in
// a set of their own before they are brains.
TEST(PosixTransportTest, EverySocketTheLibraryMakesHasTheWidenedSendBuffer) {
    ASSERT_GT(widened_send_buffer(), 0) << "net.core.wmem_max unreadable";
    struct Case {
        const char* path;
        End end;
        // Makes the connection on the listener bound to the name and keeps
        // whatever holds it open in `held`.
        std::function<void(const std::string& name, std::vector<std::any>& held)> make;
    };
    const Case cases[] = {
        {"connect", End::Connecting,
         [](const std::string& name, std::vector<std::any>& held) {
             auto listener = qel::ipc::bind(name);
             ASSERT_TRUE(listener) << listener.error();
             auto client = connect(name);
             ASSERT_TRUE(client) << client.error();
             held.emplace_back(std::make_shared<IpcListener>(std::move(*listener)));
             held.emplace_back(std::make_shared<IpcStream>(std::move(*client)));
         }},
        {"connect_pump", End::Connecting,
         [](const std::string& name, std::vector<std::any>& held) {
             auto listener = qel::ipc::bind(name);
             ASSERT_TRUE(listener) << listener.error();
             auto client = connect_pump(name, std::chrono::seconds(5));
             ASSERT_TRUE(client) << client.error();
             held.emplace_back(std::make_shared<IpcListener>(std::move(*listener)));
             held.emplace_back(std::make_shared<BrainClient>(std::move(*client)));
         }},
        {"IpcListener::accept", End::Accepted,
         [](const std::string& name, std::vector<std::any>& held) {
             auto listener = qel::ipc::bind(name);
             ASSERT_TRUE(listener) << listener.error();
             auto client = connect(name);
             ASSERT_TRUE(client) << client.error();
             auto server = listener->accept();
             ASSERT_TRUE(server) << server.error();
             held.emplace_back(std::make_shared<IpcListener>(std::move(*listener)));
             held.emplace_back(std::make_shared<IpcStream>(std::move(*client)));
             held.emplace_back(std::make_shared<IpcStream>(std::move(*server)));
         }},
        {"BrokerListener::accept", End::Accepted,
         [](const std::string& name, std::vector<std::any>& held) {
             auto listener = BrokerListener::bind(name);
             ASSERT_TRUE(listener) << listener.error();
             auto client = connect(name);
             ASSERT_TRUE(client) << client.error();
             ASSERT_TRUE(send_hello(*client, Role::Brain));
             auto brain = listener->accept(SteadyClock::now() + std::chrono::seconds(5));
             ASSERT_TRUE(brain) << brain.error();
             held.emplace_back(std::make_shared<BrokerListener>(std::move(*listener)));
             held.emplace_back(std::make_shared<IpcStream>(std::move(*client)));
             held.emplace_back(std::make_shared<BrainConnection>(std::move(*brain)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string name = fresh_socket_name();
        std::vector<std::any> held;
        c.make(name, held);
        if (::testing::Test::HasFatalFailure())
            return;
        const std::vector<int> ends = connection_ends(name, c.end);
        ASSERT_EQ(ends.size(), 1u);
        int bytes = 0;
        socklen_t size = sizeof bytes;
        ASSERT_EQ(::getsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bytes, &size), 0)
            << std::strerror(errno);
        EXPECT_EQ(bytes, widened_send_buffer());
    }
}

// The socket descriptors this process has open.
int open_sockets() {
    int sockets = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        sockets += !ec && target.starts_with("socket:") ? 1 : 0;
    }
    return sockets;
}

// A socket shut down in both directions ends the connection for the peer at
// once, while the halves still hold it: the peer reads the end of the stream
// and its writes fail. The descriptor itself goes only with the last half.
TEST(PosixTransportTest, ShutdownEndsThePeersSideAtOnceAndTheDescriptorGoesWithTheLastHalf) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = connect(name);
    ASSERT_TRUE(client) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();
    auto halves = split(std::move(*client));
    const int before = open_sockets();

    halves.second.shutdown();
    std::byte byte{};
    EXPECT_EQ(server->read(std::span(&byte, 1)), 0u);
    EXPECT_EQ(server->write(bytes_of("late")), std::unexpected(os_error(EPIPE)));
    EXPECT_EQ(open_sockets(), before);

    { auto dropped = std::move(halves.second); }
    EXPECT_EQ(open_sockets(), before);
    { auto dropped = std::move(halves.first); }
    EXPECT_EQ(open_sockets(), before - 1);
}

// --- Other users -----------------------------------------------------------

struct OtherUser {
    uid_t uid;
    gid_t gid;
};

// The unprivileged "nobody", or nothing when the test cannot switch users.
std::optional<OtherUser> other_user() {
    if (::geteuid() != 0)
        return std::nullopt;
    if (const passwd* entry = ::getpwnam("nobody"))
        return OtherUser{entry->pw_uid, entry->pw_gid};
    return OtherUser{65534, 65534};
}

// In a forked child: become that user for good.
bool become(const OtherUser& user) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(user.gid, user.gid, user.gid) == 0 &&
           ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// A pipe whose ends close themselves.
struct SignalPipe {
    int fds[2] = {-1, -1};
    SignalPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
    }
    ~SignalPipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fds[0] >= 0)
            ::close(std::exchange(fds[0], -1));
    }
    void close_write() {
        if (fds[1] >= 0)
            ::close(std::exchange(fds[1], -1));
    }
    void send(char c) const { (void)!::write(fds[1], &c, 1); }
    // The byte sent, or 0 when the other side closed without sending.
    char wait() const {
        char c = 0;
        while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
        }
        return c;
    }
};

int wait_for_exit(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The first client in the queue belongs to another user and announces the
// broker role; accept closes it unheard and returns our own client, whose
// Hello is the brain's.
TEST(PosixTransportTest, AcceptSkipsAClientOfAnotherUser) {
    const auto user = other_user();
    if (!user)
        GTEST_SKIP() << "needs root to connect as another user";
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();

    SignalPipe connected;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 closed by the broker, 2 could not switch user,
        // 3 could not connect or send, 4 got bytes back.
        connected.close_read();
        if (!become(*user))
            ::_exit(2);
        auto stream = connect(name);
        if (!stream || !send_hello(*stream, Role::Broker))
            ::_exit(3);
        connected.send('c');
        std::byte byte{};
        auto got = stream->read(std::span(&byte, 1));
        ::_exit(got && *got == 0 ? 0 : 4);
    }
    connected.close_write();
    ASSERT_EQ(connected.wait(), 'c') << "child exit " << wait_for_exit(child);

    {
        auto own = connect(name);
        ASSERT_TRUE(own) << own.error();
        ASSERT_TRUE(send_hello(*own, Role::Brain));
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted) << accepted.error();
        EXPECT_EQ(read_hello(*accepted, Role::Brain), Hello(1, Role::Brain));
    }
    // The foreign client saw its connection closed (also, should accept have
    // returned it, by the end of the block above).
    EXPECT_EQ(wait_for_exit(child), 0);
}

// The same with a deadline: the client of another user, the only one, is
// dropped unheard, and accept waits on until its deadline instead of
// returning it.
TEST(PosixTransportTest, AcceptWithADeadlineDropsAClientOfAnotherUserAndTimesOut) {
    const auto user = other_user();
    if (!user)
        GTEST_SKIP() << "needs root to connect as another user";
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();

    SignalPipe connected;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes as in AcceptSkipsAClientOfAnotherUser.
        connected.close_read();
        if (!become(*user))
            ::_exit(2);
        auto stream = connect(name);
        if (!stream || !send_hello(*stream, Role::Brain))
            ::_exit(3);
        connected.send('c');
        std::byte byte{};
        auto got = stream->read(std::span(&byte, 1));
        ::_exit(got && *got == 0 ? 0 : 4);
    }
    connected.close_write();
    ASSERT_EQ(connected.wait(), 'c') << "child exit " << wait_for_exit(child);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    auto accepted = listener->accept(deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    ASSERT_FALSE(accepted) << "accepted the client of another user";
    EXPECT_EQ(accepted.error(), accept_deadline_elapsed());
    // Closed by the broker, not left waiting.
    EXPECT_EQ(wait_for_exit(child), 0);
}

// Another user holds the name: connecting to it would hand our requests to a
// stranger, so connect refuses.
TEST(PosixTransportTest, ConnectRefusesAListenerOfAnotherUser) {
    const auto user = other_user();
    if (!user)
        GTEST_SKIP() << "needs root to bind as another user";
    const std::string name = fresh_socket_name();

    SignalPipe bound, release;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bound.close_read();
        release.close_write();
        if (!become(*user))
            ::_exit(2);
        auto listener = qel::ipc::bind(name);
        if (!listener)
            ::_exit(3);
        bound.send('b');
        release.wait();
        ::_exit(0);
    }
    bound.close_write();
    release.close_read();
    ASSERT_EQ(bound.wait(), 'b') << "child exit " << wait_for_exit(child);

    auto stream = connect(name);
    release.close_write();
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), (IoError{ErrorKind::PermissionDenied,
                                       "socket name \"" + name + "\" is held by another user"}));
    EXPECT_EQ(wait_for_exit(child), 0);
}

}  // namespace
}  // namespace qel::ipc

// ---- Connect with a timeout on a full backlog ------------------------------

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

// What the calling thread has used so far: its sleeps (voluntary context
// switches) and its CPU time.
struct ThreadUse {
    long sleeps = 0;
    std::chrono::microseconds cpu{0};
    static ThreadUse now() {
        rusage usage{};
        EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
        const auto micros = [](const timeval& t) {
            return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
        };
        return {usage.ru_nvcsw, micros(usage.ru_utime) + micros(usage.ru_stime)};
    }
};

// The socket's send timeout and whether it is non-blocking: what a connect
// that waited must leave as it found them.
void expect_plain_blocking_socket(IpcStream stream) {
    auto [read, write] = split(std::move(stream));
    const int fd = read.native_handle();
    timeval timeout{.tv_sec = -1, .tv_usec = -1};
    socklen_t size = sizeof timeout;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size), 0);
    EXPECT_EQ(timeout.tv_sec, 0);
    EXPECT_EQ(timeout.tv_usec, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
}

// A connect with no room in the backlog sleeps in the kernel until its
// timeout: a few sleeps and next to no CPU, where trying again and again
// would take either thousands of sleeps or the whole time in CPU.
TEST(PosixTransportTest, AConnectWaitingForRoomSleepsInsteadOfTryingAgainAndAgain) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<IpcStream> waiting;
    ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));
    constexpr auto TIMEOUT = 300ms;

    const ThreadUse before = ThreadUse::now();
    auto client = connect(name, TIMEOUT);
    const ThreadUse after = ThreadUse::now();
    EXPECT_EQ(client.error(), connect_deadline_elapsed());
    EXPECT_LT(after.sleeps - before.sleeps, 20);
    EXPECT_LT(after.cpu - before.cpu, TIMEOUT / 10);
}

// The send timeout that bounds the wait for room, and the non-blocking try
// of a connect that may not wait, go with the connect: a stream made either
// way writes as any other, blocking without limit.
TEST(PosixTransportTest, AConnectThatWaitedLeavesAPlainBlockingSocket) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    {
        auto at_once = connect(name, 0ns);
        ASSERT_TRUE(at_once) << at_once.error();
        ASSERT_NO_FATAL_FAILURE(expect_plain_blocking_socket(std::move(*at_once)));
        auto timed = connect(name, 10s);
        ASSERT_TRUE(timed) << timed.error();
        ASSERT_NO_FATAL_FAILURE(expect_plain_blocking_socket(std::move(*timed)));
    }
    std::vector<IpcStream> waiting;
    ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));
    testing::BlockedCall connecting([&] { return connect(name, 60s); });
    ASSERT_TRUE(connecting.wait_until_blocked()) << "connect returned on a full backlog";
    // Room for one: the connect that waited is woken and goes through.
    auto first = listener->accept(SteadyClock::now() + 10s);
    ASSERT_TRUE(first) << first.error();
    auto waited = connecting.result();
    ASSERT_TRUE(waited) << waited.error();
    ASSERT_NO_FATAL_FAILURE(expect_plain_blocking_socket(std::move(*waited)));
}

}  // namespace
}  // namespace qel::ipc
