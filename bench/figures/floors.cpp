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
#include <optional>
#include <string>
#include <string_view>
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

namespace {

// The server every round trip floor talks to: reads each request with two
// reads and answers it from bytes made once, as the other figures' servers do.
std::thread echo_server(const SocketPair& pair, const std::string& reply) {
    return std::thread([&pair, &reply] {
        std::string body;
        while (raw_read_frame(pair.end(1), body)) {
            if (!raw_write_all(pair.end(1), reply))
                break;
        }
    });
}

// The client's side of the raw round trip; `read_reply(fd)` reads one reply
// and returns its body's size, or nothing at the end of the stream.
template <class ReadReply>
RttFigure raw_round_trips(const char* what, ReadReply read_reply) {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    SocketPair pair;
    std::thread server = echo_server(pair, reply);
    const auto figure = time_round_trips([&] {
        if (!raw_write_all(pair.end(0), request))
            die(what, "socket closed");
        const auto size = read_reply(pair.end(0));
        if (!size || *size + FRAME_HEADER_LEN != reply.size())
            die(what, "no reply");
    });
    ::shutdown(pair.end(0), SHUT_RDWR);
    server.join();
    return figure;
}

// The raw round trip with what a reader thread costs at the least: the reply
// is read on a thread of its own and handed to the caller through one atomic
// word, with a futex call only when the caller is asleep. No JSON, no
// queue: the floor for a client built around a reader thread. `read_reply`
// is as raw_round_trips' and runs on the reader thread.
template <class ReadReply>
RttFigure hop_round_trips(const char* what, ReadReply read_reply) {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    SocketPair pair;
    std::thread server = echo_server(pair, reply);
    enum : std::uint32_t { EMPTY, WAITING, FULL, CLOSED };
    std::atomic<std::uint32_t> state{EMPTY};
    std::size_t reply_size = 0;
    std::thread reader([&pair, &state, &reply_size, &read_reply] {
        for (;;) {
            const auto size = read_reply(pair.end(0));
            if (size)
                reply_size = *size;
            if (state.exchange(size ? FULL : CLOSED, std::memory_order_acq_rel) == WAITING)
                futex_wake(state);
            if (!size)
                return;
        }
    });
    const auto figure = time_round_trips([&] {
        if (!raw_write_all(pair.end(0), request))
            die(what, "socket closed");
        std::uint32_t seen = EMPTY;
        if (state.compare_exchange_strong(seen, WAITING, std::memory_order_acq_rel)) {
            do {
                futex_wait(state, WAITING);
                seen = state.load(std::memory_order_acquire);
            } while (seen == WAITING);
        }
        if (seen == CLOSED || reply_size + FRAME_HEADER_LEN != reply.size())
            die(what, "no reply");
        state.store(EMPTY, std::memory_order_relaxed);
    });
    ::shutdown(pair.end(0), SHUT_RDWR);
    server.join();
    reader.join();
    return figure;
}

// Each reply read with two reads, its length and then its body.
auto two_reads() {
    return [body = std::string()](int fd) mutable -> std::optional<std::size_t> {
        if (!raw_read_frame(fd, body))
            return std::nullopt;
        return body.size();
    };
}

// Each reply cut from a block filled by one read, as the client's reader does.
auto block_reads() {
    return [reader = std::optional<BufferedFrameReader>()](
               int fd) mutable -> std::optional<std::size_t> {
        if (!reader)
            reader.emplace(fd);
        std::string_view body;
        if (!reader->next(body))
            return std::nullopt;
        return body.size();
    };
}

}  // namespace

RttFigure rtt_raw() {
    return raw_round_trips("raw round trip", two_reads());
}

RttFigure rtt_raw_buffered() {
    return raw_round_trips("raw_buffered round trip", block_reads());
}

RttFigure rtt_hop() {
    return hop_round_trips("hop round trip", two_reads());
}

RttFigure rtt_hop_buffered() {
    return hop_round_trips("hop_buffered round trip", block_reads());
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

// The 64 KiB frames over the socket pair, each cut whole from a block that
// one read fills: the floor for a reader that frames the stream as the
// client's does, where stream_raw only drains the socket.
StreamFigure stream_raw_buffered() {
    const OutputFrames frames;
    SocketPair pair;
    std::thread sender([&pair, &frames] {
        while (raw_write_all(pair.end(1), frames.frame())) {
        }
    });
    BufferedFrameReader reader(pair.end(0));
    const auto figure = time_stream([&]() -> std::size_t {
        std::string_view body;
        if (!reader.next(body))
            die("raw_buffered stream read", std::strerror(errno));
        return FRAME_HEADER_LEN + body.size();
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
