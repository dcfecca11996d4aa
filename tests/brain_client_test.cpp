// The pump-mode client against a scripted broker over real local sockets.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/fake_stream.hpp"
#include "support/full_listener.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "support/stderr_capture.hpp"
#include "transport/os_error.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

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
using testing::StderrCapture;
using testing::until_resumed;

// Limit on waiting for something the test is sure will come.
constexpr auto PATIENCE = 10s;

const IoError DEADLINE_ELAPSED = read_deadline_elapsed();
const IoError READER_ENDED = reader_ended();
const IoError CUT_OFF = short_read();

JsonValue opened_payload(std::uint64_t stream_id, std::uint64_t conn_id) {
    return boost::json::object{{"stream_id", stream_id}, {"conn_id", conn_id}};
}

#ifndef _WIN32
using testing::threads_named;
using testing::wait_for_threads_to_end;
// A joined thread can stay listed in /proc for a moment after the join.
constexpr std::chrono::milliseconds SETTLE{1000};
#endif

TEST(BrainClient, SilentBrokerTimesOutNoEarlierThanTheDeadlineAndWellBeforeTen) {
    ScriptedBroker broker({read_request(), until_resumed()});
    auto client = connect_pump(broker.name(), 200ms);
    ASSERT_TRUE(client) << client.error();
    const auto start = std::chrono::steady_clock::now();
    auto opened = client->open_net_stream(1, std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(opened, std::unexpected(DEADLINE_ELAPSED));
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 2000ms);
}

TEST(BrainClient, TheRequestIsOneNetStreamOpenEnvelope) {
    ScriptedBroker broker({read_request(), read_request(), hold(100ms)});
    auto client = connect_pump(broker.name(), 1ms);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->open_net_stream(1, std::nullopt), std::unexpected(DEADLINE_ELAPSED));
    EXPECT_EQ(client->open_net_stream(1, 5), std::unexpected(DEADLINE_ELAPSED));
    broker.finish();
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
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(CUT_OFF));
    EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(READER_ENDED));
    // Once the reader has ended, even no deadline at all does not wait.
    EXPECT_EQ(client->recv_envelope(std::nullopt), std::unexpected(READER_ENDED));
}

TEST(BrainClient, AQueuedEnvelopeIsDeliveredAfterTheDeadlinePassed) {
    ScriptedBroker broker({send("first", nullptr), send("second", nullptr)});
    auto client = connect_pump(broker.name(), std::nullopt);
    ASSERT_TRUE(client) << client.error();
    ASSERT_EQ(client->recv_envelope(std::nullopt).value().kind, "first");
    // Both frames written and the connection closed; the second frame is
    // queued once the queue holds bytes again. (Waiting for the reader's
    // exited line would not do: another test's reader may write one late.)
    broker.finish();
    const auto limit = std::chrono::steady_clock::now() + PATIENCE;
    while (client->queued_bytes() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(client->queued_bytes(), 0u) << "the reader never queued the second frame";
    const auto past = std::chrono::steady_clock::now() - 1s;
    auto second = client->recv_envelope(past);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->kind, "second");
    EXPECT_EQ(client->recv_envelope(std::nullopt), std::unexpected(CUT_OFF));
    // The reader has ended once an unbounded wait says so; from then on a
    // passed deadline says so too, at once.
    EXPECT_EQ(client->recv_envelope(std::nullopt), std::unexpected(READER_ENDED));
    EXPECT_EQ(client->recv_envelope(past), std::unexpected(READER_ENDED));
}

