// Timed waits with nothing arriving: each waiting call of both ends sleeps
// until its deadline, never returns before it, and costs the process next to
// no CPU while it waits. And a queue closed by its consumer's side wakes a
// consumer asleep in it by itself.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/write_side.hpp"
#include "codec/frame_queue.hpp"
#include "io/wake_word.hpp"
#include "support/broker_side.hpp"
#include "support/socket_names.hpp"
#include "support/stalled_writing.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr int WAITS = 1000;
constexpr auto WAIT = 1ms;
// A wait that polls costs a whole core; one asleep in the kernel a few
// microseconds. Generous, for sanitizers and Wine.
constexpr double MOST_CPU_SHARE = 0.10;

// User and system CPU time of the whole process, every thread included.
std::chrono::microseconds process_cpu_time() {
#ifdef _WIN32
    FILETIME created{}, exited{}, kernel{}, user{};
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {
        return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    };
    // FILETIME counts 100 ns.
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
#else
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
#endif
}

// One waiting call with nothing ever arriving: waits until the deadline and
// says whether it reported the time-out as its own.
using TimedWait = std::function<bool(SteadyClock::time_point deadline)>;

// Something waited on, and what keeps it silent while the test waits.
struct Scene {
    TimedWait wait;
    // Held for as long as the waits run.
    std::shared_ptr<void> keep;
};

