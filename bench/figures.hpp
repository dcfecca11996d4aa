// Every figure the benchmark measures. Each runs its own broker or sender on
// a thread of this process, over an endpoint of its own, and ends it before
// returning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "frames.hpp"
#include "settings.hpp"
#include "timing.hpp"

namespace bench {

// The name the brain client connects to, given its broker's: a figure that
// puts something between the two starts it there and names it.
using Route = std::function<std::string(const std::string& broker_name)>;

// The brain client (figures/ours.cpp). rtt_ours counts allocations per call;
// with a route, the client connects where it says.
// stream_ours counts allocations and page faults over COUNTED_FRAMES more
// frames when `count` is set; over the timed run always, with the CPU time
// and the queue's peak. `bound` is the queue's bound (none: the library's
// default, unbounded); `layout` how the broker writes each frame.
RttFigure rtt_ours(const Route& route = {});
StreamFigure stream_ours(std::size_t chunk, std::chrono::milliseconds read_timeout, bool count,
                         std::optional<std::size_t> bound = STREAM_QUEUE_BOUND,
                         Layout layout = Layout::Compact);

// The broker layer (figures/broker.cpp). stream_broker_ours: send_output of
// OUTPUT_CHUNK bytes in a loop, through the layer's write queue and writer
// thread; stream_broker_raw: the same frame, encoded once, written by a plain
// loop on the same kind of socket. Both to one reader that discards what it
// reads; the rate is of payload, the output's own bytes. rtt_ours_both: the
// brain client's open_net_stream against the layer answering with send().
// rtt_ours_loop: the same request and answer with each end in an epoll loop
// on its readiness handle, taking what is there with the try_ calls.
StreamFigure stream_broker_ours();
StreamFigure stream_broker_raw();
RttFigure rtt_ours_both();
RttFigure rtt_ours_loop();

// rtt_ours with qel-ipc proxy between the client and its broker
// (figures/proxy.cpp): the built tool run as a user runs it, its lines sent
// to /dev/null.
RttFigure rtt_via_proxy();

// The floors over a plain socket pair (figures/floors.cpp): the same bytes
// with nothing in between, and with a bare reader-thread hand-off. The
// _buffered ones read as the client's reader does, one read into a kept block
// with frames cut from it; the others read each frame with two reads.
RttFigure rtt_raw();
RttFigure rtt_hop();
RttFigure rtt_raw_buffered();
RttFigure rtt_hop_buffered();
// stream_raw drains the socket pair as a careful program would, in reads of
// up to DRAIN_READ bytes with both ends' send buffers widened as the
// library's are: the socket's best. stream_raw_default is the same with the
// kernel's default buffers and 64 KiB reads, for the difference.
StreamFigure stream_raw();
StreamFigure stream_raw_default();
StreamFigure stream_raw_buffered();
StreamFigure stream_raw_frames(std::size_t chunk);

// The machine's own limits under the floors: a 64 KiB "output" frame copied
// with memcpy between two kept buffers (frame bytes per second), and the
// cost of one futex wake-up from one CPU to another.
StreamFigure memcpy_frames();
FutexFigure futex_ping_pong();

// The same bytes over ZeroMQ (figures/zmq.cpp) and nng (figures/nng.cpp).
RttFigure rtt_zmq();
StreamFigure stream_zmq();
RttFigure rtt_nng();
StreamFigure stream_nng();

// How far past the read deadline a silent broker's request ends
// (figures/deadline.cpp).
DeadlineFigure deadline_overshoot();

// IDLE_WAITS timed waits of IDLE_WAIT each with nothing arriving
// (figures/idle.cpp): the brain's next_event against a silent broker, the
// broker's next_request against a silent brain.
IdleWaitFigure idle_wait_brain();
IdleWaitFigure idle_wait_broker();

// The CPU time in µs of one send refused for a full write queue
// (figures/refused.cpp).
double refused_send_cpu_us();

// The broker's keep-alive (figures/liveness.cpp): how soon a brain's pump
// loop times out once its broker stops (a process stopped with SIGSTOP, an
// event loop that stops calling), the time-outs of a stream of 16 MiB
// frames on two CPUs, and the wakeups per second of each thread of both
// ends while an idle broker keeps its brain alive.
struct LivenessFigure {
    double sigstop_max_ms = 0;
    double sigstop_min_ms = 0;
    double stuck_max_ms = 0;
    double stuck_min_ms = 0;
    std::uint64_t false_timeouts = 0;
    std::uint64_t stream_frames = 0;
    std::uint64_t stream_keepalives = 0;
    double broker_waiting_per_s = 0;
    double broker_loop_per_s = 0;
    double brain_owner_per_s = 0;
    double brain_reader_per_s = 0;
    double idle_keepalives_per_s = 0;
};
LivenessFigure liveness();
void print_liveness(const LivenessFigure& figure);

}  // namespace bench
