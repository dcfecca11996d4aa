// qel-ipc proxy driven as a child process, between a brain and a broker
// played by the test (or by the tool's own brain and broker): the bytes that
// cross, the lines it prints for them, and how it ends.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/broker/request.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/subprocess.hpp"
#include "support/tool_runner.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::error_json_text;
using testing::error_line;
using testing::EXIT_LIMIT;
using testing::Finished;
using testing::fresh_socket_name;
using testing::is_bound;
using testing::length_bytes;
using testing::LINE_LIMIT;
using testing::run_tool;
using testing::Subprocess;
using testing::write_raw;

// A frame as it goes on the wire: the length, then the body.
std::string frame(std::string_view body) {
    return length_bytes(static_cast<std::uint32_t>(body.size())) + std::string(body);
}
std::string frame(const Envelope& envelope) {
    return frame(*encode_envelope(envelope));
}

const std::string BRAIN_HELLO = frame(Envelope("hello", hello_to_json(Hello(Role::Brain))));

// A line of the proxy's for one frame, without its time: DIR, the body's
// length, then the members after "len".
std::string frame_line(std::string_view dir, std::size_t len, std::string_view rest) {
    return R"({"dir":")" + std::string(dir) + R"(","len":)" + std::to_string(len) + "," +
           std::string(rest) + "}";
}

// Call under ASSERT_NO_FATAL_FAILURE.
void wait_until_bound(const std::string& name) {
    const auto limit = std::chrono::steady_clock::now() + LINE_LIMIT;
    while (!is_bound(name)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << name << " was not bound";
        std::this_thread::sleep_for(5ms);
    }
}

// A line of the proxy's for a frame with its time taken out, or the line as
// it is when the time does not lead it as an integer. The time goes to t_us.
std::string timeless(const std::optional<std::string>& line, std::int64_t& t_us) {
    if (!line)
        return "(no line)";
    const std::string head = R"({"t_us":)";
    const auto comma = line->find(',');
    if (!line->starts_with(head) || comma == std::string::npos ||
        std::from_chars(line->data() + head.size(), line->data() + comma, t_us).ptr !=
            line->data() + comma) {
        return *line;
    }
    return "{" + line->substr(comma + 1);
}

// A brain and a broker played by the test with the proxy between them, each
// end connected; the brain has said nothing yet.
struct Proxied {
    std::string listen = fresh_socket_name();
    std::string upstream = fresh_socket_name();
    std::optional<Subprocess> proxy;
    std::optional<IpcStream> brain;
    std::optional<IpcStream> broker;
    // The time of the last line per direction, which may never go back.
    std::int64_t last_t_us[2] = {0, 0};

    // Call under ASSERT_NO_FATAL_FAILURE.
    void start(std::vector<std::string> options = {}) {
        auto listener = qel::ipc::bind(upstream);
        ASSERT_TRUE(listener) << listener.error();
        std::vector<std::string> args{"proxy", listen, upstream};
        args.insert(args.end(), options.begin(), options.end());
        proxy.emplace(run_tool(args));
        ASSERT_NO_FATAL_FAILURE(wait_until_bound(listen));
        auto connected = qel::ipc::connect(listen);
        ASSERT_TRUE(connected) << connected.error();
        brain.emplace(std::move(*connected));
        auto accepted = listener->accept(std::chrono::steady_clock::now() + LINE_LIMIT);
        ASSERT_TRUE(accepted) << "the proxy did not connect upstream: " << accepted.error();
        broker.emplace(std::move(*accepted));
    }

