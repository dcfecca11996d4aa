// One run of every figure: the brain client's request round trip and output
// stream against the same bytes over a plain socket pair, ZeroMQ and nng; the
// round trip of a bare reader-thread hand-off (the floor of a design with a
// reader thread); a stream of the largest frames; the allocations and page
// faults the client costs; and how far past a read deadline a silent broker's
// request ends.
//
//   qel_bench [OUTPUT_DIR]
//   qel_bench --only stream-ours|stream-ours-unbounded|stream-ours-64m|stream16m-ours|
//                    rtt-ours|rtt-hop|deadline
//
// Prints one `NAME key=value ...` line per figure and the ratios last; writes
// results.json, ratios.svg and results.md (the README's tables) into
// OUTPUT_DIR (default: the current directory). Every timed figure runs for
// about two seconds after a short warm-up.

#include <fmt/format.h>
#include <linux/futex.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qel/ipc/brain/base64.hpp>
#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

namespace {

using namespace qel::ipc;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto WARM_UP = 200ms;
constexpr auto FIGURE_TIME = 2s;
constexpr auto STREAM_WINDOW = 100ms;
constexpr auto READ_TIMEOUT = 200ms;
constexpr int DEADLINE_RUNS = 10;
// 48 KiB of terminal output, 64 KiB once in base64.
constexpr std::size_t OUTPUT_CHUNK = 48 * 1024;
// The most terminal output that one frame can carry: its base64 and the rest
// of the envelope just fit MAX_FRAME_LEN.
constexpr std::size_t LARGEST_OUTPUT_CHUNK = (MAX_FRAME_LEN - 256) / 4 * 3;
// A 16 MiB frame may take longer than READ_TIMEOUT to arrive on a loaded
// machine; the stream figure is about throughput, not the deadline.
constexpr auto LARGE_FRAME_TIMEOUT = 10s;
// Calls and frames over which allocations and page faults are counted, after
// the timed run has warmed everything up.
constexpr int COUNTED_CALLS = 2000;
constexpr int COUNTED_FRAMES = 500;
// What the stream figures let the reader queue ahead of the owner.
constexpr std::size_t STREAM_QUEUE_BOUND = std::size_t{4} << 20;
// qel-ipc brain's default bound.
constexpr std::size_t CLI_QUEUE_BOUND = std::size_t{64} << 20;

[[noreturn]] void die(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "qel_bench: %.*s: %.*s\n", int(what.size()), what.data(),
                 int(detail.size()), detail.data());
    std::exit(1);
}

template <class T>
T must(IoResult<T> result, std::string_view what) {
    if (!result)
        die(what, result.error().message());
    return std::move(*result);
}

void must(IoResult<void> result, std::string_view what) {
    if (!result)
        die(what, result.error().message());
}

void check_zmq(int rc, std::string_view what) {
    if (rc < 0)
        die(what, zmq_strerror(zmq_errno()));
}

