// qel-ipc proxy's faults on purpose, between a real brain client and the
// real broker layer, both in this process: what each end reports when the
// proxy holds, stalls, cuts, spoils or leaves out frames; the proxy serving
// brain after brain; and its counts while it runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/records.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/subprocess.hpp"
#include "support/tool_runner.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::EXIT_LIMIT;
using testing::Finished;
using testing::fresh_socket_name;
using testing::is_bound;
using testing::LINE_LIMIT;
using testing::run_tool;
using testing::Subprocess;

// Long enough for any answer that is coming; only a fault keeps one away.
constexpr auto PATIENCE = 10s;

Deadline in(std::chrono::nanoseconds span) {
    return std::chrono::steady_clock::now() + span;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Call under ASSERT_NO_FATAL_FAILURE.
void wait_until_bound(const std::string& name) {
    const auto limit = std::chrono::steady_clock::now() + LINE_LIMIT;
    while (!is_bound(name)) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << name << " was not bound";
        std::this_thread::sleep_for(5ms);
    }
}

// A brain client and the broker layer with the proxy between them.
struct Through {
    std::string listen = fresh_socket_name();
    std::string upstream = fresh_socket_name();
    std::optional<BrokerListener> listener;
    std::optional<Subprocess> proxy;

    // Call under ASSERT_NO_FATAL_FAILURE.
    void start_proxy(std::vector<std::string> options, BrokerOptions broker_options = {}) {
        auto bound = BrokerListener::bind(upstream, broker_options);
        ASSERT_TRUE(bound) << bound.error();
        listener.emplace(std::move(*bound));
        std::vector<std::string> args{"proxy", listen, upstream};
        args.insert(args.end(), options.begin(), options.end());
        proxy.emplace(run_tool(args));
        ASSERT_NO_FATAL_FAILURE(wait_until_bound(listen));
    }

    // A brain through the proxy, and the broker's handle of it. Call under
    // ASSERT_NO_FATAL_FAILURE.
    void connect(std::optional<BrainClient>& brain, std::optional<BrainConnection>& broker,
                 std::optional<std::chrono::nanoseconds> timeout = PATIENCE) {
        auto client = connect_pump(listen, timeout);
        ASSERT_TRUE(client) << client.error();
        brain.emplace(std::move(*client));
        auto accepted = listener->accept(in(PATIENCE));
        ASSERT_TRUE(accepted) << "the brain's Hello did not come through: " << accepted.error();
        broker.emplace(std::move(*accepted));
    }

    // The proxy's lines up to the first that holds `needle`, which is
    // returned; "(none)" when the proxy ends or stays silent first.
    std::string line_with(std::string_view needle) {
        for (;;) {
            const auto line = proxy->read_line(LINE_LIMIT);
            if (!line)
                return "(none)";
            if (line->find(needle) != std::string::npos)
                return *line;
        }
    }
};

// A sanitizer's shadow memory and quarantine would count as well: not
// measured there.
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QEL_MEASURES_RESIDENT_MEMORY 1
// The most memory the process has held resident so far (VmHWM), 0 when it
// cannot be read.
std::size_t peak_resident_bytes(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}
#endif

// The members a fault line holds after its time.
std::string after_time(const std::string& line) {
    const auto comma = line.find(',');
    return comma == std::string::npos ? line : "{" + line.substr(comma + 1);
}

void send_open(BrainClient& brain, std::uint64_t conn_id) {
    ASSERT_TRUE(brain.send_envelope(
        NetStreamOpenReq::KIND,
        encode_record(NetStreamOpenReq{.conn_id = conn_id, .op_id = std::nullopt})));
}

