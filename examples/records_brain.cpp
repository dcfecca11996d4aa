// A brain that asks the broker the daemon's own questions (daemon_records.hpp):
// which sessions it holds, answered by the catalogue's "sessions-reply", and
// how long it has been up, answered by the daemon's own "uptime-reply". Both
// requests go out typed and both answers come back typed, among the output
// events the broker streams meanwhile; then it exits.
//
//   example_records_brain NAME

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include <qel/ipc/brain/client.hpp>

#include "daemon_records.hpp"

using namespace qel::ipc;
using namespace daemon_records;
using namespace std::chrono_literals;

namespace {

constexpr auto READ_TIMEOUT = 2s;
// How long the broker has to answer both, however many other events come:
// each read's deadline starts afresh, so output alone would keep a lost
// answer waited for without end.
constexpr auto ANSWER_TIMEOUT = 3s;
constexpr std::uint64_t OP_ID = 5;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// What went wrong, or nothing once both answers are in.
std::optional<IoError> ask(BrainClient& brain) {
    if (auto sent = brain.send(SessionsRequest{.include_idle = true}); !sent)
        return sent.error();
    if (auto sent = brain.send(UptimeRequest{.op_id = OP_ID}); !sent)
        return sent.error();
    const auto answer_by = SteadyClock::now() + ANSWER_TIMEOUT;
    bool sessions_answered = false;
    bool uptime_answered = false;
    while (!sessions_answered || !uptime_answered) {
        // The read's deadline, or the answers' when that comes first.
        const Deadline read_by = brain.read_deadline();
        auto event = brain.next_event<DaemonEvents>(
            read_by && *read_by < answer_by ? read_by : Deadline(answer_by));
        if (!event && event.error() == read_deadline_elapsed() && SteadyClock::now() >= answer_by)
            return IoError(ErrorKind::TimedOut, "no answer to sessions and uptime");
        if (!event)
            return event.error();
        if (const auto* sessions = std::get_if<SessionsReply>(&*event)) {
            for (const SessionInfo& session : sessions->sessions)
                say("session " + std::to_string(session.session_id) + " on " + session.endpoint);
            sessions_answered = true;
        } else if (const auto* uptime = std::get_if<UptimeReply>(&*event)) {
            say("uptime for op " + (uptime->op_id ? std::to_string(*uptime->op_id) : "none") +
                " from " + uptime->broker + ": " + std::to_string(uptime->ticks) + " ticks");
            uptime_answered = true;
        }
        // Output and whatever else the broker sends meanwhile: not asked for.
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    auto brain = connect_pump(argv[1], READ_TIMEOUT);
    if (!brain) {
        say("failed: " + brain.error().message());
        return 1;
    }
    say("connected");
    const auto failed = ask(*brain);
    brain->close();
    if (failed) {
        say("failed: " + failed->message());
        return 1;
    }
    return 0;
}
