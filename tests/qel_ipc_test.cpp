// The qel-ipc tool driven as a child process: as a broker against a brain
// played by the test, as a brain against a scripted broker, and the two
// against each other.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <boost/json/object.hpp>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/full_listener.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#include "support/socket_names.hpp"
#include "support/subprocess.hpp"
#include "support/tool_runner.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::error_line;
using testing::EXIT_LIMIT;
using testing::Finished;
using testing::fresh_socket_name;
using testing::is_bound;
using testing::length_bytes;
using testing::LINE_LIMIT;
using testing::read_request;
using testing::run_tool;
using testing::ScriptedBroker;
using testing::send;
using testing::signal_test;
using testing::Subprocess;
using testing::until_resumed;
using testing::write_raw;

const std::string CUT_OFF_LINE =
    R"({"error":{"kind":"UnexpectedEof","message":"failed to fill whole buffer"}})";
// What the broker tool says of a brain that closed between two frames, in the
// broker layer's words (brain_closed()).
const std::string BRAIN_CLOSED_LINE =
    R"({"error":{"kind":"NotConnected","message":"brain closed the connection"}})";
// What a brain command prints when its --timeout-ms runs out before it has what it waits for. It
// goes to standard output like other results, and the exit status with it is 1.
const std::string TIMED_OUT_LINE =
    R"({"error":{"kind":"TimedOut","message":"brain IPC read deadline elapsed"}})";

// Turns a literal into a value for building payloads and expectations. The text has to be valid
// JSON: a typo throws instead of yielding an empty value, so the test fails at the literal and not
// later in a puzzling comparison.
JsonValue json(std::string_view text) {
    auto value = parse_json(text);
    if (!value)
        throw std::runtime_error("bad JSON in test: " + value.error().message());
    return *value;
}

// A broker tool on a fresh name, started and bound. The tool tells nobody
// when it has bound its name, so the kernel's table is watched for it; a
// tool that never binds fails the test.
struct BrokerTool {
    // Must stay declared before process: members are initialised in the order of their
    // declaration, and the initialiser of process reads this name.
    std::string name = fresh_socket_name();
    Subprocess process;

    // Starts the child in the initialiser list, then asks every 5 ms whether the name is bound. A
    // test can therefore connect as soon as the constructor returns, unless a failure was recorded
    // here.
    explicit BrokerTool(std::vector<std::string> extra = {})
        : process(start(name, std::move(extra))) {
        const auto deadline = std::chrono::steady_clock::now() + LINE_LIMIT;
        while (!is_bound(name)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // A constructor cannot use the ASSERT macros, which return from a void function,
                // so the failure is recorded without stopping the test. The object still exists
                // afterwards, and the test runs on into its own connect, which is checked there.
                ADD_FAILURE() << "qel-ipc broker did not bind " << name << " within "
                              << LINE_LIMIT.count() << " s";
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Static because it runs while process is still being built. The extra options follow the
    // name, so {"--keep-serving"} gives the arguments broker, the name, --keep-serving.
    static Subprocess start(const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args{"broker", name};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_tool(args);
    }
};

// Connects and sends the Hello; call under ASSERT_NO_FATAL_FAILURE.
void connect_as(const std::string& name, Role role, std::optional<IpcStream>& connected) {
    auto stream = qel::ipc::connect(name);
    // The ASSERT macros need a function returning void, which is why the stream comes back through
    // the parameter. They leave only this function, so the caller's ASSERT_NO_FATAL_FAILURE is
    // what stops the test itself.
    ASSERT_TRUE(stream) << "connect: " << stream.error();
    auto sent = send_hello(*stream, role);
    ASSERT_TRUE(sent) << "send_hello: " << sent.error();
    // Filled only once the Hello has been sent, so after a failure the caller's optional is as it
    // was. Being an optional, it also lets a test close its end at a chosen moment with reset().
    connected.emplace(std::move(*stream));
}

// ---- Broker against a brain played by the test ---------------------------

TEST(QelIpcBroker, PrintsHelloAndFramesAndSendsInputLines) {
    BrokerTool broker;
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"brain"}})");

    ASSERT_TRUE(
        write_frame(*brain, Envelope("net-stream-open", json(R"({"conn_id":1,"op_id":9})"))));
    EXPECT_EQ(
        broker.process.read_line(LINE_LIMIT),
        R"({"envelope":{"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1,"op_id":9}}})");

    // A bad line is reported and skipped; the next one still goes out. The
    // end of the input leaves the connection open.
    ASSERT_TRUE(broker.process.write_stdin(
        "not an envelope\n"
        R"({"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":5,"conn_id":1}})"
        "\n"));
    broker.process.close_stdin();
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              error_line(decode_envelope("not an envelope").error()));
    EXPECT_EQ(read_frame(*brain),
              (Envelope("net-stream-opened", json(R"({"stream_id":5,"conn_id":1})"))));

    ASSERT_TRUE(write_frame(*brain, Envelope("ping", nullptr)));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"envelope":{"protocol_version":1,"kind":"ping","payload":null}})");

    brain.reset();
    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, BRAIN_CLOSED_LINE + "\n");
    EXPECT_EQ(done.status, 0);
}

TEST(QelIpcBroker, RefusedHelloPrintsItsErrorAndExitsOne) {
    // The Hello is a plain envelope written with write_frame, not with send_hello, so that a row
    // can hold a wrong version or a wrong kind as well as a wrong role.
    struct Row {
        const char* name;
        std::vector<std::string> options;
        Envelope hello;
        std::string line;
    };
    // The last row differs from a good Hello only in its capital letter: kinds are compared
    // exactly, so "Hello" is just another kind. The quotes around it come out escaped, since the
    // message is itself a JSON string.
    const std::vector<Row> rows = {
        {"broker where a brain is expected",
         {},
         Envelope("hello", json(R"({"protocol_version":1,"role":"broker"})")),
         R"({"error":{"kind":"InvalidData","message":"expected peer role Brain, got Broker"}})"},
        {"brain where a broker is expected",
         {"--expect-role", "broker"},
         Envelope("hello", json(R"({"protocol_version":1,"role":"brain"})")),
         R"({"error":{"kind":"InvalidData","message":"expected peer role Broker, got Brain"}})"},
        {"version 0",
         {},
         Envelope("hello", json(R"({"protocol_version":0,"role":"brain"})")),
         R"({"error":{"kind":"InvalidData","message":"peer protocol version 0 below minimum supported 1"}})"},
        {"another kind first",
         {},
         Envelope("Hello", json(R"({"protocol_version":1,"role":"brain"})")),
         R"({"error":{"kind":"InvalidData","message":"expected hello frame, got kind \"Hello\""}})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A refused Hello ends the tool, so each row needs a broker of its own.
        BrokerTool broker(row.options);
        auto stream = qel::ipc::connect(broker.name);
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE(write_frame(*stream, row.hello));
        // The stream is still open here. The tool has to exit because of the refusal, not because
        // its peer went away.
        const Finished done = broker.process.wait(EXIT_LIMIT);
        EXPECT_EQ(done.out, row.line + "\n");
        EXPECT_EQ(done.status, 1);
    }
}