struct Case {
    const char* name;
    std::function<Scene()> make;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// A broker and a brain client connected to it, both ends kept by a scene:
// the broker's end a BrainConnection, the brain's a pump-mode client.
struct BothEnds {
    testing::BrokerUnderTest broker;
    BrainClient client{
        testing::set_up(connect_pump(broker.name, std::nullopt), "connecting a brain")};
    BrainConnection brain{broker.accept()};
};

// The brain's end against a broker that takes the Hello and never writes.
Scene silent_broker(bool next_event) {
    auto held = std::make_shared<BothEnds>();
    BrainClient& client = held->client;
    TimedWait wait = [&client, next_event](SteadyClock::time_point deadline) {
        if (next_event) {
            auto event = client.next_event(deadline);
            return !event && event.error() == read_deadline_elapsed();
        }
        auto envelope = client.recv_envelope(deadline);
        return !envelope && envelope.error() == read_deadline_elapsed();
    };
    return {std::move(wait), held};
}

// The broker's end against a brain that says Hello and never asks: read on
// the caller's thread, without and with a readiness handle (which watches
// the socket, or on Windows the reader thread's queue).
Scene silent_brain(bool readiness_handle) {
    auto held = std::make_shared<BothEnds>();
    if (readiness_handle) {
        EXPECT_TRUE(held->brain.readiness_handle());
    }
    BrainConnection& brain = held->brain;
    TimedWait wait = [&brain](SteadyClock::time_point deadline) {
        auto request = brain.next_request(deadline);
        return !request && request.error() == broker_read_deadline_elapsed();
    };
    return {std::move(wait), held};
}

const Case CASES[] = {
    {"WakeWord::wait",
     [] {
         auto word = std::make_shared<WakeWord>();
         return Scene{[word](SteadyClock::time_point deadline) {
                          word->wait(word->current(), deadline);
                          return true;
                      },
                      word};
     }},
    {"FrameQueue::recv",
     [] {
         auto queue = std::make_shared<FrameQueue>();
         return Scene{[queue](SteadyClock::time_point deadline) {
                          return queue->recv(deadline) == std::unexpected(RecvError::Timeout);
                      },
                      queue};
     }},
    {"BrainClient::recv_envelope", [] { return silent_broker(false); }},
    {"BrainClient::next_event", [] { return silent_broker(true); }},
    {"BrainConnection::next_request on demand", [] { return silent_brain(false); }},
    {"BrainConnection::next_request with a readiness handle", [] { return silent_brain(true); }},
    {"BrokerListener::accept",
     [] {
         auto listener = std::make_shared<BrokerListener>(
             testing::set_up(BrokerListener::bind(testing::fresh_socket_name()), "binding"));
         return Scene{[listener](SteadyClock::time_point deadline) {
                          auto brain = listener->accept(deadline);
                          return !brain && brain.error() == accept_deadline_elapsed();
                      },
                      listener};
     }},
    // A queue at its bound that a brain reading nothing never lets out: no
    // room ever comes.
    {"WriteSide::wait_for_room",
     [] {
         auto stalled = std::make_shared<testing::StalledWriting>(1);
         return Scene{[stalled](SteadyClock::time_point deadline) {
                          return stalled->write->wait_for_room(deadline) ==
                                 detail::WriteSide::Room::Full;
                      },
                      stalled};
     }},
    // A frame queued that the brain never reads: the drain never ends.
    {"WriteSide::drain",
     [] {
         auto stalled = std::make_shared<testing::StalledWriting>(1 << 20);
         return Scene{[stalled](SteadyClock::time_point deadline) {
                          auto drained = stalled->write->drain(deadline);
                          return !drained && drained.error() == write_deadline_elapsed();
                      },
                      stalled};
     }},
};

std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    std::string name;
    for (const char c : std::string(param.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

class IdleWait : public ::testing::TestWithParam<Case> {};

TEST_P(IdleWait, SleepsUntilTheDeadlineNeverEarlyAndCostsNextToNoCpu) {
    Scene scene = GetParam().make();
    int early = 0;
    int not_timed_out = 0;
    const auto cpu_before = process_cpu_time();
    const auto start = SteadyClock::now();
    for (int i = 0; i < WAITS; ++i) {
        const auto deadline = SteadyClock::now() + WAIT;
        if (!scene.wait(deadline))
            ++not_timed_out;
        if (SteadyClock::now() < deadline)
            ++early;
    }
    const auto elapsed = SteadyClock::now() - start;
    const auto cpu = process_cpu_time() - cpu_before;
    EXPECT_EQ(not_timed_out, 0);
    EXPECT_EQ(early, 0);
    const double share =
        std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(elapsed).count();
    EXPECT_LT(share, MOST_CPU_SHARE)
        << "CPU " << cpu.count() << " µs over "
        << std::chrono::duration<double, std::micro>(elapsed).count() << " µs of waiting";
}

INSTANTIATE_TEST_SUITE_P(EveryWaitingCall, IdleWait, ::testing::ValuesIn(CASES), case_name);

// Voluntary context switches of the calling thread so far: each sleep in
// the kernel that ends in a wake-up is one. Linux alone counts per thread.
std::optional<long> thread_wakeups() {
#if defined(__linux__)
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0)
        return std::nullopt;
    return usage.ru_nvcsw;
#else
    return std::nullopt;
#endif
}

// A wait of several seconds, longer than any tick the library might keep
// (the brain's receive blocks are trimmed once a second), with nothing
// arriving: it sleeps once and wakes once, at the deadline.
constexpr auto LONG_WAIT = 4s;
// The sleep itself, and one more for anything the system does meanwhile.
constexpr long MOST_WAKEUPS = 2;

const Case LONG_CASES[] = {
    {"BrainClient::recv_envelope", [] { return silent_broker(false); }},
    {"BrainClient::next_event", [] { return silent_broker(true); }},
    {"BrainConnection::next_request on demand", [] { return silent_brain(false); }},
};

class LongIdleWait : public ::testing::TestWithParam<Case> {};

TEST_P(LongIdleWait, WakesOnceHoweverLongItWaits) {
    if (!thread_wakeups())
        GTEST_SKIP() << "this system does not count one thread's context switches";
    Scene scene = GetParam().make();
    const auto deadline = SteadyClock::now() + LONG_WAIT;
    const long before = *thread_wakeups();
    const bool timed_out = scene.wait(deadline);
    const long after = *thread_wakeups();
    EXPECT_TRUE(timed_out);
    EXPECT_GE(SteadyClock::now(), deadline);
    EXPECT_LE(after - before, MOST_WAKEUPS) << "woken " << after - before << " times";
}

INSTANTIATE_TEST_SUITE_P(EveryWaitingCall, LongIdleWait, ::testing::ValuesIn(LONG_CASES),
                         case_name);

// close() comes from the consumer's side, but another thread of the owner's
// may be asleep in recv: the queue wakes it itself, with no producer's help.
TEST(FrameQueueClose, WakesAConsumerAsleepInRecv) {
    FrameQueue queue;
    std::atomic<bool> returned{false};
    std::optional<std::expected<IoResult<QueuedFrame>, RecvError>> got;
    std::thread consumer([&] {
        got.emplace(queue.recv(std::nullopt));
        returned = true;
    });
    while (!queue.consumer_asleep())
        std::this_thread::yield();
    queue.close();
    // Only a close that woke nobody comes near the limit.
    const auto limit = SteadyClock::now() + 20s;
    while (!returned && SteadyClock::now() < limit)
        std::this_thread::sleep_for(1ms);
    const bool woken_by_close = returned;
    // Lets a consumer that the close left asleep go, so the thread joins.
    queue.finish();
    consumer.join();
    EXPECT_TRUE(woken_by_close);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::unexpected(RecvError::Disconnected));
}

}  // namespace
}  // namespace qel::ipc
