// A broker is another process and may send anything. Whatever arrives, the
// brain answers with a clear IoError, keeps running, and first hands out
// everything that arrived intact before the fault.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>

#include <fstream>
#endif

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/counting_new.hpp"
#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "transport/os_error.hpp"
#ifndef _WIN32
#include "support/sigpipe.hpp"
#endif
#ifndef _WIN32
#include "support/threads.hpp"
#endif

namespace qel::ipc {
namespace {

// ---- Allocation watch -----------------------------------------------------
// The largest single allocation made while a watch is open, to show that a
// refused length allocates nothing of its size.
using testing::heap::watching;
std::atomic<std::size_t>& largest_allocation = testing::heap::largest;

using namespace std::chrono_literals;
using testing::FakeReader;
using testing::frame_bytes;
using testing::ScriptedBroker;
using testing::send;
using testing::send_raw;
using testing::until_resumed;

constexpr auto PATIENCE = 10s;
// Generous: writing 100,000 frames takes well under a second on an idle machine.
constexpr auto FLOOD_LIMIT = 60s;

IoError invalid(std::string message) {
    return IoError(ErrorKind::InvalidData, std::move(message));
}

const IoError READER_ENDED = reader_ended();
const IoError CUT_OFF = short_read();

JsonValue output_payload(std::uint64_t seq, std::string data_b64 = "aGk=") {
    return boost::json::object{{"session_id", 4}, {"seq", seq}, {"data_b64", std::move(data_b64)}};
}

std::string output_body(std::string_view seq_text) {
    return R"({"protocol_version":1,"kind":"output","payload":{"session_id":4,"seq":)" +
           std::string(seq_text) + R"(,"data_b64":""}})";
}

// The next event, which must be the output chunk with this number.
void expect_output(BrainClient& client, std::uint64_t seq) {
    auto event = client.next_event(client.read_deadline());
    ASSERT_TRUE(event) << event.error();
    const auto* chunk = std::get_if<OutputChunk>(&*event);
    ASSERT_NE(chunk, nullptr) << "event " << kind_of(*event);
    EXPECT_EQ(chunk->seq, seq);
}

void expect_error(BrainClient& client, const IoError& expected) {
    auto event = client.next_event(client.read_deadline());
    ASSERT_FALSE(event) << "event " << kind_of(*event);
    EXPECT_EQ(event.error(), expected);
}

// ---- Frames that must not exhaust the stack or the heap --------------------

TEST(HostileFrames, DeepNestingIsRefusedWithoutRecursion) {
    struct Row {
        const char* name;
        std::string body;
        IoError expected;
    };
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const Row rows[] = {
        {"nested 100,000 levels deep", deep,
         invalid("too deep at line 1 column 129 (byte offset 128)")},
        {"16 MiB of '['", std::string(MAX_FRAME_LEN, '['),
         invalid("too deep at line 1 column 129 (byte offset 128)")},
        {"deep inside the payload", R"({"protocol_version":1,"kind":"x","payload":)" + deep + "}",
         invalid("too deep at line 1 column 171 (byte offset 170)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeReader reader(frame_bytes(row.body));
        EXPECT_EQ(read_frame(reader), IoResult<Envelope>(std::unexpected(row.expected)));
    }
}

TEST(HostileFrames, OversizedLengthIsRefusedAfterFourBytesWithoutAllocating) {
    struct Row {
        const char* name;
        std::string header;
        std::uint64_t announced;
    };
    const Row rows[] = {
        {"0xFFFFFFFF", "\xff\xff\xff\xff", 0xFFFF'FFFFu},
        {"MAX_FRAME_LEN + 1", testing::length_bytes(MAX_FRAME_LEN + 1), MAX_FRAME_LEN + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A body follows, so a reader that went on would find bytes to take.
        FakeReader reader(row.header + std::string(4096, '{'));
        largest_allocation = 0;
        watching = true;
        auto frame = read_frame(reader);
        watching = false;
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(),
                  invalid("frame too large: " + std::to_string(row.announced) + " bytes"));
        EXPECT_EQ(reader.position(), FRAME_HEADER_LEN);
        EXPECT_LT(largest_allocation.load(), std::size_t{4096});
    }
}

// The largest legal body goes through a real socket and the reader thread
// whole, and the stream stays in step for the frame behind it.
TEST(HostileFrames, LargestLegalBodyArrivesWholeThroughTheBrain) {
    Envelope big("bulk", JsonValue(""));
    const std::size_t overhead = encode_envelope(big)->size();
    big.payload = JsonValue(std::string(MAX_FRAME_LEN - overhead, 'x'));
    ASSERT_EQ(encode_envelope(big)->size(), MAX_FRAME_LEN);

    ScriptedBroker broker({testing::SendEnvelope{big}, send("output", output_payload(0))});
    auto client = connect_pump(broker.name(), PATIENCE);
    ASSERT_TRUE(client) << client.error();
    auto event = client->next_event(client->read_deadline());
    ASSERT_TRUE(event) << event.error();
    const auto* unknown = std::get_if<Unrecognised>(&*event);
    ASSERT_NE(unknown, nullptr);
    EXPECT_TRUE(unknown->envelope == big);
    ASSERT_NO_FATAL_FAILURE(expect_output(*client, 0));
    ASSERT_NO_FATAL_FAILURE(expect_error(*client, CUT_OFF));
}

// ---- Malformed text and numbers, after good events ------------------------

// Faults in the JSON text end the reader (it cannot find the next frame);
// faults in a payload's values end only that event.
TEST(HostileFrames, MalformedTextAndNumbersComeAfterEverythingBeforeThem) {
    struct Row {
        const char* name;
        std::string body;
        IoError expected;
        bool reader_goes_on;
    };
    const Row rows[] = {
        {"invalid UTF-8 in a string",
         R"({"protocol_version":1,"kind":"output","payload":{"data_b64":")"
         "\xff\xfe"
         R"("}})",
         invalid("invalid UTF-8 at line 1 column 62 (byte offset 61)"), false},
        {"unpaired surrogate escape",
         R"({"protocol_version":1,"kind":"output","payload":{"data_b64":"\ud800"}})",
         invalid("unpaired surrogate at line 1 column 68 (byte offset 67)"), false},
        {"1e400 as seq", output_body("1e400"),
         invalid("number out of range at line 1 column 76 (byte offset 75)"), false},
        {"2^64 as seq", output_body("18446744073709551616"),
         invalid("invalid type: floating point `1.8446744073709552e+19`, expected u64"), true},
        {"2^64 as protocol_version", R"({"protocol_version":18446744073709551616,"kind":"x"})",
         invalid("invalid type: floating point `1.8446744073709552e+19`, expected u32"), false},
        {"-1 as seq", output_body("-1"), invalid("invalid value: integer `-1`, expected u64"),
         true},
        {"1.0 as seq", output_body("1.0"),
         invalid("invalid type: floating point `1.0`, expected u64"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBroker broker({send("output", output_payload(0)), send("output", output_payload(1)),
                               send_raw(frame_bytes(row.body)), send("output", output_payload(2)),
                               testing::signal_test()});
        auto client = connect_pump(broker.name(), PATIENCE);
        ASSERT_TRUE(client) << client.error();
        ASSERT_NO_FATAL_FAILURE(expect_output(*client, 0));
        ASSERT_NO_FATAL_FAILURE(expect_output(*client, 1));
        ASSERT_NO_FATAL_FAILURE(expect_error(*client, row.expected));
        if (row.reader_goes_on) {
            ASSERT_NO_FATAL_FAILURE(expect_output(*client, 2));
            ASSERT_NO_FATAL_FAILURE(expect_error(*client, CUT_OFF));
        }
        ASSERT_NO_FATAL_FAILURE(expect_error(*client, READER_ENDED));
        // The brain stays until the broker has written its last frame, which
        // a reader that stopped never takes: a write to a brain that already
        // left would fail the broker.
        EXPECT_TRUE(broker.await_signal(PATIENCE));
    }
}

// -0 is the integer zero: it holds no fraction and no exponent, and zero is
// not negative. Read where a u64 goes, it is 0.
TEST(HostileFrames, MinusZeroReadsAsZero) {
    ScriptedBroker broker({send_raw(frame_bytes(output_body("-0")))});
    auto client = connect_pump(broker.name(), PATIENCE);
    ASSERT_TRUE(client) << client.error();
    ASSERT_NO_FATAL_FAILURE(expect_output(*client, 0));
    EXPECT_EQ(client->intake().next_output_seq().next, 1u);
}

// ---- A peer that goes away ---------------------------------------------------

TEST(HostilePeer, CloseInsideAFrameEndsTheReaderAfterWhatCameBefore) {
    const std::string frame = frame_bytes(output_body("1"));
    struct Row {
        const char* name;
        std::size_t cut;
    };
    const Row rows[] = {
        {"after one length byte", 1},
        {"after three length bytes", 3},
        {"after the length", 4},
        {"inside the body", frame.size() / 2},
        {"one byte short of the end", frame.size() - 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBroker broker(
            {send("output", output_payload(0)), send_raw(frame.substr(0, row.cut))});
        auto client = connect_pump(broker.name(), PATIENCE);
        ASSERT_TRUE(client) << client.error();
        ASSERT_NO_FATAL_FAILURE(expect_output(*client, 0));
        ASSERT_NO_FATAL_FAILURE(expect_error(*client, CUT_OFF));
        ASSERT_NO_FATAL_FAILURE(expect_error(*client, READER_ENDED));
    }
}

#ifndef _WIN32
// SIGPIPE is blocked around the write: a write that raised it would leave it
// pending instead of ending the test process.
TEST(HostilePeer, WriteToAGoneBrokerIsBrokenPipeWithoutASignal) {
    ScriptedBroker broker({});
    auto client = connect_pump(broker.name(), PATIENCE);
    ASSERT_TRUE(client) << client.error();
    broker.finish();
    ASSERT_NO_FATAL_FAILURE(
        expect_error(*client, CUT_OFF));  // the broker's close reached the reader

    auto [sent, raised, blocked] = testing::write_watching_sigpipe([&] {
        return client->send_envelope(KIND_NET_STREAM_OPEN, boost::json::object{{"conn_id", 1}});
    });

    ASSERT_TRUE(blocked);
    EXPECT_FALSE(raised);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), os_error(EPIPE));
    EXPECT_EQ(sent.error().kind(), ErrorKind::BrokenPipe);
}
#endif

// ---- Volume --------------------------------------------------------------------

// Without a bound the queue grows and the reader never waits for its owner: a broker
// that writes far faster than the brain reads loses nothing and reorders
// nothing.
TEST(HostilePeer, FloodOfSmallFramesArrivesWholeAndInOrder) {
    constexpr std::uint64_t COUNT = 100'000;
    std::vector<testing::BrokerStep> steps;
    steps.reserve(COUNT + 1);
    for (std::uint64_t seq = 0; seq < COUNT; ++seq) {
        steps.push_back(send(std::string(KIND_OUTPUT),
                             output_payload(seq, encode_base64(std::vector<std::uint8_t>{
                                                     std::uint8_t(seq), std::uint8_t(seq >> 8)}))));
    }
    steps.push_back(testing::signal_test());
    ScriptedBroker broker(std::move(steps));
    auto client = connect_pump(broker.name(), PATIENCE);
    ASSERT_TRUE(client) << client.error();
    // The broker writes every frame before the brain reads the first.
    ASSERT_TRUE(broker.await_signal(FLOOD_LIMIT)) << "the broker could not write all its frames";
    for (std::uint64_t seq = 0; seq < COUNT; ++seq) {
        auto event = client->next_event(client->read_deadline());
        ASSERT_TRUE(event) << "seq " << seq << ": " << event.error();
        const auto* chunk = std::get_if<OutputChunk>(&*event);
        ASSERT_NE(chunk, nullptr) << "seq " << seq;
        ASSERT_EQ(chunk->seq, seq);
        ASSERT_EQ(chunk->data,
                  (std::vector<std::uint8_t>{std::uint8_t(seq), std::uint8_t(seq >> 8)}));
    }
    ASSERT_NO_FATAL_FAILURE(expect_error(*client, CUT_OFF));
    ASSERT_NO_FATAL_FAILURE(expect_error(*client, READER_ENDED));
}

// ---- Names ---------------------------------------------------------------------

#ifndef _WIN32
TEST(HostileNames, UnusableSocketNamesFailToConnectWithoutAThread) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string socket_name;
        std::string message;
    };
    const Row rows[] = {
        {"NUL byte", "qel-test\0hostile"s, "socket name contains a NUL byte"},
        {"200 bytes", std::string(200, 'n'),
         "socket name is 200 bytes long, longer than 107 bytes"},
        {"empty", "", "socket name is empty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = connect_pump(row.socket_name, 200ms);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), IoError(ErrorKind::InvalidInput, row.message));
        EXPECT_EQ(qel::ipc::bind(row.socket_name).error(),
                  IoError(ErrorKind::InvalidInput, row.message));
    }
}
#endif

// ---- The reader of a dropped client ----------------------------------------------

#ifndef _WIN32
using testing::threads_named;

// The reader of a dropped client stays blocked while the broker is silent; a
// frame from the broker (not only its close) makes it fail to forward and
// end, even though the connection is still open.
TEST(HostilePeer, DroppedClientsReaderEndsOnTheBrokersNextFrame) {
    // Readers of earlier tests in this process end once their brokers close.
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    // The connection stays open until the test is over: only the frame can
    // end the reader.
    ScriptedBroker broker({until_resumed(), send("output", output_payload(0)), until_resumed()});
    {
        auto client = connect_pump(broker.name(), PATIENCE);
        ASSERT_TRUE(client) << client.error();
    }
    EXPECT_EQ(threads_named("pump-ipc-reader"), 1);
    broker.resume();
    testing::wait_for_threads_to_end("pump-ipc-reader");
}
#endif

// ---- Inputs the fuzzers found ----------------------------------------------------

// A number with a long mantissa was converted one unit in the last place off,
// so it changed each time it was encoded and read again.
TEST(FuzzFindings, LongNumbersSurviveEncodeAndDecode) {
    const std::string texts[] = {
        R"([1,"",[111111111111111111111111111111111111111111111,"brain"]])",
        R"([1,"heLlo",[4444400000000000000000000000000000000000000000000000000000000000000000000000000000000001573153,"braanini"]])",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto envelope = decode_envelope(text);
        ASSERT_TRUE(envelope) << envelope.error();
        auto again = decode_envelope(*encode_envelope(*envelope));
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *envelope);
    }
    EXPECT_EQ(parse_json("111111111111111111111111111111111111111111111")->as_double(),
              1.111111111111111e44);
}

// Bodies of 16 to 29 bytes were read into a buffer of 30, taking bytes of
// the next frame (or waiting for them). Each row is followed by a Hello frame
// that must come out whole after it.
TEST(FuzzFindings, ShortBodiesAreReadToTheirOwnLength) {
    const std::string hello =
        R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
    for (std::size_t padding = 0; padding <= 16; ++padding) {
        const std::string body = R"([1,"hello"])" + std::string(padding, ' ');
        SCOPED_TRACE(std::to_string(body.size()) + "-byte body");
        FakeReader reader(frame_bytes(body) + frame_bytes(hello));
        EXPECT_EQ(read_frame(reader), IoResult<Envelope>(Envelope("hello", nullptr)));
        auto second = read_frame(reader);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(second->kind, "hello");
        EXPECT_EQ(reader.position(), body.size() + hello.size() + 2 * FRAME_HEADER_LEN);
    }
}

}  // namespace
}  // namespace qel::ipc