// The broker answers, and the proxy swallows the answer: the brain's read
// deadline passes (TimedOut), while both connections stay open and the
// brain's requests still reach the broker.
TEST(QelIpcProxyFaults, StallAfterLeavesTheBrainToItsReadTimeout) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--stall-after", "broker:0"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker, 300ms));

    ASSERT_NO_FATAL_FAILURE(send_open(*brain, 1));
    auto request = broker->next_request(in(PATIENCE));
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(broker->send(NetStreamOpened{
        .stream_id = 5, .conn_id = 1, .op_id = std::nullopt, .applied_now = false}));
    EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(read_deadline_elapsed()));
    EXPECT_EQ(after_time(t.line_with(R"("fault")")),
              R"({"dir":"broker>brain","fault":"stall","after":0})");

    // Still connected both ways: the next request gets through.
    ASSERT_NO_FATAL_FAILURE(send_open(*brain, 2));
    auto next = broker->next_request(in(PATIENCE));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(std::get<NetStreamOpenReq>(*next).conn_id, 2u);
    EXPECT_TRUE(broker->connected());
}

// A stall stops reading the stalled side, so a broker streaming to the
// brain behind it meets back-pressure within a few frames (what the sockets
// buffer), and its queue stays full; a swallow reads on and throws the
// frames away, so the broker sends them all. The brain hears none of them
// either way.
TEST(QelIpcProxyFaults, StallStopsReadingSoTheSenderWaitsWhileSwallowReadsOn) {
    constexpr std::size_t FRAME_BYTES = 48 * 1024;
    constexpr int FRAMES = 1000;
    struct Row {
        std::string option;
        bool sender_waits;
        std::string fault_line;
    };
    const Row rows[] = {
        {"--stall-after", true, R"({"dir":"broker>brain","fault":"stall","after":0})"},
        {"--swallow-after", false, R"({"dir":"broker>brain","fault":"swallow","after":0})"},
    };
    const std::vector<std::uint8_t> data(FRAME_BYTES, 'x');
    for (const auto& row : rows) {
        SCOPED_TRACE(row.option);
        Through t;
        BrokerOptions options;
        options.when_full = WhenWritesBackUp::Refuse;
        options.max_write_queue_bytes = 1024 * 1024;
        ASSERT_NO_FATAL_FAILURE(t.start_proxy({row.option, "broker:0"}, options));
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker, 300ms));
        int sent = 0;
        while (sent < FRAMES) {
            if (broker->send_output(1, data)) {
                ++sent;
                continue;
            }
            // Full: a proxy that reads on lets it drain; a stalled one
            // does not, however long the broker waits.
            const auto drained = broker->drain(in(row.sender_waits ? 300ms : PATIENCE));
            if (row.sender_waits) {
                EXPECT_EQ(drained, std::unexpected(write_deadline_elapsed()));
                break;
            }
            ASSERT_TRUE(drained) << drained.error();
        }
        if (row.sender_waits)
            EXPECT_LT(sent, FRAMES);
        else
            EXPECT_EQ(sent, FRAMES);
        EXPECT_EQ(brain->next_event(brain->read_deadline()),
                  std::unexpected(read_deadline_elapsed()));
        EXPECT_EQ(after_time(t.line_with(R"("fault")")), row.fault_line);
        // Both connections are still open, and the brain's leaving ends the
        // stalled direction too.
        EXPECT_TRUE(broker->connected());
        brain->close();
        EXPECT_EQ(t.proxy->wait(EXIT_LIMIT).status, 0);
    }
}

