// The pump-mode client against a scripted broker over real local sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <string>
#include <thread>

#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#ifndef _WIN32
#include "support/threads.hpp"
#endif

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::hold;
using testing::read_request;
using testing::ScriptedBroker;
using testing::send;
using testing::send_raw;

const IoError DEADLINE_ELAPSED{ErrorKind::TimedOut, "brain IPC read deadline elapsed"};
const IoError READER_ENDED{ErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)"};
const IoError CUT_OFF{ErrorKind::UnexpectedEof, "failed to fill whole buffer"};

JsonValue opened_payload(std::uint64_t stream_id, std::uint64_t conn_id) {
    return boost::json::object{{"stream_id", stream_id}, {"conn_id", conn_id}};
}

BrainClient connect_or_die(const ScriptedBroker& broker,
                           std::optional<std::chrono::nanoseconds> timeout) {
    auto client = connect_pump(broker.name(), timeout);
    if (!client)
        throw std::runtime_error("connect_pump: " + client.error().diagnostic());
    return std::move(*client);
}

std::string frame_header(std::uint32_t length) {
    const auto bytes = encode_frame_length(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

#ifndef _WIN32
using testing::threads_named;
#endif

TEST(BrainClient, SilentBrokerTimesOutNoEarlierThanTheDeadlineAndWellBeforeTen) {
    ScriptedBroker broker({read_request(), hold(600ms)});
    auto client = connect_or_die(broker, 200ms);
    const auto start = std::chrono::steady_clock::now();
    auto opened = client.open_net_stream(1, std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(opened, std::unexpected(DEADLINE_ELAPSED));
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 2000ms);
}

TEST(BrainClient, TheRequestIsOneNetStreamOpenEnvelope) {
    ScriptedBroker broker({read_request(), read_request(), hold(100ms)});
    auto client = connect_or_die(broker, 1ms);
    EXPECT_EQ(client.open_net_stream(1, std::nullopt), std::unexpected(DEADLINE_ELAPSED));
    EXPECT_EQ(client.open_net_stream(1, 5), std::unexpected(DEADLINE_ELAPSED));
    broker.wait();
    ASSERT_EQ(broker.requests().size(), 2u);
    auto text = [](const Envelope& e) { return encode_envelope(e).value(); };
    EXPECT_EQ(text(broker.requests()[0]),
              R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}})");
    EXPECT_EQ(
        text(broker.requests()[1]),
        R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1,"op_id":5}})");
}

TEST(BrainClient, BrokerCloseGivesTheReadErrorOnceThenReaderEnded) {
    ScriptedBroker broker({});
    auto client = connect_or_die(broker, 5s);
    EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(CUT_OFF));
    EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(READER_ENDED));
    // Once the reader has ended, even no deadline at all does not wait.
    EXPECT_EQ(client.recv_envelope(std::nullopt), std::unexpected(READER_ENDED));
}