    // The next `count` bytes that reach this end; fewer when the connection
    // ends first. A proxy that holds bytes back is killed at the limit,
    // which ends the read.
    std::string receive(IpcStream& end, std::size_t count) {
        auto reading = std::async(std::launch::async, [&end, count] {
            std::string bytes(count, '\0');
            std::size_t got = 0;
            while (got < count) {
                auto n = end.read(std::as_writable_bytes(std::span(bytes).subspan(got)));
                if (!n || *n == 0)
                    break;
                got += *n;
            }
            bytes.resize(got);
            return bytes;
        });
        if (reading.wait_for(LINE_LIMIT) != std::future_status::ready) {
            ADD_FAILURE() << "no " << count << " bytes within " << LINE_LIMIT.count() << " s";
            proxy->wait(0ms);
        }
        return reading.get();
    }

    // Sends from one end and checks that the same bytes, and only they, come
    // out at the other.
    void pass(IpcStream& from, IpcStream& to, std::string_view bytes) {
        ASSERT_TRUE(write_raw(from, bytes));
        EXPECT_EQ(receive(to, bytes.size()), bytes);
    }

    // The proxy's next line with its time taken out; the time must lead the
    // line as an integer that never goes back within a direction.
    std::string next_line() {
        std::int64_t t_us = -1;
        std::string rest = timeless(proxy->read_line(LINE_LIMIT), t_us);
        const int dir = rest.starts_with(R"({"dir":"brain>broker")") ? 0 : 1;
        EXPECT_GE(t_us, last_t_us[dir]) << rest;
        last_t_us[dir] = t_us;
        return rest;
    }

    // The Hello across and its line.
    void hello() {
        pass(*brain, *broker, BRAIN_HELLO);
        EXPECT_EQ(next_line(),
                  frame_line("brain>broker", BRAIN_HELLO.size() - FRAME_HEADER_LEN,
                             R"("kind":"hello","record":{"protocol_version":1,"role":"brain"})"));
    }
};

// ---- What crosses, and its lines -------------------------------------------

TEST(QelIpcProxy, PassesBytesBothWaysAsTheyComeAndLogsEachFrame) {
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    p.hello();

    const std::string request =
        *encode_envelope(Envelope("net-stream-open", *parse_json(R"({"conn_id":1,"op_id":9})")));
    p.pass(*p.brain, *p.broker, frame(request));
    EXPECT_EQ(p.next_line(),
              frame_line("brain>broker", request.size(),
                         R"("kind":"net-stream-open","record":{"conn_id":1,"op_id":9})"));

    const std::string answer = *encode_envelope(
        Envelope("net-stream-opened", *parse_json(R"({"stream_id":5,"conn_id":1,"op_id":9})")));
    p.pass(*p.broker, *p.brain, frame(answer));
    EXPECT_EQ(
        p.next_line(),
        frame_line(
            "broker>brain", answer.size(),
            R"("kind":"net-stream-opened","record":{"stream_id":5,"conn_id":1,"op_id":9,"applied_now":false})"));

    // A frame in three pieces: each piece reaches the brain before the next
    // is written, so the proxy holds nothing back waiting for the whole
    // frame; the line comes once the frame is whole.
    const std::string output = frame(*encode_envelope(
        Envelope("output", *parse_json(R"({"session_id":3,"seq":0,"data_b64":"aGVsbG8="})"))));
    const std::size_t cuts[] = {2, output.size() / 2, output.size()};
    std::size_t done = 0;
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        p.pass(*p.broker, *p.brain, std::string_view(output).substr(done, cut - done));
        done = cut;
    }
    EXPECT_EQ(
        p.next_line(),
        frame_line("broker>brain", output.size() - FRAME_HEADER_LEN,
                   R"("kind":"output","record":{"session_id":3,"seq":0,"data_b64":"aGVsbG8="})"));

    // Several frames in one write are several lines, in order.
    const std::string two = frame(R"({"protocol_version":1,"kind":"ping","payload":null})") +
                            frame(R"({"protocol_version":1,"kind":"pong","payload":[1]})");
    p.pass(*p.brain, *p.broker, two);
    EXPECT_EQ(
        p.next_line(),
        frame_line(
            "brain>broker", 51,
            R"("kind":"ping","unrecognised":{"protocol_version":1,"kind":"ping","payload":null})"));
    EXPECT_EQ(
        p.next_line(),
        frame_line(
            "brain>broker", 50,
            R"("kind":"pong","unrecognised":{"protocol_version":1,"kind":"pong","payload":[1]})"));
}

