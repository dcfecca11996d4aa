// Readiness handles and the calls that never wait, on both ends: the handle
// is set exactly while try_next_event / try_next_request has something to
// give, those calls give what the waiting calls would, and mixing the two
// kinds of call loses nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "codec/frame_queue.hpp"
#include "support/broker_side.hpp"
#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "support/socket_names.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#endif

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBroker;
using testing::send;
using testing::send_raw;
using testing::signal_test;
using testing::until_resumed;

// Limit on waiting for something the test is sure will come.
constexpr auto PATIENCE = 10s;

const IoError READER_ENDED = reader_ended();
const IoError CUT_OFF = short_read();

// Both ends' handles are the same type on one platform.
using Handle = BrainClient::ReadinessHandle;
static_assert(std::is_same_v<Handle, BrainConnection::ReadinessHandle>);

// Whether the handle is set, waiting up to `wait` for it.
bool is_set(Handle handle, std::chrono::milliseconds wait = 0ms) {
#ifdef _WIN32
    return WaitForSingleObject(handle, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
#else
    pollfd polled{handle, POLLIN, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(wait.count()));
    return ready == 1 && polled.revents == POLLIN;
#endif
}

bool handle_is_open(Handle handle) {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
#else
    return ::fcntl(handle, F_GETFD) != -1 || errno != EBADF;
#endif
}

Handle handle_of(BrainClient& client) {
    auto handle = client.readiness_handle();
    EXPECT_TRUE(handle) << handle.error();
    return handle.value_or(Handle{});
}

testing::BrokerStep output(std::uint64_t seq) {
    return send(std::string(KIND_OUTPUT),
                boost::json::object{{"session_id", 1}, {"seq", seq}, {"data_b64", ""}});
}

// One outcome, as a line to compare: "output 3", "error InvalidData: ...".
template <class T>
std::string outcome_of(const IoResult<T>& result) {
    if (!result)
        return "error " + std::string(kind_name(result.error().kind())) + ": " +
               result.error().message();
    if constexpr (std::is_same_v<T, BrainEvent>) {
        if (const auto* out = std::get_if<OutputChunk>(&*result))
            return "output " + std::to_string(out->seq);
        return "event " + std::string(kind_of(*result));
    } else {
        return "request " + std::string(kind_of(*result));
    }
}

// A call that never waits found nothing queued.
template <class T>
::testing::AssertionResult nothing_now(const IoResult<std::optional<T>>& result) {
    if (result && !*result)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(result);
}

std::string error_line(const IoError& error) {
    return outcome_of(IoResult<BrainEvent>(std::unexpect, error));
}

// ---- The brain's end -----------------------------------------------------

// What next_event gives, call after call, until `count` outcomes.
std::vector<std::string> by_next_event(BrainClient& client, std::size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count)
        seen.push_back(outcome_of(client.next_event(SteadyClock::now() + PATIENCE)));
    return seen;
}

// The same through an event loop's eyes: wait for the handle, then take
// what try_next_event gives, until `count` outcomes. A "nothing now" is no
// outcome: a frame that set the handle may have been a repeat.
std::vector<std::string> by_try_next_event(BrainClient& client, std::size_t count) {
    const Handle handle = handle_of(client);
    std::vector<std::string> seen;
    const auto limit = SteadyClock::now() + PATIENCE;
    while (seen.size() < count && SteadyClock::now() < limit) {
        if (!is_set(handle, 100ms))
            continue;
        auto event = client.try_next_event();
        if (event && !*event)
            continue;
        seen.push_back(event ? outcome_of(IoResult<BrainEvent>(std::move(**event)))
                             : error_line(event.error()));
    }
    return seen;
}

struct EventCase {
    std::string name;
    std::vector<testing::BrokerStep> script;
    std::vector<std::string> want;
};