TEST(BrainClient, AQueuedEnvelopeIsDeliveredAfterTheDeadlinePassed) {
    ScriptedBroker broker({send("first", nullptr), send("second", nullptr), hold(300ms)});
    auto client = connect_or_die(broker, std::nullopt);
    ASSERT_EQ(client.recv_envelope(std::nullopt).value().kind, "first");
    // Give the reader time to queue the second frame, then ask with a past deadline.
    IoResult<Envelope> second = std::unexpected(DEADLINE_ELAPSED);
    for (int attempt = 0; attempt < 200 && !second; ++attempt) {
        second = client.recv_envelope(std::chrono::steady_clock::now() - 1s);
        if (!second) {
            ASSERT_EQ(second.error(), DEADLINE_ELAPSED);
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, "second");
}

TEST(BrainClient, OversizedOrMalformedFrameIsDeliveredOnceAndEndsTheReader) {
    struct Case {
        const char* name;
        std::string bytes;
        IoError error;
    };
    const Case cases[] = {
        {"oversized", frame_header(16'777'217),
         IoError(ErrorKind::InvalidData, "frame too large: 16777217 bytes")},
        {"malformed", frame_header(3) + "{x}",
         IoError(ErrorKind::InvalidData, "expected string key at line 1 column 2 (byte offset 1)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The broker keeps the stream open: the reader stops by itself.
        ScriptedBroker broker({send("before", nullptr), send_raw(c.bytes), hold(300ms)});
        auto client = connect_or_die(broker, 5s);
        EXPECT_EQ(client.recv_envelope(client.read_deadline()).value().kind, "before");
        EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(c.error));
        EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(READER_ENDED));
    }
}

TEST(BrainClient, OpenConsumesOtherEventsUntilTheAnswer) {
    ScriptedBroker broker({
        read_request(),
        send(std::string(KIND_OUTPUT),
             boost::json::object{{"session_id", 1}, {"seq", 0}, {"data_b64", "aGk="}}),
        send(std::string(KIND_NET_PRESENCE_EVENT),
             boost::json::object{
                 {"seq", 4}, {"kind", "up"}, {"conn_id", 1}, {"remote_id_hex", "ab"}}),
        send("something-new", nullptr),
        send(std::string(KIND_NET_STREAM_OPENED), opened_payload(5, 1)),
        hold(100ms),
    });
    auto client = connect_or_die(broker, 5s);
    auto opened = client.open_net_stream(1, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (NetStreamOpened{5, 1, std::nullopt, false}));
    // The consumed events were counted.
    EXPECT_EQ(client.intake().next_output_seq().next, 1u);
    EXPECT_EQ(client.intake().presence_next_seq()->next, 5u);
}

TEST(BrainClient, AnOpenedForAnotherConnectionStillAnswers) {
    ScriptedBroker broker(
        {read_request(), send(std::string(KIND_NET_STREAM_OPENED), opened_payload(8, 99))});
    auto client = connect_or_die(broker, 5s);
    EXPECT_EQ(client.open_net_stream(1, 3), (NetStreamOpened{8, 99, std::nullopt, false}));
}

TEST(BrainClient, AnErrorAnswerFailsWithTheBrokersTextVerbatim) {
    const std::string text = "conn 1: no such connection \"x\"\n";
    ScriptedBroker broker({read_request(),
                           send(std::string(KIND_ERROR), boost::json::object{{"message", text}}),
                           hold(100ms)});
    auto client = connect_or_die(broker, 5s);
    EXPECT_EQ(client.open_net_stream(1, std::nullopt),
              std::unexpected(IoError(ErrorKind::Other, text)));
}

TEST(BrainClient, AGapWhileWaitingEndsTheOpen) {
    ScriptedBroker broker({
        read_request(),
        send(std::string(KIND_OUTPUT),
             boost::json::object{{"session_id", 1}, {"seq", 3}, {"data_b64", ""}}),
        send(std::string(KIND_NET_STREAM_OPENED), opened_payload(5, 1)),
        hold(100ms),
    });
    auto client = connect_or_die(broker, 5s);
    EXPECT_EQ(client.open_net_stream(1, std::nullopt),
              std::unexpected(IoError(ErrorKind::InvalidData, "output gap: got seq 3 want 0")));
    // The answer behind the gap is still there for the next call.
    EXPECT_EQ(client.next_event(client.read_deadline()),
              BrainEvent(NetStreamOpened{5, 1, std::nullopt, false}));
}

TEST(BrainClient, ALateAnswerStaysQueuedForTheNextCall) {
    ScriptedBroker broker({read_request(), hold(300ms),
                           send(std::string(KIND_NET_STREAM_OPENED), opened_payload(6, 1)),
                           hold(100ms)});
    auto client = connect_or_die(broker, 100ms);
    EXPECT_EQ(client.open_net_stream(1, std::nullopt), std::unexpected(DEADLINE_ELAPSED));
    EXPECT_EQ(client.next_event(std::nullopt),
              BrainEvent(NetStreamOpened{6, 1, std::nullopt, false}));
}

TEST(BrainClient, WithoutATimeoutTheOpenWaitsUntilTheBrokerCloses) {
    ScriptedBroker broker({read_request(), hold(300ms)});
    auto client = connect_or_die(broker, std::nullopt);
    EXPECT_EQ(client.read_deadline(), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.open_net_stream(1, std::nullopt), std::unexpected(CUT_OFF));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(BrainClient, DuplicatesAreSkippedWithinTheSameDeadline) {
    auto out = [](std::uint64_t seq) {
        return send(std::string(KIND_OUTPUT),
                    boost::json::object{{"session_id", 1}, {"seq", seq}, {"data_b64", ""}});
    };
    ScriptedBroker broker({out(0), out(1), out(1), out(0), out(2), hold(100ms)});
    auto client = connect_or_die(broker, 5s);
    const Deadline deadline = client.read_deadline();
    for (std::uint64_t seq : {0u, 1u, 2u}) {
        auto event = client.next_event(deadline);
        ASSERT_TRUE(event) << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, seq);
    }
    EXPECT_EQ(client.next_event(std::chrono::steady_clock::now() + 10ms),
              std::unexpected(DEADLINE_ELAPSED));
}

TEST(BrainClient, AnUnrepresentableDeadlineMeansNoDeadline) {
    ScriptedBroker broker({hold(50ms)});
    auto client = connect_or_die(broker, std::chrono::nanoseconds::max());
    EXPECT_EQ(client.read_deadline(), std::nullopt);
    EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(CUT_OFF));
}

TEST(BrainClient, ConnectToAnUnboundNameFailsAndStartsNoReader) {
    ::testing::internal::CaptureStderr();
    auto client = connect_pump(testing::fresh_socket_name(), 200ms);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(client);
    EXPECT_EQ(err, "");
}

TEST(BrainClient, ReaderWritesItsTwoLinesAndEndsWhenTheBrokerCloses) {
    ::testing::internal::CaptureStderr();
    {
        ScriptedBroker broker({hold(50ms)});
        auto client = connect_or_die(broker, 5s);
        EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(CUT_OFF));
        // The reader releases its end only after its last line.
        EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(READER_ENDED));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
}

#ifndef _WIN32
TEST(BrainClient, DroppedClientLeavesTheReaderBlockedUntilTheBrokerCloses) {
    const int before = threads_named("pump-ipc-reader");
    ScriptedBroker broker({hold(300ms)});
    {
        auto client = connect_or_die(broker, 200ms);
        EXPECT_EQ(threads_named("pump-ipc-reader"), before + 1);
    }
    // Dropped: the reader is neither joined nor woken.
    EXPECT_EQ(threads_named("pump-ipc-reader"), before + 1);
    broker.wait();
    int alive = before + 1;
    for (int attempt = 0; attempt < 500 && alive != before; ++attempt) {
        std::this_thread::sleep_for(2ms);
        alive = threads_named("pump-ipc-reader");
    }
    EXPECT_EQ(alive, before) << "the reader did not end after the broker closed";
}
#endif

}  // namespace
}  // namespace qel::ipc