// The broker's frames one after another on one connection, each passed on
// as it was written, and its line as the brain's intake would take it:
// repeats and gaps of the three numbered sequences flagged, and a frame that
// does not decode logged with the decoder's words.
TEST(QelIpcProxy, EachBrokerFrameIsLoggedAsTheBrainWouldTakeIt) {
    const std::string not_json = "not json";
    const std::string bad_exit = R"({"session_id":"three"})";
    struct Row {
        std::string body;
        // The line after "len".
        std::string rest;
    };
    const std::vector<Row> rows = {
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":0,"data_b64":"aGk="}})",
         R"("kind":"output","record":{"session_id":3,"seq":0,"data_b64":"aGk="})"},
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":0,"data_b64":"aGk="}})",
         R"("kind":"output","record":{"session_id":3,"seq":0,"data_b64":"aGk="},"seq":"repeat")"},
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":2,"data_b64":""}})",
         R"("kind":"output","record":{"session_id":3,"seq":2,"data_b64":""},"seq":"gap")"},
        // Bad base64 is the decoder's error, and uses up its number...
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":1,"data_b64":"e"}})",
         R"("kind":"output","error":)" +
             error_json_text(IoError(ErrorKind::InvalidData, decode_base64("e").error()))},
        // ... so the same number again is a repeat, and a gap after it both.
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":1,"data_b64":"AAEC"}})",
         R"("kind":"output","record":{"session_id":3,"seq":1,"data_b64":"AAEC"},"seq":"repeat")"},
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":5,"data_b64":"e"}})",
         R"("kind":"output","error":)" +
             error_json_text(IoError(ErrorKind::InvalidData, decode_base64("e").error())) +
             R"(,"seq":"gap")"},
        {R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":9,"seq":7,"data_b64":"eA=="}})",
         R"("kind":"net-stream-data","record":{"stream_id":9,"seq":7,"data_b64":"eA=="})"},
        {R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":9,"seq":9,"data_b64":"eA=="}})",
         R"("kind":"net-stream-data","record":{"stream_id":9,"seq":9,"data_b64":"eA=="},"seq":"gap")"},
        {R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"}})",
         R"("kind":"net-presence-event","record":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"})"},
        {R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"}})",
         R"("kind":"net-presence-event","record":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"},"seq":"repeat")"},
        {R"({"protocol_version":1,"kind":"spawned","payload":{"session_id":3}})",
         R"("kind":"spawned","record":{"session_id":3,"pid":null})"},
        {R"({"protocol_version":1,"kind":"exit","payload":)" + bad_exit + "}",
         R"("kind":"exit","error":)" +
             error_json_text(IoError(ErrorKind::InvalidData,
                                     decode_record<ExitEvent>(*parse_json(bad_exit)).error()))},
        {R"({"protocol_version":1,"kind":"Output","payload":{"x":[1,2]}})",
         R"("kind":"Output","unrecognised":{"protocol_version":1,"kind":"Output","payload":{"x":[1,2]}})"},
        // The connection's own words are records too, outside the sequences.
        {R"({"protocol_version":1,"kind":"keep-alive","payload":{"interval_ms":250}})",
         R"("kind":"keep-alive","record":{"interval_ms":250})"},
        {R"({"protocol_version":1,"kind":"goodbye","payload":{"reason":"dropped","write_queue_bytes":4096}})",
         R"("kind":"goodbye","record":{"reason":"dropped","write_queue_bytes":4096})"},
        {R"({"protocol_version":1,"kind":"goodbye","payload":{"write_queue_bytes":1}})",
         R"("kind":"goodbye","error":)" +
             error_json_text(IoError(
                 ErrorKind::InvalidData,
                 decode_record<Goodbye>(*parse_json(R"({"write_queue_bytes":1})")).error()))},
        {not_json, R"("kind":null,"error":)" + error_json_text(decode_envelope(not_json).error())},
        {"", R"("kind":null,"error":)" + error_json_text(decode_envelope("").error())},
        // The stream goes on after frames that do not decode.
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":4,"seq":2,"data_b64":"AA=="}})",
         R"("kind":"output","record":{"session_id":4,"seq":2,"data_b64":"AA=="})"},
    };
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    p.hello();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        p.pass(*p.broker, *p.brain, frame(row.body));
        EXPECT_EQ(p.next_line(), frame_line("broker>brain", row.body.size(), row.rest));
    }
}