TEST(BrainReadiness, TryNextEventGivesWhatNextEventWould) {
    const std::string gap =
        error_line(IoError(ErrorKind::InvalidData, "output gap: got seq 3 want 2"));
    const std::vector<EventCase> cases = {
        {"events, a repeat skipped, a gap, then the broker closes",
         {output(0), output(0), output(1), output(3), output(2)},
         {"output 0", "output 1", gap, "output 2", error_line(CUT_OFF), error_line(READER_ENDED),
          error_line(READER_ENDED)}},
        {"only repeats after the first, then the broker closes",
         {output(0), output(0), output(0)},
         {"output 0", error_line(CUT_OFF), error_line(READER_ENDED)}},
        {"a body that is no envelope ends the reader",
         {output(0), send_raw(testing::frame_bytes("{")), output(1)},
         {"output 0",
          error_line(IoError(ErrorKind::InvalidData,
                             "incomplete JSON at line 1 column 2 (byte offset 1)")),
          error_line(READER_ENDED)}},
        {"an unknown kind comes whole",
         {send("net-weather", nullptr)},
         {"event net-weather", error_line(CUT_OFF), error_line(READER_ENDED)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool trying : {false, true}) {
            SCOPED_TRACE(trying ? "try_next_event" : "next_event");
            ScriptedBroker broker(c.script);
            auto client = connect_pump(broker.name(), std::nullopt);
            ASSERT_TRUE(client) << client.error();
            auto seen = trying ? by_try_next_event(*client, c.want.size())
                               : by_next_event(*client, c.want.size());
            EXPECT_EQ(seen, c.want);
            // A script may write on after the frame that ended the reader:
            // the client stays until those writes are done, or they could
            // meet a closed connection.
            broker.finish();
        }
    }
}

// Set exactly while something is queued; after the end, for good.
TEST(BrainReadiness, TheHandleIsSetExactlyWhileTryNextEventHasSomethingToGive) {
    ScriptedBroker broker(
        {until_resumed(), output(0), signal_test(), until_resumed(), output(1), output(2)});
    auto client = connect_pump(broker.name(), std::nullopt);
    ASSERT_TRUE(client) << client.error();
    const Handle handle = handle_of(*client);
    EXPECT_EQ(handle_of(*client), handle) << "one handle for the client's life";

    // Connected, nothing sent yet.
    EXPECT_FALSE(is_set(handle));
    EXPECT_TRUE(nothing_now(client->try_next_event()));

    // One event arrives.
    broker.resume();
    ASSERT_TRUE(broker.await_signal(PATIENCE));
    ASSERT_TRUE(is_set(handle, PATIENCE));
    auto first = client->try_next_event();
    ASSERT_TRUE(first && *first) << ::testing::PrintToString(first);
    EXPECT_EQ(std::get<OutputChunk>(**first).seq, 0u);
    // Drained, while the broker is silent.
    EXPECT_FALSE(is_set(handle));
    EXPECT_TRUE(nothing_now(client->try_next_event()));

    // Two more, then the broker closes: each set wakes one take that gives
    // something, the reader's error included.
    broker.resume();
    broker.finish();
    std::vector<std::string> seen;
    while (seen.size() < 4) {
        ASSERT_TRUE(is_set(handle, PATIENCE)) << "after " << seen.size();
        auto event = client->try_next_event();
        ASSERT_TRUE(!event || *event) << "set, yet nothing to give";
        seen.push_back(event ? outcome_of(IoResult<BrainEvent>(std::move(**event)))
                             : error_line(event.error()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"output 1", "output 2", error_line(CUT_OFF),
                                              error_line(READER_ENDED)}));
    // The reader has ended: set for good, and every call says so.
    EXPECT_TRUE(is_set(handle));
    EXPECT_EQ(client->try_next_event(), std::unexpected(READER_ENDED));
    EXPECT_TRUE(is_set(handle));
}

// With a repeat queued between two events, the call that meets the repeat
// goes on to the event behind it rather than saying "nothing now".
TEST(BrainReadiness, ARepeatIsSkippedOnToTheNextQueuedFrame) {
    ScriptedBroker broker({output(0), output(0), output(1), until_resumed()});
    auto client = connect_pump(broker.name(), std::nullopt);
    ASSERT_TRUE(client) << client.error();
    // All three queued: each small frame is charged its bytes and its slot.
    const Envelope first(std::string(KIND_OUTPUT),
                         boost::json::object{{"session_id", 1}, {"seq", 0}, {"data_b64", ""}});
    const std::size_t each =
        FRAME_HEADER_LEN + encode_envelope(first).value().size() + QUEUE_SLOT_CHARGE;
    const auto limit = SteadyClock::now() + PATIENCE;
    while (client->queued_bytes() < 3 * each && SteadyClock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client->queued_bytes(), 3 * each);

    const Handle handle = handle_of(*client);
    for (std::uint64_t seq : {0u, 1u}) {
        EXPECT_TRUE(is_set(handle));
        auto event = client->try_next_event();
        ASSERT_TRUE(event && *event) << ::testing::PrintToString(event);
        EXPECT_EQ(std::get<OutputChunk>(**event).seq, seq);
    }
    EXPECT_FALSE(is_set(handle));
    EXPECT_TRUE(nothing_now(client->try_next_event()));
}

TEST(BrainReadiness, AHandleAskedForLateShowsWhatIsQueuedAlready) {
    ScriptedBroker broker({output(0), signal_test(), until_resumed()});
    auto client = connect_pump(broker.name(), std::nullopt);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(broker.await_signal(PATIENCE));
    const auto limit = SteadyClock::now() + PATIENCE;
    while (client->queued_bytes() == 0 && SteadyClock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(client->queued_bytes(), 0u);
    const Handle handle = handle_of(*client);
    EXPECT_TRUE(is_set(handle));
    // Taken by the waiting call: the handle follows all the same.
    ASSERT_TRUE(client->next_event(std::nullopt));
    EXPECT_FALSE(is_set(handle));
}

TEST(BrainReadiness, CloseLeavesTheHandleOpenAndSetAndTheDestructorClosesIt) {
    ScriptedBroker broker({signal_test(), until_resumed()});
    std::optional<BrainClient> client;
    {
        auto connected = connect_pump(broker.name(), std::nullopt);
        ASSERT_TRUE(connected) << connected.error();
        client.emplace(std::move(*connected));
    }
    // The broker has read the Hello: a named pipe closed before that loses
    // it, and the broker would report so.
    ASSERT_TRUE(broker.await_signal(PATIENCE));
    const Handle handle = handle_of(*client);
    EXPECT_FALSE(is_set(handle));
    client->close();
    EXPECT_TRUE(handle_is_open(handle));
    EXPECT_TRUE(is_set(handle));
    EXPECT_EQ(client->try_next_event(), std::unexpected(READER_ENDED));
    EXPECT_EQ(client->next_event(std::nullopt), std::unexpected(READER_ENDED));
    EXPECT_TRUE(is_set(handle));
    // Moved, it stays the same handle.
    BrainClient moved = std::move(*client);
    client.reset();
    EXPECT_TRUE(handle_is_open(handle));
    EXPECT_EQ(handle_of(moved), handle);
    { BrainClient gone = std::move(moved); }
    EXPECT_FALSE(handle_is_open(handle));
}

// A client only dropped leaves its reader blocked on a silent broker, and
// the reader keeps the queue; the handle goes with the client all the same.
// The broker has accepted first: an accept after the drop could be given
// the handle's number back and make a closed handle look open.
TEST(BrainReadiness, ADroppedClientClosesItsHandleWhileItsReaderRunsOn) {
    ScriptedBroker broker({signal_test(), until_resumed()});
    Handle handle{};
    {
        auto client = connect_pump(broker.name(), std::nullopt);
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(broker.await_signal(PATIENCE));
        handle = handle_of(*client);
        ASSERT_TRUE(handle_is_open(handle));
    }
    EXPECT_FALSE(handle_is_open(handle));
}

// Takes alternate between the two calls in an uneven pattern, through a
// bounded queue whose reader waits for room that try_next_event makes.
TEST(BrainReadiness, MixingTryNextEventAndNextEventLosesNothing) {
    constexpr std::uint64_t EVENTS = 300;
    std::vector<testing::BrokerStep> script;
    for (std::uint64_t seq = 0; seq < EVENTS; ++seq)
        script.push_back(output(seq));
    script.push_back(until_resumed());
    ScriptedBroker broker(std::move(script));
    auto client = connect_pump(broker.name(), std::nullopt, PumpOptions{.max_queued_bytes = 4096});
    ASSERT_TRUE(client) << client.error();
    const Handle handle = handle_of(*client);
    std::vector<std::uint64_t> seen;
    std::size_t tried = 0;
    for (std::uint64_t turn = 0; seen.size() < EVENTS; ++turn) {
        if (turn % 3 != 2) {
            ASSERT_TRUE(is_set(handle, PATIENCE)) << "after " << seen.size();
            auto event = client->try_next_event();
            ASSERT_TRUE(event) << event.error();
            if (!*event)
                continue;
            ++tried;
            seen.push_back(std::get<OutputChunk>(**event).seq);
        } else {
            auto event = client->next_event(SteadyClock::now() + PATIENCE);
            ASSERT_TRUE(event) << event.error();
            seen.push_back(std::get<OutputChunk>(*event).seq);
        }
    }
    for (std::uint64_t seq = 0; seq < EVENTS; ++seq)
        ASSERT_EQ(seen[seq], seq);
    EXPECT_GT(tried, EVENTS / 2);
    EXPECT_TRUE(nothing_now(client->try_next_event()));
    EXPECT_FALSE(is_set(handle));
}

#ifndef _WIN32
std::size_t eventfds_open() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string() == "anon_inode:[eventfd]")
            ++count;
    }
    return count;
}

