// What a run reports: one text line per figure on stdout, then results.json,
// ratios.svg and results.md (the README's tables).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "timing.hpp"

namespace bench {

// The names the figures compare, in the order of Results' arrays.
inline constexpr const char* PEERS[] = {"ours", "raw", "zmq", "nng"};

// Every figure of a full run.
struct Results {
    RttFigure rtt[4];
    RttFigure hop;
    // The raw and hop round trips read as the client's reader reads.
    RttFigure raw_buffered;
    RttFigure hop_buffered;
    // The brain client against the broker layer: blocking calls, then both
    // ends in event loops on their readiness handles.
    RttFigure ours_both;
    RttFigure ours_loop;
    StreamFigure stream[4];
    // The raw stream framed as the client's reader frames it: the floor the
    // newer stream figures are held to.
    StreamFigure stream_raw_buffered;
    // The 64 KiB stream written so that only the client's general path reads it.
    StreamFigure general;
    // The 64 KiB stream with no bound and with qel-ipc brain's default bound.
    StreamFigure unbounded;
    StreamFigure cli_bound;
    // The raw stream with the kernel's default buffers and 64 KiB reads.
    StreamFigure raw_default;
    // The machine's limits: a frame's memcpy, a futex wake-up across CPUs.
    StreamFigure memcpy;
    FutexFigure futex;
    // The CPUs the run may use (its affinity), which choose the goals.
    int cpus = 0;
    // The largest frames: ours, then raw.
    StreamFigure large[2];
    // The broker layer's output stream, then raw's: payload rates.
    StreamFigure broker[2];
    DeadlineFigure deadline;
    // Timed waits with nothing arriving: the brain's, then the broker's.
    IdleWaitFigure idle[2];
};

struct Ratio {
    std::string name;
    double value;
    // The goal: at most `goal` when lower_is_better, at least it otherwise.
    double goal;
    bool lower_is_better;
    bool met() const { return lower_is_better ? value <= goal : value >= goal; }
};

// Each line is flushed as soon as its figure is done, so that a run cut short
// still shows what it measured.
void print_rtt(std::string_view name, const RttFigure& f);
void print_stream(std::string_view name, const StreamFigure& f, std::string_view figure = "stream");
// A stream whose rate is of payload rather than of frame bytes.
void print_payload_stream(std::string_view name, const StreamFigure& f, std::string_view figure);
void print_deadline(const DeadlineFigure& d);
// The CPU time of an expired wait, for `end` (brain, broker).
void print_idle_wait(std::string_view end, const IdleWaitFigure& f);
// "cpu refused_send per_call_us=X goal=G".
void print_refused_send(double cpu_us);
// Page faults and CPU time over a stream's timed run, for one figure run
// alone.
void print_run_faults(std::string_view figure, const StreamFigure& f);
void print_cpu(std::string_view figure, const StreamFigure& f);
// The machine's limits: the memcpy bandwidth and the futex wake-up.
void print_memcpy(const StreamFigure& memcpy);
void print_futex(const FutexFigure& futex);
// The CPUs the run may use and which goals that picks.
void print_machine(int cpus);
// Allocations, page faults, queue peaks and CPU time of the full run.
void print_counts(const Results& r);
// Ours' CPU time per byte of the stream over the buffered raw floor's.
double cpu_ratio(const Results& r);

// The CPUs this process may run on (its affinity mask), as taskset set it.
int usable_cpus();
// Whether `cpus` is few enough for the goals of a small machine.
bool few_cpus(int cpus);

// Ours against each alternative, with the goal for each: some goals are
// lower on FEW_CPUS or fewer (r.cpus).
std::vector<Ratio> ratios_of(const Results& r);
void print_ratios(const std::vector<Ratio>& ratios);

// The 1-minute load average as /proc/loadavg writes it: the machine is
// shared, and its load says how far to trust the figures.
std::string load_average();

std::string results_json(const Results& r, const std::vector<Ratio>& ratios, std::string_view load);
std::string ratios_svg(const std::vector<Ratio>& ratios);
std::string results_markdown(const Results& r, const std::vector<Ratio>& ratios,
                             std::string_view load);

void write_file(const std::string& path, const std::string& text);

}  // namespace bench
