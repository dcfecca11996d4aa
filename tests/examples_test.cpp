// The example broker and brain run as a daemon runs them: brains that die
// and come back to a broker that goes on, each served from output 0 and
// answered, the daemon's own requests too; and a brain that rides out a
// stopped broker, closing each client it gives up on, and then a dead one.
// The brains that wait in an event loop (epoll, Boost.Asio) take the same
// stream as it comes, tick on their timer meanwhile, and end on a silent
// broker and on a dead one. Both brokers answer every request of a brain
// that asks faster than it reads; every brain connects again after a
// broker (one of the test's own) loses an output.
//
// POSIX only: the test stops and kills the examples with signals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "../examples/daemon_records.hpp"
#include "support/fake_stream.hpp"
#include "support/socket_names.hpp"

extern char** environ;

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using daemon_records::UptimeReply;
using daemon_records::UptimeRequest;
using testing::fresh_socket_name;

const std::string BROKER = EXAMPLE_BROKER_PATH;
const std::string BRAIN = EXAMPLE_BRAIN_PATH;
const std::string RECORDS_BRAIN = EXAMPLE_RECORDS_BRAIN_PATH;
const std::string EPOLL_BRAIN = EXAMPLE_EPOLL_BRAIN_PATH;
const std::string ASIO_BRAIN = EXAMPLE_ASIO_BRAIN_PATH;
const std::string EPOLL_BROKER = EXAMPLE_EPOLL_BROKER_PATH;
using Clock = std::chrono::steady_clock;
// Only an example that hangs or never gets where it should reaches this.
constexpr auto LIMIT = 10s;
// Output events a brain takes after its answer before the test moves on.
constexpr std::uint64_t OUTPUTS = 5;