// The waiting path costs no system call per frame: a client that never asks
// for a handle has none to set.
TEST(BrainReadiness, AClientThatNeverAsksHasNoHandle) {
    const std::size_t before = eventfds_open();
    ScriptedBroker broker({output(0), output(1), until_resumed()});
    auto client = connect_pump(broker.name(), std::nullopt);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->next_event(std::nullopt));
    EXPECT_EQ(eventfds_open(), before);
    handle_of(*client);
    handle_of(*client);
    EXPECT_EQ(eventfds_open(), before + 1);
}
#endif

// ---- The broker's end ----------------------------------------------------

using testing::RawBrain;
using Broker = testing::BrokerUnderTest;

Handle handle_of(BrainConnection& brain) {
    auto handle = brain.readiness_handle();
    EXPECT_TRUE(handle) << handle.error();
    return handle.value_or(Handle{});
}

const std::string OPEN =
    R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}})";
const std::string NOT_ITS_RECORD =
    R"({"protocol_version":1,"kind":"net-stream-open","payload":{"op_id":1}})";

std::vector<std::string> by_next_request(BrainConnection& brain, std::size_t count) {
    std::vector<std::string> seen;
    while (seen.size() < count)
        seen.push_back(outcome_of(brain.next_request(SteadyClock::now() + PATIENCE)));
    return seen;
}

