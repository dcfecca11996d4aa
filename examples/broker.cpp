// A broker as a daemon runs one: it binds a name, takes brains one after
// another, streams a session's output to the brain it has and answers each
// "net-stream-open", and the daemon's own requests (daemon_records.hpp):
// "sessions" with the catalogue's "sessions-reply", "uptime" with its own
// "uptime-reply". A brain that dies or is replaced ends only its own
// thread; the broker goes on and takes the next.
//
//   example_broker NAME

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <qel/ipc/broker/broker.hpp>

#include "daemon_records.hpp"

using namespace qel::ipc;
using namespace daemon_records;
using namespace std::chrono_literals;

namespace {

// The session's output, a tick every TICK: what the brain shows.
constexpr auto TICK = 10ms;
// A keep-alive after this long with nothing written, well inside the
// brain's read timeout (500 ms): a brain is kept alive by the serving thread
// itself, ticks or none, and times out only once that thread stops calling.
constexpr auto KEEPALIVE = 100ms;
constexpr std::uint64_t SESSION_ID = 1;
// Stream ids stay unique over the broker's life, whatever brain asks.
std::atomic<std::uint64_t> next_stream_id{1};

// One line per happening, flushed at once so that a pipe shows it live.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Whether a send went, and once it did not, the brain let go of, said why.
//
// write_deadline_elapsed() is no end of the connection: the brain is still
// there, but its write queue stayed full for a whole write_timeout, and the
// frame was not sent. Sending again would wait for room again, as long as the
// brain takes to read (for ever, if it never does), holding this thread and
// the queue. This broker ends such a brain instead: the frame it missed is
// then no silent hole in a stream that goes on, but the end of a connection,
// after which the brain's supervisor connects again and asks afresh.
bool sent(BrainConnection& brain, const IoResult<void>& result) {
    if (result)
        return true;
    if (result.error() == write_deadline_elapsed()) {
        brain.close();
        say("brain fell behind, ended: " + result.error().message());
    } else {
        say("brain gone: " + result.error().message());
    }
    return false;
}

// Answers requests between ticks of output until the brain goes.
void serve(BrainConnection brain) {
    for (std::uint64_t tick = 0;; ++tick) {
        const auto next_tick = SteadyClock::now() + TICK;
        for (;;) {
            // The catalogue's requests and the daemon's own, typed alike.
            auto request = brain.next_request<DaemonRequests>(next_tick);
            if (!request && request.error() == broker_read_deadline_elapsed())
                break;
            if (!request && request.error().kind() == ErrorKind::InvalidData)
                continue;  // one bad frame; the brain goes on
            if (!request)
                return say("brain gone: " + request.error().message());
            // Each request gets one answer; a request of a kind this broker
            // does not serve gets none.
            IoResult<void> answered;
            if (const auto* open = std::get_if<NetStreamOpenReq>(&*request)) {
                const NetStreamOpened opened{.stream_id = next_stream_id++,
                                             .conn_id = open->conn_id,
                                             .op_id = open->op_id,
                                             .applied_now = true};
                say("opened stream " + std::to_string(opened.stream_id) + " for conn " +
                    std::to_string(opened.conn_id));
                answered = brain.send(opened);
            } else if (std::holds_alternative<SessionsRequest>(*request)) {
                say("sessions asked");
                answered =
                    brain.send(SessionsReply{.sessions = {{.session_id = SESSION_ID,
                                                           .endpoint = "pty",
                                                           .resume_seq = brain.next_output_seq(),
                                                           .controller_by = std::nullopt}}});
            } else if (const auto* uptime = std::get_if<UptimeRequest>(&*request)) {
                say("uptime asked");
                answered = brain.send(
                    UptimeReply{.op_id = uptime->op_id, .ticks = tick, .broker = "example_broker"});
            }
            if (!sent(brain, answered))
                return;
        }
        // send_output numbers from 0 on each connection, as a new brain expects.
        const std::string text = "tick " + std::to_string(tick);
        const auto output = brain.send_output(
            SESSION_ID, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!sent(brain, output))
            return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    auto listener = BrokerListener::bind(argv[1], {.keepalive_interval = KEEPALIVE});
    if (!listener) {
        std::fprintf(stderr, "bind %s: %s\n", argv[1], listener.error().message().c_str());
        return 1;
    }
    say(std::string("listening on ") + argv[1]);

    std::thread serving;
    for (;;) {
        // No deadline: this thread waits for brains and nothing else. (A
        // deadline would turn no brain away: one whose Hello is not whole by
        // then stays pending for the next call.)
        auto brain = listener->accept();
        if (!brain) {
            // A brain whose Hello was refused, or a listener in trouble:
            // a pause keeps the latter from spinning.
            say("accept: " + brain.error().message());
            std::this_thread::sleep_for(TICK);
            continue;
        }
        say("brain connected");
        // Accepting ended the older brain (WhenBrainConnected::ReplaceOlder),
        // so its thread fails its next call and returns.
        if (serving.joinable())
            serving.join();
        serving = std::thread(serve, std::move(*brain));
    }
}
