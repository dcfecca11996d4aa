// A brain under its own supervisor, as the daemon's pump runs one: connect in
// pump mode, ask the broker for a network stream, consume events. A broker
// that says nothing for READ_TIMEOUT, no answer within ANSWER_TIMEOUT, a
// sequence gap or a connection that is lost ends the round; the client is
// closed and the loop connects again after a pause.
//
//   example_brain NAME

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include <qel/ipc/brain/client.hpp>

using namespace qel::ipc;
using namespace std::chrono_literals;

namespace {

constexpr auto READ_TIMEOUT = 500ms;
// How long the broker has to answer, however many other events come.
constexpr auto ANSWER_TIMEOUT = 2s;
constexpr auto PAUSE = 100ms;
constexpr std::uint64_t CONN_ID = 7;

// One line per happening, flushed at once so that a pipe shows it live.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// One connection's life: what ended it comes back.
IoError pump(BrainClient& brain, std::uint64_t op_id) {
    // The request is sent here and its answer picked out of the events:
    // open_net_stream would wait for it alone, dropping the output that
    // arrives meanwhile.
    const NetStreamOpenReq request{.conn_id = CONN_ID, .op_id = op_id};
    if (auto sent = brain.send(request); !sent)
        return sent.error();
    const auto answer_by = SteadyClock::now() + ANSWER_TIMEOUT;
    bool answered = false;

    for (;;) {
        auto event = brain.next_event(brain.read_deadline());
        if (!event && event.error().sequence_gap()) {
            // A gap ends the connection. Its sequence refuses every later
            // event until the number it waits for comes, which a broker never
            // sends again: on this connection that sequence is over. A new
            // connection starts the numbers again.
            return event.error();
        }
        if (!event && event.error().kind() == ErrorKind::InvalidData) {
            // A payload that does not decode: that event is lost, and the
            // stream goes on with the next.
            say("lost event: " + event.error().message());
            continue;
        }
        if (!event)
            return event.error();  // TimedOut, UnexpectedEof, the socket's own
        if (const auto* output = std::get_if<OutputChunk>(&*event)) {
            say("output seq " + std::to_string(output->seq) + ": " +
                std::string(output->data.begin(), output->data.end()));
        } else if (const auto* opened = std::get_if<NetStreamOpened>(&*event);
                   opened != nullptr && opened->op_id == op_id) {
            say("opened stream " + std::to_string(opened->stream_id));
            answered = true;
        } else if (std::holds_alternative<KeepAlive>(*event)) {
            // The broker still serves this brain and has nothing to say: the
            // loop takes a new deadline, nothing more.
        } else {
            say("event " + std::string(kind_of(*event)));
        }
        if (!answered && SteadyClock::now() > answer_by)
            return IoError(ErrorKind::TimedOut, "no answer to net-stream-open");
    }
}

IoError connect_and_pump(const std::string& name, std::uint64_t op_id) {
    auto brain = connect_pump(name, READ_TIMEOUT, PumpOptions{.max_queued_bytes = 16 << 20});
    if (!brain)
        return brain.error();  // nobody bound the name, or another user did
    say("connected");
    IoError ended = pump(*brain, op_id);
    // Ends the reader thread and releases the connection now. Merely dropped,
    // the client would leave its reader blocked until the broker writes or
    // closes: a stopped broker would collect one thread and descriptor per
    // round.
    brain->close();
    return ended;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    for (std::uint64_t restarts = 1;; ++restarts) {
        const IoError ended = connect_and_pump(argv[1], restarts);
        say("reconnecting after: " + std::string(kind_name(ended.kind())) + ": " + ended.message() +
            " (restart " + std::to_string(restarts) + ")");
        std::this_thread::sleep_for(PAUSE);
    }
}
