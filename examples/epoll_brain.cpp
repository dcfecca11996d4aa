// A brain whose thread waits in one epoll loop on the client's readiness
// handle and on a timer: events are taken as they come, never waited for,
// and each tick of the timer says how many came and gives up on a broker
// that has been silent too long. The end of the connection ends the program.
//
//   example_epoll_brain NAME

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <variant>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/msg/record_json.hpp>

using namespace qel::ipc;

namespace {

constexpr long TICK_MS = 100;
// Ticks without an event after which the broker counts as gone.
constexpr int SILENT_TICKS = 10;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Takes everything queued now: false once the connection has ended.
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

    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const itimerspec every{{0, TICK_MS * 1000000}, {0, TICK_MS * 1000000}};
    ::timerfd_settime(timer, 0, &every, nullptr);
    const int loop = ::epoll_create1(EPOLL_CLOEXEC);
    // The readiness handle is only waited on, never read: the client keeps it.
    for (const int fd : {*ready, timer}) {
        epoll_event watch{.events = EPOLLIN, .data = {.fd = fd}};
        ::epoll_ctl(loop, EPOLL_CTL_ADD, fd, &watch);
    }

    std::uint64_t events = 0, ticks = 0, events_at_last_tick = 0;
    int silent = 0;
    for (bool running = true; running;) {
        epoll_event woke[2];
        const int n = ::epoll_wait(loop, woke, 2, -1);
        for (int i = 0; i < n && running; ++i) {
            if (woke[i].data.fd == *ready) {
                running = take_events(*brain, events);
                continue;
            }
            std::uint64_t expirations = 0;
            (void)::read(timer, &expirations, sizeof expirations);
            silent = events == events_at_last_tick ? silent + 1 : 0;
            events_at_last_tick = events;
            say("tick " + std::to_string(++ticks) + ": " + std::to_string(events) + " events");
            if (silent == SILENT_TICKS) {
                say("broker silent for " + std::to_string(silent) + " ticks");
                running = false;
            }
        }
    }
    ::close(loop);
    ::close(timer);
    brain->close();  // the reader ends and the connection goes now
    return 1;
}