TEST(BrainClient, OversizedOrMalformedFrameIsDeliveredOnceAndEndsTheReader) {
    struct Case {
        const char* name;
        std::string bytes;
        IoError error;
    };
    const Case cases[] = {
        {"oversized", testing::length_bytes(16'777'217),
         IoError(ErrorKind::InvalidData, "frame too large: 16777217 bytes")},
        {"malformed", testing::length_bytes(3) + "{x}",
         IoError(ErrorKind::InvalidData, "expected string key at line 1 column 2 (byte offset 1)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The broker keeps the stream open: the reader stops by itself.
        ScriptedBroker broker({send("before", nullptr), send_raw(c.bytes), hold(300ms)});
        auto client = connect_pump(broker.name(), 5s);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(client->recv_envelope(client->read_deadline()).value().kind, "before");
        EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(c.error));
        EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(READER_ENDED));
    }
}

// The reader stops at a body that is no envelope, even one in the shape of
// a data frame, while the broker still holds the connection: it neither
// waits for the next frame nor for the end of the stream.
TEST(BrainClient, TheReaderEndsAtAMalformedBodyWhileTheBrokerStaysSilent) {
    struct Case {
        const char* name;
        std::string body;
        IoError error;
    };
    const Case cases[] = {
        {"no envelope", "{x}",
         IoError(ErrorKind::InvalidData, "expected string key at line 1 column 2 (byte offset 1)")},
        {"data frame with a raw line feed",
         R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"aG)"
         "\n"
         R"(k="}})",
         IoError(ErrorKind::InvalidData,
                 "control character in string at line 1 column 87 (byte offset 86)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef _WIN32
        // Readers of earlier tests end once their brokers close.
        ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
#endif
        StderrCapture err;
        ASSERT_EQ(err.setup_error(), "");
        ScriptedBroker broker(
            {send("before", nullptr), send_raw(testing::frame_bytes(c.body)), until_resumed()});
        auto client = connect_pump(broker.name(), 5s);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(client->recv_envelope(client->read_deadline()).value().kind, "before");
        EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(c.error));
        EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(READER_ENDED));
        // The broker is still paused, its end of the connection open.
        EXPECT_TRUE(err.wait_for("PUMP_IPC_READER: exited\n", PATIENCE)) << err.finish();
#ifndef _WIN32
        testing::wait_for_threads_to_end("pump-ipc-reader");
#endif
        broker.finish();
        EXPECT_EQ(err.finish(), "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
    }
}

