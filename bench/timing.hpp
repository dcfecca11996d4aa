// How a figure is timed, and what each kind of figure yields. The loops are
// templates so that the call being timed is inlined into them, as it would be
// in a caller of the library.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "counters.hpp"
#include "settings.hpp"
#include "stats.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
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
    // Over the timed run alone, per frame: minor page faults and operator
    // new calls (the latter ours only; a raw figure's sender is counted too).
    double run_faults_per_frame = 0;
    double run_allocations_per_frame = 0;
    // User and system CPU time of the whole process, the sending thread
    // included, over the timed run per 10^9 bytes delivered.
    double cpu_s_per_gb = 0;
    // The most the client's queue held when sampled before each take (ours).
    std::size_t peak_queued_bytes = 0;
    // Context switches of the whole process (every thread) over the timed
    // run, per frame: voluntary ones, a thread going to sleep to be woken
    // again, are the wake-ups a frame costs; involuntary ones, a thread
    // preempted, say how busy the machine was.
    double wakeups_per_frame = 0;
    double preemptions_per_frame = 0;
};

// What the whole process has used so far.
struct Usage {
    double cpu_s = 0;
    long minor_faults = 0;
    std::uint64_t allocations = 0;
    long voluntary_switches = 0;
    long involuntary_switches = 0;

    static Usage now() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) {
            return double(t.tv_sec) + double(t.tv_usec) / 1e6;
        };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_minflt,
                allocation_count(), usage.ru_nvcsw, usage.ru_nivcsw};
    }
};

struct DeadlineFigure {
    double median_us = 0;
    double max_us = 0;
    int early = 0;
};

// One thread waking another on a futex word, each pinned to a CPU of its
// own when the process may use two: the median time of one hand-off, the
// share of hand-offs that found the other thread asleep and woke it, and
// whether the two were on two CPUs or had to share one.
struct FutexFigure {
    double per_wake_us = 0;
    double woken_share = 0;
    int cpus = 0;
};

// Timed waits that expire with nothing arriving: the process's CPU time per
// wait, and how many came back before their deadline.
struct IdleWaitFigure {
    double cpu_us_per_wait = 0;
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
// STREAM_WINDOW windows. What the process used is taken over the timed run,
// the warm-up left out.
template <class Receive>
StreamFigure time_stream(Receive receive_one) {
    for (const auto end = Clock::now() + WARM_UP; Clock::now() < end;)
        receive_one();
    std::vector<double> rates;
    // Room for every window, so that the run's own bookkeeping allocates
    // nothing while allocations are counted.
    rates.reserve(std::size_t(FIGURE_TIME / STREAM_WINDOW) * 2 + 4);
    std::size_t frames = 0;
    double bytes = 0;
    const Usage before = Usage::now();
    const auto end = Clock::now() + FIGURE_TIME;
    auto window_start = Clock::now();
    std::size_t window_bytes = 0;
    for (;;) {
        const std::size_t received = receive_one();
        window_bytes += received;
        bytes += double(received);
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
    const Usage after = Usage::now();
    StreamFigure figure{median(rates), frames};
    figure.run_faults_per_frame = double(after.minor_faults - before.minor_faults) / double(frames);
    figure.run_allocations_per_frame =
        double(after.allocations - before.allocations) / double(frames);
    figure.cpu_s_per_gb = (after.cpu_s - before.cpu_s) / (bytes / 1e9);
    figure.wakeups_per_frame =
        double(after.voluntary_switches - before.voluntary_switches) / double(frames);
    figure.preemptions_per_frame =
        double(after.involuntary_switches - before.involuntary_switches) / double(frames);
    return figure;
}

// One stream figure measured in several rounds of the same frames: the
// median of the rounds' rates; faults, allocations and CPU time over every
// round's timed run; the highest queue peak; the steady-state counts of the
// first round, the one that takes them.
inline StreamFigure over_rounds(const std::vector<StreamFigure>& rounds) {
    StreamFigure all;
    if (rounds.empty())
        return all;
    std::vector<double> rates;
    for (const StreamFigure& round : rounds) {
        rates.push_back(round.mb_per_s);
        const double frames = double(round.frames);
        all.frames += round.frames;
        all.run_faults_per_frame += round.run_faults_per_frame * frames;
        all.run_allocations_per_frame += round.run_allocations_per_frame * frames;
        // Every round's frames are the same size: frames weigh as bytes do.
        all.cpu_s_per_gb += round.cpu_s_per_gb * frames;
        all.wakeups_per_frame += round.wakeups_per_frame * frames;
        all.preemptions_per_frame += round.preemptions_per_frame * frames;
        all.peak_queued_bytes = std::max(all.peak_queued_bytes, round.peak_queued_bytes);
    }
    const double frames = double(std::max<std::size_t>(all.frames, 1));
    all.mb_per_s = median(rates);
    all.run_faults_per_frame /= frames;
    all.run_allocations_per_frame /= frames;
    all.cpu_s_per_gb /= frames;
    all.wakeups_per_frame /= frames;
    all.preemptions_per_frame /= frames;
    all.allocations_per_frame = rounds.front().allocations_per_frame;
    all.faults_per_frame = rounds.front().faults_per_frame;
    return all;
}

}  // namespace bench