void check_nng(int rc, std::string_view what) {
    if (rc != 0)
        die(what, nng_strerror(rc));
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A unique name per figure, so that no two figures share an endpoint.
std::string endpoint_name(std::string_view figure) {
    return fmt::format("qel-bench-{}-{}", ::getpid(), figure);
}

std::string frame_bytes(const Envelope& envelope) {
    const std::string body = must(encode_envelope(envelope), "encode envelope");
    const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
    return frame + body;
}

// ---- Allocations ----------------------------------------------------------

// operator new calls, counted on every thread but those that opt out (the
// in-process broker, which stands for another process).
std::atomic<std::uint64_t> allocations{0};
thread_local bool allocations_uncounted = false;

std::uint64_t allocation_count() {
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace

// Replaced for the whole executable, so that the library's allocations are
// seen too. Every form ends in malloc or aligned_alloc, and every delete in
// free.
namespace {
void* counted_allocation(std::size_t size, std::size_t alignment) {
    if (!allocations_uncounted)
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
        size = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    return p;
}

// Out of line: inlined into a delete, free would look to the compiler like
// the wrong release for new.
[[gnu::noinline]] void release(void* p) noexcept {
    std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = counted_allocation(size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted_allocation(size, 0))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = counted_allocation(size, static_cast<std::size_t>(alignment)))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    if (void* p = counted_allocation(size, static_cast<std::size_t>(alignment)))
        return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted_allocation(size, 0);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}

namespace {

// Minor page faults of the whole process so far.
long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// ---- Statistics -----------------------------------------------------------

double percentile(std::vector<double> samples, double p) {
    if (samples.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(p * double(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(rank), samples.end());
    return samples[rank];
}

double median(std::vector<double> samples) {
    return percentile(std::move(samples), 0.5);
}

struct RttFigure {
    double median_us = 0;
    double p99_us = 0;
    std::size_t calls = 0;
    // operator new calls per round trip in steady state (ours only).
    double allocations_per_call = 0;
};

struct StreamFigure {
    // Median over the windows of the run; frame bytes, 10^6 bytes per MB.
    double mb_per_s = 0;
    std::size_t frames = 0;
    // Per frame in steady state, when counted (ours, 64 KiB frames).
    double allocations_per_frame = 0;
    double faults_per_frame = 0;
    // Over the whole run, from connecting to hanging up, warm-up included.
    double run_faults_per_frame = 0;
};

struct DeadlineFigure {
    double median_us = 0;
    double max_us = 0;
    int early = 0;
};

// Times one call after another: a warm-up, then FIGURE_TIME of calls, each
// measured on its own.
template <class Call>
RttFigure time_round_trips(Call call) {
    for (const auto end = Clock::now() + WARM_UP; Clock::now() < end;)
        call();
    std::vector<double> samples;
    samples.reserve(1 << 20);
    const auto end = Clock::now() + FIGURE_TIME;
    for (auto before = Clock::now(); before < end;) {
        call();
        const auto after = Clock::now();
        samples.push_back(micros(after - before));
        before = after;
    }
    return {percentile(samples, 0.5), percentile(samples, 0.99), samples.size()};
}

// Receives frames with receive_one (which returns the bytes of one frame)
// for a warm-up and FIGURE_TIME, and takes the median rate of the
// STREAM_WINDOW windows.
template <class Receive>
StreamFigure time_stream(Receive receive_one) {
    for (const auto end = Clock::now() + WARM_UP; Clock::now() < end;)
        receive_one();
    std::vector<double> rates;
    std::size_t frames = 0;
    const auto end = Clock::now() + FIGURE_TIME;
    auto window_start = Clock::now();
    std::size_t window_bytes = 0;
    for (;;) {
        window_bytes += receive_one();
        ++frames;
        const auto now = Clock::now();
        if (now - window_start >= STREAM_WINDOW) {
            rates.push_back(double(window_bytes) /
                            std::chrono::duration<double>(now - window_start).count() / 1e6);
            window_start = now;
            window_bytes = 0;
            if (now >= end)
                break;
        }
    }
    return {median(rates), frames};
}

// ---- The frames -----------------------------------------------------------

// The request that open_net_stream writes and the broker's answer.
Envelope request_envelope() {
    return Envelope(std::string(KIND_NET_STREAM_OPEN), encode_record(NetStreamOpenReq{1, {}}));
}

Envelope reply_envelope() {
    return Envelope(std::string(KIND_NET_STREAM_OPENED),
                    encode_record(NetStreamOpened{7, 1, {}, false}));
}

// "output" frames of OUTPUT_CHUNK bytes of data, encoded once: the text
// before the seq digits and the text after them, so that each frame costs the
// broker only its digits and its length.
class OutputFrames {
  public:
    explicit OutputFrames(std::size_t chunk = OUTPUT_CHUNK) : chunk_(chunk) {
        std::vector<std::uint8_t> data(chunk);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
        const std::string body =
            must(encode_envelope(Envelope(std::string(KIND_OUTPUT),
                                          encode_record(OutputEvent{1, 0, encode_base64(data)}))),
                 "encode output event");
        constexpr std::string_view marker = "\"seq\":0,";
        const auto at = body.find(marker);
        if (at == std::string::npos)
            die("output frame", "no seq member");
        prefix_ = body.substr(0, at + marker.size() - 2);
        suffix_ = body.substr(at + marker.size() - 1);
        frame_ = frame_bytes(Envelope(std::string(KIND_OUTPUT),
                                      encode_record(OutputEvent{1, 0, encode_base64(data)})));
        // Room for the longest seq's digits.
        if (frame_.size() - FRAME_HEADER_LEN + 20 > MAX_FRAME_LEN)
            die("output frame", "larger than MAX_FRAME_LEN");
    }

    // Bytes of terminal output per frame.
    std::size_t chunk() const { return chunk_; }

    // The whole frame with seq 0.
    const std::string& frame() const { return frame_; }

    // The bytes of the frame with this seq, up to the base64 text.
    std::string_view head(std::uint64_t seq) {
        head_.clear();
        head_.resize(FRAME_HEADER_LEN);
        head_ += prefix_;
        fmt::format_to(std::back_inserter(head_), "{}", seq);
        const auto body_len = head_.size() - FRAME_HEADER_LEN + suffix_.size();
        const auto length = encode_frame_length(static_cast<std::uint32_t>(body_len));
        std::memcpy(head_.data(), length.data(), length.size());
        return head_;
    }
    const std::string& tail() const { return suffix_; }

    std::size_t frame_size(std::uint64_t seq) const {
        return frame_.size() - 1 + fmt::formatted_size("{}", seq);
    }

  private:
    std::size_t chunk_;
    std::string prefix_;
    std::string suffix_;
    std::string frame_;
    std::string head_;
};

// ---- Plain socket pair ----------------------------------------------------

class SocketPair {
  public:
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
            die("socketpair", std::strerror(errno));
    }
    ~SocketPair() {
        close_end(0);
        close_end(1);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int end(int i) const { return fds_[i]; }
    void close_end(int i) {
        if (fds_[i] >= 0)
            ::close(fds_[i]);
        fds_[i] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
};

// False at the end of the stream or on an error.
bool raw_read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool raw_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one frame: its length, then its body.
bool raw_read_frame(int fd, std::string& body) {
    std::array<std::byte, FRAME_HEADER_LEN> header{};
    if (!raw_read_exact(fd, reinterpret_cast<char*>(header.data()), header.size()))
        return false;
    body.resize(decode_frame_length(header));
    return raw_read_exact(fd, body.data(), body.size());
}

// ---- Round trips ----------------------------------------------------------

RttFigure rtt_ours() {
    const std::string name = endpoint_name("rtt");
    auto listener = must(bind(name), "bind");
    std::atomic<bool> stop{false};
    std::thread broker([&listener, &stop] {
        allocations_uncounted = true;
        auto stream = must(listener.accept(), "accept");
        must(read_hello(stream, Role::Brain), "read hello");
        // As every other figure's server does: the request read as bytes and
        // the reply written from bytes made once, so that the figures differ
        // in the client alone.
        const std::string reply = frame_bytes(reply_envelope());
        std::array<std::byte, FRAME_HEADER_LEN> header{};
        std::vector<std::byte> body;
        const auto read_request = [&] {
            if (!read_exact(stream, std::span<std::byte>(header)))
                return false;
            body.resize(decode_frame_length(header));
            return read_exact(stream, std::span<std::byte>(body)).has_value();
        };
        // Answers every request until told to stop; closing the stream then
        // ends the brain's reader.
        while (read_request() && !stop.load())
            must(write_all(stream, std::as_bytes(std::span(reply))), "write reply");
    });
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    auto figure = time_round_trips(
        [&client] { must(client.open_net_stream(1, std::nullopt), "open_net_stream"); });
    const auto allocated_before = allocation_count();
    for (int i = 0; i < COUNTED_CALLS; ++i)
        must(client.open_net_stream(1, std::nullopt), "open_net_stream");
    figure.allocations_per_call = double(allocation_count() - allocated_before) / COUNTED_CALLS;
    stop = true;
    // The last request is not answered: the broker hangs up instead.
    (void)client.open_net_stream(1, std::nullopt);
    broker.join();
    return figure;
}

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

// Blocks while *word holds `expected`, or returns at once if it no longer does.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

// The raw round trip with what a reader thread costs at the least: the reply
// is read on a thread of its own and handed to the caller through one atomic
// word, with a futex call only when the caller is asleep. No JSON, no
// channel: the floor for a client built around a reader thread.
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

RttFigure rtt_zmq() {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    const std::string endpoint = fmt::format("ipc://@{}", endpoint_name("zmq-rtt"));
    void* context = zmq_ctx_new();
    const int timeout_ms = int(READ_TIMEOUT / 1ms);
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
    stop = true;
    server.join();
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(context);
    return figure;
}

RttFigure rtt_nng() {
    const std::string request = frame_bytes(request_envelope());
    const std::string reply = frame_bytes(reply_envelope());
    const std::string endpoint = fmt::format("abstract://{}", endpoint_name("nng-rtt"));
    const auto timeout = nng_duration(READ_TIMEOUT / 1ms);
    nng_socket rep{};
    nng_socket req{};
    check_nng(nng_rep0_open(&rep), "nng rep0");
    check_nng(nng_socket_set_ms(rep, NNG_OPT_RECVTIMEO, timeout), "nng recvtimeo");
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
            if (rc == NNG_ETIMEDOUT)
                continue;
            check_nng(rc, "nng server recv");
            nng_free(message, size);
            check_nng(nng_send(rep, const_cast<char*>(reply.data()), reply.size(), 0),
                      "nng server send");
        }
    });
    const auto figure = time_round_trips([&] {
        check_nng(nng_send(req, const_cast<char*>(request.data()), request.size(), 0), "nng send");
        void* message = nullptr;
        std::size_t size = 0;
        check_nng(nng_recv(req, &message, &size, NNG_FLAG_ALLOC), "nng recv");
        nng_free(message, size);
    });
    stop = true;
    server.join();
    nng_close(req);
    nng_close(rep);
    return figure;
}

// ---- Streams --------------------------------------------------------------

// Counts allocations and page faults over COUNTED_FRAMES more frames when
// `count` is set; page faults over the whole run always. `bound` is the
// queue's bound (none: the library's default, unbounded).
StreamFigure stream_ours(std::size_t chunk, std::chrono::milliseconds read_timeout, bool count,
                         std::optional<std::size_t> bound = STREAM_QUEUE_BOUND) {
    const long run_faults_before = minor_faults();
    std::size_t run_frames = 0;
    const std::string name = endpoint_name(fmt::format("stream-{}-{}", chunk, bound.value_or(0)));
    auto listener = must(bind(name), "bind");
    OutputFrames frames(chunk);
    std::thread broker([&listener, &frames] {
        allocations_uncounted = true;
        auto stream = must(listener.accept(), "accept");
        must(read_hello(stream, Role::Brain), "read hello");
        // As fast as the socket takes them, until the brain hangs up; one
        // gathered write per frame, as raw's sender writes each frame whole.
        for (std::uint64_t seq = 0;; ++seq) {
            std::span<const std::byte> pieces[] = {std::as_bytes(std::span(frames.head(seq))),
                                                   std::as_bytes(std::span(frames.tail()))};
            if (!write_all_vectored(stream, pieces))
                break;
        }
    });
    // Bounded, as a long-lived brain runs (qel-ipc brain does by default):
    // a reader that outruns the owner would otherwise queue the whole run.
    std::optional<BrainClient> client =
        must(connect_pump(name, read_timeout, PumpOptions{bound}), "connect_pump");
    const auto receive_one = [&]() -> std::size_t {
        auto event = must(client->next_event(client->read_deadline()), "next_event");
        const auto* output = std::get_if<OutputChunk>(&event);
        if (output == nullptr || output->data.size() != frames.chunk())
            die("stream ours", "not a whole output chunk");
        ++run_frames;
        return frames.frame_size(output->seq);
    };
    auto figure = time_stream(receive_one);
    if (count) {
        const auto allocated_before = allocation_count();
        const long faults_before = minor_faults();
        for (int i = 0; i < COUNTED_FRAMES; ++i)
            receive_one();
        figure.allocations_per_frame =
            double(allocation_count() - allocated_before) / COUNTED_FRAMES;
        figure.faults_per_frame = double(minor_faults() - faults_before) / COUNTED_FRAMES;
    }
    // The reader ends at its next forward, and the broker's next write fails.
    client.reset();
    broker.join();
    figure.run_faults_per_frame = double(minor_faults() - run_faults_before) / double(run_frames);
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

StreamFigure stream_zmq() {
    const OutputFrames frames;
    const std::string endpoint = fmt::format("ipc://@{}", endpoint_name("zmq-stream"));
    void* context = zmq_ctx_new();
    const int linger = 0;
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
            if (zmq_send(push, frames.frame().data(), frames.frame().size(), 0) < 0 &&
                zmq_errno() != EAGAIN)
                die("zmq send", zmq_strerror(zmq_errno()));
        }
    });
    const auto figure = time_stream([&]() -> std::size_t {
        zmq_msg_t message;
        zmq_msg_init(&message);
        check_zmq(zmq_msg_recv(&message, pull, 0), "zmq recv");
        const std::size_t size = zmq_msg_size(&message);
        zmq_msg_close(&message);
        return size;
    });
    stop = true;
    sender.join();
    zmq_close(pull);
    zmq_close(push);
    zmq_ctx_term(context);
    return figure;
}

StreamFigure stream_nng() {
    const OutputFrames frames;
    const std::string endpoint = fmt::format("abstract://{}", endpoint_name("nng-stream"));
    nng_socket push{};
    nng_socket pull{};
    check_nng(nng_push0_open(&push), "nng push0");
    check_nng(nng_socket_set_ms(push, NNG_OPT_SENDTIMEO, 100), "nng sendtimeo");
    check_nng(nng_listen(push, endpoint.c_str(), nullptr, 0), "nng listen");
    check_nng(nng_pull0_open(&pull), "nng pull0");
    check_nng(nng_dial(pull, endpoint.c_str(), nullptr, 0), "nng dial");

    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop.load()) {
            const int rc =
                nng_send(push, const_cast<char*>(frames.frame().data()), frames.frame().size(), 0);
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

// ---- Deadline -------------------------------------------------------------

// A broker that takes the Hello and then never answers. Each run writes the
// request, fixes the deadline as open_net_stream does, and waits for the next
// event; the overshoot is how long after the deadline the wait came back.
DeadlineFigure deadline_overshoot() {
    const std::string name = endpoint_name("deadline");
    auto listener = must(bind(name), "bind");
    std::atomic<bool> stop{false};
    std::thread broker([&listener, &stop] {
        auto stream = must(listener.accept(), "accept");
        must(read_hello(stream, Role::Brain), "read hello");
        while (!stop.load())
            std::this_thread::sleep_for(10ms);
    });
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    std::vector<double> overshoots;
    DeadlineFigure figure;
    for (int run = 0; run < DEADLINE_RUNS; ++run) {
        must(client.send_envelope(KIND_NET_STREAM_OPEN, encode_record(NetStreamOpenReq{1, {}})),
             "send request");
        const Deadline deadline = client.read_deadline();
        auto event = client.next_event(deadline);
        const auto returned = Clock::now();
        if (event || event.error().kind() != ErrorKind::TimedOut)
            die("deadline", "the silent broker's request did not time out");
        if (returned < *deadline)
            ++figure.early;
        overshoots.push_back(micros(returned - *deadline));
    }
    stop = true;
    broker.join();
    figure.median_us = median(overshoots);
    figure.max_us = *std::max_element(overshoots.begin(), overshoots.end());
    return figure;
}

// ---- Report ---------------------------------------------------------------

struct Ratio {
    std::string name;
    double value;
    // The goal: at most `goal` when lower_is_better, at least it otherwise.
    double goal;
    bool lower_is_better;
    bool met() const { return lower_is_better ? value <= goal : value >= goal; }
};

void print_rtt(std::string_view name, const RttFigure& f) {
    fmt::print("rtt {} median_us={:.2f} p99_us={:.2f} calls={}\n", name, f.median_us, f.p99_us,
               f.calls);
    std::fflush(stdout);
}

void print_stream(std::string_view name, const StreamFigure& f,
                  std::string_view figure = "stream") {
    fmt::print("{} {} mb_per_s={:.1f} frames={}\n", figure, name, f.mb_per_s, f.frames);
    std::fflush(stdout);
}

void print_deadline(const DeadlineFigure& d) {
    fmt::print("deadline median_us={:.1f} max_us={:.1f} early={} runs={}\n", d.median_us, d.max_us,
               d.early, DEADLINE_RUNS);
    std::fflush(stdout);
}

// The README's tables for this run, to paste over the previous ones.
std::string results_markdown(const RttFigure (&rtt)[4], const RttFigure& hop,
                             const StreamFigure (&stream)[4], const StreamFigure (&large)[2],
                             const DeadlineFigure& deadline, const std::vector<Ratio>& ratios,
                             std::string_view load) {
    std::string md = fmt::format("Load average (1 min) at the end of the run: {}\n\n", load);
    md += "| Figure | ours | raw | hop | ZeroMQ | nng |\n|---|---|---|---|---|---|\n";
    md += fmt::format(
        "| round trip, median | {:.1f} µs | {:.1f} µs | {:.1f} µs | {:.1f} µs | "
        "{:.1f} µs |\n",
        rtt[0].median_us, rtt[1].median_us, hop.median_us, rtt[2].median_us, rtt[3].median_us);
    md += fmt::format(
        "| output stream, 64 KiB frames | {:.0f} MB/s | {:.0f} MB/s | | {:.0f} MB/s "
        "| {:.0f} MB/s |\n",
        stream[0].mb_per_s, stream[1].mb_per_s, stream[2].mb_per_s, stream[3].mb_per_s);
    md += fmt::format("| output stream, 16 MiB frames | {:.0f} MB/s | {:.0f} MB/s | | | |\n\n",
                      large[0].mb_per_s, large[1].mb_per_s);
    md += "| Ratio | value | goal |\n|---|---|---|\n";
    for (const auto& r : ratios) {
        md += fmt::format("| {} | {:.3f} | {} {} |\n", r.name, r.value,
                          r.lower_is_better ? "at most" : "at least", r.goal);
    }
    md += fmt::format(
        "\nAllocations: {:.2f} per round trip, {:.2f} per 64 KiB output event; {:.2f} minor "
        "page faults per 64 KiB event. Deadline overshoot: median {:.1f} µs, largest {:.1f} "
        "µs, {} early of {}.\n",
        rtt[0].allocations_per_call, stream[0].allocations_per_frame, stream[0].faults_per_frame,
        deadline.median_us, deadline.max_us, deadline.early, DEADLINE_RUNS);
    return md;
}

std::string ratios_svg(const std::vector<Ratio>& ratios) {
    constexpr int bar_height = 34;
    constexpr int top = 50;
    constexpr int plot_width = 470;
    // Wide enough for the longest label: at 13 px, sans-serif letters are
    // at most about 7.5 px wide on average.
    std::size_t longest = 0;
    for (const auto& r : ratios)
        longest = std::max(longest, r.name.size() + std::string_view(" (higher is better)").size());
    const int left = 20 + int(double(longest) * 7.5);
    const int width = left + plot_width + 60;
    double scale_max = 2.0;
    for (const auto& r : ratios)
        scale_max = std::max(scale_max, std::max(r.value, r.goal) * 1.1);
    auto x_of = [&](double v) { return left + v / scale_max * plot_width; };
    const int height = top + int(ratios.size()) * bar_height + 50;
    std::string svg = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
        "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"13\">\n"
        "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        "<text x=\"{2}\" y=\"24\" font-size=\"15\" font-weight=\"bold\">qel-ipc brain client: "
        "ratios to the alternatives (dashed line: goal)</text>\n",
        width, height, 20);
    for (std::size_t i = 0; i < ratios.size(); ++i) {
        const auto& r = ratios[i];
        const double y = top + double(i) * bar_height;
        const char* colour = r.met() ? "#4a8f4a" : "#c0504d";
        svg += fmt::format(
            "<text x=\"{:.0f}\" y=\"{:.0f}\" text-anchor=\"end\">{} ({})</text>\n"
            "<rect x=\"{}\" y=\"{:.0f}\" width=\"{:.1f}\" height=\"{}\" fill=\"{}\"/>\n"
            "<text x=\"{:.1f}\" y=\"{:.0f}\">{:.2f}</text>\n"
            "<line x1=\"{:.1f}\" y1=\"{:.0f}\" x2=\"{:.1f}\" y2=\"{:.0f}\" stroke=\"black\" "
            "stroke-dasharray=\"4 3\"/>\n",
            double(left - 8), y + 18, r.name,
            r.lower_is_better ? "lower is better" : "higher is better", left, y + 4,
            x_of(r.value) - left, bar_height - 10, colour, x_of(r.value) + 4, y + 18, r.value,
            x_of(r.goal), y, x_of(r.goal), y + bar_height - 2);
    }
    const double axis_y = top + double(ratios.size()) * bar_height + 4;
    svg += fmt::format("<line x1=\"{}\" y1=\"{:.0f}\" x2=\"{}\" y2=\"{:.0f}\" stroke=\"#888\"/>\n",
                       left, axis_y, left + plot_width, axis_y);
    for (double tick = 0; tick <= scale_max; tick += 0.5) {
        svg += fmt::format(
            "<text x=\"{:.1f}\" y=\"{:.0f}\" text-anchor=\"middle\" fill=\"#555\">{:.1f}</text>\n",
            x_of(tick), axis_y + 18, tick);
    }
    svg += "</svg>\n";
    return svg;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out)
        die("write", path);
}

}  // namespace

