// A broker in one thread: one epoll set holds the listener's readiness
// handle, each brain's readiness handle (its requests), the room handle of a
// brain whose write queue is full, and a timer that ticks the session's
// output. It serves as example_broker does and prints the same lines, with
// no thread of its own: no accept thread, no serving thread, and no reader
// thread per brain (the requests are read in the loop, when it asks). A
// brain's writer thread starts only once a frame does not go out whole, as
// happens to a brain that reads slowly.
//
// A brain that reads slowly loses nothing. With WhenWritesBackUp::Refuse a
// send to a full queue comes back at once with write_queue_full(): the frame
// is not queued and uses no sequence number, so it is the broker's to keep.
// An answer refused so is kept, the brain's requests are left unread (out of
// the set) until its room handle fires, and then the kept answer goes first:
// a brain that asks faster than it reads is held back by its own socket, and
// the broker holds one answer per brain at most beyond the queue's bound.
// Ticks are made when they are sent ("tick N" is output N), so a tick not
// made while the brain has no room is no loss; a daemon whose output comes
// from elsewhere leaves it there (stops reading the session) in the same way.
//
// The brains are kept alive from the loop itself: with keepalive_interval
// set, a brain's readiness handle is set when a keep-alive falls due, and
// the loop's try_next_request writes it, so the loop needs no timer of its
// own for that, and a loop that is stuck keeps nobody alive.
//
//   example_epoll_broker NAME

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <qel/ipc/broker/broker.hpp>

#include "daemon_records.hpp"

using namespace qel::ipc;
using namespace daemon_records;

namespace {

constexpr long TICK_NS = 10'000'000;
constexpr std::uint64_t SESSION_ID = 1;
// A keep-alive after this long with nothing written, well inside the
// brain's read timeout (500 ms).
constexpr auto KEEPALIVE = std::chrono::milliseconds(100);
// What an epoll entry stands for: the low bits say which source, the rest
// which brain.
constexpr std::uint64_t LISTENER = 0;
constexpr std::uint64_t TIMER = 1;
constexpr std::uint64_t REQUESTS = 2;
constexpr std::uint64_t ROOM = 3;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// What the broker answers with.
using Answer = std::variant<NetStreamOpened, SessionsReply, UptimeReply>;

struct Brain {
    BrainConnection connection;
    int requests = -1;
    // Set while its requests handle is in the set.
    bool reading = true;
    // Set while its room handle is in the set: its ticks are skipped.
    bool waiting_for_room = false;
    // The answer the write queue refused, sent once there is room and
    // before any request is read again.
    std::optional<Answer> kept;
};

class Loop {
  public:
    explicit Loop(BrokerListener listener) : listener_(std::move(listener)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (epoll_ < 0 || timer_ < 0)
            fail("epoll or timer");
        const itimerspec every{{0, TICK_NS}, {0, TICK_NS}};
        if (::timerfd_settime(timer_, 0, &every, nullptr) != 0)
            fail("timerfd_settime");
        auto handle = listener_.readiness_handle();
        if (!handle) {
            std::fprintf(stderr, "listener handle: %s\n", handle.error().message().c_str());
            std::exit(1);
        }
        watch(*handle, LISTENER);
        watch(timer_, TIMER);
    }

    [[noreturn]] void run() {
        epoll_event events[16];
        for (;;) {
            const int n = ::epoll_wait(epoll_, events, 16, -1);
            if (n < 0 && errno != EINTR)
                fail("epoll_wait");
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                const std::uint64_t id = tag >> 2;
                switch (tag & 3) {
                    case LISTENER:
                        accept_brains();
                        break;
                    case TIMER:
                        tick();
                        break;
                    case REQUESTS:
                        if (brains_.contains(id))
                            answer(id);
                        break;
                    case ROOM:
                        if (brains_.contains(id))
                            room_is_back(id);
                        break;
                }
            }
        }
    }