TEST(QelIpcBroker, ExpectedBrokerRoleIsAccepted) {
    // The same option as in the refusal table, this time with the role it asks for. After the
    // Hello a broker peer is treated like a brain: closing between frames gives the cut-off line
    // and status 0.
    BrokerTool broker({"--expect-role", "broker"});
    std::optional<IpcStream> peer;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Broker, peer));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"broker"}})");
    // A peer that is no brain is read through the transport alone, not the
    // broker layer: its end is in the words of the read that met it.
    peer.reset();
    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, CUT_OFF_LINE + "\n");
    EXPECT_EQ(done.status, 0);
}

TEST(QelIpcBroker, CloseOnEofClosesTheConnection) {
    // With this option the end of the input closes the connection, where a broker without it keeps
    // the connection open and waits for its peer.
    BrokerTool broker({"--close-on-eof"});
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"brain"}})");
    ASSERT_TRUE(broker.process.write_stdin(
        R"({"protocol_version":1,"kind":"error","payload":{"message":"bye"}})"
        "\n"));
    // The error line is still on its way when the input ends. The reads below require it to arrive
    // first and the end of the connection after it, so closing must not overtake frames already
    // accepted.
    broker.process.close_stdin();

    EXPECT_EQ(read_frame(*brain), (Envelope("error", json(R"({"message":"bye"})"))));
    EXPECT_EQ(read_frame(*brain).error(), (short_read()));
    const Finished done = broker.process.wait(EXIT_LIMIT);
    // No cut-off line here: the tool ended the connection itself, so the close is not reported as
    // something the peer did.
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 0);
}

// The first line a broker tool prints for an accepted brain when it serves just one. With
// --keep-serving the Hello is wrapped in a "connected" line instead.
const std::string BRAIN_HELLO_LINE = R"({"hello":{"protocol_version":1,"role":"brain"}})";

// Each envelope is printed as the brain sent it, whatever its kind: a
// request whose payload is not its record, or whose members come in another
// order, unknown ones and nulls included, or at another protocol version.
TEST(QelIpcBroker, PrintsEachEnvelopeAsTheBrainSentIt) {
    // Each body is spliced unchanged into the expected line, so it must be written exactly as the
    // tool prints JSON: no spaces, and protocol_version, kind and payload in that order. Inside a
    // payload the order is free; op_id before conn_id has to come out that way. The last body is a
    // second hello, which after the handshake is printed like any other envelope.
    const std::vector<std::string> bodies = {
        R"({"protocol_version":1,"kind":"net-stream-open","payload":{"op_id":9,"conn_id":1,"x":[true]}})",
        R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1,"op_id":null}})",
        R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":"one"}})",
        R"({"protocol_version":2,"kind":"net-stream-open","payload":{"conn_id":1}})",
        R"({"protocol_version":7,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
    };
    BrokerTool broker;
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), BRAIN_HELLO_LINE);
    for (const auto& body : bodies) {
        SCOPED_TRACE(body);
        // Written as raw bytes with their length in front, so that the broker gets precisely this
        // text and not an Envelope's encoding of it.
        ASSERT_TRUE(
            write_raw(*brain, length_bytes(static_cast<std::uint32_t>(body.size())) + body));
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT), R"({"envelope":)" + body + "}");
    }
}

// A frame that is no envelope costs only itself: its error is printed and
// the next frame read.
TEST(QelIpcBroker, AFrameThatIsNoEnvelopeIsReportedAndReadingGoesOn) {
    BrokerTool broker;
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), BRAIN_HELLO_LINE);

    const std::string not_json = "not json";
    ASSERT_TRUE(
        write_raw(*brain, length_bytes(static_cast<std::uint32_t>(not_json.size())) + not_json));
    ASSERT_TRUE(write_frame(*brain, Envelope("ping", nullptr)));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), error_line(decode_envelope(not_json).error()));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"envelope":{"protocol_version":1,"kind":"ping","payload":null}})");

    brain.reset();
    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, BRAIN_CLOSED_LINE + "\n");
    EXPECT_EQ(done.status, 0);
}

// A brain that closes between frames is done with: status 0, in the words
// the tool has always printed for it. One that breaks off inside a frame, or
// announces one too large, stopped the tool on an error: status 1.
TEST(QelIpcBroker, HowTheBrainEndsDecidesTheStatus) {
    struct Row {
        const char* name;
        // What the brain writes after its Hello before it closes.
        std::string tail;
        std::string line;
        int status;
    };
    const std::uint32_t too_large = static_cast<std::uint32_t>(MAX_FRAME_LEN) + 1;
    const std::vector<Row> rows = {
        {"between frames", "", BRAIN_CLOSED_LINE, 0},
        {"inside the length", std::string(2, '\0'), CUT_OFF_LINE, 1},
        {"inside the body", length_bytes(40) + "{", CUT_OFF_LINE, 1},
        {"a frame too large", length_bytes(too_large), error_line(frame_too_large(too_large)), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BrokerTool broker;
        std::optional<IpcStream> brain;
        ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT), BRAIN_HELLO_LINE);
        ASSERT_TRUE(write_raw(*brain, row.tail));
        brain.reset();
        const Finished done = broker.process.wait(EXIT_LIMIT);
        EXPECT_EQ(done.out, row.line + "\n");
        EXPECT_EQ(done.status, row.status);
    }
}

// An input line goes to the brain as it stands, its protocol version
// included.
TEST(QelIpcBroker, AnInputLineKeepsItsProtocolVersion) {
    BrokerTool broker;
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), BRAIN_HELLO_LINE);
    // The second line comes whatever became of the first.
    ASSERT_TRUE(broker.process.write_stdin(R"({"protocol_version":2,"kind":"ping","payload":null})"
                                           "\n"
                                           R"({"protocol_version":1,"kind":"pong","payload":null})"
                                           "\n"));
    // The form with a number first sets the envelope's protocol version. The shorter form on the
    // next line stands for version 1, as in the second input line, so the comparison would fail if
    // the tool rewrote the 2.
    EXPECT_EQ(read_frame(*brain), (Envelope(2, "ping", nullptr)));
    EXPECT_EQ(read_frame(*brain), (Envelope("pong", nullptr)));
}

// ---- Broker serving one brain after another --------------------------------

const std::string CONNECTED_LINE =
    R"({"brain":"connected","hello":{"protocol_version":1,"role":"brain"}})";
// With --keep-serving a brain that closes between frames is reported with this line in place of
// the cut-off error, and the tool goes on instead of exiting.
const std::string LEFT_LINE = R"({"brain":"left","reason":"closed"})";