// Half of a frame goes on, then the connection is cut: its receiver reads a
// frame cut short, and so does its sender, which was between frames the
// other way and is given the start of a length before its end. Neither end
// sees a close between frames.
TEST(QelIpcProxyFaults, CutAfterEndsBothSidesInsideAFrame) {
    struct Row {
        const char* name;
        std::string option;
        bool broker_sends;
        std::vector<std::string> fault_lines;
    };
    const Row rows[] = {
        {"an event",
         "broker:0",
         true,
         {R"({"dir":"broker>brain","fault":"cut","after":0,"len":91,"passed":47})",
          R"({"dir":"brain>broker","fault":"cut","passed":2})"}},
        {"a request after the Hello",
         "brain:1",
         false,
         {R"({"dir":"brain>broker","fault":"cut","after":1,"len":71,"passed":37})",
          R"({"dir":"broker>brain","fault":"cut","passed":2})"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Through t;
        ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--cut-after", row.option}));
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        if (row.broker_sends)
            ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
        else
            ASSERT_NO_FATAL_FAILURE(send_open(*brain, 1));
        EXPECT_EQ(broker->next_request(in(PATIENCE)), std::unexpected(short_read()));
        EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(short_read()));
        // The cut's line comes first; the other direction's lines may come
        // before or after it, and the proxy's own end comes last.
        const Finished done = t.proxy->wait(EXIT_LIMIT);
        std::vector<std::string> faults;
        for (std::size_t at = 0, end; (end = done.out.find('\n', at)) != std::string::npos;
             at = end + 1) {
            if (const std::string line = done.out.substr(at, end - at);
                line.find(R"("fault")") != std::string::npos) {
                faults.push_back(after_time(line));
            }
        }
        EXPECT_EQ(faults, row.fault_lines);
        EXPECT_TRUE(done.out.ends_with(R"({"closed":"proxy"})"
                                       "\n"))
            << done.out;
        EXPECT_EQ(done.status, 0);
    }
}

// The frame's JSON is spoilt, its length kept: each end reads a frame that
// is no envelope (InvalidData). The broker layer goes on with the next
// frame; the brain's reader ends there.
TEST(QelIpcProxyFaults, CorruptAfterMakesAFrameThatDoesNotDecode) {
    {
        SCOPED_TRACE("an event");
        Through t;
        ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--corrupt-after", "broker:0"}));
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
        const auto event = brain->next_event(brain->read_deadline());
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error().kind(), ErrorKind::InvalidData) << event.error();
        EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(reader_ended()));
        EXPECT_EQ(after_time(t.line_with(R"("fault")")),
                  R"({"dir":"broker>brain","fault":"corrupt","after":0,"len":91})");
    }
    {
        SCOPED_TRACE("a request");
        Through t;
        ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--corrupt-after", "brain:1"}));
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        ASSERT_NO_FATAL_FAILURE(send_open(*brain, 1));
        ASSERT_NO_FATAL_FAILURE(send_open(*brain, 2));
        const auto spoilt = broker->next_request(in(PATIENCE));
        ASSERT_FALSE(spoilt);
        EXPECT_EQ(spoilt.error().kind(), ErrorKind::InvalidData) << spoilt.error();
        auto next = broker->next_request(in(PATIENCE));
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(std::get<NetStreamOpenReq>(*next).conn_id, 2u);
        EXPECT_EQ(after_time(t.line_with(R"("fault")")),
                  R"({"dir":"brain>broker","fault":"corrupt","after":1,"len":71})");
    }
}

// One output event left out: the brain's next is a gap in the sequence.
TEST(QelIpcProxyFaults, DropKindLosesAnEventTheBrainSeesAsAGap) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--drop-kind", "broker:output", "--drop-count", "1"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    ASSERT_TRUE(broker->send_output(1, bytes_of("lost")));
    ASSERT_TRUE(broker->send_output(1, bytes_of("seen")));
    ASSERT_TRUE(broker->send(NetStreamOpened{
        .stream_id = 5, .conn_id = 1, .op_id = std::nullopt, .applied_now = false}));
    EXPECT_EQ(brain->next_event(brain->read_deadline()),
              std::unexpected(sequence_gap_error("output", 1, 0)));
    // Other kinds pass.
    const auto opened = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(std::holds_alternative<NetStreamOpened>(*opened));
    EXPECT_EQ(after_time(t.line_with(R"("fault")")),
              R"({"dir":"broker>brain","fault":"drop","kind":"output","len":95})");
}

