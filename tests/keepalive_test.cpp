// The broker's keep-alive against a brain's pump loop: an idle broker that
// keeps alive never lets the loop time out, whether it serves from a thread
// waiting in next_request or from an event loop woken by its readiness
// handle alone; a serving that stops (the thread parks, the loop stops
// calling) brings TimedOut within one read timeout and one interval;
// streaming carries none; both ends count them; a brain that does not know
// the kind sees it whole; a stray or broken one is one more event.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/msg_cases.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "support/socket_names.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;

// The figures the daemon's supervisor would use: a read timeout three
// keep-alive intervals long.
constexpr auto INTERVAL = 50ms;
constexpr auto READ_TIMEOUT = 150ms;
// Limit on waiting for something the test is sure will come.
constexpr auto PATIENCE = 10s;

BrokerOptions keeping_alive(std::optional<std::chrono::nanoseconds> interval = INTERVAL) {
    BrokerOptions options;
    options.keepalive_interval = interval;
    return options;
}

// How the broker serves its brain.
enum class Serving {
    // A thread waits in next_request, a deadline at a time.
    Waiting,
    // An event loop waits on the connection's readiness handle with no
    // timeout of its own and calls try_next_request when it is set.
    EventLoop,
};

std::string serving_name(const ::testing::TestParamInfo<Serving>& info) {
    return info.param == Serving::Waiting ? "Waiting" : "EventLoop";
}

// A broker that accepts one brain and serves it on a thread of its own,
// answering nothing, until the test parks it: then it stops calling the
// library (the connection stays open) until the broker goes.
class ServedBroker {
  public:
    ServedBroker(Serving how, BrokerOptions options) : how_(how) {
        auto listener = BrokerListener::bind(name_, options);
        if (!listener) {
            ADD_FAILURE() << "bind: " << listener.error();
            return;
        }
#ifdef _WIN32
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_NE(stop_, nullptr);
#else
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        EXPECT_GE(stop_, 0);
#endif
        thread_ =
            std::thread([this, listener = std::move(*listener)]() mutable { serve(listener); });
    }
    ServedBroker(const ServedBroker&) = delete;
    ServedBroker& operator=(const ServedBroker&) = delete;
    ~ServedBroker() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
            park_asked_ = true;
        }
        changed_.notify_all();
        wake_loop();
        if (thread_.joinable())
            thread_.join();
#ifdef _WIN32
        if (stop_ != nullptr)
            CloseHandle(stop_);
#else
        if (stop_ >= 0)
            ::close(stop_);
