// The same request, reply and output frames over nng: req0/rep0 for the
// round trip, push0/pull0 for the stream, over abstract endpoints.
#include <fmt/format.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../frames.hpp"
#include "../sockets.hpp"

namespace bench {

namespace {

// Zero is success in nng; anything else ends the whole process, also when a server or sender
// thread makes the call.
void check_nng(int rc, std::string_view what) {
    if (rc != 0)
        die(what, nng_strerror(rc));
}

}  // namespace

RttFigure rtt_nng() {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    const std::string endpoint = fmt::format("abstract://{}", endpoint_name("nng-rtt"));
    // Dividing two durations gives a plain count, so a 2 s timeout would become 2000, the
    // milliseconds nng takes.
    const auto timeout = nng_duration(READ_TIMEOUT / 1ms);
    nng_socket rep{};
    nng_socket req{};
    check_nng(nng_rep0_open(&rep), "nng rep0");
    // Without this timeout the server thread could block in nng_recv for good and never look at
    // stop again.
    check_nng(nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, timeout), "nng recvtimeo");
    // The listener must exist before the dial below, which with flags 0 connects at once and fails
    // if nobody listens.
    check_nng(nng_listen(rep, endpoint.c_str(), nullptr, 0), "nng listen");
    check_nng(nng_req0_open(&req), "nng req0");
    check_nng(nng_socket_set_ms(req, NNG_OPT_RECVTIMEO, timeout), "nng recvtimeo");
    check_nng(nng_dial(req, endpoint.c_str(), nullptr, 0), "nng dial");

    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop.load()) {
            void* message = nullptr;
            std::size_t size = 0;
            const int rc = nng_recv(rep, &message, &size, NNG_FLAG_ALLOC);
            // An expired wait only means no request came, so the loop goes back to test stop.
            if (rc == NNG_ETIMEDOUT)
                continue;
            check_nng(rc, "nng server recv");
            nng_free(message, size);
            // Without NNG_FLAG_ALLOC nng copies the bytes and leaves the buffer to the caller, so
            // the const_cast is harmless and reply can be sent again.
            check_nng(nng_send(rep, const_cast<char*>(reply.data()), reply.size(), 0),
                      "nng server send");
        }
    });
    const auto figure = time_round_trips([&] {
        check_nng(nng_send(req, const_cast<char*>(request.data()), request.size(), 0), "nng send");
        void* message = nullptr;
        std::size_t size = 0;
        // With NNG_FLAG_ALLOC nng allocates the message, and the receiver must give it back
        // through nng_free with its size. A timeout here is fatal, unlike in the server.
        check_nng(nng_recv(req, &message, &size, NNG_FLAG_ALLOC), "nng recv");
        nng_free(message, size);
    });
    // The join may take up to one receive timeout. The sockets close only afterwards, as closing
    // rep under a waiting nng_recv would make it fail and end the program.
    stop = true;
    server.join();
    nng_close(req);
    nng_close(rep);
    return figure;
}

StreamFigure stream_nng() {
    const OutputFrames frames;
    const std::string endpoint = fmt::format("abstract://{}", endpoint_name("nng-stream"));
    nng_socket push{};
    nng_socket pull{};
    check_nng(nng_push0_open(&push), "nng push0");
    // Once the reader stops, a send can find no room; this bounds that wait to 100 ms, so the
    // sender sees stop.
    check_nng(nng_socket_set_ms(push, NNG_OPT_SENDTIMEO, 100), "nng sendtimeo");
    check_nng(nng_listen(push, endpoint.c_str(), nullptr, 0), "nng listen");
    check_nng(nng_pull0_open(&pull), "nng pull0");
    check_nng(nng_dial(pull, endpoint.c_str(), nullptr, 0), "nng dial");

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load()) {
            const int rc =
                nng_send(push, const_cast<char*>(frames.frame().data()), frames.frame().size(), 0);
            // A timed-out frame was not sent; the loop just tries the same bytes again.
            if (rc != 0 && rc != NNG_ETIMEDOUT)
                die("nng send", nng_strerror(rc));
        }
    });
    const auto figure = time_stream([&]() -> std::size_t {
        void* message = nullptr;
        std::size_t size = 0;
        check_nng(nng_recv(pull, &message, &size, NNG_FLAG_ALLOC), "nng recv");
        nng_free(message, size);
        return size;
    });
    stop = true;
    sender.join();
    nng_close(pull);
    nng_close(push);
    return figure;
}

}  // namespace bench