// One broker process is used throughout, so whatever it keeps about a brain that left would show
// up in the lines for the next one.
TEST(QelIpcKeepServing, ServesOneBrainAfterAnother) {
    BrokerTool broker({"--keep-serving"});
    {
        // The inner scope ends the connection: leaving it destroys the stream, and the broker sees
        // a close between frames.
        std::optional<IpcStream> first;
        ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, first));
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
        ASSERT_TRUE(write_frame(*first, Envelope("net-stream-open", json(R"({"conn_id":1})"))));
        EXPECT_EQ(
            broker.process.read_line(LINE_LIMIT),
            R"({"envelope":{"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}}})");
    }
    // Waiting for this line before the next connect matters. A second brain arriving while the
    // broker still held the first would be a replacement, with the reason "replaced" instead of
    // "closed".
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), LEFT_LINE);
    {
        std::optional<IpcStream> second;
        ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, second));
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
        // Input lines name no brain; they go to the one connected now, so this answer reaches the
        // second brain.
        ASSERT_TRUE(broker.process.write_stdin(
            R"({"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":5,"conn_id":1}})"
            "\n"));
        EXPECT_EQ(read_frame(*second),
                  (Envelope("net-stream-opened", json(R"({"stream_id":5,"conn_id":1})"))));
    }
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), LEFT_LINE);

    // Still serving: a third brain is taken as well.
    std::optional<IpcStream> third;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, third));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
    // The tool would serve on for ever, so a wait of zero kills it. The killed flag shows that it
    // was still running, and the empty output that the third brain had caused no further line.
    const Finished done = broker.process.wait(0ms);
    EXPECT_TRUE(done.killed);
    EXPECT_EQ(done.out, "");
}

// A brain restarted before the broker noticed the old one gone connects
// while that one is still connected: the newer takes its place, the older's
// connection is shut, and input goes to the newer.
TEST(QelIpcKeepServing, ANewerBrainTakesThePlaceOfOneStillConnected) {
    BrokerTool broker({"--keep-serving"});
    std::optional<IpcStream> older;
    // The older brain must be reported as connected before the newer one connects. Otherwise the
    // two handshakes could finish in either order and the wrong one be replaced.
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, older));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);

    std::optional<IpcStream> newer;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, newer));
    // The old brain's departure is printed before the new one's arrival, so somebody following the
    // output sees at most one brain connected at a time.
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), R"({"brain":"left","reason":"replaced"})");
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
    // Served among others, a brain hears why the broker ended it.
    EXPECT_EQ(read_frame(*older), (Envelope("goodbye", json(R"({"reason":"replaced"})"))));
    // Nothing comes after the goodbye except the end of the connection.
    EXPECT_EQ(read_frame(*older).error(), short_read());

    ASSERT_TRUE(broker.process.write_stdin(R"({"protocol_version":1,"kind":"pong","payload":null})"
                                           "\n"));
    EXPECT_EQ(read_frame(*newer), (Envelope("pong", nullptr)));
}

// What one peer does wrong costs that peer alone: each prints one line and
// the next brain is served. Input while no brain is connected is refused.
TEST(QelIpcKeepServing, APeerThatFailsCostsOnlyItself) {
    // The same broker meets all the failures in turn. Each expected line is read before the next
    // peer connects, which keeps the reports apart.
    BrokerTool broker({"--keep-serving"});
    {
        // A peer turned away at its Hello is "refused" and never "connected", so no "left" line
        // follows when this scope closes the stream.
        std::optional<IpcStream> broker_peer;
        ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Broker, broker_peer));
        EXPECT_EQ(
            broker.process.read_line(LINE_LIMIT),
            R"({"brain":"refused","error":{"kind":"InvalidData","message":"expected peer role Brain, got Broker"}})");
    }

    struct Row {
        const char* name;
        // What the brain writes once it is served, before it closes.
        std::string tail;
        // The error object itself and not its printed line, because below it is printed as part of
        // a longer line.
        IoError error;
    };
    const std::uint32_t too_large = static_cast<std::uint32_t>(MAX_FRAME_LEN) + 1;
    const std::vector<Row> rows = {
        {"a frame cut short", length_bytes(40) + "{", short_read()},
        {"a frame too large", length_bytes(too_large), frame_too_large(too_large)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<IpcStream> brain;
        ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
        ASSERT_TRUE(write_raw(*brain, row.tail));
        brain.reset();
        const std::string error = error_line(row.error);
        // error_line() gives {"error":{...}}; dropping its first brace leaves "error":{...}},
        // which completes the object begun on the left:
        // {"brain":"left","reason":"error","error":{...}}.
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
                  R"({"brain":"left","reason":"error",)" + error.substr(1));
    }

    // An envelope may also be written as an array of version and kind, with the payload left out.
    // The line is well formed, so what is refused is sending it with no brain there. The last
    // "left" line has been read by now, which makes sure the broker knows that nobody is
    // connected.
    ASSERT_TRUE(broker.process.write_stdin(R"([1,"ping"])"
                                           "\n"));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"error":{"kind":"NotConnected","message":"no brain is connected"}})");

    // Neither the failed peers nor the refused input stopped the serving.
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
}

// Peers that connect and never finish their Hello hold up no brain: the
// tool serves the next brain at once, and each squatter is reported once
// it leaves.
TEST(QelIpcKeepServing, SquattersDoNotHoldUpABrain) {
    BrokerTool broker({"--keep-serving"});
    // Three places to stall in a Hello: before any byte, two bytes into the length, and in the
    // body, where 6 of the 60 announced bytes are sent.
    const std::vector<std::string> squats = {"", length_bytes(60).substr(0, 2),
                                             length_bytes(60) + "{\"kind"};
    // Holds the streams open. Without it each would close at the end of its turn in the loop, and
    // the peers would be refused before the brain arrives.
    std::vector<IpcStream> squatters;
    for (const auto& bytes : squats) {
        auto stream = qel::ipc::connect(broker.name);
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE(write_raw(*stream, bytes));
        squatters.push_back(std::move(*stream));
    }
    std::optional<IpcStream> brain;
    ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
    ASSERT_TRUE(write_frame(*brain, Envelope("ping", nullptr)));
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"envelope":{"protocol_version":1,"kind":"ping","payload":null}})");

    // Closes all the stalled connections together, only after the brain has been served and has
    // had a frame printed.
    squatters.clear();
    const std::string refused = R"({"brain":"refused",)" + error_line(short_read()).substr(1);
    // The three peers may be noticed in any order. That does not matter, because all three fail
    // with the same short read and so print the same line.
    for (std::size_t i = 0; i < squats.size(); ++i)
        EXPECT_EQ(broker.process.read_line(LINE_LIMIT), refused);
}

// ---- Brain against a scripted broker --------------------------------------