// Data shows as its length; the bytes that cross are the same.
TEST(QelIpcProxy, DataLenOnlyPrintsTheLengthOfTheData) {
    const std::string data_b64 = encode_base64(std::vector<std::uint8_t>(1000, 7));
    struct Row {
        std::string body;
        std::string rest;
    };
    const std::vector<Row> rows = {
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":0,"data_b64":")" +
             data_b64 + R"("}})",
         R"("kind":"output","record":{"session_id":3,"seq":0,"data_len":1000})"},
        {R"({"protocol_version":1,"kind":"output","payload":{"session_id":3,"seq":0,"data_b64":"aGk="}})",
         R"("kind":"output","record":{"session_id":3,"seq":0,"data_len":2},"seq":"repeat")"},
        {R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":9,"seq":7,"data_b64":""}})",
         R"("kind":"net-stream-data","record":{"stream_id":9,"seq":7,"data_len":0})"},
        {R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":9,"seq":8,"data_b64":"e"}})",
         R"("kind":"net-stream-data","error":)" +
             error_json_text(IoError(ErrorKind::InvalidData, decode_base64("e").error()))},
        // Other records keep every member.
        {R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":9,"next_seq":9}})",
         R"("kind":"net-stream-eof","record":{"stream_id":9,"next_seq":9})"},
    };
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start({"--data-len-only"}));
    p.hello();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rest);
        p.pass(*p.broker, *p.brain, frame(row.body));
        EXPECT_EQ(p.next_line(), frame_line("broker>brain", row.body.size(), row.rest));
    }
}

// The proxy judges the brain's first frame as a broker would, but passes it
// on whatever it holds: the broker behind it has the last word. The frame
// after it is a request like any other.
TEST(QelIpcProxy, TheBrainsFirstFrameIsLoggedAsItsHello) {
    struct Row {
        std::string body;
        std::string rest;
    };
    const std::vector<Row> rows = {
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})",
         R"("kind":"hello","error":{"kind":"InvalidData","message":"expected peer role Brain, got Broker"})"},
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":2,"role":"brain"}})",
         R"("kind":"hello","record":{"protocol_version":2,"role":"brain"})"},
        {R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}})",
         R"("kind":"net-stream-open","error":)" + error_json_text(not_a_hello("net-stream-open"))},
        {"[", R"("kind":null,"error":)" + error_json_text(decode_envelope("[").error())},
    };
    const std::string second = R"({"protocol_version":1,"kind":"net-stream-open","payload":{}})";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        Proxied p;
        ASSERT_NO_FATAL_FAILURE(p.start());
        p.pass(*p.brain, *p.broker, frame(row.body));
        EXPECT_EQ(p.next_line(), frame_line("brain>broker", row.body.size(), row.rest));
        p.pass(*p.brain, *p.broker, frame(second));
        EXPECT_EQ(
            p.next_line(),
            frame_line("brain>broker", second.size(),
                       R"("kind":"net-stream-open","error":)" +
                           error_json_text(decode_request(*decode_envelope(second)).error())));
    }
}

