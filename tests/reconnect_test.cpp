// A supervisor that keeps reconnecting to a broker that is stopped: each
// round connects in pump mode, sends a request, times out, closes the client
// and starts over. With close() the process's threads and descriptors stay
// what they were after the first rounds; a client that is only dropped
// leaves its reader blocked and its descriptor open until the broker ends.
//
// A stopped broker accepts nothing, so every connection waits in its listen
// backlog, dead or alive, until the broker runs or ends; once the backlog is
// full, connect waits too.
//
// POSIX only: the broker is a forked process stopped with SIGSTOP, and the
// counts come from /proc.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/blocked_call.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/stderr_capture.hpp"
#include "support/threads.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::fresh_socket_name;

// Rounds before the counts are taken: whatever the first connections set up
// once for good (stdio's buffers, the allocator's arenas) is in place then.
constexpr int WARM_UP = 5;
constexpr int ROUNDS = 1000;
constexpr int DROPPED_ROUNDS = 20;
constexpr auto READ_TIMEOUT = 20ms;

// The entries of a /proc directory, "." and ".." left out.
int entries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        count += entry->d_name[0] == '.' ? 0 : 1;
    ::closedir(dir);
    return count;
}

struct Counts {
    // Entries of /proc/self/task.
    int threads;
    // Entries of /proc/self/fd, the one open for reading it included.
    int descriptors;
    friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts() {
    return {entries("/proc/self/task"), entries("/proc/self/fd")};
}

// The counts once they are back to `want`, or as they are at the limit. A
// joined thread can still be listed for a moment: the kernel wakes the
// joiner when the thread has let go of its memory, and removes its entry
// from /proc only after that. A thread or descriptor really left behind
// stays, and is still there at the limit.
Counts counts_settled_at(const Counts& want) {
    const auto limit = std::chrono::steady_clock::now() + 2s;
    Counts now = counts();
    while (now != want && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
        now = counts();
    }
    return now;
}

std::string describe(const Counts& c) {
    return std::to_string(c.threads) + " threads, " + std::to_string(c.descriptors) +
           " descriptors";
}

// How many connections nobody accepts a listener of the library can hold:
// bind asks for SOMAXCONN, the system grants at most net.core.somaxconn,
// and the queue takes one more than that.
int backlog_capacity() {
    int system_limit = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_limit;
    return std::min(SOMAXCONN, system_limit) + 1;
}

// A broker that bound its name and was then stopped, as a hung or
// SIGSTOPped broker is: it never accepts, reads or answers, and the
// connections made to it wait in its backlog until it ends. The name is
// bound before the fork, so the child does nothing but stop; it dies with
// the test process.
class StoppedBroker {
  public:
    StoppedBroker() {
        auto listener = qel::ipc::bind(name_);
        if (!listener) {
            error_ = "bind: " + listener.error().diagnostic();
            return;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            return;
        }
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            ::raise(SIGSTOP);
            // Never continued: it ends by SIGKILL.
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
        if (!WIFSTOPPED(status))
            error_ = "the broker did not stop (status " + std::to_string(status) + ")";
        // Our copy of the listener goes at the end of this scope: only the
        // stopped process holds the name.
    }
    StoppedBroker(const StoppedBroker&) = delete;
    StoppedBroker& operator=(const StoppedBroker&) = delete;
    ~StoppedBroker() { end(); }