// A data frame is passed on by its shape and its text checked by the owner,
// so the reader has read on past a malformed one by the time the owner
// finds it: whatever way the owner takes it (waiting, without waiting, as
// an envelope) and whether the reader ran ahead or waits for room behind
// it, the frame's error comes once in its place, the frames after it never
// come, and the reader ends while the broker stays silent. The reading
// alone ends: a request still reaches the broker.
TEST(BrainClient, AMalformedDataFrameEndsTheReadingWhereItStandsAndRequestsStillGoOut) {
    enum class Take { Waiting, WithoutWaiting, AsEnvelope };
    struct Case {
        const char* name;
        Take take;
        std::optional<std::size_t> bound;
    };
    const Case cases[] = {
        {"waiting, the reader ahead", Take::Waiting, std::nullopt},
        {"waiting, the reader waiting for room", Take::Waiting, 1},
        {"without waiting, the reader ahead", Take::WithoutWaiting, std::nullopt},
        {"as an envelope, the reader waiting for room", Take::AsEnvelope, 1},
    };
    const auto output = [](int seq, std::string_view text) {
        const std::string body =
            R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":)" +
            std::to_string(seq) + R"(,"data_b64":")" + std::string(text) + R"("}})";
        return testing::frame_bytes(body);
    };
    const IoError malformed(ErrorKind::InvalidData,
                            "control character in string at line 1 column 87 (byte offset 86)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifndef _WIN32
        ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
#endif
        StderrCapture err;
        ASSERT_EQ(err.setup_error(), "");
        ScriptedBroker broker({send_raw(output(0, "aGk=") + output(1, "aG\nk=") +
                                        output(1, "aGk=") + output(2, "aGk=")),
                               read_request(), until_resumed()});
        auto client = connect_pump(broker.name(), 5s, PumpOptions{c.bound});
        ASSERT_TRUE(client) << client.error();
        // Unbounded, the reader has read every frame before the owner looks.
        if (!c.bound) {
            const auto limit = SteadyClock::now() + PATIENCE;
            while (client->stats().received.frames < 4 && SteadyClock::now() < limit)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(client->stats().received.frames, 4u);
        }
        std::vector<IoResult<std::string>> got;
        for (int i = 0; i < 3; ++i) {
            if (c.take == Take::AsEnvelope) {
                auto envelope = client->recv_envelope(client->read_deadline());
                got.push_back(envelope ? IoResult<std::string>(envelope->kind)
                                       : std::unexpected(envelope.error()));
                continue;
            }
            IoResult<BrainEvent> event = std::unexpected(DEADLINE_ELAPSED);
            if (c.take == Take::Waiting) {
                event = client->next_event(client->read_deadline());
            } else {
                // Tries until the try has something.
                const auto limit = SteadyClock::now() + PATIENCE;
                for (;;) {
                    auto tried = client->try_next_event();
                    if (!tried) {
                        event = std::unexpected(tried.error());
                        break;
                    }
                    if (*tried) {
                        event = std::move(**tried);
                        break;
                    }
                    ASSERT_LT(SteadyClock::now(), limit);
                    std::this_thread::sleep_for(1ms);
                }
            }
            got.push_back(event ? IoResult<std::string>(std::string(KIND_OUTPUT))
                                : std::unexpected(event.error()));
        }
        const std::vector<IoResult<std::string>> want = {
            std::string(KIND_OUTPUT), std::unexpected(malformed), std::unexpected(READER_ENDED)};
        EXPECT_EQ(got, want);
        // The broker is still paused, its end of the connection open.
        EXPECT_TRUE(err.wait_for("PUMP_IPC_READER: exited\n", PATIENCE)) << err.finish();
        const ClientStats stats = client->stats();
        EXPECT_EQ(stats.reader.state, ReaderState::Ended);
        EXPECT_EQ(stats.reader.ended_by, malformed);
        EXPECT_EQ(stats.decode_failures, 1u);
        EXPECT_EQ(stats.queue.frames, 0u);
        EXPECT_EQ(client->recv_envelope(std::nullopt), std::unexpected(READER_ENDED));
        ASSERT_TRUE(client->send_envelope("after", nullptr));
        broker.finish();
        ASSERT_EQ(broker.requests().size(), 1u);
        EXPECT_EQ(broker.requests()[0].kind, "after");
        EXPECT_EQ(err.finish(), "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
    }
}

// The reader may end on its own (here at the end of the stream) before the
// owner finds the malformed frame it passed on: its own end is the one on
// record, and the owner still gets the frame's error in its place.
TEST(BrainClient, AReaderThatEndedFirstKeepsItsOwnEndOnRecord) {
    const std::string body =
        R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"aG)"
        "\n"
        R"(k="}})";
    ScriptedBroker broker({send_raw(testing::frame_bytes(body))});
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    const auto limit = SteadyClock::now() + PATIENCE;
    while (client->stats().reader.state == ReaderState::Running && SteadyClock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client->stats().reader.state, ReaderState::Ended);
    auto event = client->next_event(client->read_deadline());
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().kind(), ErrorKind::InvalidData) << event.error();
    EXPECT_EQ(client->next_event(client->read_deadline()), std::unexpected(READER_ENDED));
    EXPECT_EQ(client->stats().reader.ended_by, CUT_OFF);
    broker.finish();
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
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    auto opened = client->open_net_stream(1, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (NetStreamOpened{5, 1, std::nullopt, false}));
    // The consumed events were counted.
    EXPECT_EQ(client->intake().next_output_seq().next, 1u);
    EXPECT_EQ(client->intake().presence_next_seq()->next, 5u);
}

