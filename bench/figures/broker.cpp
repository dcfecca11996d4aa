// The broker layer's figures: its output stream against the same frame bytes
// written by a plain loop, and a round trip with the library on both ends,
// called as blocking functions and from two event loops.
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../frames.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;

namespace {

// The brain's end of the broker stream, the same for ours and raw: it says
// Hello, then reads as fast as it can, up to DRAIN_READ bytes at a time, and
// throws the bytes away. Frames are
// counted by their sizes, not parsed, so the reader costs both senders alike.
class DiscardingBrain {
  public:
    explicit DiscardingBrain(const std::string& name)
        : stream_(must(qel::ipc::connect(name), "connect")), buffer_(DRAIN_READ) {
        must(send_hello(stream_, Role::Brain), "send hello");
    }

    // Reads the first frame whole: the figure is only fair if both senders
    // put the same bytes on the socket.
    void expect_first(const std::string& frame) {
        std::vector<std::byte> first(frame.size());
        must(read_exact(stream_, std::span(first)), "read first frame");
        if (std::memcmp(first.data(), frame.data(), frame.size()) != 0)
            die("stream_broker", "the first frame is not the prepared one");
    }

    // Reads on until `size` more bytes have come.
    void skip(std::size_t size) {
        while (ahead_ < size)
            ahead_ += must(read_some(stream_, std::span(buffer_)), "read");
        ahead_ -= size;
    }

    void shutdown() { stream_.shutdown(); }

  private:
    IpcStream stream_;
    std::vector<std::byte> buffer_;
    // Bytes read past the frames counted so far.
    std::size_t ahead_ = 0;
};

// Times the reader over the stream; each step is one frame's worth of bytes
// and yields its payload. `numbered`: frames carry seq 0, 1, 2, ... (ours);
// otherwise every frame is the one with seq 0 (raw).
StreamFigure time_discarding(DiscardingBrain& brain, const OutputFrames& frames, bool numbered) {
    brain.expect_first(frames.frame());
    std::uint64_t seq = 1;
    return time_stream([&]() -> std::size_t {
        brain.skip(numbered ? frames.frame_size(seq++) : frames.frame().size());
        return frames.chunk();
    });
}

// The broker's answer to the round trips' request: "net-stream-opened".
void answer_open(BrainConnection& brain, const BrainRequest& request, const char* figure) {
    const auto* open = std::get_if<NetStreamOpenReq>(&request);
    if (open == nullptr)
        die(figure, "not a net-stream-open");
    must(brain.send(NetStreamOpened{7, open->conn_id, open->op_id, false}), "send reply");
}

}  // namespace

StreamFigure stream_broker_ours() {
    const OutputFrames frames;
    const std::string name = endpoint_name("stream-broker-ours");
    auto listener = must(BrokerListener::bind(name), "bind");
    DiscardingBrain brain(name);
    auto connection = must(listener.accept(), "accept");
    std::atomic<bool> stop{false};
    std::thread broker([&] {
        // Each send encodes the output, numbers it and queues it for the
        // writer thread, as a broker's session would.
        for (;;) {
            auto sent = connection.send_output(1, frames.data());
            if (!sent) {
                if (!stop.load())
                    die("stream_broker ours", sent.error().message());
                return;
            }
        }
    });
    const auto figure = time_discarding(brain, frames, true);
    // The writer's next write fails, which ends the queue and the sends.
    stop = true;
    brain.shutdown();
    broker.join();
    return figure;
}

StreamFigure stream_broker_raw() {
    const OutputFrames frames;
    const std::string name = endpoint_name("stream-broker-raw");
    auto listener = must(qel::ipc::bind(name), "bind");
    DiscardingBrain brain(name);
    auto stream = must(listener.accept(), "accept");
    must(read_hello(stream, Role::Brain), "read hello");
    std::thread sender([&stream, &frames] {
        const auto bytes = std::as_bytes(std::span(frames.frame()));
        while (write_all(stream, bytes)) {
        }
    });
    const auto figure = time_discarding(brain, frames, false);
    brain.shutdown();
    sender.join();
    return figure;
}

RttFigure rtt_ours_both() {
    const std::string name = endpoint_name("rtt-both");
    auto listener = must(BrokerListener::bind(name), "bind");
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    auto brain = must(listener.accept(), "accept");
    std::thread broker([&brain] {
        // Answers every request until the brain leaves.
        for (;;) {
            auto request = brain.next_request(std::nullopt);
            if (!request) {
                if (request.error() != brain_closed())
                    die("rtt ours_both broker", request.error().message());
                return;
            }
            answer_open(brain, *request, "rtt ours_both broker");
        }
    });
    const auto figure = time_round_trips(
        [&client] { must(client.open_net_stream(1, std::nullopt), "open_net_stream"); });
    client.close();
    broker.join();
    return figure;
}

namespace {

// An epoll set that holds one level-triggered descriptor: what a daemon's
// event loop does with a readiness handle, reduced to the one source.
class OneHandleLoop {
  public:
    explicit OneHandleLoop(int handle) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        epoll_event event{};
        event.events = EPOLLIN;
        if (epoll_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, handle, &event) != 0)
            die("rtt ours_loop", "epoll set");
    }
    OneHandleLoop(const OneHandleLoop&) = delete;
    OneHandleLoop& operator=(const OneHandleLoop&) = delete;
    ~OneHandleLoop() { ::close(epoll_); }

    // Sleeps until the handle is set.
    void wait() const {
        epoll_event event{};
        while (::epoll_wait(epoll_, &event, 1, -1) != 1) {
        }
    }

  private:
    int epoll_;
};

}  // namespace

RttFigure rtt_ours_loop() {
    const std::string name = endpoint_name("rtt-loop");
    auto listener = must(BrokerListener::bind(name), "bind");
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    auto brain = must(listener.accept(), "accept");
    // The broker's loop: wait on the brain's handle, answer all it has asked.
    std::thread broker([&brain] {
        const OneHandleLoop loop(must(brain.readiness_handle(), "broker readiness handle"));
        for (;;) {
            loop.wait();
            for (;;) {
                auto request = brain.try_next_request();
                if (!request) {
                    if (request.error() != brain_closed())
                        die("rtt ours_loop broker", request.error().message());
                    return;
                }
                if (!*request)
                    break;
                answer_open(brain, **request, "rtt ours_loop broker");
            }
        }
    });
    // The brain's loop: send the request, sleep on the handle until the
    // answer is there, take it.
    const OneHandleLoop loop(must(client.readiness_handle(), "brain readiness handle"));
    std::uint64_t op_id = 0;
    const auto figure = time_round_trips([&] {
        must(client.send(NetStreamOpenReq{1, ++op_id}), "send request");
        for (;;) {
            loop.wait();
            auto event = must(client.try_next_event(), "try_next_event");
            if (!event)
                continue;
            const auto* opened = std::get_if<NetStreamOpened>(&*event);
            if (opened == nullptr || opened->op_id != op_id)
                die("rtt ours_loop brain", "not the answer to the request");
            return;
        }
    });
    client.close();
    broker.join();
    return figure;
}

}  // namespace bench
