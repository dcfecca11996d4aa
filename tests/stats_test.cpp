// The counters of both ends, each proved against a peer that sends exactly
// what the test says: frames and bytes each way, events and requests by kind,
// repeats, gaps and decode failures, the queues' depth and high-water marks,
// the reader's wait for room and how it ended. Last, both ends together,
// read from a third thread while frames flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/broker_side.hpp"
#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "support/socket_names.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::BrokerUnderTest;
using testing::ScriptedBroker;

constexpr auto WAIT = 5s;

Deadline in(std::chrono::nanoseconds span) {
    return SteadyClock::now() + span;
}

// A frame's bytes on the wire: its length and its body.
std::uint64_t wire(const Envelope& envelope) {
    return FRAME_HEADER_LEN + encode_envelope(envelope).value().size();
}

Envelope hello_envelope(Role role) {
    return Envelope(std::string(HELLO_KIND), hello_to_json(Hello(role)));
}

// A frame as it goes out: its length, then the body as it stands.
template <std::size_t N>
std::size_t place_of(const std::array<std::string_view, N>& kinds, std::string_view kind) {
    return static_cast<std::size_t>(std::ranges::find(kinds, kind) - kinds.begin());
}

std::uint64_t events_of(const ClientStats& stats, std::string_view kind) {
    return stats.events.at(place_of(BROKER_TO_BRAIN_KINDS, kind));
}

Envelope output(std::uint64_t seq, std::string data_b64) {
    return Envelope(std::string(OutputEvent::KIND),
                    encode_record(OutputEvent{1, seq, std::move(data_b64)}));
}