#endif
    }

    const std::string& name() const {
        return name_;
    }

    // The brain's connection, once accepted.
    BrainConnection& connection() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, PATIENCE, [&] { return accepted_; });
        EXPECT_TRUE(connection_.has_value()) << "no brain accepted";
        return *connection_;
    }

    // Stops the serving and gives the moment its last call returned.
    Clock::time_point park() {
        {
            std::lock_guard lock(mutex_);
            park_asked_ = true;
        }
        wake_loop();
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, PATIENCE, [&] { return parked_at_.has_value(); }));
        return parked_at_.value_or(Clock::now());
    }

  private:
    void wake_loop() {
#ifdef _WIN32
        if (stop_ != nullptr) {
            EXPECT_TRUE(SetEvent(stop_));
        }
#else
        if (stop_ >= 0) {
            const std::uint64_t one = 1;
            EXPECT_EQ(::write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        }
#endif
    }

    bool park_asked() {
        std::lock_guard lock(mutex_);
        return park_asked_;
    }

    void serve(BrokerListener& listener) {
        auto accepted = listener.accept(Clock::now() + PATIENCE);
        {
            std::lock_guard lock(mutex_);
            accepted_ = true;
            if (accepted)
                connection_.emplace(std::move(*accepted));
        }
        changed_.notify_all();
        if (!accepted) {
            ADD_FAILURE() << "accept: " << accepted.error();
            return;
        }
        BrainConnection& brain = *connection_;
        if (how_ == Serving::Waiting) {
            // Each wait is several intervals long: the keep-alives go out
            // from inside it.
            while (!park_asked()) {
                auto request = brain.next_request(Clock::now() + 4 * INTERVAL);
                // The brain goes first as a test ends.
                if (!request && request.error() == brain_closed())
                    break;
                if (!request && request.error() != broker_read_deadline_elapsed()) {
                    ADD_FAILURE() << "next_request: " << request.error();
                    break;
                }
            }
        } else {
            event_loop(brain);
        }
        {
            std::lock_guard lock(mutex_);
            parked_at_ = Clock::now();
        }
        changed_.notify_all();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ending_; });
    }

    void event_loop(BrainConnection& brain) {
        auto handle = brain.readiness_handle();
        ASSERT_TRUE(handle) << handle.error();
        for (;;) {
            // No timeout: the handle alone wakes the loop for keep-alives.
#ifdef _WIN32
            const HANDLE both[2] = {*handle, stop_};
            const DWORD woken = WaitForMultipleObjects(2, both, FALSE, INFINITE);
            ASSERT_TRUE(woken == WAIT_OBJECT_0 || woken == WAIT_OBJECT_0 + 1);
            if (woken == WAIT_OBJECT_0 + 1)
                return;
#else
            pollfd polled[2] = {{*handle, POLLIN, 0}, {stop_, POLLIN, 0}};
            ASSERT_GT(::poll(polled, 2, -1), 0);
            if ((polled[1].revents & POLLIN) != 0)
                return;
#endif
            auto request = brain.try_next_request();
            if (!request && request.error() == brain_closed())
                return;
            if (!request) {
                ADD_FAILURE() << "try_next_request: " << request.error();
                return;
            }
        }
    }

    const Serving how_;
    const std::string name_ = testing::fresh_socket_name();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool accepted_ = false;
    bool park_asked_ = false;
    bool ending_ = false;
    std::optional<Clock::time_point> parked_at_;
    std::optional<BrainConnection> connection_;
#ifdef _WIN32
    HANDLE stop_ = nullptr;
#else
    int stop_ = -1;
#endif
    std::thread thread_;
};

BrainClient connected_brain(const std::string& name) {
    auto brain = connect_pump(name, READ_TIMEOUT);
    EXPECT_TRUE(brain) << brain.error();
    if (!brain)
        std::abort();
    return std::move(*brain);
}

// The brain's pump loop as the docs write it: a new deadline for every
// event. Runs for `span` or until an error, which it gives.
struct LoopOutcome {
    std::uint64_t keepalives = 0;
    std::optional<IoError> error;
    Clock::time_point last_event;
    Clock::time_point ended;
};

LoopOutcome pump_loop(BrainClient& brain, Clock::duration span) {
    LoopOutcome outcome;
    const auto until = Clock::now() + span;
    outcome.last_event = Clock::now();
    while (Clock::now() < until) {
        auto event = brain.next_event(brain.read_deadline());
        if (!event) {
            outcome.error = event.error();
            break;
        }
        outcome.last_event = Clock::now();
        if (auto* word = std::get_if<KeepAlive>(&*event)) {
            ++outcome.keepalives;
            EXPECT_EQ(word->interval_ms, std::optional<std::uint64_t>(50));
        } else {
            ADD_FAILURE() << "an event the broker never sent: " << kind_of(*event);
        }
    }
    outcome.ended = Clock::now();
    return outcome;
}

const std::vector<Serving> SERVINGS = {Serving::Waiting, Serving::EventLoop};

class KeepAlives : public ::testing::TestWithParam<Serving> {};

INSTANTIATE_TEST_SUITE_P(Serving, KeepAlives, ::testing::ValuesIn(SERVINGS), serving_name);

// Ten read timeouts against a broker with nothing to say: never TimedOut,
// and at least one keep-alive in every read timeout.
TEST_P(KeepAlives, AnIdleBrokerKeepsThePumpLoopAlive) {
    ServedBroker broker(GetParam(), keeping_alive());
    BrainClient brain = connected_brain(broker.name());
    const LoopOutcome outcome = pump_loop(brain, 10 * READ_TIMEOUT);
    EXPECT_FALSE(outcome.error) << *outcome.error;
    EXPECT_GE(outcome.keepalives, 10U);
}

