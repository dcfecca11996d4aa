// qel-ipc check-broker and check-brain, driven as child processes: every
// case passes against the library's own ends (the qel-ipc broker and brain
// commands), and a deliberately wrong peer, played by the test, fails the
// cases that name its fault.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/subprocess.hpp"
#include "support/tool_runner.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::fresh_socket_name;
using testing::is_bound;
using testing::LINE_LIMIT;
using testing::run_tool;
using testing::Subprocess;
using testing::write_raw;

// A whole script takes seconds (a settle time per frame that must not end
// a connection); only a hung checker reaches this.
constexpr auto SCRIPT_LIMIT = 180s;
// What the checker gives the library's own ends to do what they must: only
// a fault of theirs waits this long, and a sanitizer build may take seconds
// over a frame of 16 MiB.
const std::string SOUND_PEER_TIMEOUT_MS = "60000";

struct Outcome {
    std::string result;
    std::string seen;
};

// What a checker printed, case by case, and its summary and exit status.
struct Report {
    std::vector<std::string> order;
    std::map<std::string, Outcome> cases;
    std::optional<boost::json::object> summary;
    int status = -1;
};

Report report_of(const testing::Finished& finished) {
    Report report;
    report.status = finished.status;
    std::istringstream lines(finished.out);
    for (std::string line; std::getline(lines, line);) {
        auto value = parse_json(line);
        if (!value || !value->is_object()) {
            ADD_FAILURE() << "a line that is no JSON object: " << line;
            continue;
        }
        const auto& object = value->get_object();
        if (const auto* summary = object.if_contains("summary")) {
            report.summary = summary->as_object();
            continue;
        }
        const std::string name(object.at("case").as_string());
        report.order.push_back(name);
        report.cases[name] = Outcome{std::string(object.at("result").as_string()),
                                     std::string(object.at("seen").as_string())};
    }
    return report;
}

void wait_until_bound(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + LINE_LIMIT;
    while (!is_bound(name)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << name << " was never bound";
        std::this_thread::sleep_for(5ms);
    }
}

// Every case passed, the summary says so and the status is 0.
void expect_all_passed(const Report& report) {
    ASSERT_TRUE(report.summary) << "no summary line";
    EXPECT_EQ(report.status, 0);
    EXPECT_EQ(report.summary->at("failed").as_uint64(), 0u);
    EXPECT_EQ(report.summary->at("cases").as_uint64(), report.order.size());
    for (const auto& [name, outcome] : report.cases)
        EXPECT_EQ(outcome.result, "pass") << name << ": " << outcome.seen;
}

// Runs a checker to its end.
Report run_checker(std::vector<std::string> args) {
    auto checker = run_tool(std::move(args));
    auto finished = checker.wait(SCRIPT_LIMIT);
    EXPECT_FALSE(finished.killed) << "the checker hung";
    return report_of(finished);
}

std::vector<std::string> only(std::vector<std::string> args, std::vector<std::string> cases) {
    for (auto& name : cases) {
        args.push_back("--case");
        args.push_back(std::move(name));
    }
    return args;
}

// ---- check-broker ------------------------------------------------------------

TEST(CheckBroker, EveryCasePassesAgainstTheLibrarysBroker) {
    const std::string name = fresh_socket_name();
    auto broker = run_tool({"broker", name, "--keep-serving"});
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(name));
    // The broker prints every frame, one of 16 MiB among them: its output is
    // read all along, so that it never waits on a full pipe.
    std::atomic<bool> done{false};
    std::thread drain([&] {
        while (!done.load())
            broker.read_line(100ms);
    });
    const Report report =
        run_checker({"check-broker", name, "--timeout-ms", SOUND_PEER_TIMEOUT_MS});
    done = true;
    drain.join();
    expect_all_passed(report);
    // The script plays the Hello, its refusals, the limits and a newer brain.
    for (const char* wanted : {"hello", "refuse-role-broker", "refuse-frame-over-limit",
                               "frame-at-limit", "after-hello-duplicate-member", "newer-brain"}) {
        EXPECT_TRUE(report.cases.contains(wanted)) << wanted;
    }
    EXPECT_EQ(report.cases.at("hello").seen,
              "the Hello kept, no reply; ended the connection on a frame over the limit, after a "
              "goodbye \"frame_too_large\"");
}