TEST(BrainClient, AnOpenedForAnotherConnectionStillAnswers) {
    ScriptedBroker broker(
        {read_request(), send(std::string(KIND_NET_STREAM_OPENED), opened_payload(8, 99))});
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->open_net_stream(1, 3), (NetStreamOpened{8, 99, std::nullopt, false}));
}

TEST(BrainClient, AnErrorAnswerFailsWithTheBrokersTextVerbatim) {
    const std::string text = "conn 1: no such connection \"x\"\n";
    ScriptedBroker broker({read_request(),
                           send(std::string(KIND_ERROR), boost::json::object{{"message", text}}),
                           hold(100ms)});
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->open_net_stream(1, std::nullopt),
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
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->open_net_stream(1, std::nullopt),
              std::unexpected(sequence_gap_error("output", 3, 0)));
    // The answer behind the gap is still there for the next call.
    EXPECT_EQ(client->next_event(client->read_deadline()),
              BrainEvent(NetStreamOpened{5, 1, std::nullopt, false}));
}

TEST(BrainClient, ALateAnswerStaysQueuedForTheNextCall) {
    ScriptedBroker broker({read_request(), until_resumed(),
                           send(std::string(KIND_NET_STREAM_OPENED), opened_payload(6, 1)),
                           hold(100ms)});
    auto client = connect_pump(broker.name(), 100ms);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->open_net_stream(1, std::nullopt), std::unexpected(DEADLINE_ELAPSED));
    broker.resume();
    EXPECT_EQ(client->next_event(std::nullopt),
              BrainEvent(NetStreamOpened{6, 1, std::nullopt, false}));
}

TEST(BrainClient, WithoutATimeoutTheOpenWaitsUntilTheBrokerCloses) {
    ScriptedBroker broker({read_request(), hold(300ms)});
    auto client = connect_pump(broker.name(), std::nullopt);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->read_deadline(), std::nullopt);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->open_net_stream(1, std::nullopt), std::unexpected(CUT_OFF));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(BrainClient, DuplicatesAreSkippedWithinTheSameDeadline) {
    auto out = [](std::uint64_t seq) {
        return send(std::string(KIND_OUTPUT),
                    boost::json::object{{"session_id", 1}, {"seq", seq}, {"data_b64", ""}});
    };
    ScriptedBroker broker({out(0), out(1), out(1), out(0), out(2), hold(100ms)});
    auto client = connect_pump(broker.name(), 5s);
    ASSERT_TRUE(client) << client.error();
    const Deadline deadline = client->read_deadline();
    for (std::uint64_t seq : {0u, 1u, 2u}) {
        auto event = client->next_event(deadline);
        ASSERT_TRUE(event) << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, seq);
    }
    EXPECT_EQ(client->next_event(std::chrono::steady_clock::now() + 10ms),
              std::unexpected(DEADLINE_ELAPSED));
}

TEST(BrainClient, AnUnrepresentableDeadlineMeansNoDeadline) {
    ScriptedBroker broker({hold(50ms)});
    auto client = connect_pump(broker.name(), std::chrono::nanoseconds::max());
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->read_deadline(), std::nullopt);
    EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(CUT_OFF));
}

TEST(BrainClient, ConnectToAnUnboundNameFailsAndStartsNoReader) {
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    auto client = connect_pump(testing::fresh_socket_name(), 200ms);
    EXPECT_EQ(err.finish(), "");
    ASSERT_FALSE(client);
}

// A broker that does not take the connection (nobody accepts, the listener
// full) costs the brain its connect timeout, never less, and TimedOut in the
// connect's words; no reader starts.
TEST(BrainClient, AConnectTheBrokerDoesNotTakeTimesOutAfterTheConnectTimeout) {
    const std::string name = testing::fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<IpcStream> waiting;
    ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));
    constexpr auto TIMEOUT = 200ms;
    EXPECT_EQ(PumpOptions{}.connect_timeout, DEFAULT_CONNECT_TIMEOUT);

    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    const auto start = SteadyClock::now();
    auto client = connect_pump(name, 5s, {.connect_timeout = TIMEOUT});
    const auto end = SteadyClock::now();
    EXPECT_EQ(err.finish(), "");
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), connect_deadline_elapsed());
    EXPECT_GE(end - start, TIMEOUT);
    EXPECT_LT(end - start, 10 * TIMEOUT);
}