// An example running as a child process: its standard output read line by
// line, its standard error kept whole, signals sent to it by its pid. A
// child still running at the end is killed.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) {
            pid_ = -1;
            throw std::runtime_error("posix_spawn " + argv.front() + ": " + std::strerror(spawned));
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        kill();
        ::close(out_);
        ::close(err_);
    }

    void signal(int signal) const { ASSERT_EQ(::kill(pid_, signal), 0) << std::strerror(errno); }

    // SIGKILL, and the child reaped.
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // The exit status once the child has exited by itself, within the
    // limit; nothing when it is still running then (or was killed).
    std::optional<int> exit_status() {
        const auto deadline = Clock::now() + LIMIT;
        while (pid_ > 0 && Clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // The next line of standard output; nothing when it ends first or no
    // whole line comes by the deadline.
    std::optional<std::string> read_line(Clock::time_point deadline = Clock::now() + LIMIT) {
        for (;;) {
            if (const auto end = out_text_.find('\n'); end != std::string::npos) {
                std::string line = out_text_.substr(0, end);
                out_text_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms || !pump(static_cast<int>(left.count())))
                return std::nullopt;
        }
    }

    // Standard output's pipe, for a loop that waits on it beside its own.
    int out_fd() const noexcept { return out_; }

    // Reads what standard output has now, without waiting, and drops the
    // whole lines that are `line`, counting them; read_line still gives the
    // others. For a child whose lines would otherwise fill the pipe and stop
    // it.
    std::size_t drop_lines(std::string_view line) {
        while (pump(0)) {
        }
        std::size_t found = 0;
        std::size_t from = 0;
        std::string kept;
        for (auto end = out_text_.find('\n'); end != std::string::npos;
             end = out_text_.find('\n', from)) {
            const auto whole = std::string_view(out_text_).substr(from, end - from);
            if (whole == line)
                ++found;
            else
                kept.append(whole).push_back('\n');
            from = end + 1;
        }
        out_text_.replace(0, from, kept);
        return found;
    }

    // Standard error so far: everything written to it before now.
    const std::string& err() {
        while (pump(0)) {
        }
        return err_text_;
    }

  private:
    // Reads what either output has, waiting up to the timeout; false when
    // nothing came or standard output has ended.
    bool pump(int timeout_ms) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        if (::poll(fds, 2, timeout_ms) <= 0)
            return false;
        bool more = false;
        for (auto [polled, text] : {std::pair{fds[0], &out_text_}, std::pair{fds[1], &err_text_}}) {
            if (polled.revents == 0)
                continue;
            char chunk[4096];
            const ssize_t n = ::read(polled.fd, chunk, sizeof chunk);
            if (n > 0)
                text->append(chunk, static_cast<std::size_t>(n));
            more = more || n > 0;
        }
        return more;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_text_;
    std::string err_text_;
};

std::size_t count(std::string_view text, std::string_view line) {
    std::size_t found = 0;
    for (auto at = text.find(line); at != std::string_view::npos; at = text.find(line, at + 1))
        ++found;
    return found;
}

// Follows the brain's lines and holds them to what the example promises:
// each connection's output numbered from 0 with no gap, the broker's ticks
// intact, no event lost, restarts counted one by one.
struct BrainLog {
    std::size_t connections = 0;
    std::uint64_t restarts = 0;
    // This connection's next output number, and whether its answer came.
    std::uint64_t next_seq = 0;
    bool answered = false;
    std::vector<std::uint64_t> streams;
    // What ended each round: "TimedOut: brain IPC read deadline elapsed".
    std::vector<std::string> endings;
    // The events lost on the way ("lost event: " and why), where the test
    // makes some.
    bool losses_expected = false;
    std::vector<std::string> lost;

    void take(const std::string& line) {
        SCOPED_TRACE(line);
        if (line.starts_with("lost event: ")) {
            EXPECT_TRUE(losses_expected) << "an event lost";
            lost.push_back(line.substr(std::strlen("lost event: ")));
        } else if (line == "connected") {
            ++connections;
            next_seq = 0;
            answered = false;
        } else if (line.starts_with("output seq ")) {
            const std::string want = std::to_string(next_seq);
            EXPECT_EQ(line, "output seq " + want + ": tick " + want);
            ++next_seq;
        } else if (line.starts_with("opened stream ")) {
            EXPECT_FALSE(answered) << "one answer per request";
            answered = true;
            streams.push_back(std::stoull(line.substr(std::strlen("opened stream "))));
        } else if (line.starts_with("reconnecting after: ")) {
            const std::string tail = " (restart " + std::to_string(++restarts) + ")";
            ASSERT_TRUE(line.ends_with(tail)) << "restarts counted one by one";
            const auto from = std::strlen("reconnecting after: ");
            endings.push_back(line.substr(from, line.size() - from - tail.size()));
        } else {
            ADD_FAILURE() << "a line the brain should not print";
        }
    }
};

// Reads the brain's lines into the log until the condition holds, within
// the limit.
::testing::AssertionResult follow(Child& brain, BrainLog& log, const std::function<bool()>& until) {
    const auto deadline = Clock::now() + LIMIT;
    while (!until()) {
        auto line = brain.read_line(deadline);
        if (!line)
            return ::testing::AssertionFailure()
                   << "the brain never got there; last restart ended by "
                   << (log.endings.empty() ? "nothing" : log.endings.back());
        log.take(*line);
    }
    return ::testing::AssertionSuccess();
}

std::string ending(const IoError& error) {
    return std::string(kind_name(error.kind())) + ": " + error.message();
}

// The brain is answered and takes some output on the connection it has.
std::function<bool()> served(const BrainLog& log) {
    return [&log] { return log.answered && log.next_seq >= OUTPUTS; };
}

// The threaded broker and the one in an epoll loop serve alike.
class Brokers : public ::testing::TestWithParam<std::string> {};

TEST_P(Brokers, ServeEachNewBrainFromTheStart) {
    const std::string name = fresh_socket_name();
    Child broker({GetParam(), name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);

    std::vector<std::uint64_t> streams;
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE("brain " + std::to_string(life));
        Child brain({BRAIN, name});
        BrainLog log;
        ASSERT_TRUE(follow(brain, log, served(log)));
        EXPECT_EQ(log.connections, 1u);
        EXPECT_EQ(log.restarts, 0u);
        ASSERT_EQ(log.streams.size(), 1u);
        EXPECT_EQ(broker.read_line(), "brain connected");
        EXPECT_EQ(broker.read_line(),
                  "opened stream " + std::to_string(log.streams[0]) + " for conn 7");
        for (auto earlier : streams)
            EXPECT_NE(log.streams[0], earlier) << "a stream id the broker gave before";
        streams.push_back(log.streams[0]);

        // SIGKILL: the brain says nothing, its connection just ends.
        brain.kill();
        const auto gone = broker.read_line();
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->starts_with("brain gone: ")) << *gone;
    }
}

