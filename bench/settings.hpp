// How long each figure runs, how much it counts, and the sizes and bounds it
// runs at: one place, so that every figure is timed alike.
#pragma once

#include <chrono>
#include <cstddef>

#include <qel/ipc/codec/frame_codec.hpp>

namespace bench {

using namespace std::chrono_literals;

inline constexpr auto WARM_UP = 200ms;
inline constexpr auto FIGURE_TIME = 2s;
inline constexpr auto STREAM_WINDOW = 100ms;
// Rounds of the stream figures that the ratios divide (main.cpp).
inline constexpr int STREAM_ROUNDS = 3;
inline constexpr auto READ_TIMEOUT = 200ms;
inline constexpr int DEADLINE_RUNS = 10;
// Timed waits that expire with nothing arriving, per end: their number and
// length.
inline constexpr int IDLE_WAITS = 1000;
inline constexpr auto IDLE_WAIT = 1ms;
// The goals of those two kinds of figure, beside the ratios': an expired wait
// costs at most this much CPU, and a frame of the stream at most this many
// context switches of the whole process.
inline constexpr double IDLE_WAIT_CPU_GOAL_US = 20.0;
inline constexpr double WAKEUPS_PER_FRAME_GOAL = 0.3;
// Sends refused for a full write queue, timed in one go, and what one may
// cost in CPU.
inline constexpr int REFUSED_SENDS = 100000;
inline constexpr double REFUSED_SEND_CPU_GOAL_US = 2.0;
// The broker's keep-alive interval and the brain's read timeout of the
// liveness figures.
inline constexpr auto LIVENESS_INTERVAL = 50ms;
inline constexpr auto LIVENESS_READ_TIMEOUT = 150ms;
// 48 KiB of terminal output, 64 KiB once in base64.
inline constexpr std::size_t OUTPUT_CHUNK = 48 * 1024;
// The most terminal output that one frame can carry: its base64 and the rest
// of the envelope just fit MAX_FRAME_LEN.
inline constexpr std::size_t LARGEST_OUTPUT_CHUNK = (qel::ipc::MAX_FRAME_LEN - 256) / 4 * 3;
// A 16 MiB frame may take longer than READ_TIMEOUT to arrive on a loaded
// machine; the stream figure is about throughput, not the deadline.
inline constexpr auto LARGE_FRAME_TIMEOUT = 10s;
// Calls and frames over which allocations and page faults are counted, after
// the timed run has warmed everything up.
inline constexpr int COUNTED_CALLS = 2000;
inline constexpr int COUNTED_FRAMES = 500;
// What a careful program asks of a socket, as the library does of its own: a
// send buffer of this many bytes (the kernel reports twice as much), and
// reads of up to DRAIN_READ bytes where it only drains the socket.
inline constexpr int SOCKET_SEND_BUFFER = 1 << 20;
inline constexpr std::size_t DRAIN_READ = std::size_t{1} << 20;
// The read of the floor kept as it was before: the kernel's default buffers
// and reads of one frame's size (stream raw_default).
inline constexpr std::size_t DEFAULT_DRAIN_READ = 64 * 1024;
// The goals that change with the CPUs a run may use: a stream's three
// threads on two CPUs take turns, and the owner falls behind its reader.
inline constexpr int FEW_CPUS = 2;
// What the stream figures let the reader queue ahead of the owner.
inline constexpr std::size_t STREAM_QUEUE_BOUND = std::size_t{4} << 20;
// qel-ipc brain's default bound.
inline constexpr std::size_t CLI_QUEUE_BOUND = std::size_t{64} << 20;

}  // namespace bench