TEST(BrainClient, ReaderWritesItsTwoLinesAndEndsWhenTheBrokerCloses) {
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    {
        ScriptedBroker broker({hold(50ms)});
        auto client = connect_pump(broker.name(), 5s);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(CUT_OFF));
        // The reader releases its end only after its last line.
        EXPECT_EQ(client->recv_envelope(client->read_deadline()), std::unexpected(READER_ENDED));
    }
    EXPECT_EQ(err.finish(), "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
}

#ifndef _WIN32
TEST(BrainClient, DroppedClientLeavesTheReaderBlockedUntilTheBrokerCloses) {
    // Readers of earlier tests in this process end once their brokers close.
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    ScriptedBroker broker({until_resumed()});
    {
        auto client = connect_pump(broker.name(), 200ms);
        ASSERT_TRUE(client) << client.error();
        EXPECT_EQ(threads_named("pump-ipc-reader"), 1);
    }
    // Dropped: the reader is neither joined nor woken.
    EXPECT_EQ(threads_named("pump-ipc-reader"), 1);
    broker.finish();
    testing::wait_for_threads_to_end("pump-ipc-reader");
}
#endif

// ---- close() -----------------------------------------------------------------

// What a write on a connection that was shut down fails with.
IoError write_after_close() {
#ifdef _WIN32
    return os_error(ERROR_NO_DATA);
#else
    return os_error(EPIPE);
#endif
}

// The test plays the broker on its own thread: a client connected, its
// connection accepted and its Hello read. The broker neither writes nor
// closes unless the test does.
struct HeldBroker {
    explicit HeldBroker(PumpOptions options = {}) {
        if (!listener)
            return;
        client = connect_pump(name, 5s, options);
        if (!client)
            return;
        server = listener->accept();
        if (server)
            hello = read_hello(*server, Role::Brain);
    }
    // Fatal failures of the test that made it, when it is not ready.
    void check() const {
        ASSERT_TRUE(listener) << listener.error();
        ASSERT_TRUE(client) << client.error();
        ASSERT_TRUE(server) << server.error();
        ASSERT_TRUE(hello) << hello.error();
    }

    std::string name = testing::fresh_socket_name();
    IoResult<IpcListener> listener = qel::ipc::bind(name);
    IoResult<BrainClient> client = std::unexpected(IoError(ErrorKind::Other, "not connected"));
    IoResult<IpcStream> server = std::unexpected(IoError(ErrorKind::Other, "not accepted"));
    IoResult<Hello> hello = std::unexpected(IoError(ErrorKind::Other, "not read"));
};