// The same loop on the brain's readiness handle: waited on for one read
// timeout at most, then try_next_event.
TEST_P(KeepAlives, AnIdleBrokerKeepsABrainOnItsReadinessHandleAlive) {
    ServedBroker broker(GetParam(), keeping_alive());
    BrainClient brain = connected_brain(broker.name());
    auto handle = brain.readiness_handle();
    ASSERT_TRUE(handle) << handle.error();
    std::uint64_t keepalives = 0;
    const auto until = Clock::now() + 10 * READ_TIMEOUT;
    while (Clock::now() < until) {
#ifdef _WIN32
        ASSERT_EQ(WaitForSingleObject(*handle, static_cast<DWORD>(READ_TIMEOUT.count())),
                  WAIT_OBJECT_0)
            << "no frame for a read timeout";
#else
        pollfd polled{*handle, POLLIN, 0};
        ASSERT_EQ(::poll(&polled, 1, static_cast<int>(READ_TIMEOUT.count())), 1)
            << "no frame for a read timeout";
#endif
        auto event = brain.try_next_event();
        ASSERT_TRUE(event) << event.error();
        if (*event) {
            ASSERT_TRUE(std::holds_alternative<KeepAlive>(**event)) << kind_of(**event);
            ++keepalives;
        }
    }
    EXPECT_GE(keepalives, 10U);
}

// The serving stops: the thread parks, or the loop stops calling. The
// brain's loop times out no earlier than a read timeout after the last
// keep-alive, and within a read timeout and an interval of the serving's
// last call (a read timeout more allowed for a machine under load).
TEST_P(KeepAlives, AServingThatStopsBringsTimedOutWithinTheBound) {
    ServedBroker broker(GetParam(), keeping_alive());
    BrainClient brain = connected_brain(broker.name());
    const LoopOutcome alive = pump_loop(brain, 3 * READ_TIMEOUT);
    ASSERT_FALSE(alive.error) << *alive.error;
    const Clock::time_point parked = broker.park();
    const LoopOutcome stopped = pump_loop(brain, PATIENCE);
    ASSERT_TRUE(stopped.error) << "the loop never timed out";
    EXPECT_EQ(*stopped.error, read_deadline_elapsed());
    EXPECT_GE(stopped.ended - stopped.last_event, READ_TIMEOUT);
    EXPECT_LE(stopped.ended - parked, READ_TIMEOUT + INTERVAL + READ_TIMEOUT);
    // The connection is still up: it was the silence that timed out.
    EXPECT_TRUE(broker.connection().connected());
}

// Both ends count the same keep-alives, and nothing else went out.
TEST_P(KeepAlives, BothEndsCountThem) {
    ServedBroker broker(GetParam(), keeping_alive());
    BrainClient brain = connected_brain(broker.name());
    const LoopOutcome alive = pump_loop(brain, 4 * READ_TIMEOUT);
    ASSERT_FALSE(alive.error) << *alive.error;
    broker.park();
    const LoopOutcome rest = pump_loop(brain, PATIENCE);
    ASSERT_TRUE(rest.error);
    const BrainConnectionStats sent = broker.connection().stats();
    const ClientStats taken = brain.stats();
    EXPECT_GT(sent.keepalives_sent, 0U);
    EXPECT_EQ(sent.keepalives_sent, alive.keepalives + rest.keepalives);
    EXPECT_EQ(taken.keepalives, sent.keepalives_sent);
    EXPECT_EQ(sent.sent.frames, sent.keepalives_sent);
    EXPECT_EQ(taken.received.frames, sent.keepalives_sent);
    EXPECT_EQ(taken.unrecognised_events, 0U);
    EXPECT_EQ(taken.decode_failures, 0U);
}

// A request never answered times out by its own deadline: keep-alives
// arriving meanwhile do not move it.
TEST_P(KeepAlives, AnAnswerNeverGivenStillTimesOut) {
    ServedBroker broker(GetParam(), keeping_alive());
    BrainClient brain = connected_brain(broker.name());
    const auto start = Clock::now();
    auto opened = brain.open_net_stream(1, std::nullopt);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), read_deadline_elapsed());
    EXPECT_GE(took, READ_TIMEOUT);
    EXPECT_LT(took, 10 * READ_TIMEOUT);
    EXPECT_GT(brain.stats().keepalives, 0U);
}