// A length above the limit is logged once; the bytes after it still cross,
// unlogged, since no frame can be told apart in them any more.
TEST(QelIpcProxy, AFrameTooLargeIsPassedOnAndEndsTheLogOfItsDirection) {
    const auto too_large = static_cast<std::uint32_t>(MAX_FRAME_LEN + 1);
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start());
    p.hello();
    p.pass(*p.brain, *p.broker, length_bytes(too_large) + "{\"x\":");
    EXPECT_EQ(p.next_line(),
              frame_line("brain>broker", too_large,
                         R"("kind":null,"error":)" + error_json_text(frame_too_large(too_large))));
    p.pass(*p.brain, *p.broker, frame(R"({"protocol_version":1,"kind":"ping","payload":null})"));
    // The other direction is logged as before.
    const std::string eof =
        R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":1,"next_seq":0}})";
    p.pass(*p.broker, *p.brain, frame(eof));
    EXPECT_EQ(p.next_line(),
              frame_line("broker>brain", eof.size(),
                         R"("kind":"net-stream-eof","record":{"stream_id":1,"next_seq":0})"));
    // The brain's stream can no longer be said to end between frames.
    p.brain.reset();
    EXPECT_EQ(p.receive(*p.broker, 1), "");
    const Finished done = p.proxy->wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, error_line(frame_too_large(too_large)) + "\n");
    EXPECT_EQ(done.status, 1);
}

// ---- How it ends -----------------------------------------------------------

// Either side closing closes the other and ends the proxy: status 0 when it
// closed between frames, 1 with the error when inside one.
TEST(QelIpcProxy, ASideThatClosesEndsTheProxy) {
    struct Row {
        const char* name;
        bool brain_closes;
        // What the closing side writes after the Hello, before it closes.
        std::string tail;
        std::string last_line;
        int status;
    };
    const std::string ping = frame(R"({"protocol_version":1,"kind":"ping","payload":null})");
    const std::vector<Row> rows = {
        {"brain between frames", true, "", R"({"closed":"brain"})", 0},
        {"brain after a frame", true, ping, R"({"closed":"brain"})", 0},
        {"broker between frames", false, "", R"({"closed":"broker"})", 0},
        {"brain inside a length", true, std::string(3, '\0'), error_line(short_read()), 1},
        {"brain inside a body", true, length_bytes(40) + "{", error_line(short_read()), 1},
        {"broker inside a body", false, ping.substr(0, ping.size() - 1), error_line(short_read()),
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Proxied p;
        ASSERT_NO_FATAL_FAILURE(p.start());
        p.hello();
        IpcStream& closing = row.brain_closes ? *p.brain : *p.broker;
        IpcStream& other = row.brain_closes ? *p.broker : *p.brain;
        // Every byte written before the close still reaches the other side,
        // and then its end.
        p.pass(closing, other, row.tail);
        if (row.tail == ping) {
            EXPECT_NE(p.next_line().find(R"("kind":"ping")"), std::string::npos);
        }
        (row.brain_closes ? p.brain : p.broker).reset();
        EXPECT_EQ(p.receive(other, 1), "");
        const Finished done = p.proxy->wait(EXIT_LIMIT);
        EXPECT_EQ(done.out, row.last_line + "\n");
        EXPECT_EQ(done.status, row.status);
    }
}

// A cut while the other way is inside a frame passes that way nothing
// more: its receiver reads the frame cut short where it stands.
TEST(QelIpcProxy, ACutLeavesAFrameTheOtherWayCutShortWhereItStands) {
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start({"--cut-after", "broker:0"}));
    p.hello();
    const std::string request = frame(R"({"protocol_version":1,"kind":"ping","payload":null})");
    const std::string half = request.substr(0, 10);
    p.pass(*p.brain, *p.broker, half);
    const std::string event = frame(R"({"protocol_version":1,"kind":"pong","payload":null})");
    ASSERT_TRUE(write_raw(*p.broker, event));
    // Half of the event, then the end; the broker gets nothing after the
    // brain's half frame.
    EXPECT_EQ(p.receive(*p.brain, event.size()), event.substr(0, event.size() / 2));
    EXPECT_EQ(p.receive(*p.broker, 1), "");
    const Finished done = p.proxy->wait(EXIT_LIMIT);
    EXPECT_NE(done.out.find(R"("dir":"brain>broker","fault":"cut","passed":0})"), std::string::npos)
        << done.out;
    EXPECT_TRUE(done.out.ends_with(R"({"closed":"proxy"})"
                                   "\n"))
        << done.out;
    EXPECT_EQ(done.status, 0);
}

