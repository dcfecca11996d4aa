// The floors: the same bytes over a plain socket pair with nothing in
// between, and the round trip with a bare reader-thread hand-off added.
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../frames.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;

namespace {

// Blocks while *word holds `expected`, or returns at once if it no longer does.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

}  // namespace

RttFigure rtt_raw() {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    SocketPair pair;
    std::thread server([&pair, &reply] {
        std::string body;
        while (raw_read_frame(pair.end(1), body)) {
            if (!raw_write_all(pair.end(1), reply))
                break;
        }
    });
    std::string body;
    const auto figure = time_round_trips([&] {
        if (!raw_write_all(pair.end(0), request) || !raw_read_frame(pair.end(0), body))
            die("raw round trip", "socket closed");
    });
    ::shutdown(pair.end(0), SHUT_RDWR);
    server.join();
    return figure;
}

// The raw round trip with what a reader thread costs at the least: the reply
// is read on a thread of its own and handed to the caller through one atomic
// word, with a futex call only when the caller is asleep. No JSON, no
// queue: the floor for a client built around a reader thread.
RttFigure rtt_hop() {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    SocketPair pair;
    std::thread server([&pair, &reply] {
        std::string body;
        while (raw_read_frame(pair.end(1), body)) {
            if (!raw_write_all(pair.end(1), reply))
                break;
        }
    });
    enum : std::uint32_t { EMPTY, WAITING, FULL, CLOSED };
    std::atomic<std::uint32_t> state{EMPTY};
    std::string reply_body;
    std::thread reader([&pair, &state, &reply_body] {
        std::string body;
        for (;;) {
            const bool more = raw_read_frame(pair.end(0), body);
            if (more)
                reply_body.swap(body);
            if (state.exchange(more ? FULL : CLOSED, std::memory_order_acq_rel) == WAITING)
                futex_wake(state);
            if (!more)
                return;
        }
    });
    const auto figure = time_round_trips([&] {
        if (!raw_write_all(pair.end(0), request))
            die("hop round trip", "socket closed");
        std::uint32_t seen = EMPTY;
        if (state.compare_exchange_strong(seen, WAITING, std::memory_order_acq_rel)) {
            do {
                futex_wait(state, WAITING);
                seen = state.load(std::memory_order_acquire);
            } while (seen == WAITING);
        }
        if (seen == CLOSED || reply_body.size() + FRAME_HEADER_LEN != reply.size())
            die("hop round trip", "no reply");
        state.store(EMPTY, std::memory_order_relaxed);
    });
    ::shutdown(pair.end(0), SHUT_RDWR);
    server.join();
    reader.join();
    return figure;
}

StreamFigure stream_raw() {
    const OutputFrames frames;
    SocketPair pair;
    std::thread sender([&pair, &frames] {
        while (raw_write_all(pair.end(1), frames.frame())) {
        }
    });
    std::vector<char> buffer(64 * 1024);
    // Read and thrown away; a "frame" here is 64 KiB of the same bytes.
    const auto figure = time_stream([&]() -> std::size_t {
        const ssize_t n = ::read(pair.end(0), buffer.data(), buffer.size());
        if (n <= 0)
            die("raw stream read", std::strerror(errno));
        return static_cast<std::size_t>(n);
    });
    ::shutdown(pair.end(0), SHUT_RDWR);
    sender.join();
    return figure;
}

// The largest frames over the socket pair, each read whole into one buffer
// that lives across frames: what the socket allows a receiver that owns and
// reuses its buffer.
StreamFigure stream_raw_frames(std::size_t chunk) {
    const OutputFrames frames(chunk);
    SocketPair pair;
    std::thread sender([&pair, &frames] {
        while (raw_write_all(pair.end(1), frames.frame())) {
        }
    });
    std::string body;
    const auto figure = time_stream([&]() -> std::size_t {
        if (!raw_read_frame(pair.end(0), body))
            die("raw stream read", std::strerror(errno));
        return FRAME_HEADER_LEN + body.size();
    });
    ::shutdown(pair.end(0), SHUT_RDWR);
    sender.join();
    return figure;
}

}  // namespace bench
