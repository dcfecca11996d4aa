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

class Pump {
  public:
    Pump(asio::io_context& io, BrainClient& brain, BrainClient::ReadinessHandle ready)
        // Asio closes the descriptor it holds: it gets a copy, the client
        // keeps its own.
        : brain_(brain), ready_(io, ::dup(ready)), timer_(io) {}

    void start() {
        wait_for_events();
        wait_for_tick();
    }

  private:
    void wait_for_events() {
        ready_.async_wait(asio::posix::stream_descriptor::wait_read, [this](auto error) {
            if (!error && take_events())
                wait_for_events();
        });
    }

    void wait_for_tick() {
        timer_.expires_after(TICK);
        timer_.async_wait([this](auto error) {
            if (error)
                return;  // cancelled: the connection has ended
            silent_ = events_ == events_at_last_tick_ ? silent_ + 1 : 0;
            events_at_last_tick_ = events_;
            say("tick " + std::to_string(++ticks_) + ": " + std::to_string(events_) + " events");
            if (silent_ < SILENT_TICKS)
                return wait_for_tick();
            say("broker silent for " + std::to_string(silent_) + " ticks");
            ready_.cancel();
        });
    }

    // Takes everything queued now (the handle is set until then): false once
    // the connection has ended.
    bool take_events() {
        for (;;) {
            auto event = brain_.try_next_event();
            if (!event && event.error().kind() == ErrorKind::InvalidData) {
                say("lost event: " + event.error().message());  // a gap: the stream goes on
                continue;
            }
            if (!event) {
                say("broker gone: " + event.error().message());
                timer_.cancel();
                return false;
            }
            if (!*event)
                return true;
            ++events_;
            if (const auto* output = std::get_if<OutputChunk>(&**event))
                say("output seq " + std::to_string(output->seq) + ": " +
                    std::string(output->data.begin(), output->data.end()));
            else if (const auto* opened = std::get_if<NetStreamOpened>(&**event))
                say("opened stream " + std::to_string(opened->stream_id));
            else
                say("event " + std::string(kind_of(**event)));
        }
    }

    BrainClient& brain_;
    asio::posix::stream_descriptor ready_;
    asio::steady_timer timer_;
    std::uint64_t events_ = 0, events_at_last_tick_ = 0, ticks_ = 0;
    int silent_ = 0;
};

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
    Pump pump(io, *brain, *ready);
    pump.start();
    io.run();  // returns once the connection has ended or the broker fell silent
    brain->close();
    return 1;
}
