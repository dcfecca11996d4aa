// The brain client's round trip and output stream, each against an
// in-process broker that reads and writes prepared bytes.
#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "../counters.hpp"
#include "../fail.hpp"
#include "../figures.hpp"
#include "../frames.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;

namespace {

// With QEL_BENCH_THREADS set (for a figure run alone): each thread's context
// switches so far from /proc, on standard error, to see who wakes how often.
void show_thread_switches(std::string_view figure) {
    if (std::getenv("QEL_BENCH_THREADS") == nullptr)
        return;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream status(dir + "/status");
        std::string line, switches;
        while (std::getline(status, line)) {
            if (line.find("ctxt_switches") != std::string::npos)
                switches += " " + line;
        }
        fmt::print(stderr, "{} thread {} {}:{}\n", figure, entry->d_name, name, switches);
    }
    ::closedir(tasks);
}

// With QEL_BENCH_THREADS set: how deep the queue stood when the owner took
// each event, to see whether its blocks could still be in the caches.
void show_queue_depths(std::string_view figure, std::span<const std::size_t> depths,
                       std::size_t peak) {
    if (std::getenv("QEL_BENCH_THREADS") == nullptr)
        return;
    std::string line = fmt::format("{} queue depth at each take:", figure);
    for (std::size_t bin = 0; bin < depths.size(); ++bin) {
        if (bin + 1 < depths.size())
            line += fmt::format(" <{}KiB={}", std::size_t{64} << bin, depths[bin]);
        else
            line += fmt::format(" more={}", depths[bin]);
    }
    fmt::print(stderr, "{} peak_bytes={}\n", line, peak);
}

}  // namespace

RttFigure rtt_ours(const Route& route) {
    const std::string name = endpoint_name("rtt");
    auto listener = must(qel::ipc::bind(name), "bind");
    std::atomic<bool> stop{false};
    std::thread broker([&listener, &stop] {
        leave_this_thread_uncounted();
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
    auto client = must(connect_pump(route ? route(name) : name, READ_TIMEOUT), "connect_pump");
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

StreamFigure stream_ours(std::size_t chunk, std::chrono::milliseconds read_timeout, bool count,
                         std::optional<std::size_t> bound, Layout layout) {
    const std::string name = endpoint_name(fmt::format("stream-{}-{}{}", chunk, bound.value_or(0),
                                                       layout == Layout::Spaced ? "-spaced" : ""));
    auto listener = must(qel::ipc::bind(name), "bind");
    OutputFrames frames(chunk, layout);
    std::thread broker([&listener, &frames] {
        leave_this_thread_uncounted();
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
    std::size_t peak_queued = 0;
    // How deep the queue stood at each take: below 64 KiB, then by doubling,
    // the last bin open-ended.
    std::array<std::size_t, 12> depths{};
    const auto receive_one = [&]() -> std::size_t {
        const std::size_t queued = client->queued_bytes();
        peak_queued = std::max(peak_queued, queued);
        std::size_t bin = 0;
        for (std::size_t rest = queued >> 16; rest != 0 && bin + 1 < depths.size(); rest >>= 1)
            ++bin;
        ++depths[bin];
        auto event = must(client->next_event(client->read_deadline()), "next_event");
        const auto* output = std::get_if<OutputChunk>(&event);
        if (output == nullptr || output->data.size() != frames.chunk())
            die("stream ours", "not a whole output chunk");
        return frames.frame_size(output->seq);
    };
    auto figure = time_stream(receive_one);
    show_thread_switches("stream_ours");
    show_queue_depths("stream_ours", depths, peak_queued);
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
    figure.peak_queued_bytes = peak_queued;
    return figure;
}

}  // namespace bench