TEST(CheckBroker, KeepAlivesAreCheckedWhenAskedFor) {
    // A broker that keeps its brains alive passes; one that does not fails,
    // saying that it heard none.
    for (const bool keeps_alive : {true, false}) {
        const std::string name = fresh_socket_name();
        std::vector<std::string> broker_args{"broker", name, "--keep-serving"};
        if (keeps_alive) {
            broker_args.push_back("--keepalive-ms");
            broker_args.push_back("100");
        }
        auto broker = run_tool(broker_args);
        ASSERT_NO_FATAL_FAILURE(wait_until_bound(name));
        const Report report =
            run_checker(only({"check-broker", name, "--keepalive-ms", "100"}, {"keep-alive"}));
        ASSERT_TRUE(report.cases.contains("keep-alive")) << keeps_alive;
        const Outcome& outcome = report.cases.at("keep-alive");
        if (keeps_alive) {
            EXPECT_EQ(report.status, 0);
            EXPECT_EQ(outcome.result, "pass") << outcome.seen;
            EXPECT_TRUE(outcome.seen.starts_with("a silent brain heard two keep-alives; "))
                << outcome.seen;
        } else {
            EXPECT_EQ(report.status, 1);
            EXPECT_EQ(outcome.result, "fail");
            EXPECT_EQ(outcome.seen, "0 keep-alives heard, then none within 350 ms");
        }
    }
}

// A broker played by the test, one connection at a time: it takes any first
// frame as a Hello, answers it when told to, then reads frames until one
// does not come whole or is no envelope, and closes.
class WrongBroker {
  public:
    explicit WrongBroker(bool answers_hello)
        : name_(fresh_socket_name()), listener_(qel::ipc::bind(name_)) {
        if (!listener_)
            return;
        thread_ = std::thread([this, answers_hello] {
            while (!stop_.load()) {
                auto stream = listener_->accept(SteadyClock::now() + 50ms);
                if (!stream)
                    continue;
                if (!read_frame(*stream))
                    continue;
                if (answers_hello && !send_hello(*stream, Role::Broker))
                    continue;
                while (read_frame(*stream)) {
                }
            }
        });
    }
    ~WrongBroker() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    const std::string& name() const { return name_; }
    bool bound() const { return listener_.has_value(); }

  private:
    std::string name_;
    IoResult<IpcListener> listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CheckBroker, ABrokerThatAnswersTheHelloFailsTheHello) {
    WrongBroker broker(true);
    ASSERT_TRUE(broker.bound());
    const Report report = run_checker(only({"check-broker", broker.name()}, {"hello"}));
    EXPECT_EQ(report.status, 1);
    ASSERT_TRUE(report.cases.contains("hello"));
    EXPECT_EQ(report.cases.at("hello").result, "fail");
    EXPECT_TRUE(report.cases.at("hello").seen.starts_with(
        "after the Hello sent a frame of kind \"hello\": "))
        << report.cases.at("hello").seen;
    ASSERT_TRUE(report.summary);
    EXPECT_EQ(report.summary->at("failed").as_uint64(), 1u);
}