int main(int argc, char** argv) {
    // One figure alone, for a profiler.
    if (argc == 3 && std::string_view(argv[1]) == "--only") {
        const std::string_view figure = argv[2];
        if (figure == "stream-ours" || figure == "stream-ours-unbounded" ||
            figure == "stream-ours-64m") {
            const std::optional<std::size_t> bound =
                figure == "stream-ours"       ? std::optional(STREAM_QUEUE_BOUND)
                : figure == "stream-ours-64m" ? std::optional(CLI_QUEUE_BOUND)
                                              : std::nullopt;
            const StreamFigure f = stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, bound);
            print_stream("ours", f);
            fmt::print("faults {} per_frame={:.2f}\n", figure, f.run_faults_per_frame);
        } else if (figure == "stream16m-ours") {
            print_stream("ours", stream_ours(LARGEST_OUTPUT_CHUNK, LARGE_FRAME_TIMEOUT, false),
                         "stream16m");
        } else if (figure == "rtt-ours") {
            print_rtt("ours", rtt_ours());
        } else if (figure == "rtt-hop") {
            print_rtt("hop", rtt_hop());
        } else if (figure == "deadline") {
            print_deadline(deadline_overshoot());
        } else {
            die("unknown figure", figure);
        }
        return 0;
    }
    const std::string out_dir = argc > 1 ? argv[1] : ".";

    const char* names[] = {"ours", "raw", "zmq", "nng"};
    const RttFigure rtt[] = {rtt_ours(), rtt_raw(), rtt_zmq(), rtt_nng()};
    for (int i = 0; i < 4; ++i)
        print_rtt(names[i], rtt[i]);
    const RttFigure hop = rtt_hop();
    print_rtt("hop", hop);
    StreamFigure stream[4];
    stream[0] = stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, true);
    print_stream(names[0], stream[0]);
    stream[1] = stream_raw();
    print_stream(names[1], stream[1]);
    stream[2] = stream_zmq();
    print_stream(names[2], stream[2]);
    stream[3] = stream_nng();
    print_stream(names[3], stream[3]);
    // The same stream at the bounds brains run with: none (the library's
    // default), qel-ipc brain's default, and the figure's own above.
    const StreamFigure unbounded = stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, std::nullopt);
    print_stream("ours", unbounded, "stream_unbounded");
    const StreamFigure cli_bound = stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, CLI_QUEUE_BOUND);
    print_stream("ours", cli_bound, "stream_64m");
    const StreamFigure large[] = {stream_ours(LARGEST_OUTPUT_CHUNK, LARGE_FRAME_TIMEOUT, false),
                                  stream_raw_frames(LARGEST_OUTPUT_CHUNK)};
    print_stream("ours", large[0], "stream16m");
    print_stream("raw", large[1], "stream16m");
    const DeadlineFigure deadline = deadline_overshoot();
    print_deadline(deadline);
    fmt::print("alloc rtt per_call={:.2f}\n", rtt[0].allocations_per_call);
    fmt::print("alloc stream per_frame={:.2f}\n", stream[0].allocations_per_frame);
    fmt::print("faults stream per_frame={:.2f}\n", stream[0].faults_per_frame);
    fmt::print("faults stream_unbounded per_frame={:.2f}\n", unbounded.run_faults_per_frame);
    fmt::print("faults stream_64m per_frame={:.2f}\n", cli_bound.run_faults_per_frame);
    fmt::print("faults stream_4m per_frame={:.2f}\n", stream[0].run_faults_per_frame);

    const std::vector<Ratio> ratios = {
        {"rtt ours/raw", rtt[0].median_us / rtt[1].median_us, 1.15, true},
        {"rtt ours/hop", rtt[0].median_us / hop.median_us, 1.10, true},
        {"rtt ours/zmq", rtt[0].median_us / rtt[2].median_us, 1.0, true},
        {"rtt ours/nng", rtt[0].median_us / rtt[3].median_us, 1.0, true},
        {"stream ours/raw", stream[0].mb_per_s / stream[1].mb_per_s, 0.6, false},
        {"stream ours/zmq", stream[0].mb_per_s / stream[2].mb_per_s, 1.0, false},
        {"stream ours/nng", stream[0].mb_per_s / stream[3].mb_per_s, 1.0, false},
        {"stream16m ours/raw", large[0].mb_per_s / large[1].mb_per_s, 0.5, false},
        {"stream_unbounded ours/raw", unbounded.mb_per_s / stream[1].mb_per_s, 0.6, false},
        {"stream_64m ours/raw", cli_bound.mb_per_s / stream[1].mb_per_s, 0.6, false},
        {"stream_4m ours/raw", stream[0].mb_per_s / stream[1].mb_per_s, 0.6, false},
    };
    for (const auto& r : ratios)
        fmt::print("ratio {}={:.3f}\n", r.name, r.value);

    boost::json::object json;
    boost::json::object rtt_json;
    boost::json::object stream_json;
    for (int i = 0; i < 4; ++i) {
        rtt_json[names[i]] = {
            {"median_us", rtt[i].median_us}, {"p99_us", rtt[i].p99_us}, {"calls", rtt[i].calls}};
        stream_json[names[i]] = {{"mb_per_s", stream[i].mb_per_s}, {"frames", stream[i].frames}};
    }
    rtt_json["hop"] = {{"median_us", hop.median_us}, {"p99_us", hop.p99_us}, {"calls", hop.calls}};
    json["rtt"] = std::move(rtt_json);
    json["stream"] = std::move(stream_json);
    json["stream16m"] = {{"ours", {{"mb_per_s", large[0].mb_per_s}, {"frames", large[0].frames}}},
                         {"raw", {{"mb_per_s", large[1].mb_per_s}, {"frames", large[1].frames}}}};
    json["alloc"] = {{"rtt_per_call", rtt[0].allocations_per_call},
                     {"stream_per_frame", stream[0].allocations_per_frame}};
    json["faults"] = {{"stream_per_frame", stream[0].faults_per_frame},
                      {"stream_unbounded_per_frame", unbounded.run_faults_per_frame},
                      {"stream_64m_per_frame", cli_bound.run_faults_per_frame},
                      {"stream_4m_per_frame", stream[0].run_faults_per_frame}};
    json["deadline"] = {{"median_us", deadline.median_us},
                        {"max_us", deadline.max_us},
                        {"early", deadline.early},
                        {"runs", DEADLINE_RUNS}};
    boost::json::object ratio_json;
    for (const auto& r : ratios)
        ratio_json[r.name] = {{"value", r.value}, {"goal", r.goal}, {"met", r.met()}};
    json["ratios"] = std::move(ratio_json);
    // The machine is shared: its load says how far to trust the figures.
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    json["machine"] = {{"cpus", std::thread::hardware_concurrency()}, {"load_1min", load}};
    write_file(out_dir + "/results.json", boost::json::serialize(json) + "\n");
    write_file(out_dir + "/ratios.svg", ratios_svg(ratios));
    write_file(out_dir + "/results.md",
               results_markdown(rtt, hop, stream, large, deadline, ratios, load));
    return deadline.early == 0 ? 0 : 1;
}
