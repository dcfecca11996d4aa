// How a figure is timed, and what each kind of figure yields. The loops are
// templates so that the call being timed is inlined into them, as it would be
// in a caller of the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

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

}  // namespace bench