TEST(QelIpcBrain, OpenPrintsTheAnswerOrTheError) {
    // Each row pairs the command's arguments after the socket name with the broker's script, and
    // then checks both sides: the line and status of the tool, and the payload of the request that
    // reached the broker.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::vector<testing::BrokerStep> steps;
        JsonValue request;
        std::string line;
        int status;
    };
    // --timeout-ms is taken both before and after the command, and rows cover each place. In the
    // silent rows until_resumed() holds the connection open after the request, so the deadline is
    // what ends the tool; the last row leaves it out, the script ends there, and the tool sees the
    // connection close instead. Members missing from an answer are printed with defaults: op_id
    // null, applied_now false.
    const std::vector<Row> rows = {
        {"answered, no timeout",
         {"open", "1"},
         {read_request(), send("net-stream-opened", json(R"({"stream_id":5,"conn_id":1})"))},
         json(R"({"conn_id":1})"),
         R"({"opened":{"stream_id":5,"conn_id":1,"op_id":null,"applied_now":false}})",
         0},
        {"answered with an op id",
         {"--timeout-ms", "5000", "open", "1", "--op-id", "9"},
         {read_request(),
          send("net-stream-opened",
               json(R"({"stream_id":6,"conn_id":1,"op_id":9,"applied_now":true})"))},
         json(R"({"conn_id":1,"op_id":9})"),
         R"({"opened":{"stream_id":6,"conn_id":1,"op_id":9,"applied_now":true}})",
         0},
        {"timeout after the command",
         {"open", "2", "--timeout-ms", "200"},
         {read_request(), until_resumed()},
         json(R"({"conn_id":2})"),
         TIMED_OUT_LINE,
         1},
        {"silent broker",
         {"--timeout-ms", "200", "open", "1"},
         {read_request(), until_resumed()},
         json(R"({"conn_id":1})"),
         TIMED_OUT_LINE,
         1},
        {"error answer",
         {"open", "1"},
         {read_request(), send("error", json(R"({"message":"no such connection"})"))},
         json(R"({"conn_id":1})"),
         R"({"error":{"kind":"Other","message":"no such connection"}})",
         1},
        {"broker closes",
         {"open", "1"},
         {read_request()},
         json(R"({"conn_id":1})"),
         CUT_OFF_LINE,
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBroker broker(row.steps);
        std::vector<std::string> args{"brain", broker.name()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Finished done = run_tool(args).wait(EXIT_LIMIT);
        EXPECT_EQ(done.out, row.line + "\n");
        EXPECT_EQ(done.status, row.status);
        // The script is brought to its end before its records are read, so that failures() and
        // requests() are complete.
        broker.finish();
        EXPECT_EQ(broker.failures(), std::vector<std::string>{});
        // Compared as a whole, so members that were not asked for would show. Without --op-id the
        // request carries no op_id at all, although the printed answer has it as null.
        EXPECT_EQ(broker.requests(),
                  std::vector<Envelope>{Envelope("net-stream-open", row.request)});
    }
}

TEST(QelIpcBrain, OpenWithNobodyBoundPrintsTheConnectError) {
    const std::string name = fresh_socket_name();
    const Finished done = run_tool({"brain", name, "open", "1"}).wait(EXIT_LIMIT);
    // The test makes the same failing connect itself and expects that error, since the system's
    // words for it depend on the platform.
    EXPECT_EQ(done.out, error_line(qel::ipc::connect(name).error()) + "\n");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "");
}

// --timeout-ms bounds the connect too: a listener that takes no connection
// (nobody accepts, its backlog full) ends the command with the connect's
// TimedOut, never before the timeout (the process's own start, slow under
// Wine, is in the time measured here: EXIT_LIMIT bounds it).
// Every brain command, send (which starts no client) as well: --timeout-ms
// bounds its connect, so it ends long before the library's own default.
class QelIpcBrainFullListener : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(QelIpcBrainFullListener, TimesOutInTheConnect) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<IpcStream> waiting;
    ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));
    std::vector<std::string> args{"brain", name, "--timeout-ms", "200"};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    const auto start = std::chrono::steady_clock::now();
    const Finished done = run_tool(args).wait(
        std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_CONNECT_TIMEOUT));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(done.killed) << "still connecting at the library's default connect timeout";
    EXPECT_EQ(done.out, error_line(connect_deadline_elapsed()) + "\n");
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.err, "");
    EXPECT_GE(took, std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(
    EveryCommand, QelIpcBrainFullListener,
    ::testing::Values(std::vector<std::string>{"open", "1"}, std::vector<std::string>{"events"},
                      std::vector<std::string>{"send", "net-stream-open", R"({"conn_id":1})"}),
    [](const auto& case_info) { return case_info.param.front(); });

// The broker holds the connection after the envelope: it was delivered.
TEST(QelIpcBrain, SendWritesOneEnvelope) {
    ScriptedBroker broker({read_request(), until_resumed()});
    const Finished done =
        run_tool({"brain", broker.name(), "send", "net-stream-open", R"({"conn_id":4})"})
            .wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 0);
    broker.finish();
    EXPECT_EQ(broker.failures(), std::vector<std::string>{});
    EXPECT_EQ(broker.requests(),
              std::vector<Envelope>{Envelope("net-stream-open", json(R"({"conn_id":4})"))});
}

// A broker keeps a brain connected: one that ends the connection right
// after the envelope, read or not, may have lost it, and send says so,
// status 1, where it used to claim it delivered.
TEST(QelIpcBrain, SendToAPeerThatEndsTheConnectionFails) {
    struct Row {
        const char* name;
        std::vector<testing::BrokerStep> script;
    };
    const std::vector<Row> rows = {
        {"closed after reading it", {read_request()}},
        {"closed after its Hello", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedBroker broker(row.script);
        const Finished done =
            run_tool({"brain", broker.name(), "send", "net-stream-open", R"({"conn_id":4})"})
                .wait(EXIT_LIMIT);
        EXPECT_EQ(done.status, 1);
        // Whether the writes met the end already depends on the broker's
        // speed.
        EXPECT_TRUE(
            done.out ==
                R"({"error":{"kind":"UnexpectedEof","message":"the broker ended the connection right after the envelope, which may be lost"}})"
                "\n" ||
            done.out.starts_with(R"({"error":{"kind":"BrokenPipe")"))
            << done.out;
    }
}

TEST(QelIpcBrain, SendKeepsNonAsciiTextAsItIs) {
    ScriptedBroker broker({read_request(), until_resumed()});
    const Finished done = run_tool({"brain", broker.name(), "send", "caf\xC3\xA9",
                                    "{\"by\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}"})
                              .wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 0);
    broker.finish();
    EXPECT_EQ(broker.failures(), std::vector<std::string>{});
    EXPECT_EQ(broker.requests(),
              std::vector<Envelope>{
                  Envelope("caf\xC3\xA9", json("{\"by\":\"\xE2\x82\xAC \xF0\x9F\x98\x80\"}"))});
}

// A frame no reader would accept is refused before the tool connects: with
// nobody bound, the kind's fault and not the connect error is what comes out.
TEST(QelIpcBrain, SendRefusesTextThatIsNotUtf8) {
#ifdef _WIN32
    // Leaves the test here at run time; the rest is still compiled on Windows.
    GTEST_SKIP() << "a Windows command line is UTF-16: bytes that are not UTF-8 cannot reach argv";
#endif
    const std::string name = fresh_socket_name();
    // The byte FF occurs nowhere in valid UTF-8. The kind passes as an argument and fails when the
    // frame is made, so the fault is an ordinary error: a JSON line on standard output and status
    // 1.
    const Finished kind = run_tool({"brain", name, "send", "k\xFF", "{}"}).wait(EXIT_LIMIT);
    EXPECT_EQ(kind.out,
              R"({"error":{"kind":"InvalidData","message":"kind \"k\\xff\" is not valid UTF-8"}})"
              "\n");
    EXPECT_EQ(kind.status, 1);

    // The payload is parsed with the arguments, so its fault is a usage error instead: one line on
    // standard error and status 2. C3 must be followed by a continuation byte, and "(" is none.
    // The seven bytes {"by":" come before it, at offsets 0 to 6, which puts the fault at offset 7,
    // column 8.
    const Finished payload =
        run_tool({"brain", name, "send", "k", "{\"by\":\"\xC3(\"}"}).wait(EXIT_LIMIT);
    EXPECT_EQ(payload.err,
              "qel-ipc brain send: PAYLOAD_JSON: invalid UTF-8 at line 1 column 8 (byte offset 7) "
              "(see 'qel-ipc brain send --help')\n");
    EXPECT_EQ(payload.out, "");
    EXPECT_EQ(payload.status, 2);
}