// Between frames, the other way is given the start of a length: its
// receiver too reads a frame cut short, not a close.
TEST(QelIpcProxy, ACutGivesTheOtherWayBetweenFramesTheStartOfALength) {
    Proxied p;
    ASSERT_NO_FATAL_FAILURE(p.start({"--cut-after", "brain:1"}));
    p.hello();
    const std::string request = frame(R"({"protocol_version":1,"kind":"ping","payload":null})");
    ASSERT_TRUE(write_raw(*p.brain, request));
    EXPECT_EQ(p.receive(*p.broker, request.size()), request.substr(0, request.size() / 2));
    EXPECT_EQ(p.receive(*p.brain, 3), std::string(2, '\0'));
    EXPECT_EQ(p.proxy->wait(EXIT_LIMIT).status, 0);
}

TEST(QelIpcProxy, NoBrokerUpstreamEndsItWithTheConnectError) {
    const std::string listen = fresh_socket_name();
    const std::string upstream = fresh_socket_name();
    Subprocess proxy = run_tool({"proxy", listen, upstream});
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(listen));
    auto brain = qel::ipc::connect(listen);
    ASSERT_TRUE(brain) << brain.error();
    const Finished done = proxy.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, error_line(qel::ipc::connect(upstream).error()) + "\n");
    EXPECT_EQ(done.status, 1);
    // The brain it took is told why, as a broker says it, and let go.
    auto goodbye = read_frame(*brain);
    ASSERT_TRUE(goodbye) << goodbye.error();
    EXPECT_EQ(*goodbye,
              Envelope("goodbye", encode_record(Goodbye{
                                      .reason = "the proxy could not reach its broker: " +
                                                qel::ipc::connect(upstream).error().message(),
                                      .write_queue_bytes = std::nullopt})));
    std::byte byte{};
    EXPECT_EQ(brain->read(std::span(&byte, 1)).value_or(1), 0u);
}

// ---- The tool's own brain and broker through it ----------------------------

TEST(QelIpcProxy, TheToolsBrainAndBrokerTalkThroughIt) {
    const std::string listen = fresh_socket_name();
    const std::string upstream = fresh_socket_name();
    Subprocess broker = run_tool({"broker", upstream});
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(upstream));
    Subprocess proxy = run_tool({"proxy", listen, upstream});
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(listen));
    Subprocess brain = run_tool({"brain", listen, "open", "1"});

    EXPECT_EQ(broker.read_line(LINE_LIMIT), R"({"hello":{"protocol_version":1,"role":"brain"}})");
    EXPECT_EQ(
        broker.read_line(LINE_LIMIT),
        R"({"envelope":{"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}}})");
    const std::string answer =
        R"({"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":5,"conn_id":1}})";
    ASSERT_TRUE(broker.write_stdin(answer + "\n"));

    const Finished answered = brain.wait(EXIT_LIMIT);
    EXPECT_EQ(answered.out,
              R"({"opened":{"stream_id":5,"conn_id":1,"op_id":null,"applied_now":false}})"
              "\n");
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(broker.wait(EXIT_LIMIT).status, 0);

    const std::vector<std::string> expected = {
        frame_line("brain>broker", BRAIN_HELLO.size() - FRAME_HEADER_LEN,
                   R"("kind":"hello","record":{"protocol_version":1,"role":"brain"})"),
        frame_line("brain>broker", 71,
                   R"("kind":"net-stream-open","record":{"conn_id":1,"op_id":null})"),
        frame_line(
            "broker>brain", answer.size(),
            R"("kind":"net-stream-opened","record":{"stream_id":5,"conn_id":1,"op_id":null,"applied_now":false})"),
        R"({"closed":"brain"})",
    };
    for (const auto& line : expected) {
        std::int64_t t_us = -1;
        EXPECT_EQ(timeless(proxy.read_line(LINE_LIMIT), t_us), line);
    }
    const Finished done = proxy.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 0);
}

