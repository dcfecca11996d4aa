// A brain whose thread waits in one epoll loop on the client's readiness
// handle and on a timer: events are taken as they come, never waited for,
// and each tick of the timer says how many came and gives up on a broker
// that has been silent too long. A sequence gap ends the connection and the
// brain connects again; any other end of the connection ends the program.
//
//   example_epoll_brain NAME

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include <qel/ipc/brain/client.hpp>

using namespace qel::ipc;

namespace {

constexpr long TICK_MS = 100;
// Ticks without an event after which the broker counts as gone.
constexpr int SILENT_TICKS = 10;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string ending(const IoError& error) {
    return std::string(kind_name(error.kind())) + ": " + error.message();
}

// One connection: the client, its readiness handle in the loop, the request
// sent. Nothing when it cannot be had, said why.
std::optional<BrainClient> open(const char* name, int loop) {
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
    // The readiness handle is only waited on, never read: the client keeps it.
    epoll_event watch{.events = EPOLLIN, .data = {.fd = *ready}};
    ::epoll_ctl(loop, EPOLL_CTL_ADD, *ready, &watch);
    return std::move(*brain);
}

// What taking the events queued now came to.
enum class Taken {
    // Nothing more now: back to the loop.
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
    const int loop = ::epoll_create1(EPOLL_CLOEXEC);
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (loop < 0 || timer < 0) {
        std::perror("epoll or timer");
        return 1;
    }
    const itimerspec every{{0, TICK_MS * 1000000}, {0, TICK_MS * 1000000}};
    ::timerfd_settime(timer, 0, &every, nullptr);
    epoll_event watch{.events = EPOLLIN, .data = {.fd = timer}};
    ::epoll_ctl(loop, EPOLL_CTL_ADD, timer, &watch);

    auto brain = open(argv[1], loop);
    std::uint64_t events = 0, ticks = 0, events_at_last_tick = 0;
    int silent = 0;
    while (brain) {
        epoll_event woke[2];
        const int n = ::epoll_wait(loop, woke, 2, -1);
        for (int i = 0; i < n && brain; ++i) {
            if (woke[i].data.fd != timer) {
                const Taken taken = take_events(*brain, events);
                if (taken == Taken::All)
                    continue;
                // Out of the loop before the client closes it.
                ::epoll_ctl(loop, EPOLL_CTL_DEL, woke[i].data.fd, nullptr);
                brain->close();
                brain.reset();
                if (taken == Taken::Gap)
                    brain = open(argv[1], loop);
                continue;
            }
            std::uint64_t expirations = 0;
            (void)::read(timer, &expirations, sizeof expirations);
            silent = events == events_at_last_tick ? silent + 1 : 0;
            events_at_last_tick = events;
            say("tick " + std::to_string(++ticks) + ": " + std::to_string(events) + " events");
            if (silent == SILENT_TICKS) {
                say("broker silent for " + std::to_string(silent) + " ticks");
                if (auto ready = brain->readiness_handle(); ready)
                    ::epoll_ctl(loop, EPOLL_CTL_DEL, *ready, nullptr);
                brain->close();  // the reader ends and the connection goes now
                brain.reset();
            }
        }
    }
    ::close(loop);
    ::close(timer);
    return 1;
}
