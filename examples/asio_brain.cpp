// The epoll brain again on Boost.Asio: the client's readiness handle is a
// stream_descriptor that the io_context waits on, beside a steady_timer.
// Events are taken as they come; each tick says how many came and gives up
// on a broker that has been silent too long. A sequence gap ends the
// connection and the brain connects again; any other end of the connection
// ends the program.
//
//   example_asio_brain NAME

#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <qel/ipc/brain/client.hpp>

using namespace qel::ipc;
namespace asio = boost::asio;

namespace {

constexpr auto TICK = std::chrono::milliseconds(100);
// Ticks without an event after which the broker counts as gone.
constexpr int SILENT_TICKS = 10;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string ending(const IoError& error) {
    return std::string(kind_name(error.kind())) + ": " + error.message();
}

// One connection, the request sent: the client, and a copy of its
// readiness handle for Asio, which closes the descriptor it holds (the
// client keeps its own). Nothing when it cannot be had, said why.
std::optional<BrainClient> open(const char* name, asio::posix::stream_descriptor& ready_copy) {
    auto brain = connect_pump(name, std::nullopt);
    auto ready = brain ? brain->readiness_handle() : std::unexpected(brain.error());
    if (!ready) {
        say("broker gone: " + ready.error().message());
        return std::nullopt;
    }
    say("connected");
    if (auto sent = brain->send(NetStreamOpenReq{.conn_id = 7, .op_id = 1}); !sent) {
        say("broker gone: " + sent.error().message());
        brain->close();
        return std::nullopt;
    }
    ready_copy.assign(::dup(*ready));
    return std::move(*brain);
}

// What taking the events queued now came to.
enum class Taken {
    // Nothing more now (the handle stays set until then): back to the loop.
    All,
    // A sequence gap: this connection is over, a new one starts afresh.
    Gap,
    // The connection has ended.
    Ended,
};

Taken take_events(BrainClient& brain, std::uint64_t& events) {
    for (;;) {
        auto event = brain.try_next_event();
        if (!event && event.error().sequence_gap()) {
            // Its sequence refuses every later event until the number it
            // waits for comes, which a broker never sends again.
            say("reconnecting after: " + ending(event.error()));
            return Taken::Gap;
        }
        if (!event && event.error().kind() == ErrorKind::InvalidData) {
            // A payload that does not decode: that event is lost, the
            // stream goes on.
            say("lost event: " + event.error().message());
            continue;
        }
        if (!event) {
            say("broker gone: " + event.error().message());
            return Taken::Ended;
        }
        if (!*event)
            return Taken::All;
        ++events;
        if (const auto* output = std::get_if<OutputChunk>(&**event))
            say("output seq " + std::to_string(output->seq) + ": " +
                std::string(output->data.begin(), output->data.end()));
        else if (const auto* opened = std::get_if<NetStreamOpened>(&**event))
            say("opened stream " + std::to_string(opened->stream_id));
        else
            say("event " + std::string(kind_of(**event)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    asio::io_context io;
    asio::posix::stream_descriptor events_ready(io);
    asio::steady_timer timer(io);
    auto brain = open(argv[1], events_ready);
    if (!brain)
        return 1;
    std::uint64_t events = 0, ticks = 0, events_at_last_tick = 0;
    int silent = 0;

    std::function<void()> wait_for_events = [&] {
        events_ready.async_wait(asio::posix::stream_descriptor::wait_read, [&](auto error) {
            if (error)
                return;  // cancelled: the broker fell silent
            const Taken taken = take_events(*brain, events);
            if (taken == Taken::All)
                return wait_for_events();
            events_ready.close();
            brain->close();
            brain.reset();
            if (taken == Taken::Gap && (brain = open(argv[1], events_ready)))
                return wait_for_events();
            timer.cancel();
        });
    };
    std::function<void()> wait_for_tick = [&] {
        timer.expires_after(TICK);
        timer.async_wait([&](auto error) {
            if (error)
                return;  // cancelled: the connection has ended
            silent = events == events_at_last_tick ? silent + 1 : 0;
            events_at_last_tick = events;
            say("tick " + std::to_string(++ticks) + ": " + std::to_string(events) + " events");
            if (silent < SILENT_TICKS)
                return wait_for_tick();
            say("broker silent for " + std::to_string(silent) + " ticks");
            events_ready.cancel();
        });
    };
    wait_for_events();
    wait_for_tick();
    io.run();  // returns once neither waits any more
    if (brain)
        brain->close();  // the reader ends and the connection goes now
    return 1;
}