// Each frame is held for the delay, and they come in the order sent.
TEST(QelIpcProxyFaults, DelayHoldsEachFrameAndKeepsTheirOrder) {
    constexpr auto DELAY = 200ms;
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--delay-ms", "broker:200"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    const auto sent = std::chrono::steady_clock::now();
    for (const std::string_view data : {"a", "b", "c"})
        ASSERT_TRUE(broker->send_output(1, bytes_of(data)));
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        const auto event = brain->next_event(brain->read_deadline());
        ASSERT_TRUE(event) << event.error();
        const auto& chunk = std::get<OutputChunk>(*event);
        EXPECT_EQ(chunk.seq, seq);
        EXPECT_EQ(chunk.data, std::vector<std::uint8_t>{static_cast<std::uint8_t>('a' + seq)});
    }
    // Never earlier than the delay after it was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, DELAY);
    EXPECT_EQ(after_time(t.line_with(R"("fault")")),
              R"({"dir":"broker>brain","fault":"delay","ms":200})");
}

// --jitter-ms: each frame's delay is its own, from the delay to the delay
// and the jitter, and the frames still come in the order sent.
TEST(QelIpcProxyFaults, JitterVariesEachFrameDelayAndKeepsTheirOrder) {
    constexpr std::uint64_t FRAMES = 20;
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--delay-ms", "broker:20", "--jitter-ms", "80"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    for (std::uint64_t seq = 0; seq < FRAMES; ++seq)
        ASSERT_TRUE(broker->send_output(1, bytes_of("x")));
    for (std::uint64_t seq = 0; seq < FRAMES; ++seq) {
        const auto event = brain->next_event(brain->read_deadline());
        ASSERT_TRUE(event) << seq << ": " << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, seq);
    }
    std::vector<std::int64_t> delays;
    while (delays.size() < FRAMES) {
        const std::string line = t.line_with(R"("fault":"delay")");
        ASSERT_NE(line, "(none)");
        const auto at = line.find(R"("ms":)");
        delays.push_back(std::stoll(line.substr(at + 5)));
        EXPECT_GE(delays.back(), 20);
        EXPECT_LE(delays.back(), 100);
    }
    // Twenty draws from 81 values are not all one but once in 81^19.
    EXPECT_NE(std::ranges::min(delays), std::ranges::max(delays));
}

// A delay holds at most its bound (4 MiB) before it stops reading: a broker
// that streams faster than the delayed frames go on fills its queue, where
// a proxy holding without bound would take all 48 MiB from it; the proxy's
// memory stays near the bound; every frame the broker sent still comes, in
// order.
TEST(QelIpcProxyFaults, DelayHoldsAtMostItsBoundAndTheSenderWaits) {
    constexpr std::size_t FRAME_BYTES = 48 * 1024;
    constexpr int FRAMES = 1000;
    Through t;
    BrokerOptions options;
    options.when_full = WhenWritesBackUp::Refuse;
    options.max_write_queue_bytes = 1024 * 1024;
    ASSERT_NO_FATAL_FAILURE(
        t.start_proxy({"--delay-ms", "broker:300", "--data-len-only"}, options));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    const std::vector<std::uint8_t> data(FRAME_BYTES, 'x');
    int sent = 0;
    while (sent < FRAMES && broker->send_output(1, data))
        ++sent;
    EXPECT_LT(sent, FRAMES) << "the broker never waited";
    for (std::uint64_t seq = 0; seq < static_cast<std::uint64_t>(sent); ++seq) {
        const auto event = brain->next_event(brain->read_deadline());
        ASSERT_TRUE(event) << seq << ": " << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, seq);
    }
    // The bound, the read buffer and the program itself; 48 MiB held
    // without a bound.
#ifdef QEL_MEASURES_RESIDENT_MEMORY
    EXPECT_LT(peak_resident_bytes(t.proxy->pid()), 16u * 1024 * 1024);
#endif
}

