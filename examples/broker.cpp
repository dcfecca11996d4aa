// A broker as a daemon runs one: it binds a name, takes brains one after
// another, streams a session's output to the brain it has and answers each
// "net-stream-open". A brain that dies or is replaced ends only its own
// thread; the broker goes on and takes the next.
//
//   example_broker NAME

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include <qel/ipc/broker/broker.hpp>

using namespace qel::ipc;
using namespace std::chrono_literals;

namespace {

constexpr auto TICK = 10ms;
constexpr std::uint64_t SESSION_ID = 1;
// Stream ids stay unique over the broker's life, whatever brain asks.
std::atomic<std::uint64_t> next_stream_id{1};

// One line per happening, flushed at once so that a pipe shows it live.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Answers requests between ticks of output until the brain goes.
void serve(BrainConnection brain) {
    for (std::uint64_t tick = 0;; ++tick) {
        const auto next_tick = SteadyClock::now() + TICK;
        for (;;) {
            auto request = brain.next_request(next_tick);
            if (!request && request.error() == broker_read_deadline_elapsed())
                break;
            if (!request && request.error().kind() == ErrorKind::InvalidData)
                continue;  // one bad frame; the brain goes on
            if (!request)
                return say("brain gone: " + request.error().message());
            if (const auto* open = std::get_if<NetStreamOpenReq>(&*request)) {
                const NetStreamOpened opened{.stream_id = next_stream_id++,
                                             .conn_id = open->conn_id,
                                             .op_id = open->op_id,
                                             .applied_now = true};
                say("opened stream " + std::to_string(opened.stream_id) + " for conn " +
                    std::to_string(opened.conn_id));
                (void)brain.send(opened);  // a failure shows at the next send
            }
        }
        // send_output numbers from 0 on each connection, as a new brain expects.
        const std::string text = "tick " + std::to_string(tick);
        auto sent = brain.send_output(
            SESSION_ID, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!sent)
            return say("brain gone: " + sent.error().message());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    auto listener = BrokerListener::bind(argv[1]);
    if (!listener) {
        std::fprintf(stderr, "bind %s: %s\n", argv[1], listener.error().message().c_str());
        return 1;
    }
    say(std::string("listening on ") + argv[1]);

    std::thread serving;
    for (;;) {
        // No deadline: one that ended between a brain's connect and its
        // Hello would send that brain away.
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
