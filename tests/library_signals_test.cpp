// The threads the library starts block the program's signals: a signal for
// the process is handled on a thread of the program, never on the brain's
// reader or the broker's writer, even when the thread that started them had
// the signal unblocked. Linux only: Windows has no signal masks.

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>

#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/threads.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr int SIGNALS = 200;

// What the handler saw, written from the handler alone: the thread each
// signal ran on, in order, and a byte down a pipe for each, so that the test
// can wait for them without polling.
std::array<std::atomic<pid_t>, SIGNALS> ran_on{};
std::atomic<int> handled{0};
int handled_pipe[2] = {-1, -1};

pid_t this_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void on_signal(int) {
    const int saved = errno;
    const int i = handled.fetch_add(1, std::memory_order_relaxed);
    if (i < SIGNALS)
        ran_on[static_cast<std::size_t>(i)].store(this_thread_id(), std::memory_order_relaxed);
    const char byte = 1;
    (void)!::write(handled_pipe[1], &byte, 1);
    errno = saved;
}

// Whether one more signal was handled within the limit.
[[maybe_unused]] bool one_more_handled(std::chrono::milliseconds limit) {
    pollfd ready{.fd = handled_pipe[0], .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
        return false;
    char byte = 0;
    return ::read(handled_pipe[0], &byte, 1) == 1;
}

// The program's own thread, which takes the signals in its handler: it
// unblocks SIGUSR1, whatever its creator blocked, and waits in poll until
// it is let go, which its owner does however the test ends. ThreadSanitizer
// runs a handler for a signal that came between two calls only as the next
// one returns: the poll comes back every 100 ms for it.
class ProgramThread {
  public:
    ProgramThread() {
        if (::pipe(end_) != 0)
            end_[0] = end_[1] = -1;
        thread_ = std::thread([this] {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
            id_.set_value(this_thread_id());
            pollfd ended{.fd = end_[0], .events = POLLIN, .revents = 0};
            while (::poll(&ended, 1, 100) != 1) {
            }
        });
        tid_ = id_.get_future().get();
    }
    ~ProgramThread() {
        ::close(end_[1]);
        thread_.join();
        ::close(end_[0]);
    }
    ProgramThread(const ProgramThread&) = delete;
    ProgramThread& operator=(const ProgramThread&) = delete;
    pid_t tid() const { return tid_; }

  private:
    int end_[2] = {-1, -1};
    std::promise<pid_t> id_;
    std::thread thread_;
    pid_t tid_ = 0;
};

void set_mask(int how, int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ASSERT_EQ(::pthread_sigmask(how, &set, nullptr), 0);
}

// Restores what the test changed, however it ends: the handler, the mask,
// the pipe.
struct SignalSetUp {
    SignalSetUp() {
        if (::pipe(handled_pipe) != 0)
            return;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed = ::sigaction(SIGUSR1, &action, &previous) == 0;
    }
    ~SignalSetUp() {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        // Anything still pending is taken before the handler goes.
        const timespec none{};
        while (::sigtimedwait(&usr1, nullptr, &none) == SIGUSR1) {
        }
        ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        if (installed)
            ::sigaction(SIGUSR1, &previous, nullptr);
        for (int& fd : handled_pipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    struct sigaction previous {};
    bool installed = false;
};

// The library's threads are started from this thread while it has SIGUSR1
// unblocked: the brain's reader, and the broker's writer, which starts once
// the socket is full because the brain's reader stops reading. Then this
// thread blocks SIGUSR1, as a daemon does that reads its signals on its main
// thread: with sigtimedwait it takes every signal, and the handler never
// runs. Last, a thread of the program has the signal unblocked and runs the
// handler: every signal must run there, none on a library thread. (Were the
// library's threads to inherit this thread's first mask, the kernel would
// hand them the signals here: all 200 of them, when tried.)
TEST(LibrarySignals, NoSignalForTheProcessRunsOnALibraryThread) {
    const SignalSetUp set_up;
    ASSERT_TRUE(set_up.installed);

    const std::string name = testing::fresh_socket_name();
    auto listener = BrokerListener::bind(
        name, {.max_write_queue_bytes = 64 * 1024, .when_full = WhenWritesBackUp::Refuse});
    ASSERT_TRUE(listener) << listener.error();
    auto brain = connect_pump(name, 5s, {.max_queued_bytes = 64 * 1024});
    ASSERT_TRUE(brain) << brain.error();
    auto connection = listener->accept(SteadyClock::now() + 10s);
    ASSERT_TRUE(connection) << connection.error();
    const std::vector<std::uint8_t> chunk(16 * 1024, 'x');
    IoResult<void> sent;
    while ((sent = connection->send_output(1, chunk))) {
    }
    ASSERT_EQ(sent.error(), write_queue_full());
    ASSERT_EQ(testing::threads_named("pump-ipc-reader"), 1);
    ASSERT_EQ(testing::threads_named("brk-ipc-writer"), 1) << "the broker's writer has not started";

    ASSERT_NO_FATAL_FAILURE(set_mask(SIG_BLOCK, SIGUSR1));
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    const timespec limit{.tv_sec = 10, .tv_nsec = 0};
    for (int i = 0; i < SIGNALS; ++i) {
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        ASSERT_EQ(::sigtimedwait(&usr1, nullptr, &limit), SIGUSR1)
            << "signal " << i << " did not wait for sigtimedwait";
    }
    EXPECT_EQ(handled.load(), 0) << "the handler ran on a library thread";

#ifndef __SANITIZE_THREAD__
    // ThreadSanitizer defers a handler to a point of its own choosing on the
    // thread the kernel picked, and now and then drops the first one that
    // reaches a new thread: the handler's half runs without it.
    const ProgramThread program;
    for (int i = 0; i < SIGNALS; ++i) {
        ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
        ASSERT_TRUE(one_more_handled(10s)) << "signal " << i << " was not handled";
    }
    EXPECT_EQ(handled.load(), SIGNALS);
    int elsewhere = 0;
    for (const auto& tid : ran_on)
        elsewhere += tid.load() == program.tid() ? 0 : 1;
    EXPECT_EQ(elsewhere, 0) << "of " << SIGNALS << " signals, ran on a thread not the program's";
#endif

    // The library's threads still work: the brain reads what was queued.
    auto event = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(event) << event.error();
    EXPECT_TRUE(std::holds_alternative<OutputChunk>(*event));
    brain->close();
    connection->close();
}

}  // namespace
}  // namespace qel::ipc