// Every member present, optional ones as null; chunks re-encoded; intake
// errors printed while the loop goes on; the connection's end stops it.
TEST(QelIpcBrain, EventsPrintsEveryEventAndGoesOnAfterIntakeErrors) {
    const JsonValue bad_exit = json(R"({"session_id":"three"})");
    ScriptedBroker broker({
        send("output", json(R"({"session_id":3,"seq":0,"data_b64":"aGk="})")),
        send("output", json(R"({"session_id":3,"seq":0,"data_b64":"aGk="})")),
        send("output", json(R"({"session_id":3,"seq":2,"data_b64":""})")),
        send("output", json(R"([3,1,"AAEC"])")),
        send("spawned", json(R"({"session_id":3})")),
        send("exit", bad_exit),
        send("subscribed", json(R"({"session_id":7,"role":"busy_controlled","by":"ann"})")),
        send("subscribed", json(R"({"session_id":8,"role":"viewer"})")),
        send("sessions-reply", json(R"({"sessions":[{"session_id":1}]})")),
        send("net-stream-data", json(R"({"stream_id":9,"seq":7,"data_b64":"eA=="})")),
        send("net-stream-data", json(R"({"stream_id":9,"seq":8,"data_b64":"e"})")),
        send("Output", json(R"({"x":[1,2]})")),
    });
    const Finished done = run_tool({"brain", broker.name(), "events"}).wait(EXIT_LIMIT);
    const std::string expected =
        R"({"event":{"kind":"output","record":{"session_id":3,"seq":0,"data_b64":"aGk="}}})"
        "\n"
        R"({"error":{"kind":"InvalidData","message":"output gap: got seq 2 want 1"}})"
        "\n"
        R"({"event":{"kind":"output","record":{"session_id":3,"seq":1,"data_b64":"AAEC"}}})"
        "\n"
        R"({"event":{"kind":"spawned","record":{"session_id":3,"pid":null}}})"
        "\n" +
        error_line(IoError(ErrorKind::InvalidData, decode_record<ExitEvent>(bad_exit).error())) +
        "\n"
        R"({"event":{"kind":"subscribed","record":{"session_id":7,"role":"busy_controlled","by":"ann"}}})"
        "\n"
        R"({"event":{"kind":"subscribed","record":{"session_id":8,"role":"viewer"}}})"
        "\n"
        R"({"event":{"kind":"sessions-reply","record":{"sessions":[{"session_id":1,"endpoint":"","resume_seq":0,"controller_by":null}]}}})"
        "\n"
        R"({"event":{"kind":"net-stream-data","record":{"stream_id":9,"seq":7,"data_b64":"eA=="}}})"
        "\n" +
        error_line(IoError(ErrorKind::InvalidData, decode_base64("e").error())) +
        "\n"
        R"({"event":{"kind":"Output","unrecognised":{"protocol_version":1,"kind":"Output","payload":{"x":[1,2]}}}})"
        "\n" +
        CUT_OFF_LINE + "\n";
    EXPECT_EQ(done.out, expected);
    EXPECT_EQ(done.status, 1);
    // The tool may end before the reader thread writes its exit line.
    EXPECT_TRUE(done.err == "PUMP_IPC_READER: spawned\n" ||
                done.err == "PUMP_IPC_READER: spawned\nPUMP_IPC_READER: exited\n")
        << done.err;
}

#ifndef _WIN32
// A broker that keeps alive holds `brain ... events` connected for many read
// timeouts while it has nothing to say, printing nothing; stopped, it lets
// the brain time out.
TEST(QelIpcBrain, EventsStaysConnectedToAnIdleBrokerThatKeepsAlive) {
    BrokerTool broker({"--keepalive-ms", "50"});
    Subprocess brain = run_tool({"brain", broker.name, "--timeout-ms", "150", "--stats", "events"});
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT).value_or("none").substr(0, 16),
              R"({"hello":{"proto)");
    // Seven read timeouts without a line: no time-out, no keep-alive printed.
    EXPECT_EQ(brain.read_line(1050ms), std::nullopt);
    ASSERT_EQ(::kill(broker.process.pid(), SIGSTOP), 0);
    EXPECT_EQ(brain.read_line(LINE_LIMIT), TIMED_OUT_LINE);
    const auto stats = brain.read_line(LINE_LIMIT);
    ASSERT_TRUE(stats);
    const JsonValue counts = json(*stats);
    EXPECT_GE(counts.at("stats").at("keepalives").to_number<std::uint64_t>(), 7U);
    EXPECT_EQ(counts.at("stats").at("unrecognised_events"), 0);
    ::kill(broker.process.pid(), SIGCONT);
    EXPECT_EQ(brain.wait(EXIT_LIMIT).status, 1);
}
#endif

TEST(QelIpcBrain, EventsStopsAfterCountOrAtTheDeadline) {
    // The rows differ in what ends the command. The broker sends the same two events where it
    // sends at all, so any difference in output comes from the arguments.
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        int status;
        // A tool that stops at once may be gone before the broker writes:
        // that broker stays silent, and a tool that did not stop would wait
        // for an event until it is killed.
        bool broker_sends = true;
    };
    const std::string first =
        R"({"event":{"kind":"net-stream-eof","record":{"stream_id":4,"next_seq":0}}})";
    // Sent with just "ok"; the other members are filled in by the record, absent values as null
    // and the detail as an empty text.
    const std::string second =
        R"({"event":{"kind":"pair-joined","record":{"ok":true,"class":null,"retry_after_secs":null,"detail":""}}})";
    // Reaching the count ends the command with status 0 and no closing line. The deadline prints
    // the events that came in time, then the timeout error, and gives status 1. With a count of 0
    // there is nothing to wait for.
    const std::vector<Row> rows = {
        {"count", {"events", "--count", "2"}, first + "\n" + second + "\n", 0},
        {"count 0", {"events", "--count", "0"}, "", 0, false},
        {"deadline",
         {"--timeout-ms", "200", "events"},
         first + "\n" + second + "\n" + TIMED_OUT_LINE + "\n",
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<testing::BrokerStep> steps;
        if (row.broker_sends) {
            steps = {send("net-stream-eof", json(R"({"stream_id":4,"next_seq":0})")),
                     send("pair-joined", json(R"({"ok":true})"))};
        }
        // Keeps the connection open after the events. If it closed, the command could end on the
        // cut-off error and the rows would no longer show a stop by count or deadline.
        steps.push_back(until_resumed());
        ScriptedBroker broker(std::move(steps));
        std::vector<std::string> args{"brain", broker.name()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const Finished done = run_tool(args).wait(EXIT_LIMIT);
        EXPECT_EQ(done.out, row.out);
        EXPECT_EQ(done.status, row.status);
    }
}

TEST(QelIpcBrain, EventsTakesAnyNumberOfLongErrors) {
    // Each one is larger than the memory the tool keeps for reading one.
    constexpr int COUNT = 60;
    // The steps and the expected output grow in the same loop, so the two cannot drift apart.
    std::vector<testing::BrokerStep> steps;
    std::string expected;
    for (int i = 0; i < COUNT; ++i) {
        // Every message has its own length, and neighbours differ in their letter: number 0 is
        // 20000 times "a", number 27 is 20027 times "b". An event lost, swapped or overwritten by
        // another's text would therefore change the output.
        const std::string message(20'000 + static_cast<std::size_t>(i), char('a' + i % 26));
        steps.push_back(send("error", boost::json::object{{"message", message}}));
        expected += R"({"event":{"kind":"error","record":{"message":")" + message + "\"}}}\n";
    }
    steps.push_back(until_resumed());
    ScriptedBroker broker(std::move(steps));
    const Finished done =
        run_tool({"brain", broker.name(), "events", "--count", std::to_string(COUNT)})
            .wait(EXIT_LIMIT);
    EXPECT_EQ(done.status, 0) << done.err;
    // Compared with EXPECT_TRUE because a failed EXPECT_EQ would print both texts, each over 1.2
    // million characters long. The two sizes are enough to tell lost output from altered output.
    EXPECT_TRUE(done.out == expected)
        << done.out.size() << " bytes, " << expected.size() << " expected";
}

// ---- The two tools against each other -------------------------------------

TEST(QelIpcPair, OpenTimesOutAgainstASilentBroker) {
    BrokerTool broker;
    const Finished brain =
        run_tool({"brain", broker.name, "--timeout-ms", "200", "open", "1"}).wait(EXIT_LIMIT);
    EXPECT_EQ(brain.out, TIMED_OUT_LINE + "\n");
    EXPECT_EQ(brain.status, 1);

    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(
        done.out,
        R"({"hello":{"protocol_version":1,"role":"brain"}})"
        "\n"
        R"({"envelope":{"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}}})"
        "\n" +
            BRAIN_CLOSED_LINE + "\n");
    EXPECT_EQ(done.status, 0);
}