// A stall with --stall-for ends: the broker's frames it held go on in order
// once its time is over, never before, and the direction reads on.
TEST(QelIpcProxyFaults, StallForEndsTheStallAndPassesWhatItHeld) {
    constexpr auto STALL = 300ms;
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--stall-after", "broker:1", "--stall-for", "300"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    // The stall begins after this, with the second frame.
    const auto sent = std::chrono::steady_clock::now();
    for (const std::string_view data : {"a", "b", "c"})
        ASSERT_TRUE(broker->send_output(1, bytes_of(data)));
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        const auto event = brain->next_event(brain->read_deadline());
        ASSERT_TRUE(event) << seq << ": " << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, seq);
        if (seq == 0) {
            EXPECT_EQ(after_time(t.line_with(R"("fault")")),
                      R"({"dir":"broker>brain","fault":"stall","after":1})");
        }
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, STALL);
    EXPECT_NE(t.line_with(R"("fault":"resume")").find(R"("held":)"), std::string::npos);
    // Reading goes on, and a brain's turn has one stall.
    ASSERT_TRUE(broker->send_output(1, bytes_of("d")));
    const auto after = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(std::get<OutputChunk>(*after).seq, 3u);
}

// --stall-after-ms stalls by time: what came before passes, what comes
// after the stall's line does not, and the brain's read deadline passes.
TEST(QelIpcProxyFaults, StallAfterMsStallsByTime) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--stall-after-ms", "broker:1000"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker, 300ms));
    ASSERT_TRUE(broker->send_output(1, bytes_of("before")));
    ASSERT_TRUE(brain->next_event(brain->read_deadline()));
    EXPECT_EQ(after_time(t.line_with(R"("fault")")),
              R"({"dir":"broker>brain","fault":"stall","after_ms":1000})");
    ASSERT_TRUE(broker->send_output(1, bytes_of("after")));
    EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(read_deadline_elapsed()));
}

// ---- Brain after brain -------------------------------------------------------

// A brain that closes, and a broker that closes, each end one brain's turn:
// the proxy stays bound, the next brain gets a connection upstream of its
// own, and each change is a line.
TEST(QelIpcProxyKeepServing, ServesBrainAfterBrainAcrossRestarts) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--keep-serving"}));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        EXPECT_EQ(t.proxy->read_line(LINE_LIMIT), R"({"brain":"connected"})");
        ASSERT_NO_FATAL_FAILURE(send_open(*brain, 7));
        auto request = broker->next_request(in(PATIENCE));
        ASSERT_TRUE(request) << request.error();
        ASSERT_TRUE(broker->send(NetStreamOpened{
            .stream_id = 1, .conn_id = 7, .op_id = std::nullopt, .applied_now = false}));
        const auto answer = brain->next_event(brain->read_deadline());
        ASSERT_TRUE(answer) << answer.error();
        // Two rounds end with the brain restarting, the last with the broker
        // closing its side.
        if (round < 2) {
            brain->close();
            EXPECT_EQ(broker->next_request(in(PATIENCE)), std::unexpected(brain_closed()));
            EXPECT_EQ(t.line_with(R"({"brain":)"), R"({"brain":"left","reason":"closed"})");
        } else {
            broker->close();
            EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(short_read()));
            EXPECT_EQ(t.line_with(R"({"brain":)"), R"({"brain":"left","reason":"broker_closed"})");
        }
    }
    // Still serving after all three: the wait finds it running and kills it.
    EXPECT_TRUE(t.proxy->wait(0ms).killed);
}

// --fault-every 2: the faults act on the second brain, the fourth...; the
// others pass untouched.
TEST(QelIpcProxyKeepServing, FaultEveryActsOnEveryNthBrainOnly) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(
        t.start_proxy({"--keep-serving", "--cut-after", "broker:0", "--fault-every", "2"}));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
        const auto event = brain->next_event(brain->read_deadline());
        if (round == 2) {
            EXPECT_EQ(event, std::unexpected(short_read()));
            EXPECT_EQ(t.line_with(R"({"brain":"left")"), R"({"brain":"left","reason":"cut"})");
        } else {
            EXPECT_TRUE(event) << event.error();
            brain->close();
            EXPECT_EQ(t.line_with(R"({"brain":"left")"), R"({"brain":"left","reason":"closed"})");
        }
    }
}