// ---- Usage -----------------------------------------------------------------

// A name that cannot be bound or connected to, and an upstream that is the
// proxy's own name, are refused before anything is bound: one line, status 2.
TEST(QelIpcProxy, UsageErrorsAndHelp) {
    const std::string too_long(200, 'n');
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{"proxy", "demo"}, "qel-ipc proxy: UPSTREAM is required (see 'qel-ipc proxy --help')\n"},
        {{"proxy", "demo", "demo"},
         "qel-ipc proxy: UPSTREAM: is LISTEN itself: the proxy would serve its own connections "
         "(see 'qel-ipc proxy --help')\n"},
        {{"proxy", "demo", "demo", "--keep-serving"},
         "qel-ipc proxy: UPSTREAM: is LISTEN itself: the proxy would serve its own connections "
         "(see 'qel-ipc proxy --help')\n"},
        {{"proxy", "demo", ""},
         "qel-ipc proxy: UPSTREAM: " + socket_name_empty().message() +
             " (see 'qel-ipc proxy --help')\n"},
        {{"proxy", "", "demo"},
         "qel-ipc proxy: LISTEN: " + socket_name_empty().message() +
             " (see 'qel-ipc proxy --help')\n"},
    };
    const std::vector<Row> faults = {
        {{"proxy", "a", "b", "--stall-for", "100"},
         "qel-ipc proxy: --stall-for: needs --stall-after or --stall-after-ms (see 'qel-ipc proxy "
         "--help')\n"},
        {{"proxy", "a", "b", "--stall-after", "1", "--stall-after-ms", "100"},
         "qel-ipc proxy: --stall-after-ms: a stall comes after a count or a time, not both (see "
         "'qel-ipc proxy --help')\n"},
        {{"proxy", "a", "b", "--jitter-ms", "100"},
         "qel-ipc proxy: --jitter-ms: needs --delay-ms (see 'qel-ipc proxy --help')\n"},
        {{"proxy", "a", "b", "--down-for", "100"},
         "qel-ipc proxy: --down-for: comes back up only with --keep-serving (see 'qel-ipc proxy "
         "--help')\n"},
    };
    std::vector<Row> all = rows;
    all.insert(all.end(), faults.begin(), faults.end());
    // Named pipes take a name of any length.
    if (auto checked = check_socket_name(too_long); !checked) {
        all.push_back({{"proxy", "demo", too_long},
                       "qel-ipc proxy: UPSTREAM: " + checked.error().message() +
                           " (see 'qel-ipc proxy --help')\n"});
    }
    for (const auto& row : all) {
        SCOPED_TRACE(row.err);
        const Finished done = run_tool(row.args).wait(EXIT_LIMIT);
        EXPECT_EQ(done.err, row.err);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.status, 2);
    }

    const Finished help = run_tool({"proxy", "--help"}).wait(EXIT_LIMIT);
    EXPECT_NE(help.err.find("Usage: qel-ipc proxy [OPTIONS] LISTEN UPSTREAM"), std::string::npos)
        << help.err;
    EXPECT_NE(help.err.find("--data-len-only"), std::string::npos) << help.err;
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.status, 0);
}

}  // namespace
}  // namespace qel::ipc
