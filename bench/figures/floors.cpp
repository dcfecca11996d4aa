// The floors: the same bytes over a plain socket pair with nothing in
// between, and the round trip with a bare reader-thread hand-off added; and
// the machine's own limits under them, a copy of a frame and a futex
// wake-up from one CPU to another.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// The 64 KiB frames written whole, one after the other, and read in reads of
// up to `read_size` bytes that are thrown away; a "frame" of the figure is
// what one read brought.
StreamFigure drain(Buffers buffers, std::size_t read_size) {
    const OutputFrames frames;
    SocketPair pair(buffers);
    std::thread sender([&pair, &frames] {
        while (raw_write_all(pair.end(1), frames.frame())) {
        }
    });
    std::vector<char> buffer(read_size);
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

}  // namespace

StreamFigure stream_raw() {
    return drain(Buffers::Widened, DRAIN_READ);
}

StreamFigure stream_raw_default() {
    return drain(Buffers::Default, DEFAULT_DRAIN_READ);
}

StreamFigure memcpy_frames() {
    const OutputFrames frames;
    const std::string& source = frames.frame();
    std::vector<char> target(source.size());
    return time_stream([&]() -> std::size_t {
        std::memcpy(target.data(), source.data(), source.size());
        // The copy is used, as far as the compiler knows.
        asm volatile("" : : "r"(target.data()) : "memory");
        return source.size();
    });
}

namespace {

// The CPUs this process may run on, in order.
std::vector<std::size_t> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        die("sched_getaffinity", std::strerror(errno));
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    }
    return cpus;
}

void pin_to(std::size_t cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0)
        die("pthread_setaffinity_np", "cannot pin a thread");
}

}  // namespace

FutexFigure futex_ping_pong() {
    const std::vector<std::size_t> cpus = allowed_cpus();
    if (cpus.empty())
        die("futex ping-pong", "no CPU to run on");
    const std::size_t first = cpus.front();
    const std::size_t second = cpus.size() > 1 ? cpus[1] : cpus.front();
    // Whose turn it is: PING for the timing thread, PONG for its partner,
    // STOP to end. Each side sleeps on the word until its turn comes, so
    // every hand-off is one FUTEX_WAKE and one waiter woken by it.
    enum : std::uint32_t { PING, PONG, STOP };
    std::atomic<std::uint32_t> turn{PING};
    std::atomic<std::uint64_t> woken{0};
    std::atomic<std::uint64_t> passes{0};
    const auto pass = [&](std::uint32_t to) {
        turn.store(to, std::memory_order_release);
        passes.fetch_add(1, std::memory_order_relaxed);
        if (::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&turn), FUTEX_WAKE_PRIVATE, 1,
                      nullptr, nullptr, 0) == 1)
            woken.fetch_add(1, std::memory_order_relaxed);
    };
    const auto await = [&](std::uint32_t mine) {
        for (std::uint32_t seen = turn.load(std::memory_order_acquire); seen != mine;
             seen = turn.load(std::memory_order_acquire)) {
            if (seen == STOP)
                return false;
            futex_wait(turn, seen);
        }
        return true;
    };
    std::thread partner([&] {
        pin_to(second);
        while (await(PONG))
            pass(PING);
    });
    FutexFigure figure;
    std::thread timer([&] {
        pin_to(first);
        // One call is two hand-offs: there and back.
        const RttFigure there_and_back = time_round_trips([&] {
            pass(PONG);
            await(PING);
        });
        figure.per_wake_us = there_and_back.median_us / 2;
        turn.store(STOP, std::memory_order_release);
        futex_wake(turn);
    });
    timer.join();
    partner.join();
    figure.cpus = first == second ? 1 : 2;
    figure.woken_share = double(woken.load()) / double(std::max<std::uint64_t>(passes.load(), 1));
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