// The broker holds the connection open and silent, so only close can end
// the reader: it has ended, its line written, by the time close returns,
// and the broker sees the connection end.
TEST(BrainClient, CloseEndsTheReaderBeforeItReturnsAndTheBrokerSeesTheEnd) {
#ifndef _WIN32
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
#endif
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    HeldBroker broker;
    ASSERT_NO_FATAL_FAILURE(broker.check());
    BrainClient& client = *broker.client;
    ASSERT_TRUE(client.send_envelope("before", nullptr));
    EXPECT_EQ(read_frame(*broker.server).value().kind, "before");
#ifndef _WIN32
    EXPECT_EQ(threads_named("pump-ipc-reader"), 1);
#endif

    client.close();
#ifndef _WIN32
    // Joined: the reader is gone but for the moment the kernel takes to
    // remove a finished thread's /proc entry.
    EXPECT_NO_FATAL_FAILURE(wait_for_threads_to_end("pump-ipc-reader", 0, SETTLE));
#endif
    EXPECT_EQ(read_frame(*broker.server), std::unexpected(CUT_OFF));
    EXPECT_EQ(err.finish(), "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
}

// After close every call fails at once, without waiting for any deadline:
// sends with the error of a write on the shut connection, receives with
// reader_ended(). What was queued is dropped. A second close, and a close
// of a moved-from client, change nothing.
TEST(BrainClient, EveryCallAfterCloseFails) {
    HeldBroker broker;
    ASSERT_NO_FATAL_FAILURE(broker.check());
    BrainClient& client = *broker.client;
    ASSERT_TRUE(write_frame(*broker.server, Envelope("queued", nullptr)));
    const auto limit = std::chrono::steady_clock::now() + PATIENCE;
    while (client.queued_bytes() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_GT(client.queued_bytes(), 0u) << "the reader never queued the frame";

    client.close();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "after close" : "after a second close");
        EXPECT_EQ(client.queued_bytes(), 0u);
        EXPECT_EQ(client.send_envelope("late", nullptr), std::unexpected(write_after_close()));
        EXPECT_EQ(client.open_net_stream(1, std::nullopt), std::unexpected(write_after_close()));
        EXPECT_EQ(client.recv_envelope(std::nullopt), std::unexpected(READER_ENDED));
        EXPECT_EQ(client.next_event(std::nullopt), std::unexpected(READER_ENDED));
        EXPECT_EQ(client.recv_envelope(client.read_deadline()), std::unexpected(READER_ENDED));
        client.close();
    }

    BrainClient moved = std::move(client);
    client.close();
    moved.close();
    EXPECT_EQ(moved.recv_envelope(std::nullopt), std::unexpected(READER_ENDED));
    EXPECT_EQ(moved.send_envelope("late", nullptr), std::unexpected(write_after_close()));
}