std::vector<std::string> by_try_next_request(BrainConnection& brain, std::size_t count) {
    const Handle handle = handle_of(brain);
    std::vector<std::string> seen;
    while (seen.size() < count) {
        if (!is_set(handle, PATIENCE))
            break;
        auto request = brain.try_next_request();
        if (request && !*request) {
            ADD_FAILURE() << "set, yet nothing to give";
            break;
        }
        seen.push_back(request ? outcome_of(IoResult<BrainRequest>(std::move(**request)))
                               : error_line(request.error()));
    }
    return seen;
}

TEST(BrokerReadiness, TryNextRequestGivesWhatNextRequestWould) {
    const std::vector<std::string> want = {
        "request net-stream-open",
        error_line(IoError(ErrorKind::InvalidData, "missing field `conn_id`")),
        "request net-stream-open",
        error_line(
            IoError(ErrorKind::InvalidData, "invalid literal at line 1 column 1 (byte offset 0)")),
        "request net-stream-open",
        error_line(brain_closed()),
        error_line(brain_closed()),
    };
    for (const bool trying : {false, true}) {
        SCOPED_TRACE(trying ? "try_next_request" : "next_request");
        Broker broker;
        std::optional<RawBrain> raw(std::in_place, broker.name);
        auto brain = broker.accept();
        raw->write(OPEN);
        raw->write(NOT_ITS_RECORD);
        raw->write(OPEN);
        raw->write("not json");
        raw->write(OPEN);
        raw.reset();
        auto seen =
            trying ? by_try_next_request(brain, want.size()) : by_next_request(brain, want.size());
        EXPECT_EQ(seen, want);
    }
}