// --down-for: after a brain the faults acted on, the proxy gives up its
// name for a while, so a brain's connect is refused as when no broker runs,
// then serves again.
TEST(QelIpcProxyKeepServing, DownForRefusesBrainsForAWhile) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(
        t.start_proxy({"--keep-serving", "--cut-after", "broker:0", "--down-for", "300"}));
    {
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
        EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(short_read()));
    }
    EXPECT_EQ(t.line_with(R"({"proxy")"), R"({"proxy":"down","ms":300})");
    // As a name nobody holds.
    const auto refused = qel::ipc::connect(t.listen);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qel::ipc::connect(fresh_socket_name()).error());
    EXPECT_EQ(t.line_with(R"({"proxy")"), R"({"proxy":"up"})");
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    EXPECT_EQ(t.line_with(R"({"brain")"), R"({"brain":"connected"})");
}

// --stats-every prints the counts while frames cross, not only at exit.
TEST(QelIpcProxyStats, StatsEveryPrintsTheCountsWhileItRuns) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--stats-every", "20"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
    ASSERT_TRUE(brain->next_event(brain->read_deadline()));
    // The Hello (89 bytes with its length) one way, the output event the other.
    EXPECT_EQ(
        t.line_with(R"("broker>brain":{"frames":1)"),
        R"({"stats":{"brain>broker":{"frames":1,"bytes":89},"broker>brain":{"frames":1,"bytes":95},"brains":1}})");
}

}  // namespace
}  // namespace qel::ipc

// ---- Capture and replay -----------------------------------------------------

namespace qel::ipc {
namespace {

// The lines of `out` that hold `needle`, in order.
std::vector<std::string> lines_with(const std::string& out, std::string_view needle) {
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        if (std::string line = out.substr(at, end - at); line.find(needle) != std::string::npos)
            lines.push_back(std::move(line));
    }
    return lines;
}

// What the proxy passed on, brain after brain, is written as it goes, and
// replay prints it as the proxy printed it: each brain's "connected" line,
// then its frame lines, the same for a brain no fault touched, times
// included; a frame a fault spoilt as its receiver was given it.
TEST(QelIpcProxyCapture, ReplayPrintsTheFramesAsTheProxyDid) {
    const std::string file =
        (std::filesystem::temp_directory_path() / (fresh_socket_name() + ".qelcap")).string();
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--keep-serving", "--capture", file, "--data-len-only",
                                           "--corrupt-after", "broker:1", "--fault-every", "2"}));
    // The proxy's frame lines for each brain.
    std::vector<std::string> proxied[2];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        ASSERT_NO_FATAL_FAILURE(send_open(*brain, 7));
        ASSERT_TRUE(broker->next_request(in(PATIENCE)));
        ASSERT_TRUE(broker->send_output(1, bytes_of("one")));
        ASSERT_TRUE(broker->send_output(1, bytes_of("two")));
        ASSERT_TRUE(brain->next_event(brain->read_deadline()));
        // The second brain's second event is spoilt on the way.
        EXPECT_EQ(brain->next_event(brain->read_deadline()).has_value(), round == 0);
        brain->close();
        for (;;) {
            const auto line = t.proxy->read_line(LINE_LIMIT);
            ASSERT_TRUE(line) << "the proxy did not see the brain leave";
            if (line->starts_with(R"({"brain":"left")"))
                break;
            if (line->find(R"("len")") != std::string::npos &&
                line->find(R"("fault")") == std::string::npos) {
                proxied[round].push_back(*line);
            }
        }
    }
    ASSERT_EQ(proxied[0].size(), 4u);
    ASSERT_EQ(proxied[1].size(), 4u);
    const Finished replayed = run_tool({"replay", file, "--data-len-only"}).wait(EXIT_LIMIT);
    EXPECT_EQ(replayed.status, 0) << replayed.out;
    std::vector<std::string> lines[2];
    int round = -1;
    for (const auto& line : lines_with(replayed.out, "{")) {
        if (line == R"({"brain":"connected"})")
            ++round;
        else if (round >= 0 && round < 2)
            lines[round].push_back(line);
    }
    ASSERT_EQ(round, 1) << replayed.out;
    EXPECT_EQ(lines[0], proxied[0]);
    // A direction with faults passes frames later than it reads them: the
    // times differ, the frames do not but the spoilt one.
    ASSERT_EQ(lines[1].size(), 4u) << replayed.out;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (i == 3) {
            EXPECT_NE(after_time(lines[1][i])
                          .find(R"("dir":"broker>brain","len":91,"kind":null,"error":)"),
                      std::string::npos)
                << lines[1][i];
        } else {
            EXPECT_EQ(after_time(lines[1][i]), after_time(proxied[1][i]));
        }
    }
    std::remove(file.c_str());
}