  private:
    void watch(int fd, std::uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
            fail("epoll_ctl add");
    }
    void unwatch(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

    void accept_brains() {
        for (;;) {
            auto brain = listener_.try_accept();
            if (!brain) {
                // One connection's failure (a refused Hello, say): the
                // handle stays set while more is there.
                return say("accept: " + brain.error().message());
            }
            if (!*brain)
                return;
            // Accepting ended the older brain (ReplaceOlder): its handle is
            // set for good, and the loop hears it go.
            auto requests = (*brain)->readiness_handle();
            if (!requests) {
                say("brain refused: " + requests.error().message());
                continue;
            }
            say("brain connected");
            const std::uint64_t id = next_id_++;
            watch(*requests, id << 2 | REQUESTS);
            brains_.emplace(id, Brain{.connection = std::move(**brain),
                                      .requests = *requests,
                                      .reading = true,
                                      .waiting_for_room = false,
                                      .kept = std::nullopt});
        }
    }

    // Everything the brain has asked, without waiting, until an answer has to
    // wait for room.
    void answer(std::uint64_t id) {
        Brain& brain = brains_.at(id);
        while (!brain.kept) {
            auto request = brain.connection.try_next_request<DaemonRequests>();
            if (!request && request.error().kind() == ErrorKind::InvalidData)
                continue;  // one bad frame; the brain goes on
            if (!request)
                return gone(id, request.error());
            if (!*request)
                return;
            if (const auto* open = std::get_if<NetStreamOpenReq>(&**request)) {
                const NetStreamOpened opened{.stream_id = next_stream_id_++,
                                             .conn_id = open->conn_id,
                                             .op_id = open->op_id,
                                             .applied_now = true};
                say("opened stream " + std::to_string(opened.stream_id) + " for conn " +
                    std::to_string(opened.conn_id));
                if (!deliver(id, opened))
                    return;
            } else if (std::holds_alternative<SessionsRequest>(**request)) {
                say("sessions asked");
                if (!deliver(id, SessionsReply{
                                     .sessions = {{.session_id = SESSION_ID,
                                                   .endpoint = "pty",
                                                   .resume_seq = brain.connection.next_output_seq(),
                                                   .controller_by = std::nullopt}}}))
                    return;
            } else if (const auto* uptime = std::get_if<UptimeRequest>(&**request)) {
                say("uptime asked");
                if (!deliver(id, UptimeReply{.op_id = uptime->op_id,
                                             .ticks = ticks_,
                                             .broker = "example_epoll_broker"}))
                    return;
            }
        }
    }

    // Sends the answer, or keeps it when the write queue is full and stops
    // reading the brain's requests until there is room: false unless it went.
    bool deliver(std::uint64_t id, Answer answer) {
        Brain& brain = brains_.at(id);
        auto sent =
            std::visit([&](const auto& record) { return brain.connection.send(record); }, answer);
        if (sent)
            return true;
        if (sent.error() != write_queue_full()) {
            gone(id, sent.error());
            return false;
        }
        brain.kept = std::move(answer);
        if (brain.reading) {
            unwatch(brain.requests);
            brain.reading = false;
        }
        wait_for_room(id);
        return false;
    }

    void tick() {
        std::uint64_t expirations = 0;
        if (::read(timer_, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
            fail("read timerfd");
        ++ticks_;
        for (auto it = brains_.begin(); it != brains_.end();) {
            const std::uint64_t id = it->first;
            Brain& brain = it->second;
            ++it;
            if (brain.waiting_for_room)
                continue;
            const std::string text = "tick " + std::to_string(brain.connection.next_output_seq());
            auto sent = brain.connection.send_output(
                SESSION_ID, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
            if (sent)
                continue;
            if (sent.error() != write_queue_full()) {
                gone(id, sent.error());
                continue;
            }
            wait_for_room(id);
        }
    }

    // Puts the brain's room handle in the set, once.
    void wait_for_room(std::uint64_t id) {
        Brain& brain = brains_.at(id);
        if (brain.waiting_for_room)
            return;
        auto room = brain.connection.room_handle();
        if (!room)
            return gone(id, room.error());
        brain.waiting_for_room = true;
        watch(*room, id << 2 | ROOM);
    }

    // There is room (or the connection has ended, and the send says so):
    // the kept answer goes first, then the requests are read again.
    void room_is_back(std::uint64_t id) {
        Brain& brain = brains_.at(id);
        if (auto room = brain.connection.room_handle(); room)
            unwatch(*room);
        brain.waiting_for_room = false;
        if (!brain.kept)
            return;
        Answer kept = std::move(*brain.kept);
        brain.kept.reset();
        if (!deliver(id, std::move(kept)))
            return;
        watch(brain.requests, id << 2 | REQUESTS);
        brain.reading = true;
    }

    void gone(std::uint64_t id, const IoError& why) {
        Brain& brain = brains_.at(id);
        // Out of the set before the handles close with the connection.
        if (brain.reading)
            unwatch(brain.requests);
        if (brain.waiting_for_room) {
            if (auto room = brain.connection.room_handle(); room)
                unwatch(*room);
        }
        say("brain gone: " + why.message());
        brains_.erase(id);
    }

    BrokerListener listener_;
    int epoll_ = -1;
    int timer_ = -1;
    std::map<std::uint64_t, Brain> brains_;
    std::uint64_t next_id_ = 0;
    std::uint64_t ticks_ = 0;
    // Stream ids stay unique over the broker's life, whatever brain asks.
    std::uint64_t next_stream_id_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    auto listener = BrokerListener::bind(
        argv[1], {.when_full = WhenWritesBackUp::Refuse, .keepalive_interval = KEEPALIVE});
    if (!listener) {
        std::fprintf(stderr, "bind %s: %s\n", argv[1], listener.error().message().c_str());
        return 1;
    }
    say(std::string("listening on ") + argv[1]);
    Loop(std::move(*listener)).run();
}