TEST(BrokerReadiness, TheHandleIsSetExactlyWhileTryNextRequestHasSomethingToGive) {
    Broker broker;
    std::optional<RawBrain> raw(std::in_place, broker.name);
    auto brain = broker.accept();
    const Handle handle = handle_of(brain);
    EXPECT_EQ(handle_of(brain), handle);
    EXPECT_FALSE(is_set(handle));
    EXPECT_TRUE(nothing_now(brain.try_next_request()));

    raw->write(OPEN);
    ASSERT_TRUE(is_set(handle, PATIENCE));
    auto request = brain.try_recv_envelope();
    ASSERT_TRUE(request && *request) << ::testing::PrintToString(request);
    EXPECT_EQ((*request)->kind, "net-stream-open");
    EXPECT_FALSE(is_set(handle));
    EXPECT_TRUE(nothing_now(brain.try_recv_envelope()));

    // The brain leaves: its end is queued, then the handle stays set.
    raw.reset();
    ASSERT_TRUE(is_set(handle, PATIENCE));
    EXPECT_EQ(brain.try_next_request(), std::unexpected(brain_closed()));
    // Set again once the reader has finished, a moment after its last word.
    EXPECT_TRUE(is_set(handle, PATIENCE));
    EXPECT_EQ(brain.try_next_request(), std::unexpected(brain_closed()));
    EXPECT_TRUE(is_set(handle));
}