// Frames going out at least once an interval: no keep-alive among them.
TEST_P(KeepAlives, StreamingSendsNone) {
    constexpr auto LONG_INTERVAL = 200ms;
    constexpr int CHUNKS = 200;
    ServedBroker broker(GetParam(), keeping_alive(LONG_INTERVAL));
    BrainClient brain = connected_brain(broker.name());
    BrainConnection& connection = broker.connection();
    std::thread sender([&] {
        const std::uint8_t byte = 7;
        for (int i = 0; i < CHUNKS; ++i) {
            EXPECT_TRUE(connection.send_output(1, std::span(&byte, 1)));
            std::this_thread::sleep_for(5ms);
        }
    });
    int chunks = 0;
    while (chunks < CHUNKS) {
        auto event = brain.next_event(Clock::now() + PATIENCE);
        ASSERT_TRUE(event) << event.error();
        ASSERT_TRUE(std::holds_alternative<OutputChunk>(*event)) << kind_of(*event);
        ++chunks;
    }
    sender.join();
    EXPECT_EQ(connection.stats().keepalives_sent, 0U);
    EXPECT_EQ(brain.stats().keepalives, 0U);
}

// Off unless asked for: absent, zero or negative, an idle broker says
// nothing and its brain times out.
TEST(KeepAliveOff, AnIdleBrokerSaysNothing) {
    const std::optional<std::chrono::nanoseconds> intervals[] = {std::nullopt, 0ns, -5ms};
    for (const auto& interval : intervals) {
        SCOPED_TRACE(interval ? std::to_string(interval->count()) + " ns" : "absent");
        ServedBroker broker(Serving::Waiting, keeping_alive(interval));
        BrainClient brain = connected_brain(broker.name());
        auto event = brain.next_event(Clock::now() + 4 * INTERVAL);
        ASSERT_FALSE(event) << kind_of(*event);
        EXPECT_EQ(event.error(), read_deadline_elapsed());
        EXPECT_EQ(broker.connection().stats().keepalives_sent, 0U);
    }
}

// The read half with the deadline of the read in progress.
struct TimedReader {
    IpcReadHalf& half;
    Deadline deadline;
    IoResult<std::size_t> read(std::span<std::byte> buffer) { return half.read(buffer, deadline); }
};

// A brain that reads frames itself, knowing no keep-alive, gets the
// envelope as the broker wrote it.
TEST(KeepAliveOnTheWire, ABrainThatDoesNotKnowTheKindGetsItWhole) {
    ServedBroker broker(Serving::Waiting, keeping_alive());
    auto stream = connect(broker.name());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(send_hello(*stream, Role::Brain));
    auto [read_half, write_half] = split(std::move(*stream));
    TimedReader reader{read_half, Clock::now() + PATIENCE};
    for (int i = 0; i < 2; ++i) {
        auto envelope = read_frame(reader);
        ASSERT_TRUE(envelope) << envelope.error();
        EXPECT_EQ(*envelope, Envelope("keep-alive", testing::json(R"({"interval_ms":50})")));
    }
}

// A keep-alive from a broker that was not asked for one is one more event;
// one whose payload is no keep-alive's is InvalidData, and the connection
// goes on.
TEST(KeepAliveFromAnyBroker, StrayOrBrokenIsOneMoreEvent) {
    using testing::send;
    testing::ScriptedBroker broker(
        {send("keep-alive", boost::json::object{}),
         send("keep-alive", boost::json::object{{"interval_ms", "soon"}}),
         send(std::string(KIND_OUTPUT),
              boost::json::object{{"session_id", 1}, {"seq", 0}, {"data_b64", ""}}),
         testing::until_resumed()});
    auto brain = connect_pump(broker.name(), PATIENCE);
    ASSERT_TRUE(brain) << brain.error();
    auto first = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, BrainEvent(KeepAlive{}));
    auto broken = brain->next_event(brain->read_deadline());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(),
              IoError(ErrorKind::InvalidData, "invalid type: string \"soon\", expected u64"));
    auto next = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, BrainEvent(OutputChunk{1, 0, {}}));
    EXPECT_EQ(brain->stats().keepalives, 1U);
    EXPECT_EQ(brain->stats().decode_failures, 1U);
    broker.resume();
}

}  // namespace
}  // namespace qel::ipc