// A file that is no capture, one cut short and one that is missing are
// each an error line and status 1, after the lines that could be read.
TEST(QelIpcProxyCapture, ReplayRefusesWhatIsNoWholeCapture) {
    const std::string dir = (std::filesystem::temp_directory_path() / fresh_socket_name()).string();
    const std::string not_one = dir + ".txt";
    const std::string cut = dir + ".cut";
    std::ofstream(not_one) << "hello, world\n";
    // The header, a brain, and half a record of bytes.
    std::ofstream(cut, std::ios::binary)
        << std::string("QELCAP1\n") << 'c' << std::string(12, '\0') << 'b' << std::string(8, '\0');
    struct Row {
        std::string file;
        std::string out;
    };
    // The file's name is in the message, as JSON writes it.
    const auto error_line = [](ErrorKind kind, const std::string& message) {
        return testing::error_line(IoError(kind, message)) + "\n";
    };
    const std::vector<Row> rows = {
        {not_one, error_line(ErrorKind::InvalidData, not_one + ": not a capture of qel-ipc proxy")},
        {cut, R"({"brain":"connected"})"
              "\n" +
                  error_line(ErrorKind::InvalidData, cut + ": the capture is cut short")},
        {dir + ".missing",
         error_line(ErrorKind::NotFound, dir + ".missing: No such file or directory")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Finished done = run_tool({"replay", row.file}).wait(EXIT_LIMIT);
        EXPECT_EQ(done.out, row.out);
        EXPECT_EQ(done.status, 1);
    }
    std::remove(not_one.c_str());
    std::remove(cut.c_str());
}

}  // namespace
}  // namespace qel::ipc

// ---- Signals, standard output, a broker that is down --------------------