// On Linux the handle watches the socket itself: bytes that are not yet a
// whole request set it until a try reads them, and requests read ahead of
// the caller keep it set though the socket is empty.
TEST(BrokerReadiness, OnLinuxPartOfARequestSetsTheHandleOnlyUntilATryReadsIt) {
#ifdef _WIN32
    GTEST_SKIP() << "a named pipe is read by the reader thread, which queues whole frames only";
#endif
    Broker broker;
    RawBrain raw(broker.name);
    auto brain = broker.accept();
    const Handle handle = handle_of(brain);
    const std::string frame = testing::frame_bytes(OPEN);
    const auto write_bytes = [&](std::string_view bytes) {
        ASSERT_TRUE(write_all(raw.stream, std::as_bytes(std::span(bytes.data(), bytes.size()))));
    };
    struct Step {
        std::string name;
        std::string bytes;
        // What the tries give, one after the other, until nothing; the handle
        // is set before each and clear after the last.
        std::vector<std::string> given;
    };
    const std::vector<Step> steps = {
        {"two of the length bytes", frame.substr(0, 2), {}},
        {"the rest of the length and half the body", frame.substr(2, frame.size() / 2 - 2), {}},
        {"the rest of the body", frame.substr(frame.size() / 2), {"request net-stream-open"}},
        {"two requests in one write",
         frame + frame,
         {"request net-stream-open", "request net-stream-open"}},
        {"a request and the length of the next",
         frame + frame.substr(0, 4),
         {"request net-stream-open"}},
        {"the next body", frame.substr(4), {"request net-stream-open"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        write_bytes(step.bytes);
        ASSERT_TRUE(is_set(handle, PATIENCE));
        for (const auto& want : step.given) {
            EXPECT_TRUE(is_set(handle)) << "before " << want;
            auto request = brain.try_next_request();
            ASSERT_TRUE(request && *request) << ::testing::PrintToString(request);
            EXPECT_EQ(outcome_of(IoResult<BrainRequest>(std::move(**request))), want);
        }
        EXPECT_TRUE(nothing_now(brain.try_next_request()));
        EXPECT_FALSE(is_set(handle));
    }
}

// A request that a blocking read took ahead of the caller sets a handle
// asked for afterwards at once.
TEST(BrokerReadiness, AHandleAskedForLateShowsARequestReadAhead) {
    Broker broker;
    RawBrain raw(broker.name);
    auto brain = broker.accept();
    // One write: the first read takes both.
    const std::string two = testing::frame_bytes(OPEN) + testing::frame_bytes(OPEN);
    ASSERT_TRUE(write_all(raw.stream, std::as_bytes(std::span(two.data(), two.size()))));
    EXPECT_EQ(outcome_of(brain.next_request(SteadyClock::now() + PATIENCE)),
              "request net-stream-open");
    const Handle handle = handle_of(brain);
    EXPECT_TRUE(is_set(handle, PATIENCE));
    auto second = brain.try_next_request();
    ASSERT_TRUE(second && *second) << ::testing::PrintToString(second);
    EXPECT_TRUE(nothing_now(brain.try_next_request()));
    EXPECT_FALSE(is_set(handle));
}

// An event loop serving the older brain hears from its handle that accept,
// on another thread, replaced it; close does the same.
TEST(BrokerReadiness, TheBrokersOwnEndSetsTheHandle) {
    Broker broker;
    RawBrain first_raw(broker.name);
    auto first = broker.accept();
    const Handle first_handle = handle_of(first);
    EXPECT_FALSE(is_set(first_handle));

    std::optional<RawBrain> second_raw;
    std::optional<BrainConnection> second;
    std::jthread accepting([&] {
        second_raw.emplace(broker.name);
        second.emplace(broker.accept());
    });
    EXPECT_TRUE(is_set(first_handle, PATIENCE));
    accepting.join();
    EXPECT_EQ(first.try_next_request(), std::unexpected(brain_replaced()));
    EXPECT_TRUE(is_set(first_handle));

    ASSERT_TRUE(second);
    const Handle second_handle = handle_of(*second);
    EXPECT_FALSE(is_set(second_handle));
    second->close();
    EXPECT_TRUE(is_set(second_handle));
    EXPECT_EQ(second->try_next_request(), std::unexpected(closed_by_broker()));
    EXPECT_TRUE(handle_is_open(second_handle));
    second.reset();
    EXPECT_FALSE(handle_is_open(second_handle));
}

TEST(BrokerReadiness, MixingTryNextRequestAndNextRequestLosesNothing) {
    constexpr std::uint64_t REQUESTS = 200;
    Broker broker;
    RawBrain raw(broker.name);
    auto brain = broker.accept();
    const Handle handle = handle_of(brain);
    std::jthread writing([&] {
        for (std::uint64_t op = 0; op < REQUESTS; ++op) {
            raw.write(
                R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1,"op_id":)" +
                std::to_string(op) + "}}");
        }
    });
    std::vector<std::uint64_t> seen;
    for (std::uint64_t turn = 0; seen.size() < REQUESTS; ++turn) {
        std::optional<BrainRequest> request;
        if (turn % 4 != 3) {
            ASSERT_TRUE(is_set(handle, PATIENCE)) << "after " << seen.size();
            auto taken = brain.try_next_request();
            ASSERT_TRUE(taken) << taken.error();
            ASSERT_TRUE(*taken) << "set, yet nothing to give";
            request = std::move(**taken);
        } else {
            auto taken = brain.next_request(SteadyClock::now() + PATIENCE);
            ASSERT_TRUE(taken) << taken.error();
            request = std::move(*taken);
        }
        seen.push_back(std::get<NetStreamOpenReq>(*request).op_id.value());
    }
    writing.join();
    for (std::uint64_t op = 0; op < REQUESTS; ++op)
        ASSERT_EQ(seen[op], op);
    EXPECT_FALSE(is_set(handle));
}

}  // namespace
}  // namespace qel::ipc