TEST(QelIpcPair, BrokerAnswersOpenFromItsInput) {
    BrokerTool broker;
    Subprocess brain = run_tool({"brain", broker.name, "open", "1"});
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"brain"}})");
    EXPECT_EQ(
        broker.process.read_line(LINE_LIMIT),
        R"({"envelope":{"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}}})");
    ASSERT_TRUE(broker.process.write_stdin(
        R"({"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":5,"conn_id":1}})"
        "\n"));

    const Finished answered = brain.wait(EXIT_LIMIT);
    EXPECT_EQ(answered.out,
              R"({"opened":{"stream_id":5,"conn_id":1,"op_id":null,"applied_now":false}})"
              "\n");
    EXPECT_EQ(answered.status, 0);
    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, BRAIN_CLOSED_LINE + "\n");
    EXPECT_EQ(done.status, 0);
}

// Broker input: a presence event, its repeat, a gap, the event that closes
// it, and an envelope of a kind nobody knows.
const std::string PRESENCE_WITH_REPEAT_GAP_AND_UNKNOWN =
    R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"}})"
    "\n"
    R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"}})"
    "\n"
    R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":6,"kind":"down","conn_id":1,"remote_id_hex":"ab"}})"
    "\n"
    R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":5,"kind":"down","conn_id":1,"remote_id_hex":"ab"}})"
    "\n"
    R"([1,"mystery"])"
    "\n";

TEST(QelIpcPair, EventsFromBrokerInputWithGapDuplicateAndUnknownKind) {
    BrokerTool broker;
    Subprocess brain = run_tool({"brain", broker.name, "events", "--count", "3"});
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"brain"}})");
    ASSERT_TRUE(broker.process.write_stdin(PRESENCE_WITH_REPEAT_GAP_AND_UNKNOWN));

    const Finished events = brain.wait(EXIT_LIMIT);
    EXPECT_EQ(
        events.out,
        R"({"event":{"kind":"net-presence-event","record":{"seq":4,"kind":"up","conn_id":1,"remote_id_hex":"ab"}}})"
        "\n"
        R"({"error":{"kind":"InvalidData","message":"presence gap: got seq 6 want 5"}})"
        "\n"
        R"({"event":{"kind":"net-presence-event","record":{"seq":5,"kind":"down","conn_id":1,"remote_id_hex":"ab"}}})"
        "\n"
        R"({"event":{"kind":"mystery","unrecognised":{"protocol_version":1,"kind":"mystery","payload":null}}})"
        "\n");
    EXPECT_EQ(events.status, 0);
    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(done.out, BRAIN_CLOSED_LINE + "\n");
    EXPECT_EQ(done.status, 0);
}

// Both tools' counts at exit: what the broker wrote the brain read, byte
// for byte, and the brain's intake counted the repeat, the gap and the kind
// it did not know.
TEST(QelIpcPair, StatsAtExitAgreeOnBothEnds) {
    BrokerTool broker({"--stats"});
    Subprocess brain = run_tool({"brain", broker.name, "events", "--count", "3", "--stats"});
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"brain"}})");
    // Both tools must be running and connected before the events go in, so that all five frames
    // pass between this pair and the counts can be compared exactly.
    ASSERT_TRUE(broker.process.write_stdin(PRESENCE_WITH_REPEAT_GAP_AND_UNKNOWN));
    const Finished events = brain.wait(EXIT_LIMIT);
    EXPECT_EQ(events.status, 0);
    const Finished done = broker.process.wait(EXIT_LIMIT);
    EXPECT_EQ(done.status, 0);

    // Parses the last line of an output that ends in a newline. For "a\n{}\n" end is 4 and start
    // 1, so two characters are taken from position 2. With a single line, "{}\n", start is npos;
    // the unsigned subtraction wraps round and end - start - 1 still gives 2, the line's length.
    const auto last_line = [](const std::string& out) {
        const auto end = out.rfind('\n');
        const auto start = out.rfind('\n', end - 1);
        return json(out.substr(start == std::string::npos ? 0 : start + 1, end - start - 1));
    };
    // Kept as a value and not a reference, because the parsed line it is taken from is a
    // temporary.
    const JsonValue brain_stats = last_line(events.out).at("stats");
    const JsonValue broker_stats = last_line(done.out).at("stats");
    // Whole objects are compared, so every count in them has to agree, not just the frames checked
    // below.
    EXPECT_EQ(brain_stats.at("received"), broker_stats.at("sent"));
    EXPECT_EQ(brain_stats.at("sent"), broker_stats.at("received"));
    // The five frames are all accounted for in the lines below: two presence events, one
    // unrecognised, one repeat, one gap and no decode failure.
    EXPECT_EQ(brain_stats.at("received").at("frames"), 5);
    // The Hello is counted as a frame; the events command sends nothing else.
    EXPECT_EQ(brain_stats.at("sent").at("frames"), 1);
    EXPECT_EQ(brain_stats.at("events").at("net-presence-event"), 2);
    // A kind that never came is still listed, with a count of 0.
    EXPECT_EQ(brain_stats.at("events").at("output"), 0);
    EXPECT_EQ(brain_stats.at("unrecognised_events"), 1);
    EXPECT_EQ(brain_stats.at("repeats_skipped"), 1);
    EXPECT_EQ(brain_stats.at("gaps"), 1);
    EXPECT_EQ(brain_stats.at("decode_failures"), 0);
    // The brain stopped at its count while the connection was still up, so its reader had not
    // ended. The broker's reader had, because the brain's exit closed the connection under it.
    EXPECT_EQ(brain_stats.at("reader").at("state"), "running");
    EXPECT_EQ(broker_stats.at("reader").at("state"), "ended");
    EXPECT_EQ(broker_stats.at("reader").at("ended_by"),
              json(R"({"kind":"NotConnected","message":"brain closed the connection"})"));
    // Nothing was left waiting to be written, which fits the brain having received all that the
    // broker counts as sent.
    EXPECT_EQ(broker_stats.at("write_queue").at("frames"), 0);
}