// A brain that stops reading for a while (stopped, its reader too) is
// caught up when it goes on: nothing lost, nothing out of order, no restart.
TEST_P(Brokers, CatchUpWithABrainThatStoppedReading) {
    const std::string name = fresh_socket_name();
    Child broker({GetParam(), name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    Child brain({BRAIN, name});
    BrainLog log;
    ASSERT_TRUE(follow(brain, log, served(log)));
    brain.signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    brain.signal(SIGCONT);
    const std::uint64_t before = log.next_seq;
    ASSERT_TRUE(follow(brain, log, [&] { return log.next_seq >= before + 3 * OUTPUTS; }));
    EXPECT_EQ(log.connections, 1u);
    EXPECT_EQ(log.restarts, 0u);
}

// ---- A brain that asks faster than it reads -------------------------------

// Requests a pipelining brain asks, and how long it may take. Each answer
// is charged about 150 bytes of the broker's write queue (its bytes and its
// slot): enough of them to pass the default 16 MiB bound.
constexpr std::uint64_t PIPELINED = 200'000;
constexpr auto PIPELINE_LIMIT = 120s;
// How long the socket may take no byte before a brain that writes first
// takes it that the broker has stopped reading it.
constexpr auto STALLED = 200ms;

// A brain of the test's own on a bare, non-blocking connection: "uptime"
// requests numbered by their op_id from 0, written as fast as the socket
// takes them, and what comes back read as it comes. Each uptime reply must
// be the answer to the next request asked; output between them is passed
// over. The broker's lines are read meanwhile, so that its standard output
// never fills and stops it.
class AskingBrain {
  public:
    AskingBrain(const std::string& name, Child& broker) : broker_(broker) {
        auto stream = connect(name);
        if (!stream)
            throw std::runtime_error("connect: " + stream.error().message());
        if (auto hello = send_hello(*stream, Role::Brain); !hello)
            throw std::runtime_error("hello: " + hello.error().message());
        auto [read, write] = split(std::move(*stream));
        fd_ = read.native_handle();
        read_.emplace(std::move(read));
        write_.emplace(std::move(write));
        if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("O_NONBLOCK: ") + std::strerror(errno));
        for (std::uint64_t op_id = 0; op_id < PIPELINED; ++op_id) {
            auto body = encode_envelope(
                Envelope(std::string(UptimeRequest::KIND), encode_record(UptimeRequest{op_id})));
            if (!body)
                throw std::runtime_error("encode: " + body.error().message());
            requests_ += qel::ipc::testing::frame_bytes(*body);
            ends_.push_back(requests_.size());
        }
    }

    // Writes and reads at once until every request is answered.
    ::testing::AssertionResult ask_while_reading() {
        const auto deadline = Clock::now() + PIPELINE_LIMIT;
        while (answered_ < PIPELINED) {
            if (auto failed = step(deadline, written_ < requests_.size(), true))
                return *failed;
        }
        return ::testing::AssertionSuccess();
    }

    // Writes until everything is written, the socket has taken nothing for
    // STALLED, or the broker has ended the connection, reading nothing
    // meanwhile.
    ::testing::AssertionResult ask_without_reading() {
        auto last_taken = Clock::now();
        while (written_ < requests_.size() && !ended_) {
            const std::size_t before = written_;
            if (auto failed = step(last_taken + STALLED, true, false))
                return *failed;
            if (written_ != before)
                last_taken = Clock::now();
            else if (Clock::now() >= last_taken + STALLED)
                break;
        }
        return ::testing::AssertionSuccess();
    }

    // Reads until every request written whole is answered.
    ::testing::AssertionResult read_answers() {
        const auto deadline = Clock::now() + PIPELINE_LIMIT;
        while (answered_ < asked()) {
            if (auto failed = step(deadline, false, true))
                return *failed;
        }
        return ::testing::AssertionSuccess();
    }

    // Reads what comes until the connection ends, within the limit: whether
    // it did.
    bool reads_to_the_end() {
        const auto deadline = Clock::now() + LIMIT;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fd{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
    }

    // Whether a write found the connection ended by the broker.
    bool ended() const { return ended_; }
    // Requests written whole so far, and answers read.
    std::uint64_t asked() const {
        return static_cast<std::uint64_t>(std::upper_bound(ends_.begin(), ends_.end(), written_) -
                                          ends_.begin());
    }
    std::uint64_t answered() const { return answered_; }
    // The broker's "uptime asked" lines so far.
    std::uint64_t told() {
        told_ += broker_.drop_lines("uptime asked");
        return told_;
    }

  private:
    // One wait for the socket (to write, to read, or both) and the broker's
    // lines, and whatever it allows; a failure, or nothing. Gives up at the
    // deadline with nothing when only writing, and with a failure otherwise.
    std::optional<::testing::AssertionResult> step(Clock::time_point deadline, bool writing,
                                                   bool reading) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms)
            return reading ? std::optional(::testing::AssertionFailure()
                                           << "answered " << answered_ << " of " << asked())
                           : std::nullopt;
        pollfd fds[2] = {
            {fd_, static_cast<short>((writing ? POLLOUT : 0) | (reading ? POLLIN : 0)), 0},
            {broker_.out_fd(), POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return ::testing::AssertionFailure() << "poll: " << std::strerror(errno);
        if (fds[1].revents != 0)
            told();
        // Writing comes first: the brain reads only while the socket takes
        // no more, so that its asking runs as far ahead as the broker lets it.
        if (writing && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
            const ssize_t n =
                ::send(fd_, requests_.data() + written_, requests_.size() - written_, MSG_NOSIGNAL);
            if (n < 0 && !reading && (errno == EPIPE || errno == ECONNRESET)) {
                ended_ = true;
                return std::nullopt;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ::testing::AssertionFailure() << "send: " << std::strerror(errno);
            written_ += n > 0 ? static_cast<std::size_t>(n) : 0;
        } else if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n == 0)
                return ::testing::AssertionFailure()
                       << "the broker closed after " << answered_ << " answers";
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return ::testing::AssertionFailure() << "recv: " << std::strerror(errno);
            if (n > 0)
                take(std::as_bytes(std::span(chunk, static_cast<std::size_t>(n))));
            if (!fault_.empty())
                return ::testing::AssertionFailure() << fault_;
        }
        return std::nullopt;
    }

    void take(std::span<const std::byte> bytes) {
        frames_.feed(bytes, [&](std::uint32_t, const IoResult<std::string_view>& body) {
            if (!fault_.empty())
                return;
            auto envelope = body ? decode_envelope(*body) : std::unexpected(body.error());
            if (!envelope) {
                fault_ = "a frame that is no envelope: " + envelope.error().message();
                return;
            }
            if (envelope->kind == "output")
                return;
            auto reply = envelope->kind == UptimeReply::KIND
                             ? decode_record<UptimeReply>(envelope->payload)
                             : std::unexpected("an envelope of kind " + envelope->kind);
            if (!reply)
                fault_ = reply.error();
            else if (reply->op_id != answered_)
                fault_ = "answer " + std::to_string(answered_) + " is for op " +
                         (reply->op_id ? std::to_string(*reply->op_id) : "none");
            else
                ++answered_;
        });
    }

    Child& broker_;
    std::optional<IpcReadHalf> read_;
    std::optional<IpcWriteHalf> write_;
    int fd_ = -1;
    // Every request's frame, one after the other, and where each ends.
    std::string requests_;
    std::vector<std::size_t> ends_;
    std::size_t written_ = 0;
    FrameCutter frames_;
    std::uint64_t answered_ = 0;
    std::uint64_t told_ = 0;
    std::string fault_;
    bool ended_ = false;
};

// A brain that writes its requests while it reads the answers, reading only
// while the socket takes no more, gets every one, in order.
TEST_P(Brokers, AnswerEveryRequestOfABrainThatAsksWhileItReads) {
    const std::string name = fresh_socket_name();
    Child broker({GetParam(), name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    AskingBrain brain(name, broker);
    ASSERT_TRUE(brain.ask_while_reading());
    EXPECT_EQ(brain.answered(), PIPELINED);
    EXPECT_EQ(brain.told(), PIPELINED);
}

// A brain that writes every request before it reads one: the broker stops
// reading it once its answers fill what the brain's queue may hold, and
// answers every request it read once the brain reads.
TEST_P(Brokers, AnswerEveryRequestOfABrainThatAsksFirstAndReadsLater) {
    const std::string name = fresh_socket_name();
    Child broker({GetParam(), name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    AskingBrain brain(name, broker);
    ASSERT_TRUE(brain.ask_without_reading());
    EXPECT_GT(brain.asked(), 0u);
    // Beyond its bound, the broker held the requests back rather than the
    // answers.
    EXPECT_LT(brain.asked(), PIPELINED);
    ASSERT_TRUE(brain.read_answers());
    EXPECT_EQ(brain.answered(), brain.asked());
    EXPECT_EQ(brain.told(), brain.asked());
}

// The threaded broker waits write_timeout for room, and then ends a brain
// that has read nothing meanwhile rather than lose the answer it could not
// send and go on.
TEST(Examples, TheThreadedBrokerEndsABrainThatStopsReading) {
    const std::string name = fresh_socket_name();
    Child broker({BROKER, name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    AskingBrain brain(name, broker);
    // Writing on for as long as the broker takes requests, however slowly
    // (a stall is no end here), until it ends the connection.
    const auto deadline = Clock::now() + LIMIT;
    while (!brain.ended() && brain.asked() < PIPELINED && Clock::now() < deadline)
        ASSERT_TRUE(brain.ask_without_reading());
    EXPECT_TRUE(brain.ended()) << brain.asked() << " requests written";
    std::optional<std::string> line;
    do {
        line = broker.read_line();
    } while (line && (*line == "uptime asked" || *line == "brain connected"));
    EXPECT_EQ(line, "brain fell behind, ended: " + write_deadline_elapsed().message());
    EXPECT_TRUE(brain.reads_to_the_end());
}

std::string broker_name(const ::testing::TestParamInfo<std::string>& broker) {
    return broker.param == EPOLL_BROKER ? "Epoll" : "Threaded";
}
INSTANTIATE_TEST_SUITE_P(Examples, Brokers, ::testing::Values(BROKER, EPOLL_BROKER), broker_name);

TEST(Examples, TheBrainRidesOutAStoppedBrokerThenADeadOne) {
    const std::string name = fresh_socket_name();
    Child broker({BROKER, name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    Child brain({BRAIN, name});
    BrainLog log;
    ASSERT_TRUE(follow(brain, log, served(log)));

    // Stopped, the broker neither writes nor closes: every round times out,
    // the ones after the first on a connection that waits in the backlog.
    broker.signal(SIGSTOP);
    const std::string timed_out = ending(read_deadline_elapsed());
    for (std::uint64_t round = 1; round <= 3; ++round) {
        ASSERT_TRUE(follow(brain, log, [&] { return log.restarts == round; }));
        EXPECT_EQ(log.endings.back(), timed_out);
        // Each client was closed before the line was written, so the reader
        // of every connection so far has ended, though the stopped broker
        // released none. (The next round may have started one more.)
        EXPECT_GE(count(brain.err(), "PUMP_IPC_READER: exited\n"), log.connections);
    }
    EXPECT_GE(log.connections, 3u);

    // Running again, the broker takes the waiting connections one after
    // another, and the brain is served from output 0 on the one it has.
    broker.signal(SIGCONT);
    const auto answers = log.streams.size();
    ASSERT_TRUE(follow(brain, log, [&] { return log.streams.size() > answers && served(log)(); }));

    // Dead, the broker is missed at once, with no timeout; then nobody is
    // there to connect to.
    broker.kill();
    const auto restarts = log.restarts;
    ASSERT_TRUE(follow(brain, log, [&] { return log.restarts == restarts + 3; }));
    const std::vector<std::string> after_death(log.endings.end() - 3, log.endings.end());
    EXPECT_TRUE(after_death[0].starts_with("UnexpectedEof: ") ||
                after_death[0].starts_with("ConnectionReset: "))
        << after_death[0];
    EXPECT_TRUE(after_death[1].starts_with("ConnectionRefused: ")) << after_death[1];
    EXPECT_TRUE(after_death[2].starts_with("ConnectionRefused: ")) << after_death[2];
    const std::string& err = brain.err();
    EXPECT_EQ(count(err, "PUMP_IPC_READER: spawned\n"), log.connections);
    EXPECT_EQ(count(err, "PUMP_IPC_READER: exited\n"), log.connections);
}

// ---- A broker that loses an output ----------------------------------------

constexpr std::uint64_t SESSION_ID = 1;
constexpr auto TICK = 10ms;

// "tick N" as output N of the session, as the example brokers send it.
OutputEvent tick_output(std::uint64_t seq) {
    const std::string text = "tick " + std::to_string(seq);
    return {.session_id = SESSION_ID,
            .seq = seq,
            .data_b64 =
                encode_base64({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})};
}

// A broker of the test's own on a thread, for what the example brokers never
// do: it binds a fresh name and runs its script with the listener, until the
// script ends or the test is done with it (the stop token, set when the
// broker is destroyed). What fails on its side fails the test.
class TestBroker {
  public:
    using Script = std::function<void(BrokerListener&, const std::stop_token&)>;

    explicit TestBroker(Script script) : name_(fresh_socket_name()) {
        auto listener = BrokerListener::bind(name_);
        if (!listener)
            throw std::runtime_error("bind: " + listener.error().message());
        thread_ =
            std::jthread([listener = std::move(*listener), script = std::move(script)](
                             const std::stop_token& stop) mutable { script(listener, stop); });
    }

    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::jthread thread_;
};

// Takes the brain's "net-stream-open" and answers it.
void answer_open(BrainConnection& brain) {
    auto request = brain.next_request(Clock::now() + LIMIT);
    ASSERT_TRUE(request) << request.error();
    const auto* open = std::get_if<NetStreamOpenReq>(&*request);
    ASSERT_NE(open, nullptr) << "a request other than net-stream-open";
    ASSERT_TRUE(brain.send(NetStreamOpened{
        .stream_id = 1, .conn_id = open->conn_id, .op_id = open->op_id, .applied_now = true}));
}

// Sends output from `seq` on, one a tick, taking the brain's requests
// meanwhile and answering none, until the test is done or the brain has gone.
void stream_output(BrainConnection& brain, std::uint64_t seq, const std::stop_token& stop) {
    for (; !stop.stop_requested(); ++seq) {
        if (!brain.send(tick_output(seq)))
            return;
        for (const auto next_tick = Clock::now() + TICK;;) {
            auto request = brain.next_request(next_tick);
            if (!request && request.error() == broker_read_deadline_elapsed())
                break;
            if (!request && request.error().kind() != ErrorKind::InvalidData)
                return;
        }
    }
}

// The first connection loses output 1: the brain is answered, gets output 0
// and then 2, 3 and on, one a tick (so that it never times out), until it
// connects again. The next connection is served from output 0, after one
// event whose payload does not decode.
void lose_one_output_then_serve(BrokerListener& listener, const std::stop_token& stop) {
    auto first = listener.accept(Clock::now() + LIMIT);
    ASSERT_TRUE(first) << first.error();
    answer_open(*first);
    ASSERT_TRUE(first->send(tick_output(0)));
    for (std::uint64_t seq = 2; !stop.stop_requested(); ++seq) {
        auto next = listener.accept(Clock::now() + TICK);
        if (next) {
            answer_open(*next);
            ASSERT_TRUE(
                next->send_envelope(Spawned::KIND, boost::json::object{{"session_id", "one"}}));
            return stream_output(*next, 0, stop);
        }
        ASSERT_EQ(next.error(), accept_deadline_elapsed());
        // Fails once the brain has left this connection, and the wait for
        // its next goes on.
        const auto sent = first->send(tick_output(seq));
        if (!sent) {
            EXPECT_NE(sent.error().kind(), ErrorKind::InvalidData) << sent.error();
        }
    }
}

std::string gap_ending(std::uint64_t got, std::uint64_t want) {
    return ending(sequence_gap_error("output", got, want));
}

// One lost output ends the connection, and the next one is served from
// output 0; a payload that does not decode is one lost event, and the
// stream goes on.
TEST(Examples, TheBrainConnectsAgainAfterAGap) {
    TestBroker broker(lose_one_output_then_serve);
    Child brain({BRAIN, broker.name()});
    BrainLog log;
    log.losses_expected = true;
    ASSERT_TRUE(follow(brain, log, [&] { return log.connections == 2 && served(log)(); }));
    EXPECT_EQ(log.restarts, 1u);
    EXPECT_EQ(log.endings, std::vector<std::string>{gap_ending(2, 1)});
    ASSERT_EQ(log.lost.size(), 1u);
    EXPECT_EQ(log.lost[0].find("gap"), std::string::npos) << log.lost[0];
}

// A broker that streams output and never answers: the records brain gives
// up on the answers at their own deadline, while output keeps coming.
TEST(Examples, TheRecordsBrainGivesUpOnAnswersThatNeverCome) {
    TestBroker broker([](BrokerListener& listener, const std::stop_token& stop) {
        auto brain = listener.accept(Clock::now() + LIMIT);
        ASSERT_TRUE(brain) << brain.error();
        stream_output(*brain, 0, stop);
    });
    Child brain({RECORDS_BRAIN, broker.name()});
    EXPECT_EQ(brain.read_line(), "connected");
    EXPECT_EQ(brain.read_line(), "failed: no answer to sessions and uptime");
    EXPECT_EQ(brain.exit_status(), 1);
}

// ---- The daemon's own records --------------------------------------------

// Requests of the daemon's own, one answered by a reply of the catalogue and
// one by a reply of its own, go out and come back typed among the output,
// each brain after the other answered on its own connection.
TEST(Examples, TheDaemonsOwnRequestsAreAnsweredTyped) {
    const std::string name = fresh_socket_name();
    Child broker({BROKER, name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE("brain " + std::to_string(life));
        Child brain({RECORDS_BRAIN, name});
        EXPECT_EQ(brain.read_line(), "connected");
        EXPECT_EQ(brain.read_line(), "session 1 on pty");
        const auto uptime = brain.read_line();
        ASSERT_TRUE(uptime);
        EXPECT_TRUE(uptime->starts_with("uptime for op 5 from example_broker: ")) << *uptime;
        EXPECT_TRUE(uptime->ends_with(" ticks")) << *uptime;
        EXPECT_EQ(brain.exit_status(), 0) << brain.err();

        EXPECT_EQ(broker.read_line(), "brain connected");
        EXPECT_EQ(broker.read_line(), "sessions asked");
        EXPECT_EQ(broker.read_line(), "uptime asked");
        const auto gone = broker.read_line();
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->starts_with("brain gone: ")) << *gone;
    }
}

// ---- Brains in an event loop ---------------------------------------------

// Follows the lines of a brain that waits on its readiness handle and a
// timer: output numbered from 0 with no gap, one answer, ticks one by one,
// and what ended it.
// A connection after the first comes only after a gap ended the one
// before, and starts afresh.
struct LoopLog {
    std::size_t connections = 0;
    std::uint64_t next_seq = 0;
    std::optional<std::uint64_t> stream;
    std::uint64_t ticks = 0;
    // What ended each connection that a new one followed, and the events
    // lost on the way, where the test makes some.
    bool losses_expected = false;
    std::vector<std::string> reconnects;
    std::vector<std::string> lost;
    std::optional<std::string> ending;

    void take(const std::string& line) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ending) << "a line after the end";
        if (line == "connected") {
            EXPECT_EQ(connections, reconnects.size()) << "a connection only after the last ended";
            ++connections;
            next_seq = 0;
            stream.reset();
        } else if (line.starts_with("reconnecting after: ")) {
            EXPECT_TRUE(losses_expected) << "a connection ended by a gap";
            reconnects.push_back(line.substr(std::strlen("reconnecting after: ")));
        } else if (line.starts_with("lost event: ")) {
            EXPECT_TRUE(losses_expected) << "an event lost";
            lost.push_back(line.substr(std::strlen("lost event: ")));
        } else if (line.starts_with("output seq ")) {
            const std::string want = std::to_string(next_seq);
            EXPECT_EQ(line, "output seq " + want + ": tick " + want);
            ++next_seq;
        } else if (line.starts_with("opened stream ")) {
            EXPECT_FALSE(stream) << "one answer per request";
            stream = std::stoull(line.substr(std::strlen("opened stream ")));
        } else if (line.starts_with("tick ")) {
            const std::string want = "tick " + std::to_string(++ticks) + ": ";
            EXPECT_TRUE(line.starts_with(want)) << "ticks counted one by one";
        } else if (line.starts_with("broker gone: ") || line.starts_with("broker silent for ")) {
            ending = line;
        } else {
            ADD_FAILURE() << "a line the brain should not print";
        }
    }
};

::testing::AssertionResult follow(Child& brain, LoopLog& log, const std::function<bool()>& until) {
    const auto deadline = Clock::now() + LIMIT;
    while (!until()) {
        auto line = brain.read_line(deadline);
        if (!line)
            return ::testing::AssertionFailure() << "the brain never got there";
        log.take(*line);
    }
    return ::testing::AssertionSuccess();
}

class LoopBrains : public ::testing::TestWithParam<std::string> {};

// Served while its timer ticks, then a stopped broker is given up on, and a
// dead one is missed at once.
TEST_P(LoopBrains, TakeTheStreamAsItComesAndEndWithTheBroker) {
    const std::string name = fresh_socket_name();
    Child broker({BROKER, name});
    ASSERT_EQ(broker.read_line(), "listening on " + name);
    {
        Child brain({GetParam(), name});
        LoopLog log;
        ASSERT_TRUE(follow(
            brain, log, [&] { return log.stream && log.next_seq >= OUTPUTS && log.ticks >= 2; }));
        EXPECT_EQ(log.connections, 1u);
        EXPECT_EQ(broker.read_line(), "brain connected");
        EXPECT_EQ(broker.read_line(),
                  "opened stream " + std::to_string(*log.stream) + " for conn 7");

        broker.signal(SIGSTOP);
        ASSERT_TRUE(follow(brain, log, [&] { return log.ending.has_value(); }));
        EXPECT_EQ(*log.ending, "broker silent for 10 ticks");
        EXPECT_EQ(brain.exit_status(), 1);
        broker.signal(SIGCONT);
        const auto gone = broker.read_line();
        ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->starts_with("brain gone: ")) << *gone;
    }
    Child brain({GetParam(), name});
    LoopLog log;
    ASSERT_TRUE(follow(brain, log, [&] { return log.stream && log.next_seq >= OUTPUTS; }));
    broker.kill();
    ASSERT_TRUE(follow(brain, log, [&] { return log.ending.has_value(); }));
    EXPECT_TRUE(log.ending->starts_with("broker gone: ")) << *log.ending;
    EXPECT_EQ(brain.exit_status(), 1);
    // Its reader was closed with the client, not left to the exit.
    EXPECT_EQ(count(brain.err(), "PUMP_IPC_READER: exited\n"), 1u);
}

// One lost output ends the connection, and the brain connects again and is
// served from output 0; a payload that does not decode is one lost event.
TEST_P(LoopBrains, ConnectAgainAfterAGap) {
    TestBroker broker(lose_one_output_then_serve);
    Child brain({GetParam(), broker.name()});
    LoopLog log;
    log.losses_expected = true;
    ASSERT_TRUE(follow(
        brain, log, [&] { return log.connections == 2 && log.stream && log.next_seq >= OUTPUTS; }));
    EXPECT_EQ(log.reconnects, std::vector<std::string>{gap_ending(2, 1)});
    ASSERT_EQ(log.lost.size(), 1u);
    EXPECT_EQ(log.lost[0].find("gap"), std::string::npos) << log.lost[0];
}

// Named by the loop they wait in.
std::string loop_name(const ::testing::TestParamInfo<std::string>& brain) {
    return brain.param == EPOLL_BRAIN ? "Epoll" : "Asio";
}
INSTANTIATE_TEST_SUITE_P(Examples, LoopBrains, ::testing::Values(EPOLL_BRAIN, ASIO_BRAIN),
                         loop_name);

}  // namespace
}  // namespace qel::ipc