namespace qel::ipc {
namespace {

#ifndef _WIN32
// SIGINT and SIGTERM end the proxy with its counts as the last line and
// status 128 and the signal's number, serving one brain or brain after
// brain; the brain served sees the proxy's end as its broker's.
TEST(QelIpcProxySignals, StopSignalsEndTheProxyWithItsCountsLast) {
    struct Row {
        const char* name;
        int number;
        std::vector<std::string> options;
    };
    const Row rows[] = {
        {"SIGINT, one brain", SIGINT, {"--stats"}},
        {"SIGTERM, one brain", SIGTERM, {"--stats"}},
        {"SIGINT, --keep-serving", SIGINT, {"--stats", "--keep-serving"}},
        {"SIGTERM, --keep-serving", SIGTERM, {"--stats", "--keep-serving"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Through t;
        ASSERT_NO_FATAL_FAILURE(t.start_proxy(row.options));
        std::optional<BrainClient> brain;
        std::optional<BrainConnection> broker;
        ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
        ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
        ASSERT_TRUE(brain->next_event(brain->read_deadline()));
        ASSERT_TRUE(t.proxy->signal(row.number));
        const Finished done = t.proxy->wait(EXIT_LIMIT);
        EXPECT_FALSE(done.killed);
        EXPECT_EQ(done.status, 128 + row.number);
        EXPECT_TRUE(done.out.ends_with(
            R"({"stats":{"brain>broker":{"frames":1,"bytes":89},"broker>brain":{"frames":1,"bytes":95},"brains":1}})"
            "\n"))
            << done.out;
        EXPECT_EQ(brain->next_event(brain->read_deadline()), std::unexpected(short_read()));
    }
}

// SIGUSR1 prints the counts at once, and the proxy goes on.
TEST(QelIpcProxySignals, Sigusr1PrintsTheCountsAndTheProxyGoesOn) {
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({"--stats"}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    for (const std::uint64_t events : {1u, 2u}) {
        SCOPED_TRACE(events);
        ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
        ASSERT_TRUE(brain->next_event(brain->read_deadline()));
        // The proxy passes bytes on as they come and counts a frame once it
        // is whole, just before its line: the brain can have the event
        // before the proxy has counted it.
        ASSERT_NE(t.line_with(R"("kind":"output")"), "(none)");
        ASSERT_TRUE(t.proxy->signal(SIGUSR1));
        EXPECT_EQ(t.line_with(R"({"stats")"),
                  R"({"stats":{"brain>broker":{"frames":1,"bytes":89},"broker>brain":{"frames":)" +
                      std::to_string(events) + R"(,"bytes":)" + std::to_string(95 * events) +
                      R"(},"brains":1}})");
    }
    brain->close();
    const Finished done = t.proxy->wait(EXIT_LIMIT);
    EXPECT_EQ(done.status, 0);
}

// The proxy's lines only tell what crosses: once their reader has gone the
// lines stop, said once on standard error, and every frame still crosses.
TEST(QelIpcProxySignals, AClosedStandardOutputStopsTheLinesNotTheForwarding) {
    constexpr std::uint64_t EVENTS = 50;
    Through t;
    ASSERT_NO_FATAL_FAILURE(t.start_proxy({}));
    std::optional<BrainClient> brain;
    std::optional<BrainConnection> broker;
    ASSERT_NO_FATAL_FAILURE(t.connect(brain, broker));
    t.proxy->close_stdout();
    for (std::uint64_t seq = 0; seq < EVENTS; ++seq)
        ASSERT_TRUE(broker->send_output(1, bytes_of("hi")));
    for (std::uint64_t seq = 0; seq < EVENTS; ++seq) {
        const auto event = brain->next_event(brain->read_deadline());
        ASSERT_TRUE(event) << seq << ": " << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, seq);
    }
    ASSERT_NO_FATAL_FAILURE(send_open(*brain, 3));
    const auto request = broker->next_request(in(PATIENCE));
    ASSERT_TRUE(request) << request.error();
    brain->close();
    const Finished done = t.proxy->wait(EXIT_LIMIT);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.err, "qel-ipc: standard output: Broken pipe; going on without its lines\n");
}
#endif

// With its broker down, the proxy sends each brain away as a broker ends a
// connection itself, with a goodbye that says why: the brain's request
// fails with that reason, and `brain send` does not claim it delivered.
TEST(QelIpcProxyUpstreamDown, BrainsAreToldTheBrokerCannotBeReached) {
    const std::string listen = fresh_socket_name();
    const std::string upstream = fresh_socket_name();
    Subprocess proxy = run_tool({"proxy", listen, upstream, "--keep-serving"});
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(listen));
    const IoError refused = qel::ipc::connect(upstream).error();
    const IoError told(
        ErrorKind::ConnectionAborted,
        "broker ended the connection: the proxy could not reach its broker: " + refused.message());
    const std::string refused_line =
        R"({"brain":"refused","error":)" + testing::error_json_text(refused) + "}";

    auto client = connect_pump(listen, PATIENCE);
    ASSERT_TRUE(client) << client.error();
    ASSERT_NO_FATAL_FAILURE(send_open(*client, 1));
    EXPECT_EQ(client->next_event(client->read_deadline()), std::unexpected(told));
    EXPECT_EQ(proxy.read_line(LINE_LIMIT), refused_line);
    // Its close ends the proxy's wait for it.
    client->close();

    const Finished sent =
        run_tool({"brain", listen, "send", "net-stream-open", R"({"conn_id":1})"}).wait(EXIT_LIMIT);
    EXPECT_EQ(sent.out, testing::error_line(told) + "\n");
    EXPECT_EQ(sent.status, 1);
    EXPECT_EQ(proxy.read_line(LINE_LIMIT), refused_line);
}

}  // namespace
}  // namespace qel::ipc