// --stats-every: each tool prints its counts while it runs, before anything
// ends it; and the brain shows data as its length with --data-len-only.
TEST(QelIpcPair, StatsEveryPrintsTheCountsWhileTheyRun) {
    BrokerTool broker({"--stats-every", "20"});
    Subprocess brain = run_tool(
        {"brain", broker.name, "events", "--count", "1", "--stats-every", "20", "--data-len-only"});
    EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
              R"({"hello":{"protocol_version":1,"role":"brain"}})");
    // Lines up to the first of the counts, which is returned parsed.
    const auto first_stats = [](Subprocess& tool) {
        for (;;) {
            const auto line = tool.read_line(LINE_LIMIT);
            if (!line)
                return JsonValue(nullptr);
            if (line->starts_with(R"({"stats":)"))
                return json(*line).at("stats");
        }
    };
    const JsonValue broker_stats = first_stats(broker.process);
    ASSERT_TRUE(broker_stats.is_object()) << broker_stats;
    EXPECT_EQ(broker_stats.at("received").at("frames"), 1);
    const JsonValue brain_stats = first_stats(brain);
    ASSERT_TRUE(brain_stats.is_object()) << brain_stats;
    EXPECT_EQ(brain_stats.at("sent").at("frames"), 1);
    EXPECT_EQ(brain_stats.at("received").at("frames"), 0);

    ASSERT_TRUE(broker.process.write_stdin(
        R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"aGVsbG8="}})"
        "\n"));
    std::optional<std::string> event;
    do
        event = brain.read_line(LINE_LIMIT);
    while (event && event->starts_with(R"({"stats":)"));
    EXPECT_EQ(event,
              R"({"event":{"kind":"output","record":{"session_id":1,"seq":0,"data_len":5}}})");
    const Finished events = brain.wait(EXIT_LIMIT);
    EXPECT_EQ(events.status, 0);
    // The counts at exit come last, the event counted.
    const auto last = events.out.rfind('\n', events.out.size() - 2);
    const JsonValue at_exit =
        json(events.out.substr(last == std::string::npos ? 0 : last + 1)).at("stats");
    EXPECT_EQ(at_exit.at("received").at("frames"), 1);
}

// ---- Signals and standard output ------------------------------------------

#ifndef _WIN32
// The last line of the output, without its newline.
std::string last_line(std::string out) {
    if (out.ends_with('\n'))
        out.pop_back();
    const auto start = out.rfind('\n');
    return start == std::string::npos ? out : out.substr(start + 1);
}

// SIGINT and SIGTERM end a command as its other ends do, its counts as the
// last line, with status 128 and the signal's number; each command is
// stopped where it waits: a broker serving a brain, one between brains with
// --keep-serving, a brain waiting for events and one waiting for an answer.
TEST(QelIpcSignals, StopSignalsEndEveryCommandWithItsCountsLast) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(number == SIGINT ? "SIGINT" : "SIGTERM");
        const auto expect_stopped = [&](Subprocess& tool, std::string_view counts) {
            ASSERT_TRUE(tool.signal(number));
            const Finished done = tool.wait(EXIT_LIMIT);
            EXPECT_FALSE(done.killed);
            EXPECT_EQ(done.status, 128 + number);
            EXPECT_TRUE(last_line(done.out).starts_with(counts)) << done.out;
        };
        {
            SCOPED_TRACE("broker");
            BrokerTool broker({"--stats"});
            std::optional<IpcStream> brain;
            ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
            EXPECT_EQ(broker.process.read_line(LINE_LIMIT),
                      R"({"hello":{"protocol_version":1,"role":"brain"}})");
            expect_stopped(broker.process, R"({"stats":{"received":{"frames":1,"bytes":89})");
        }
        {
            SCOPED_TRACE("broker --keep-serving");
            BrokerTool broker({"--keep-serving", "--stats"});
            {
                std::optional<IpcStream> brain;
                ASSERT_NO_FATAL_FAILURE(connect_as(broker.name, Role::Brain, brain));
                EXPECT_EQ(broker.process.read_line(LINE_LIMIT), CONNECTED_LINE);
            }
            EXPECT_EQ(broker.process.read_line(LINE_LIMIT), LEFT_LINE);
            expect_stopped(broker.process, R"({"stats":{"received":{"frames":1,"bytes":89})");
        }
        {
            SCOPED_TRACE("brain events");
            // Its first event printed, its counts are set up to be printed.
            ScriptedBroker broker(
                {send("output", json(R"({"session_id":1,"seq":0,"data_b64":"aGk="})")),
                 until_resumed()});
            Subprocess brain = run_tool({"brain", broker.name(), "events", "--stats"});
            ASSERT_TRUE(brain.read_line(LINE_LIMIT));
            expect_stopped(brain, R"({"stats":{"received":{"frames":1,)");
        }
        {
            SCOPED_TRACE("brain open");
            ScriptedBroker broker({read_request(), signal_test(), until_resumed()});
            Subprocess brain = run_tool({"brain", broker.name(), "open", "1", "--stats"});
            ASSERT_TRUE(broker.await_signal(LINE_LIMIT));
            expect_stopped(brain,
                           R"({"stats":{"received":{"frames":0,"bytes":0},"sent":{"frames":2,)");
        }
    }
}