TEST(CheckBroker, ABrokerThatTakesAnyHelloFailsTheRefusalsAndNamesThem) {
    WrongBroker broker(false);
    ASSERT_TRUE(broker.bound());
    const Report report =
        run_checker(only({"check-broker", broker.name(), "--timeout-ms", "500"},
                         {"hello", "refuse-role-broker", "refuse-version-0",
                          "refuse-frame-over-limit", "frame-at-limit", "after-hello-not-json"}));
    EXPECT_EQ(report.status, 1);
    const std::map<std::string, std::string> expected = {
        {"hello", "pass"},
        {"refuse-role-broker", "fail"},
        {"refuse-version-0", "fail"},
        // It cannot read a frame over the limit either, and closes.
        {"refuse-frame-over-limit", "pass"},
        {"frame-at-limit", "pass"},
        // It ends a connection on a body that is no envelope.
        {"after-hello-not-json", "fail"},
    };
    for (const auto& [name, result] : expected) {
        ASSERT_TRUE(report.cases.contains(name)) << name;
        EXPECT_EQ(report.cases.at(name).result, result)
            << name << ": " << report.cases.at(name).seen;
    }
    EXPECT_EQ(report.cases.at("refuse-role-broker").seen,
              "still connected 500 ms later: the Hello was not refused");
    EXPECT_EQ(report.cases.at("after-hello-not-json").seen,
              "ended the connection after a body that is no JSON");
}

// ---- check-brain -------------------------------------------------------------

// Starts the brain under check again whenever it has ended, until told to
// stop: `start` makes one run.
class BrainLoop {
  public:
    template <class Start>
    explicit BrainLoop(Start start)
        : thread_([this, start] {
              while (!stop_.load())
                  start();
          }) {}
    ~BrainLoop() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(CheckBrain, EveryCasePassesAgainstTheLibrarysBrain) {
    const std::string name = fresh_socket_name();
    auto checker = run_tool({"check-brain", name, "--timeout-ms", SOUND_PEER_TIMEOUT_MS});
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(name));
    // One brain per case: each ends after two events, as the checker asks,
    // and the loop starts the next. A brain started once the checker has
    // gone finds the name free and ends at once.
    BrainLoop brains([&] {
        auto brain = run_tool({"brain", name, "events", "--count", "2", "--data-len-only"});
        brain.wait(SCRIPT_LIMIT);
    });
    auto finished = checker.wait(SCRIPT_LIMIT);
    brains.stop();
    EXPECT_FALSE(finished.killed) << "the checker hung";
    const Report report = report_of(finished);
    expect_all_passed(report);
    for (const char* wanted :
         {"hello", "output-repeat-dropped", "output-gap-refused", "stream-gap-refused",
          "base64-strict", "frame-at-limit", "ends-on-frame-over-limit", "ends-on-goodbye"}) {
        EXPECT_TRUE(report.cases.contains(wanted)) << wanted;
    }
    EXPECT_EQ(report.cases.at("hello").seen,
              "the Hello, byte for byte the library's; stayed after a first event; ended its "
              "connection after a second event");
}