// The owner stopped taking events and the queue is at its bound, so the
// reader waits for room, not in a read: close must wake it there too. The
// broker, which writes until the connection fails, is stopped by the close.
TEST(BrainClient, CloseWakesAReaderWaitingForRoomInABoundedQueue) {
#ifndef _WIN32
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
#endif
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    constexpr std::size_t BOUND = 16 * 1024;
    HeldBroker broker(PumpOptions{.max_queued_bytes = BOUND});
    ASSERT_NO_FATAL_FAILURE(broker.check());
    BrainClient& client = *broker.client;

    IoResult<void> flooding;
    std::thread flood([&] {
        const Envelope filler("filler", boost::json::string(1000, 'f'));
        while (flooding)
            flooding = write_frame(*broker.server, filler);
    });
    const auto limit = std::chrono::steady_clock::now() + PATIENCE;
    while (client.queued_bytes() < BOUND && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    const std::size_t queued = client.queued_bytes();

    client.close();
#ifndef _WIN32
    EXPECT_NO_FATAL_FAILURE(wait_for_threads_to_end("pump-ipc-reader", 0, SETTLE));
#endif
    flood.join();
    EXPECT_GE(queued, BOUND) << "the queue never reached its bound";
    // A gone peer: reset when the brain's end closed with the broker's
    // bytes unread in it.
    ASSERT_FALSE(flooding);
    EXPECT_TRUE(flooding.error().kind() == ErrorKind::BrokenPipe ||
                flooding.error().kind() == ErrorKind::ConnectionReset)
        << flooding.error();
    EXPECT_EQ(err.finish(), "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n");
}

// ---- The fixtures themselves ------------------------------------------------

// Whatever goes wrong on the broker's side is a failure of the test that
// owns the broker, reported at the line that made it, even when the test
// never looks.
TEST(Fixtures, ABrokerFailureFailsTheTestThatOwnsTheBroker) {
#ifdef _WIN32
    // Under Wine a pipe client that writes its Hello and closes at once
    // often loses the Hello (the broker sees the end of the stream), and the
    // test then hangs in the fixture's clean-up; the fixture is the same
    // code on every platform and is checked on Linux.
    GTEST_SKIP() << "the named pipe under Wine drops a Hello written just before the close";
#endif
    struct Row {
        const char* name;
        // What the brain does against the broker.
        void (*brain)(const std::string& name);
        IoError error;
    };
    const Row rows[] = {
        {"a Hello as the wrong role",
         [](const std::string& name) {
             if (auto stream = connect(name))
                 (void)send_hello(*stream, Role::Broker);
         },
         IoError(ErrorKind::InvalidData, "expected peer role Brain, got Broker")},
        // The test stopped before its brain connected: the broker is woken
        // rather than left in accept, and says it never got a Hello.
        {"no brain at all", [](const std::string&) {}, CUT_OFF},
    };
    for (const auto& row : rows) {
        // No SCOPED_TRACE: it would become part of the reported message.
        ::testing::TestPartResultArray reported;
        int owner_line = 0;
        {
            const ::testing::ScopedFakeTestPartResultReporter intercept(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &reported);
            owner_line = __LINE__ + 1;
            ScriptedBroker broker({send("never", nullptr)});
            row.brain(broker.name());
        }
        ASSERT_EQ(reported.size(), 1) << row.name;
        const auto& failure = reported.GetTestPartResult(0);
        EXPECT_TRUE(failure.nonfatally_failed()) << row.name;
        EXPECT_STREQ(failure.file_name(), __FILE__) << row.name;
        EXPECT_EQ(failure.line_number(), owner_line) << row.name;
        EXPECT_EQ(std::string(failure.message()),
                  "Failed\nscripted broker: hello: " + row.error.diagnostic())
            << row.name;
    }
}

TEST(Fixtures, StderrCaptureTakesWhatStdioAndTheDescriptorWrite) {
    StderrCapture err;
    ASSERT_EQ(err.setup_error(), "");
    std::fputs("through stdio\n", stderr);
    const std::string_view raw = "through fd 2\n";
#ifdef _WIN32
    ASSERT_EQ(::_write(2, raw.data(), static_cast<unsigned>(raw.size())), int(raw.size()));
#else
    ASSERT_EQ(::write(2, raw.data(), raw.size()), ssize_t(raw.size()));
#endif
    EXPECT_TRUE(err.wait_for("through fd 2\n", PATIENCE));
    EXPECT_FALSE(err.wait_for("never written", 1ms));
    EXPECT_EQ(err.finish(), "through stdio\nthrough fd 2\n");
}

#ifndef _WIN32
// The wait for named threads stops the test, naming the thread, when one
// outlives the limit.
TEST(Fixtures, WaitingForThreadsToEndFailsWithTheThreadsName) {
    std::promise<void> release;
    std::thread lingering([done = release.get_future()] { done.wait(); });
    ASSERT_EQ(pthread_setname_np(lingering.native_handle(), "qel-test-linger"), 0);
    ::testing::TestPartResultArray reported;
    int caller_line = 0;
    {
        const ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
        caller_line = __LINE__ + 1;
        testing::wait_for_threads_to_end("qel-test-linger", 0, 20ms);
    }
    release.set_value();
    lingering.join();
    testing::wait_for_threads_to_end("qel-test-linger");

    ASSERT_EQ(reported.size(), 1);
    const auto& failure = reported.GetTestPartResult(0);
    EXPECT_TRUE(failure.fatally_failed());
    EXPECT_EQ(std::string(failure.message()),
              "Failed\n"
              "1 thread(s) named \"qel-test-linger\" still running after 20 ms, want at most 0\n"
              "Google Test trace:\n" +
                  std::string(__FILE__) + ":" + std::to_string(caller_line) +
                  ": waiting for threads named \"qel-test-linger\" to end");
}
#endif

}  // namespace
}  // namespace qel::ipc