// A brain that never got a client still ends with its counts: nothing
// received, nothing sent, after the error that ended it.
TEST(QelIpcSignals, ABrainThatCouldNotConnectEndsWithItsCountsLast) {
    for (const char* command : {"events", "open"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args{"brain", fresh_socket_name(), command, "--stats"};
        if (std::string_view(command) == "open")
            args.push_back("1");
        Subprocess brain = run_tool(args);
        const Finished done = brain.wait(EXIT_LIMIT);
        EXPECT_FALSE(done.killed);
        EXPECT_EQ(done.status, 1);
        EXPECT_NE(done.out.find(R"({"error":{"kind":"ConnectionRefused")"), std::string::npos)
            << done.out;
        EXPECT_TRUE(last_line(done.out).starts_with(
            R"({"stats":{"received":{"frames":0,"bytes":0},"sent":{"frames":0,"bytes":0})"))
            << done.out;
    }
}

// Printing is what broker and brain are for: once standard output takes no
// more, the command ends with status 1 and one line on standard error.
TEST(QelIpcSignals, AClosedStandardOutputEndsABrainWithStatusOne) {
    ScriptedBroker broker({signal_test(), until_resumed(),
                           send("output", json(R"({"session_id":1,"seq":0,"data_b64":"aGk="})")),
                           until_resumed()});
    Subprocess brain = run_tool({"brain", broker.name(), "events"});
    ASSERT_TRUE(broker.await_signal(LINE_LIMIT));
    brain.close_stdout();
    broker.resume();
    const Finished done = brain.wait(EXIT_LIMIT);
    EXPECT_FALSE(done.killed);
    EXPECT_EQ(done.status, 1);
    EXPECT_NE(done.err.find("qel-ipc: standard output: Broken pipe\n"), std::string::npos)
        << done.err;
}
#endif

// ---- Usage -----------------------------------------------------------------

TEST(QelIpcUsage, BadArgumentsGiveOneLineAndExitTwo) {
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows = {
        {{}, "qel-ipc: A subcommand is required (see 'qel-ipc --help')\n"},
        {{"bogus"}, "qel-ipc: unknown command \"bogus\" (see 'qel-ipc --help')\n"},
        {{"brain", "demo", "bogus", "1"},
         "qel-ipc brain: unknown command \"bogus\" (see 'qel-ipc brain --help')\n"},
        {{"brain", "open", "1"},
         "qel-ipc brain: unknown command \"1\": NAME comes first, as in 'qel-ipc brain NAME "
         "open ...' (see 'qel-ipc brain --help')\n"},
        {{"broker"}, "qel-ipc broker: NAME is required (see 'qel-ipc broker --help')\n"},
        {{"replay"}, "qel-ipc replay: FILE is required (see 'qel-ipc replay --help')\n"},
        {{"broker", "demo", "--expect-role", "pump"},
         "qel-ipc broker: --expect-role: pump not in {brain,broker} (see 'qel-ipc broker "
         "--help')\n"},
        {{"brain", "demo"},
         "qel-ipc brain: A subcommand is required (see 'qel-ipc brain --help')\n"},
        {{"brain", "demo", "open", "-1"},
         "qel-ipc brain open: CONN_ID: Value -1 is not an unsigned integer up to "
         "18446744073709551615 (see 'qel-ipc brain open --help')\n"},
        {{"brain", "demo", "events", "--count", "18446744073709551616"},
         "qel-ipc brain events: --count: Value 18446744073709551616 is not an unsigned integer up "
         "to 18446744073709551615 (see 'qel-ipc brain events --help')\n"},
        {{"brain", "demo", "send", "net-stream-open", "{\"conn_id\":"},
         "qel-ipc brain send: PAYLOAD_JSON: " + parse_json("{\"conn_id\":").error().message() +
             " (see 'qel-ipc brain send --help')\n"},
        {{"brain", "demo", "events", "--stats-every", "0"},
         "qel-ipc brain events: --stats-every: Value 0 is not a number of milliseconds from 1 to "
         "9223372036854 (see 'qel-ipc brain events --help')\n"},
        {{"proxy", "a", "b", "--stall-after", "sideways:1"},
         "qel-ipc proxy: --stall-after: Value sideways:1 is not an unsigned integer up to "
         "18446744073709551615 (see 'qel-ipc proxy --help')\n"},
        {{"brain", "demo", "events", "--bogus"},
         "qel-ipc brain events: The following argument was not expected: --bogus (see 'qel-ipc "
         "brain events --help')\n"},
    };
    for (const auto& row : rows) {
        std::string command;
        for (const auto& arg : row.args)
            command += " " + arg;
        SCOPED_TRACE("qel-ipc" + command);
        const Finished done = run_tool(row.args).wait(EXIT_LIMIT);
        EXPECT_EQ(done.err, row.err);
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.status, 2);
    }
}

// Only brains are served one after another; a broker peer is served once.
TEST(QelIpcUsage, KeepServingServesBrainsOnly) {
    // Both options are valid alone and only their combination is refused. It is refused before
    // serving starts, so the fixed name "demo" does not clash with anything.
    const Finished done =
        run_tool({"broker", "demo", "--keep-serving", "--expect-role", "broker"}).wait(EXIT_LIMIT);
    EXPECT_EQ(done.err,
              "qel-ipc broker: --keep-serving: serves brains only, not with --expect-role broker "
              "(see 'qel-ipc broker --help')\n");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.status, 2);
}

TEST(QelIpcUsage, StatsCountBrainsOnly) {
    // The same rule for the counts: asking for them together with a broker peer is a usage error,
    // not a run that prints none.
    const Finished done =
        run_tool({"broker", "demo", "--stats", "--expect-role", "broker"}).wait(EXIT_LIMIT);
    EXPECT_EQ(done.err,
              "qel-ipc broker: --stats: counts brains only, not with --expect-role broker "
              "(see 'qel-ipc broker --help')\n");
    EXPECT_EQ(done.status, 2);
}

TEST(QelIpcUsage, EveryCommandHasHelpOnStandardError) {
    struct Row {
        std::vector<std::string> args;
        std::string usage;
    };
    const std::vector<Row> rows = {
        {{"--help"}, "Usage: qel-ipc [OPTIONS] SUBCOMMAND"},
        {{"broker", "--help"}, "Usage: qel-ipc broker [OPTIONS] NAME"},
        {{"replay", "--help"}, "Usage: qel-ipc replay [OPTIONS] FILE"},
        {{"brain", "--help"}, "Usage: qel-ipc brain NAME [OPTIONS] open CONN_ID"},
        {{"brain", "demo", "open", "--help"},
         "Usage: qel-ipc brain NAME [BRAIN OPTIONS] open [OPTIONS] CONN_ID"},
        {{"brain", "demo", "send", "--help"},
         "Usage: qel-ipc brain NAME [BRAIN OPTIONS] send [OPTIONS] KIND PAYLOAD_JSON"},
        {{"brain", "demo", "events", "--help"},
         "Usage: qel-ipc brain NAME [BRAIN OPTIONS] events [OPTIONS]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.usage);
        const Finished done = run_tool(row.args).wait(EXIT_LIMIT);
        EXPECT_NE(done.err.find(row.usage), std::string::npos) << done.err;
        EXPECT_EQ(done.out, "");
        EXPECT_EQ(done.status, 0);
    }
}

// The brain's help says what a script needs: each command's usage with NAME
// first, what send takes, the lines each prints and the exit statuses.
TEST(QelIpcUsage, BrainHelpSaysItsLinesStatusesAndWhatSendTakes) {
    const Finished done = run_tool({"brain", "--help"}).wait(EXIT_LIMIT);
    for (const std::string_view said : {
             "qel-ipc brain NAME [OPTIONS] send KIND PAYLOAD_JSON",
             "qel-ipc brain NAME [OPTIONS] events [--count N]",
             R"({"opened":{"stream_id":..,"conn_id":..,"op_id":..,"applied_now":..}})",
             R"({"event":{"kind":KIND,"record":RECORD}})",
             R"({"event":{"kind":KIND,"unrecognised":ENVELOPE}})",
             R"({"stats":{...}})",
             "PAYLOAD_JSON, JSON text",
             "Exit status: 0 done",
             "130 and 143 on SIGINT and SIGTERM",
         }) {
        EXPECT_NE(done.err.find(said), std::string::npos) << said << " in:\n" << done.err;
    }
    EXPECT_EQ(done.status, 0);
}

}  // namespace
}  // namespace qel::ipc
