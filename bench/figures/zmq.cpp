// The same request, reply and output frames over ZeroMQ: REQ/REP for the
// round trip, PUSH/PULL for the stream, over abstract ipc endpoints.
#include <fmt/format.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../frames.hpp"
#include "../sockets.hpp"

namespace bench {

namespace {

// ZeroMQ calls return -1 on failure, while success is 0 or a byte count, so one test serves both
// kinds. zmq_errno belongs to the calling thread, so the check must run on the thread that made
// the call.
void check_zmq(int rc, std::string_view what) {
    if (rc < 0)
        die(what, zmq_strerror(zmq_errno()));
}

}  // namespace

// REQ and REP each alternate strictly between send and receive, so one request is in flight at a
// time and each sample covers a full exchange.
RttFigure rtt_zmq() {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    const std::string endpoint = fmt::format("ipc://@{}", endpoint_name("zmq-rtt"));
    void* context = zmq_ctx_new();
    const int timeout_ms = int(READ_TIMEOUT / 1ms);
    // Without a zero linger, zmq_ctx_term could wait for messages still queued to a peer that has
    // gone.
    const int linger = 0;
    void* rep = zmq_socket(context, ZMQ_REP);
    check_zmq(zmq_setsockopt(rep, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms), "zmq rcvtimeo");
    check_zmq(zmq_setsockopt(rep, ZMQ_LINGER, &linger, sizeof linger), "zmq linger");
    check_zmq(zmq_bind(rep, endpoint.c_str()), "zmq bind");
    void* req = zmq_socket(context, ZMQ_REQ);
    check_zmq(zmq_setsockopt(req, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms), "zmq rcvtimeo");
    check_zmq(zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger), "zmq linger");
    check_zmq(zmq_connect(req, endpoint.c_str()), "zmq connect");

    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::vector<char> buffer(4096);
        while (!stop.load()) {
            if (zmq_recv(rep, buffer.data(), buffer.size(), 0) < 0) {
                // EAGAIN here means the receive timeout ran out with no request; going round again
                // is how the idle server gets to see stop.
                if (zmq_errno() == EAGAIN)
                    continue;
                die("zmq server recv", zmq_strerror(zmq_errno()));
            }
            check_zmq(zmq_send(rep, reply.data(), reply.size(), 0), "zmq server send");
        }
    });
    std::vector<char> buffer(4096);
    const auto figure = time_round_trips([&] {
        check_zmq(zmq_send(req, request.data(), request.size(), 0), "zmq send");
        check_zmq(zmq_recv(req, buffer.data(), buffer.size(), 0), "zmq recv");
    });
    // The last reply has arrived by now, so the server is at or near its next receive and leaves
    // within about one READ_TIMEOUT. Joining comes before the closes because a ZeroMQ socket must
    // not be used by two threads at once.
    stop = true;
    server.join();
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(context);
    return figure;
}

// A sender thread pushes the same seq 0 frame over and over while the calling thread pulls and
// counts whole messages, length header included.
StreamFigure stream_zmq() {
    const OutputFrames frames;
    const std::string endpoint = fmt::format("ipc://@{}", endpoint_name("zmq-stream"));
    void* context = zmq_ctx_new();
    const int linger = 0;
    // Bounds how long a send can block when the queue is full, so that the sender returns to its
    // stop check.
    const int send_timeout_ms = 100;
    void* push = zmq_socket(context, ZMQ_PUSH);
    check_zmq(zmq_setsockopt(push, ZMQ_LINGER, &linger, sizeof linger), "zmq linger");
    check_zmq(zmq_setsockopt(push, ZMQ_SNDTIMEO, &send_timeout_ms, sizeof send_timeout_ms),
              "zmq sndtimeo");
    check_zmq(zmq_bind(push, endpoint.c_str()), "zmq bind");
    void* pull = zmq_socket(context, ZMQ_PULL);
    check_zmq(zmq_setsockopt(pull, ZMQ_LINGER, &linger, sizeof linger), "zmq linger");
    check_zmq(zmq_connect(pull, endpoint.c_str()), "zmq connect");

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load()) {
            // A timed-out send queued nothing, so EAGAIN just leads to another try with the same
            // frame.
            if (zmq_send(push, frames.frame().data(), frames.frame().size(), 0) < 0 &&
                zmq_errno() != EAGAIN)
                die("zmq send", zmq_strerror(zmq_errno()));
        }
    });
    const auto figure = time_stream([&]() -> std::size_t {
        zmq_msg_t message;
        zmq_msg_init(&message);
        check_zmq(zmq_msg_recv(&message, pull, 0), "zmq recv");
        // The size has to be read before the close, which releases the message.
        const std::size_t size = zmq_msg_size(&message);
        zmq_msg_close(&message);
        return size;
    });
    // Nobody drains the queue from here on, so the sender may be blocked in a full send; its
    // timeout ends that and lets the join return.
    stop = true;
    sender.join();
    zmq_close(pull);
    zmq_close(push);
    // Blocks until every socket of the context is closed, so it has to come last.
    zmq_ctx_term(context);
    return figure;
}

}  // namespace bench