    // Empty when the broker is bound and stopped.
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Kills the broker, which closes every connection in its backlog.
    void end() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    std::string name_ = fresh_socket_name();
    std::string error_;
    pid_t pid_ = -1;
};

// One round of the supervisor: connect, ask, hear nothing in time. Empty
// when it went so; otherwise what went wrong.
std::string ask_and_time_out(const std::string& name, bool close) {
    auto client = connect_pump(name, READ_TIMEOUT);
    if (!client)
        return "connect: " + client.error().diagnostic();
    auto opened = client->open_net_stream(1, std::nullopt);
    if (opened)
        return "the stopped broker answered";
    if (opened.error() != read_deadline_elapsed())
        return "open: " + opened.error().diagnostic();
    if (close)
        client->close();
    return {};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(Reconnect, ClosedClientsKeepThreadsAndDescriptorsConstantAgainstAStoppedBroker) {
    if (backlog_capacity() < WARM_UP + ROUNDS) {
        GTEST_SKIP() << "a listener here holds " << backlog_capacity()
                     << " unaccepted connections (net.core.somaxconn), fewer than the "
                     << WARM_UP + ROUNDS << " rounds: connect would wait for the stopped broker";
    }
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    StoppedBroker broker;
    ASSERT_EQ(broker.error(), "");
    // After the fork: the stopped child must not hold the capture's pipe.
    testing::StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");

    for (int round = 0; round < WARM_UP; ++round)
        ASSERT_EQ(ask_and_time_out(broker.name(), true), "") << "warm-up round " << round;
    // The last warm-up reader's entry may still be listed.
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    const Counts start = counts();
    Counts most = start;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_EQ(ask_and_time_out(broker.name(), true), "") << "round " << round;
        // Right after close the reader has been joined; only its /proc entry
        // may lag behind.
        const Counts now = counts_settled_at(start);
        most = {std::max(most.threads, now.threads), std::max(most.descriptors, now.descriptors)};
        ASSERT_EQ(now, start) << "round " << round << ": " << describe(now) << ", after warm-up "
                              << describe(start);
    }
    const Counts end = counts_settled_at(start);
    std::printf("after warm-up: %s; after %d rounds: %s; most after any round: %s\n",
                describe(start).c_str(), ROUNDS, describe(end).c_str(), describe(most).c_str());
    EXPECT_EQ(end, start);

    // Every reader said it ended, before its close returned.
    const std::string lines = err.finish();
    EXPECT_EQ(occurrences(lines, "PUMP_IPC_READER: spawned\n"), std::size_t{WARM_UP + ROUNDS});
    EXPECT_EQ(occurrences(lines, "PUMP_IPC_READER: exited\n"), std::size_t{WARM_UP + ROUNDS});
}

// The contrast: the same supervisor that only drops its clients leaves one
// blocked reader and one open descriptor per round, until the broker ends.
TEST(Reconnect, DroppedClientsPileUpReadersAndDescriptorsUntilTheBrokerEnds) {
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    StoppedBroker broker;
    ASSERT_EQ(broker.error(), "");
    for (int round = 0; round < WARM_UP; ++round)
        ASSERT_EQ(ask_and_time_out(broker.name(), true), "") << "warm-up round " << round;
    // The last warm-up reader's entry may still be listed.
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    const Counts start = counts();

    for (int round = 0; round < DROPPED_ROUNDS; ++round)
        ASSERT_EQ(ask_and_time_out(broker.name(), false), "") << "round " << round;
    const Counts piled = counts();
    std::printf("after warm-up: %s; after %d dropped clients: %s\n", describe(start).c_str(),
                DROPPED_ROUNDS, describe(piled).c_str());
    EXPECT_EQ(piled.threads, start.threads + DROPPED_ROUNDS);
    EXPECT_EQ(piled.descriptors, start.descriptors + DROPPED_ROUNDS);
    EXPECT_EQ(testing::threads_named("pump-ipc-reader"), DROPPED_ROUNDS);

    // Its end closes the connections in its backlog; the readers see the end
    // of the stream and go, and their descriptors with them.
    broker.end();
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    EXPECT_EQ(counts_settled_at(start), start);
}

// What keeps the supervisor's rounds from running for ever against a
// stopped broker: a listener whose backlog is full, even of connections
// whose clients are long gone, makes connect wait until the broker accepts.
// The listener here asks for a backlog of one, which holds two connections.
TEST(Reconnect, ConnectWaitsWhileTheBacklogIsFullOfDeadConnections) {
    const std::string name = fresh_socket_name();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << std::strerror(errno);
    ASSERT_EQ(::listen(listening, 1), 0) << std::strerror(errno);

    for (int i = 0; i < 2; ++i) {
        auto dead = connect(name);
        ASSERT_TRUE(dead) << "connection " << i << ": " << dead.error();
    }
    testing::BlockedCall third([&] { return connect(name); });
    EXPECT_TRUE(third.wait_until_blocked()) << "connect returned with the backlog full";
    // One accepted (and dropped) makes room.
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0) << std::strerror(errno);
    auto connected = third.result();
    EXPECT_TRUE(connected) << connected.error();
    if (accepted >= 0)
        ::close(accepted);
    ::close(listening);
}

}  // namespace
}  // namespace qel::ipc