// Waits until the condition holds, WAIT at most.
template <class Condition>
bool eventually(Condition condition) {
    const auto limit = SteadyClock::now() + WAIT;
    while (!condition()) {
        if (SteadyClock::now() >= limit)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- The brain's client ---------------------------------------------------

TEST(ClientStats, CountsTheFramesAndBytesOfBothDirectionsTheHelloIncluded) {
    const Envelope opened(std::string(NetStreamOpened::KIND),
                          encode_record(NetStreamOpened{4, 9, std::nullopt, false}));
    const Envelope error(std::string(ErrorEvent::KIND), encode_record(ErrorEvent{"no"}));
    ScriptedBroker broker({testing::read_request(), testing::send(opened.kind, opened.payload),
                           testing::send(error.kind, error.payload), testing::until_resumed()});
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    const Envelope ping("ping", JsonValue(boost::json::object{{"n", 1}}));
    ASSERT_TRUE(client->send_envelope(ping.kind, ping.payload));
    ASSERT_TRUE(client->next_event(in(WAIT)));
    // Taken without waiting, once it is there: counted all the same.
    ASSERT_TRUE(eventually([&] { return client->stats().queue.frames == 1; }));
    auto second = client->try_next_event();
    ASSERT_TRUE(second && *second);

    const ClientStats stats = client->stats();
    EXPECT_EQ(stats.sent, (TrafficStats{2, wire(hello_envelope(Role::Brain)) + wire(ping)}));
    EXPECT_EQ(stats.received, (TrafficStats{2, wire(opened) + wire(error)}));
    EXPECT_EQ(events_of(stats, NetStreamOpened::KIND), 1u);
    EXPECT_EQ(events_of(stats, ErrorEvent::KIND), 1u);
    EXPECT_EQ(stats.reader.state, ReaderState::Running);
    EXPECT_EQ(stats.reader.ended_by, std::nullopt);
    broker.finish();
}

// Every way the intake refuses or skips an event is counted once, on the
// fast path for the compact data shape and on the general one alike.
TEST(ClientStats, CountsEventsByKindRepeatsGapsAndDecodeFailures) {
    const Envelope stream_data(std::string(NetStreamData::KIND),
                               encode_record(NetStreamData{7, 5, "QUJD"}));
    const Envelope missing_data(std::string(OutputEvent::KIND),
                                JsonValue(boost::json::object{{"session_id", 1}, {"seq", 1}}));
    // The general path: spaces keep the fast path away.
    const std::string spaced_repeat = testing::frame_bytes(
        R"({"protocol_version": 1, "kind": "output", "payload": {"session_id": 1, "seq": 0, "data_b64": ""}})");
    std::vector<testing::BrokerStep> script = {
        testing::send("output", output(0, "QUJD").payload),          // event
        testing::send("output", output(0, "QUJD").payload),          // repeat (fast path)
        testing::send_raw(spaced_repeat),                            // repeat (general path)
        testing::send("output", output(2, "QUJD").payload),          // gap
        testing::send(missing_data.kind, missing_data.payload),      // decode failure
        testing::send("output", output(1, "!!!!").payload),          // bad base64, uses 1
        testing::send("output", output(2, "QUJD").payload),          // event
        testing::send(stream_data.kind, stream_data.payload),        // event
        testing::send("mystery", JsonValue(boost::json::object{})),  // unrecognised
        testing::send_raw(testing::frame_bytes("not json")),         // no envelope: the end
        testing::until_resumed(),
    };
    ScriptedBroker broker(std::move(script));
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();

    int delivered = 0;
    int refused = 0;
    IoError last(ErrorKind::Other, "");
    for (;;) {
        auto event = client->next_event(in(WAIT));
        if (event) {
            ++delivered;
            continue;
        }
        ASSERT_EQ(event.error().kind(), ErrorKind::InvalidData) << event.error();
        ++refused;
        last = event.error();
        // The gap, the missing member, the base64, and the body that is no
        // envelope, which ends the reader.
        if (refused == 4)
            break;
    }
    EXPECT_EQ(delivered, 4);
    EXPECT_EQ(refused, 4);
    // Waits for the reader's record of its end, made before it finishes.
    ASSERT_TRUE(eventually([&] { return client->stats().reader.state != ReaderState::Running; }));

    const ClientStats stats = client->stats();
    EXPECT_EQ(events_of(stats, OutputEvent::KIND), 2u);
    EXPECT_EQ(events_of(stats, NetStreamData::KIND), 1u);
    EXPECT_EQ(stats.unrecognised_events, 1u);
    EXPECT_EQ(stats.repeats_skipped, 2u);
    EXPECT_EQ(stats.gaps, 1u);
    // The missing member, the base64 and the body that is no envelope.
    EXPECT_EQ(stats.decode_failures, 3u);
    EXPECT_EQ(stats.received.frames, 10u);
    EXPECT_EQ(stats.reader.state, ReaderState::Ended);
    EXPECT_EQ(stats.reader.ended_by, last);
    broker.finish();
}

TEST(ClientStats, TheQueuesDepthFollowsTheFramesAndItsHighWaterStays) {
    std::vector<testing::BrokerStep> script;
    for (std::uint64_t seq = 0; seq < 5; ++seq)
        script.push_back(testing::send("output", output(seq, "QUJD").payload));
    script.push_back(testing::until_resumed());
    ScriptedBroker broker(std::move(script));
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(eventually([&] { return client->stats().queue.frames == 5; }));

    ClientStats stats = client->stats();
    EXPECT_EQ(stats.queue.high_water_frames, 5u);
    EXPECT_EQ(stats.queue.bytes, client->queued_bytes());
    EXPECT_GT(stats.queue.bytes, 0u);
    const std::size_t full = stats.queue.bytes;
    EXPECT_EQ(stats.queue.high_water_bytes, full);

    ASSERT_TRUE(client->next_event(in(WAIT)));
    ASSERT_TRUE(client->next_event(in(WAIT)));
    stats = client->stats();
    EXPECT_EQ(stats.queue.frames, 3u);
    EXPECT_EQ(stats.queue.bytes, client->queued_bytes());
    EXPECT_LT(stats.queue.bytes, full);
    EXPECT_EQ(stats.queue.high_water_frames, 5u);
    EXPECT_EQ(stats.queue.high_water_bytes, full);
    // Nothing bounded: the reader never waited for room.
    EXPECT_EQ(stats.reader.waited_for_room, 0ns);
    broker.finish();
}

TEST(ClientStats, TheReadersWaitForRoomIsCounted) {
    std::vector<testing::BrokerStep> script;
    for (std::uint64_t seq = 0; seq < 3; ++seq)
        script.push_back(testing::send("output", output(seq, "QUJD").payload));
    script.push_back(testing::until_resumed());
    ScriptedBroker broker(std::move(script));
    // One frame fills the queue: the reader waits before each next one.
    auto client = connect_pump(broker.name(), 5s, PumpOptions{.max_queued_bytes = 1});
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(eventually([&] { return client->stats().queue.frames == 1; }));
    EXPECT_EQ(client->stats().queue.high_water_frames, 1u);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client->next_event(in(WAIT)));
    EXPECT_GT(client->stats().reader.waited_for_room, 0ns);
    EXPECT_EQ(client->stats().queue.high_water_frames, 1u);
    broker.finish();
}

TEST(ClientStats, TheReaderEndsOnTheBrokersCloseOrIsStoppedByClose) {
    {
        ScriptedBroker broker({});
        auto client = connect_pump(broker.name(), 5s);
        ASSERT_TRUE(client) << client.error();
        // The script is empty: the broker closes between frames.
        auto event = client->next_event(in(WAIT));
        ASSERT_FALSE(event);
        ASSERT_TRUE(
            eventually([&] { return client->stats().reader.state != ReaderState::Running; }));
        const ReaderStats reader = client->stats().reader;
        EXPECT_EQ(reader.state, ReaderState::Ended);
        EXPECT_EQ(reader.ended_by, event.error());
    }
    {
        ScriptedBroker broker({testing::signal_test(), testing::until_resumed()});
        auto client = connect_pump(broker.name(), 5s);
        ASSERT_TRUE(client) << client.error();
        // The broker must have taken the Hello before the client goes: a
        // named pipe whose client has closed before the broker accepted it
        // is skipped, and its Hello with it.
        ASSERT_TRUE(broker.await_signal(5s));
        EXPECT_EQ(client->stats().reader.state, ReaderState::Running);
        client->close();
        const ReaderStats reader = client->stats().reader;
        EXPECT_EQ(reader.state, ReaderState::Stopped);
        EXPECT_EQ(reader.ended_by, std::nullopt);
        broker.finish();
    }
}

// ---- The broker's handle --------------------------------------------------

// A brain written by hand, its Hello said: it sends exactly the bytes the
// test gives.
IpcStream raw_brain(const std::string& name,
                    std::source_location where = std::source_location::current()) {
    return std::move(testing::RawBrain(name, testing::RawBrain::Hello::Say, where).stream);
}

void write_raw(IpcStream& stream, const std::string& bytes) {
    auto written = write_all(stream, std::as_bytes(std::span(bytes.data(), bytes.size())));
    ASSERT_TRUE(written) << written.error();
}

// How the broker is asked for the brain's frames: by blocking calls only, or
// also by an event loop with a readiness handle. On Linux both read on the
// thread that asks; on Windows the reader thread reads them into the
// request queue.
enum class Reading { OnDemand, InALoop };

bool queued(Reading) {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

class ConnectionStatsByReading : public ::testing::TestWithParam<Reading> {};

std::string reading_name(const ::testing::TestParamInfo<Reading>& reading) {
    return reading.param == Reading::OnDemand ? "OnDemand" : "InALoop";
}

INSTANTIATE_TEST_SUITE_P(Reading, ConnectionStatsByReading,
                         ::testing::Values(Reading::OnDemand, Reading::InALoop), reading_name);

TEST_P(ConnectionStatsByReading, CountsFramesBytesRequestsByKindAndDecodeFailures) {
    BrokerUnderTest broker;
    IpcStream brain = raw_brain(broker.name);
    auto connection = broker.listener.accept(in(WAIT));
    ASSERT_TRUE(connection) << connection.error();
    if (GetParam() == Reading::InALoop) {
        ASSERT_TRUE(connection->readiness_handle());
    }

    const Envelope open(std::string(NetStreamOpenReq::KIND),
                        encode_record(NetStreamOpenReq{3, std::nullopt}));
    const Envelope bad_open(std::string(NetStreamOpenReq::KIND),
                            JsonValue(boost::json::object{{"conn_id", "three"}}));
    const Envelope mystery("mystery", JsonValue(boost::json::object{}));
    const std::string not_json = testing::frame_bytes("not json");
    ASSERT_TRUE(write_frame(brain, open));
    ASSERT_TRUE(write_frame(brain, bad_open));
    ASSERT_TRUE(write_frame(brain, mystery));
    ASSERT_NO_FATAL_FAILURE(write_raw(brain, not_json));
    ASSERT_TRUE(write_frame(brain, open));

    EXPECT_TRUE(connection->next_request(in(WAIT)));
    EXPECT_FALSE(connection->next_request(in(WAIT)));
    EXPECT_TRUE(connection->next_request(in(WAIT)));
    // Taken without waiting, once it is there: counted all the same.
    if (queued(GetParam())) {
        ASSERT_TRUE(eventually([&] { return connection->stats().request_queue.frames == 2; }));
    }
    EXPECT_FALSE(connection->try_next_request());
    // Taken undecoded: counted by its kind all the same.
    auto last = connection->try_recv_envelope();
    ASSERT_TRUE(last && *last);

    const std::vector<std::uint8_t> bytes(1000, 7);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(connection->send_output(1, bytes));
    // Read before the drain: a named pipe holds little, and its writes wait
    // for the reader.
    std::uint64_t read_back = 0;
    for (int i = 0; i < 3; ++i)
        read_back += wire(read_frame(brain).value());
    ASSERT_TRUE(connection->drain(in(WAIT)));

    const BrainConnectionStats stats = connection->stats();
    EXPECT_EQ(stats.received,
              (TrafficStats{6, wire(hello_envelope(Role::Brain)) + 2 * wire(open) + wire(bad_open) +
                                   wire(mystery) + not_json.size()}));
    EXPECT_EQ(stats.sent, (TrafficStats{3, read_back}));
    EXPECT_EQ(stats.requests.at(place_of(BRAIN_TO_BROKER_KINDS, NetStreamOpenReq::KIND)), 3u);
    EXPECT_EQ(stats.unrecognised_requests, 1u);
    // The payload that is not its record, the body that is no envelope.
    EXPECT_EQ(stats.decode_failures, 2u);
    EXPECT_EQ(stats.request_queue.frames, 0u);
    // Read on demand, no frame waits in the queue.
    if (queued(GetParam())) {
        EXPECT_GE(stats.request_queue.high_water_frames, 1u);
    } else {
        EXPECT_EQ(stats.request_queue.high_water_frames, 0u);
    }
    EXPECT_EQ(stats.write_queue.frames, 0u);
    EXPECT_EQ(stats.write_queue.bytes, 0u);
    // Frames a send writes at once are counted as queued while written.
    EXPECT_GE(stats.write_queue.high_water_frames, 1u);
    EXPECT_EQ(stats.reader.state, ReaderState::Running);
}

TEST(ConnectionStats, TheWriteQueueOfABrainThatDoesNotReadShowsItsDepth) {
    BrokerUnderTest broker({.max_write_queue_bytes = 1 << 20,
                            .when_full = WhenWritesBackUp::Wait,
                            .write_timeout = 10ms});
    IpcStream brain = raw_brain(broker.name);
    auto connection = broker.listener.accept(in(WAIT));
    ASSERT_TRUE(connection) << connection.error();
    const std::vector<std::uint8_t> chunk(64 * 1024, 1);
    while (connection->send_output(1, chunk)) {
    }
    BrainConnectionStats stats = connection->stats();
    EXPECT_GT(stats.write_queue.frames, 0u);
    EXPECT_EQ(stats.write_queue.bytes, connection->queued_bytes());
    EXPECT_GE(stats.write_queue.bytes, std::size_t{1} << 20);
    EXPECT_GE(stats.write_queue.high_water_bytes, stats.write_queue.bytes);
    EXPECT_GE(stats.write_queue.high_water_frames, stats.write_queue.frames);
    const QueueStats full = stats.write_queue;

    // The brain reads everything: the queue empties, its marks stay.
    std::uint64_t frames = 0;
    std::jthread reader([&] {
        while (read_frame(brain))
            ++frames;
    });
    ASSERT_TRUE(connection->drain(in(WAIT)));
    stats = connection->stats();
    EXPECT_EQ(stats.write_queue.frames, 0u);
    EXPECT_EQ(stats.write_queue.bytes, 0u);
    EXPECT_EQ(stats.write_queue.high_water_bytes, full.high_water_bytes);
    connection->close();
    reader.join();
    EXPECT_EQ(connection->stats().sent.frames, frames);
}

// The request queue, and so its bound, is the reader thread's.
TEST(ConnectionStats, TheReaderWaitsForRoomWhenTheBrokerTakesNothing) {
#ifndef _WIN32
    GTEST_SKIP() << "requests are read on demand: nothing is read before it is asked for";
#endif
    BrokerUnderTest broker({.max_request_queue_bytes = 1});
    IpcStream brain = raw_brain(broker.name);
    auto connection = broker.listener.accept(in(WAIT));
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE(connection->readiness_handle());
    const Envelope open(std::string(NetStreamOpenReq::KIND),
                        encode_record(NetStreamOpenReq{3, std::nullopt}));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(write_frame(brain, open));
    ASSERT_TRUE(eventually([&] { return connection->stats().request_queue.frames == 1; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(connection->next_request(in(WAIT)));
    const BrainConnectionStats stats = connection->stats();
    EXPECT_GT(stats.reader.waited_for_room, 0ns);
    EXPECT_EQ(stats.request_queue.high_water_frames, 1u);
}

// How the broker's reader ended, in the words its calls use.
TEST(ConnectionStats, TheReaderEndsWithTheBrainOrIsStoppedByTheBroker) {
    BrokerUnderTest broker;
    {
        IpcStream brain = raw_brain(broker.name);
        auto connection = broker.listener.accept(in(WAIT));
        ASSERT_TRUE(connection) << connection.error();
        { [[maybe_unused]] IpcStream gone = std::move(brain); }
        EXPECT_EQ(connection->next_request(in(WAIT)), std::unexpected(brain_closed()));
        ASSERT_TRUE(eventually([&] { return !connection->connected(); }));
        const ReaderStats reader = connection->stats().reader;
        EXPECT_EQ(reader.state, ReaderState::Ended);
        EXPECT_EQ(reader.ended_by, brain_closed());
    }
    {
        IpcStream brain = raw_brain(broker.name);
        auto connection = broker.listener.accept(in(WAIT));
        ASSERT_TRUE(connection) << connection.error();
        connection->close();
        const ReaderStats reader = connection->stats().reader;
        EXPECT_EQ(reader.state, ReaderState::Stopped);
        EXPECT_EQ(reader.ended_by, closed_by_broker());
    }
    {
        IpcStream older_brain = raw_brain(broker.name);
        auto older = broker.listener.accept(in(WAIT));
        ASSERT_TRUE(older) << older.error();
        IpcStream newer_brain = raw_brain(broker.name);
        auto newer = broker.listener.accept(in(WAIT));
        ASSERT_TRUE(newer) << newer.error();
        ASSERT_TRUE(
            eventually([&] { return older->stats().reader.state != ReaderState::Running; }));
        const ReaderStats reader = older->stats().reader;
        EXPECT_EQ(reader.state, ReaderState::Stopped);
        EXPECT_EQ(reader.ended_by, brain_replaced());
        EXPECT_EQ(newer->stats().reader.state, ReaderState::Running);
    }
}

// ---- Both ends ------------------------------------------------------------

// What one end sent the other received, to the byte; a third thread reads
// both ends' counts all along and never sees one go back.
TEST(Stats, BothEndsAgreeAndCanBeReadFromAnyThreadWhileFramesFlow) {
    constexpr int EVENTS = 2000;
    BrokerUnderTest broker;
    auto client = connect_pump(broker.name, 5s, PumpOptions{.max_queued_bytes = 64 * 1024});
    ASSERT_TRUE(client) << client.error();
    auto connection = broker.listener.accept(in(WAIT));
    ASSERT_TRUE(connection) << connection.error();

    std::atomic<bool> done{false};
    std::atomic<int> went_back{0};
    std::jthread watcher([&] {
        ClientStats last_brain;
        BrainConnectionStats last_broker;
        while (!done.load()) {
            const ClientStats brain = client->stats();
            const BrainConnectionStats broker_side = connection->stats();
            if (brain.received.bytes < last_brain.received.bytes ||
                brain.events[0] < last_brain.events[0] ||
                broker_side.sent.frames < last_broker.sent.frames)
                went_back.fetch_add(1);
            last_brain = brain;
            last_broker = broker_side;
        }
    });
    const std::vector<std::uint8_t> chunk(3000, 9);
    std::jthread sender([&] {
        for (int i = 0; i < EVENTS; ++i)
            EXPECT_TRUE(connection->send_output(1, chunk));
    });
    ASSERT_TRUE(client->send_envelope("ping", JsonValue(boost::json::object{})));
    for (int i = 0; i < EVENTS; ++i)
        ASSERT_TRUE(client->next_event(in(WAIT))) << "event " << i;
    sender.join();
    ASSERT_TRUE(connection->recv_envelope(in(WAIT)));
    done.store(true);
    watcher.join();
    EXPECT_EQ(went_back.load(), 0);

    const ClientStats brain = client->stats();
    const BrainConnectionStats broker_side = connection->stats();
    EXPECT_EQ(brain.received, broker_side.sent);
    EXPECT_EQ(brain.sent, broker_side.received);
    EXPECT_EQ(events_of(brain, OutputEvent::KIND), std::uint64_t{EVENTS});
    EXPECT_EQ(brain.received.frames, std::uint64_t{EVENTS});
    EXPECT_EQ(broker_side.unrecognised_requests, 1u);
}

}  // namespace
}  // namespace qel::ipc