// A brain played by the test: it connects, sends `hello_body` as its Hello,
// counts every whole frame as an event, with no sequence rule and no check
// of what the frame holds, and closes after two, or when a frame does not
// come whole.
class NaiveBrain {
  public:
    NaiveBrain(std::string name, std::string hello_body)
        : thread_([this, name = std::move(name), hello_body = std::move(hello_body)] {
              while (!stop_.load()) {
                  auto stream = qel::ipc::connect(name);
                  if (!stream) {
                      // The checker is not there (yet, or any more).
                      std::this_thread::sleep_for(5ms);
                      continue;
                  }
                  std::string hello = qel::ipc::testing::frame_bytes(hello_body);
                  if (!write_raw(*stream, hello))
                      continue;
                  for (int events = 0; events < 2;) {
                      std::array<std::byte, FRAME_HEADER_LEN> header;
                      if (!read_exact(*stream, std::span<std::byte>(header)))
                          break;
                      std::string body(decode_frame_length(header), '\0');
                      if (!read_exact(*stream, std::as_writable_bytes(std::span(body))))
                          break;
                      ++events;
                  }
              }
          }) {}
    ~NaiveBrain() {
        stop_ = true;
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::string BRAIN_HELLO =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

TEST(CheckBrain, ABrainWithoutSequenceRulesFailsTheCasesThatNameThem) {
    const std::string name = fresh_socket_name();
    auto checker = run_tool(only(
        {"check-brain", name, "--timeout-ms", "500"},
        {"hello", "output-repeat-dropped", "output-gap-refused", "stream-repeat-dropped",
         "presence-repeat-and-gap", "base64-strict", "keep-alive-is-no-event", "ends-on-goodbye"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(name));
    std::optional<NaiveBrain> brain;
    brain.emplace(name, BRAIN_HELLO);
    auto finished = checker.wait(SCRIPT_LIMIT);
    brain.reset();
    const Report report = report_of(finished);
    EXPECT_EQ(report.status, 1);
    const std::map<std::string, std::string> expected = {
        {"hello", "pass"},
        {"output-repeat-dropped", "fail"},
        {"output-gap-refused", "fail"},
        {"stream-repeat-dropped", "fail"},
        {"presence-repeat-and-gap", "fail"},
        {"base64-strict", "fail"},
        // It takes a keep-alive for an event.
        {"keep-alive-is-no-event", "fail"},
        // It takes the goodbye for one more event and stays.
        {"ends-on-goodbye", "fail"},
    };
    for (const auto& [case_name, result] : expected) {
        ASSERT_TRUE(report.cases.contains(case_name)) << case_name;
        EXPECT_EQ(report.cases.at(case_name).result, result)
            << case_name << ": " << report.cases.at(case_name).seen;
    }
    EXPECT_EQ(report.cases.at("output-repeat-dropped").seen,
              "the Hello, byte for byte the library's; stayed after output seq 0; ended its "
              "connection after output seq 0 again (a repeat)");
    EXPECT_EQ(report.cases.at("ends-on-goodbye").seen,
              "the Hello, byte for byte the library's; still connected 500 ms after a goodbye "
              "\"closed\"");
}

TEST(CheckBrain, AWrongHelloFailsTheHelloWithTheRefusal) {
    const std::string name = fresh_socket_name();
    auto checker = run_tool(only({"check-brain", name}, {"hello"}));
    ASSERT_NO_FATAL_FAILURE(wait_until_bound(name));
    std::optional<NaiveBrain> brain;
    brain.emplace(
        name,
        R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})");
    auto finished = checker.wait(SCRIPT_LIMIT);
    brain.reset();
    const Report report = report_of(finished);
    EXPECT_EQ(report.status, 1);
    ASSERT_TRUE(report.cases.contains("hello"));
    EXPECT_EQ(report.cases.at("hello").result, "fail");
    EXPECT_EQ(report.cases.at("hello").seen,
              "its Hello was refused: expected peer role Brain, got Broker");
}

TEST(CheckBrain, NoBrainFailsTheFirstCaseAndRunsNoOther) {
    const std::string name = fresh_socket_name();
    const Report report = run_checker({"check-brain", name, "--connect-timeout-ms", "100"});
    EXPECT_EQ(report.status, 1);
    ASSERT_GE(report.order.size(), 2u);
    const std::string first = report.order.front();
    EXPECT_EQ(report.cases.at(first).seen, "no brain connected within 100 ms");
    for (const auto& [case_name, outcome] : report.cases) {
        EXPECT_EQ(outcome.result, "fail") << case_name;
        if (case_name != first) {
            EXPECT_EQ(outcome.seen, "not run: no brain connected within 100 ms") << case_name;
        }
    }
    ASSERT_TRUE(report.summary);
    EXPECT_EQ(report.summary->at("passed").as_uint64(), 0u);
}

TEST(CheckUsage, AnUnknownCaseIsABadArgument) {
    for (const char* command : {"check-broker", "check-brain"}) {
        auto checker = run_tool({command, fresh_socket_name(), "--case", "no-such-case"});
        auto finished = checker.wait(LINE_LIMIT);
        EXPECT_EQ(finished.status, 2) << command;
        EXPECT_EQ(finished.out, "") << command;
        EXPECT_EQ(finished.err, std::string("qel-ipc ") + command +
                                    ": no case named \"no-such-case\" (see 'qel-ipc " + command +
                                    " --help')\n")
            << command;
    }
}

}  // namespace
}  // namespace qel::ipc
