// The epoll brain again on Boost.Asio: the client's readiness handle is a
// stream_descriptor that the io_context waits on, beside a steady_timer.
// Events are taken as they come; each tick says how many came and gives up
// on a broker that has been silent too long. The end of the connection ends
// the program.
//
//   example_asio_brain NAME

#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <variant>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/msg/record_json.hpp>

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

// Takes everything queued now (the handle stays set until then): false once
// the connection has ended.
bool take_events(BrainClient& brain, std::uint64_t& events) {
    for (;;) {
        auto event = brain.try_next_event();
        if (!event && event.error().kind() == ErrorKind::InvalidData) {
            say("lost event: " + event.error().message());  // a gap: the stream goes on
            continue;
        }
        if (!event) {
            say("broker gone: " + event.error().message());
            return false;
        }
        if (!*event)
            return true;  // nothing more now: back to the loop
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
    auto brain = connect_pump(argv[1], std::nullopt);
    auto ready = brain ? brain->readiness_handle() : std::unexpected(brain.error());
    if (!ready) {
        std::fprintf(stderr, "%s\n", ready.error().message().c_str());
        return 1;
    }
    say("connected");
    (void)brain->send_envelope(NetStreamOpenReq::KIND, encode_record(NetStreamOpenReq{7, 1}));

    asio::io_context io;
    // Asio closes the descriptor it holds: it gets a copy, the client keeps
    // its own.
    asio::posix::stream_descriptor events_ready(io, ::dup(*ready));
    asio::steady_timer timer(io);
    std::uint64_t events = 0, ticks = 0, events_at_last_tick = 0;
    int silent = 0;

    std::function<void()> wait_for_events = [&] {
        events_ready.async_wait(asio::posix::stream_descriptor::wait_read, [&](auto error) {
            if (error)
                return;  // cancelled: the broker fell silent
            if (take_events(*brain, events))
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
    io.run();        // returns once neither waits any more
    brain->close();  // the reader ends and the connection goes now
    return 1;
}
