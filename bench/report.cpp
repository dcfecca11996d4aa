/*
 * Turns the benchmark's measured figures into output: greppable key=value lines on stdout, and
 * JSON, SVG and Markdown texts for files. The text printers take a figure each, while the later
 * reports read one filled Results. usable_cpus supplies the CPU count, few_cpus turns it into a
 * choice of goals, and ratios_of applies that choice when it divides our figures by the
 * alternatives'. The resulting Ratio list then feeds print_ratios, results_json, ratios_svg and
 * results_markdown, so it has to be built once the measurements are complete and before those four
 * run. The report builders only return strings; write_file puts a text on disk.
 */
#include "report.hpp"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include "fail.hpp"
#include "settings.hpp"

namespace bench {

// ---- Text lines -----------------------------------------------------------

void print_rtt(std::string_view name, const RttFigure& f) {
    fmt::print("rtt {} median_us={:.2f} p99_us={:.2f} calls={}\n", name, f.median_us, f.p99_us,
               f.calls);
    // When stdout is a pipe or a file, stdio buffers it in blocks. Flushing here makes the line
    // visible as soon as the figure is known, even if a later measurement hangs or aborts.
    std::fflush(stdout);
}

// The figure argument becomes the first word of the line, so several stream measurements can share
// this printer and still be told apart.
void print_stream(std::string_view name, const StreamFigure& f, std::string_view figure) {
    fmt::print("{} {} mb_per_s={:.1f} frames={}\n", figure, name, f.mb_per_s, f.frames);
    std::fflush(stdout);
}

// Reads the same mb_per_s field as print_stream and differs only in the key it prints. Use it for
// figures whose rate counts payload bytes alone, so that a reader of the log doesn't compare them
// with whole-frame rates.
void print_payload_stream(std::string_view name, const StreamFigure& f, std::string_view figure) {
    fmt::print("{} {} payload_mb_per_s={:.1f} frames={}\n", figure, name, f.mb_per_s, f.frames);
    std::fflush(stdout);
}

// The run count comes from the DEADLINE_RUNS setting, not from the figure, so early is to be read
// as a share of that constant: early=3 with 100 runs would mean 3 of 100.
void print_deadline(const DeadlineFigure& d) {
    fmt::print("deadline median_us={:.1f} max_us={:.1f} early={} runs={}\n", d.median_us, d.max_us,
               d.early, DEADLINE_RUNS);
    std::fflush(stdout);
}

// Writes two lines for one measurement: the CPU cost goes under the "cpu" prefix with the other
// CPU figures, the early count under its own name next to the IDLE_WAITS setting it is counted
// against.
void print_idle_wait(std::string_view end, const IdleWaitFigure& f) {
    fmt::print("cpu idle_wait {} per_wait_us={:.2f}\n", end, f.cpu_us_per_wait);
    fmt::print("idle_wait {} early={} waits={}\n", end, f.early, IDLE_WAITS);
    std::fflush(stdout);
}

// Prints the goal beside the cost but does not compare them; a value above the goal changes
// nothing in the control flow here.
void print_refused_send(double cpu_us) {
    fmt::print("cpu refused_send per_call_us={:.2f} goal={:.1f}\n", cpu_us,
               REFUSED_SEND_CPU_GOAL_US);
    std::fflush(stdout);
}

// Takes the run_ field, the one print_counts also uses for the send bounds, and not
// faults_per_frame. There is no flush, so the line may stay in stdio's buffer until a later
// printer flushes or the process exits normally.
void print_run_faults(std::string_view figure, const StreamFigure& f) {
    fmt::print("faults {} per_frame={:.2f}\n", figure, f.run_faults_per_frame);
}

// Like print_run_faults, this leaves the line in the buffer for a later flush.
void print_cpu(std::string_view figure, const StreamFigure& f) {
    fmt::print("cpu {} s_per_gb={:.3f}\n", figure, f.cpu_s_per_gb);
}

void print_memcpy(const StreamFigure& memcpy) {
    fmt::print("limit memcpy mb_per_s={:.1f}\n", memcpy.mb_per_s);
    std::fflush(stdout);
}

// woken_share is printed as a fraction, for example 0.950; results_markdown multiplies the same
// field by 100 to show 95%.
void print_futex(const FutexFigure& futex) {
    fmt::print("limit futex_wake per_wake_us={:.2f}\n", futex.per_wake_us);
    fmt::print("limit futex_wake woken_share={:.3f}\n", futex.woken_share);
    fmt::print("limit futex_wake cpus={}\n", futex.cpus);
    std::fflush(stdout);
}

// Counts the CPUs the calling thread may run on, which can be fewer than the machine has: pinned
// to 2 CPUs of 16, it returns 2. That is the number that matters for goals, since threads beyond
// it must take turns.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. The call fails if the kernel's CPU mask doesn't fit into
    // cpu_set_t; the fallback is then the library's count, which the standard allows to be 0 when
    // unknown. few_cpus treats 0 as few as long as FEW_CPUS isn't negative.
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return int(std::thread::hardware_concurrency());
    return CPU_COUNT(&set);
}

// The bound is inclusive: exactly FEW_CPUS still counts as few. The log, the goals in ratios_of
// and both written reports ask this one function, so they can't disagree about which goals
// applied.
bool few_cpus(int cpus) {
    return cpus <= FEW_CPUS;
}

void print_machine(int cpus) {
    fmt::print("machine cpus={} goals={}\n", cpus, few_cpus(cpus) ? "few_cpus" : "free");
    std::fflush(stdout);
}

// Index 0 is our client throughout; in broker, index 1 is the raw counterpart. The "stream_4m"
// lines are stream[0] again, listed under its queue bound beside the unbounded and 64m runs.
void print_counts(const Results& r) {
    fmt::print("alloc rtt per_call={:.2f}\n", r.rtt[0].allocations_per_call);
    // This line and the next use the plain per-frame fields, while the bound comparisons below use
    // the run_ fields. They are separate values in the same StreamFigure, so swapping one for the
    // other would silently change what a line reports.
    fmt::print("alloc stream per_frame={:.2f}\n", r.stream[0].allocations_per_frame);
    fmt::print("faults stream per_frame={:.2f}\n", r.stream[0].faults_per_frame);
    fmt::print("faults stream_unbounded per_frame={:.2f}\n", r.unbounded.run_faults_per_frame);
    fmt::print("faults stream_64m per_frame={:.2f}\n", r.cli_bound.run_faults_per_frame);
    fmt::print("faults stream_4m per_frame={:.2f}\n", r.stream[0].run_faults_per_frame);
    const std::pair<const char*, const StreamFigure*> bounds[] = {
        {"stream_unbounded", &r.unbounded},
        {"stream_64m", &r.cli_bound},
        {"stream_4m", &r.stream[0]}};
    // Two passes over the same table keep all "alloc" lines together, followed by all "queued"
    // lines. The table holds pointers into r, so no figure is copied.
    for (const auto& [name, f] : bounds)
        fmt::print("alloc {} per_frame={:.2f}\n", name, f->run_allocations_per_frame);
    for (const auto& [name, f] : bounds)
        fmt::print("queued {} peak_bytes={}\n", name, f->peak_queued_bytes);
    // raw here is the floor that frames the stream as the client does.
    fmt::print("cpu stream ours s_per_gb={:.3f}\n", r.stream[0].cpu_s_per_gb);
    fmt::print("cpu stream raw s_per_gb={:.3f}\n", r.stream_raw_buffered.cpu_s_per_gb);
    // Goes through cpu_ratio so that the log and results.json carry the same quotient.
    fmt::print("cpu stream ours/raw={:.3f}\n", cpu_ratio(r));
    // Per GB of payload, both senders and the reader included.
    fmt::print("cpu stream_broker ours s_per_gb={:.3f}\n", r.broker[0].cpu_s_per_gb);
    fmt::print("cpu stream_broker raw s_per_gb={:.3f}\n", r.broker[1].cpu_s_per_gb);
    fmt::print("faults stream_broker ours per_frame={:.2f}\n", r.broker[0].run_faults_per_frame);
    // The broker's frame buffers: kept ones reused, or asked of the heap.
    fmt::print("alloc stream_broker ours per_frame={:.2f}\n",
               r.broker[0].run_allocations_per_frame);
    fmt::print("faults stream_broker raw per_frame={:.2f}\n", r.broker[1].run_faults_per_frame);
    // Context switches of the whole process per frame over the timed runs,
    // voluntary (wake-ups) and involuntary (preemptions): the 4 MiB stream
    // (goal WAKEUPS_PER_FRAME_GOAL), the other bounds, and the floor that
    // frames the stream as the client does.
    const std::pair<const char*, const StreamFigure*> switching[] = {
        {"stream", &r.stream[0]},
        {"stream_unbounded", &r.unbounded},
        {"stream_64m", &r.cli_bound},
        {"stream_raw_buffered", &r.stream_raw_buffered}};
    for (const auto& [name, f] : switching)
        fmt::print("wakeups {} per_frame={:.3f}\n", name, f->wakeups_per_frame);
    for (const auto& [name, f] : switching)
        fmt::print("preemptions {} per_frame={:.3f}\n", name, f->preemptions_per_frame);
    std::fflush(stdout);
}

// CPU seconds per GB of our client over those of the buffered raw floor: 0.6 against 0.5 gives
// 1.2, that is 20% more CPU. The floor must have been measured first, as its figure is the
// divisor.
double cpu_ratio(const Results& r) {
    return r.stream[0].cpu_s_per_gb / r.stream_raw_buffered.cpu_s_per_gb;
}

// Builds the comparison table. Each entry is a name, a quotient, its goal and whether lower is
// better. Latencies are lower-is-better: 12 µs over 10 µs is 1.2, above a goal of 1.15.
// Throughputs are the reverse: 900 MB/s over 1000 MB/s is 0.9, above a goal of 0.85. A new entry
// with the wrong flag would be judged backwards.
std::vector<Ratio> ratios_of(const Results& r) {
    const auto& rtt = r.rtt;
    const auto& stream = r.stream;
    // Against the socket's best: on few CPUs the stream's three threads take
    // turns, and the owner falls behind its reader.
    const bool few = few_cpus(r.cpus);
    // Only goals that set our stream or broker rate against the raw one depend on the CPU count;
    // the round-trip goals and those against zmq and nng stay fixed.
    const double stream_goal = few ? 0.7 : 0.85;
    const double broker_goal = few ? 0.7 : 0.8;
    // The indices follow PEERS: 0 ours, 1 raw, 2 zmq, 3 nng. Every divisor is a measured figure,
    // so all of those runs must be complete. Names must stay unique, because results_json uses
    // them as keys and a repeated one would overwrite the earlier entry.
    return {
        {"rtt ours/raw", rtt[0].median_us / rtt[1].median_us, 1.15, true},
        {"rtt ours/hop", rtt[0].median_us / r.hop.median_us, 1.10, true},
        {"rtt ours/zmq", rtt[0].median_us / rtt[2].median_us, 1.0, true},
        {"rtt ours/nng", rtt[0].median_us / rtt[3].median_us, 1.0, true},
        {"stream ours/raw", stream[0].mb_per_s / stream[1].mb_per_s, stream_goal, false},
        {"stream ours/zmq", stream[0].mb_per_s / stream[2].mb_per_s, 1.0, false},
        {"stream ours/nng", stream[0].mb_per_s / stream[3].mb_per_s, 1.0, false},
        {"stream16m ours/raw", r.large[0].mb_per_s / r.large[1].mb_per_s, 0.5, false},
        {"stream_unbounded ours/raw", r.unbounded.mb_per_s / stream[1].mb_per_s, stream_goal,
         false},
        {"stream_64m ours/raw", r.cli_bound.mb_per_s / stream[1].mb_per_s, stream_goal, false},
        {"stream_4m ours/raw", stream[0].mb_per_s / stream[1].mb_per_s, stream_goal, false},
        // The same goals against floors that read as the client does, but
        // the stream's: a floor reading 1 MiB at a time keeps its older 0.6.
        {"rtt ours/raw_buffered", rtt[0].median_us / r.raw_buffered.median_us, 1.15, true},
        {"rtt ours/hop_buffered", rtt[0].median_us / r.hop_buffered.median_us, 1.10, true},
        {"stream ours/raw_buffered", stream[0].mb_per_s / r.stream_raw_buffered.mb_per_s, 0.6,
         false},
        {"stream_general ours/raw", r.general.mb_per_s / r.stream_raw_buffered.mb_per_s, 0.6,
         false},
        // The broker layer: its sends against a plain loop, and both ends ours.
        {"stream_broker ours/raw", r.broker[0].mb_per_s / r.broker[1].mb_per_s, broker_goal, false},
        {"rtt ours_both/hop_buffered", r.ours_both.median_us / r.hop_buffered.median_us, 1.2, true},
        // What an event loop on both ends pays over the blocking client.
        {"rtt ours_loop/ours", r.ours_loop.median_us / rtt[0].median_us, 1.3, true},
    };
}

// Prints values without goals or verdicts; those appear in the JSON, SVG and Markdown reports.
// Nothing is flushed here.
void print_ratios(const std::vector<Ratio>& ratios) {
    for (const auto& r : ratios)
        fmt::print("ratio {}={:.3f}\n", r.name, r.value);
}

std::string load_average() {
    std::string load;
    // Extraction stops at the first blank, so of "0.52 0.58 0.59 1/467 12345" only "0.52", the
    // one-minute average, is kept. If the file can't be opened, the string stays empty and the
    // reports show an empty load.
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// ---- results.json ---------------------------------------------------------

std::string results_json(const Results& r, const std::vector<Ratio>& ratios,
                         std::string_view load) {
    // Boost.JSON turns a braced list of string-and-value pairs into an object, which is what the
    // nested braces below rely on. Objects keep insertion order, so the order of assignments is
    // the order in the file.
    boost::json::object json;
    boost::json::object rtt_json;
    boost::json::object stream_json;
    // The peers run in parallel with r.rtt and r.stream: entry i of PEERS names entry i of both.
    // Adding or reordering a peer means changing this bound, the indices in ratios_of and the
    // columns in results_markdown together.
    for (int i = 0; i < 4; ++i) {
        rtt_json[PEERS[i]] = {{"median_us", r.rtt[i].median_us},
                              {"p99_us", r.rtt[i].p99_us},
                              {"calls", r.rtt[i].calls}};
        stream_json[PEERS[i]] = {{"mb_per_s", r.stream[i].mb_per_s},
                                 {"frames", r.stream[i].frames}};
    }
    rtt_json["hop"] = {
        {"median_us", r.hop.median_us}, {"p99_us", r.hop.p99_us}, {"calls", r.hop.calls}};
    // Each std::pair deduces to the same type, a const char* and a pointer to a figure, although
    // the literals differ in length; a braced list in a range-for needs one common type. The
    // pointers avoid copying figures.
    for (const auto& [name, f] :
         {std::pair{"raw_buffered", &r.raw_buffered}, std::pair{"hop_buffered", &r.hop_buffered},
          std::pair{"ours_both", &r.ours_both}, std::pair{"ours_loop", &r.ours_loop}})
        rtt_json[name] = {{"median_us", f->median_us}, {"p99_us", f->p99_us}, {"calls", f->calls}};
    stream_json["raw_buffered"] = {{"mb_per_s", r.stream_raw_buffered.mb_per_s},
                                   {"frames", r.stream_raw_buffered.frames}};
    stream_json["raw_default"] = {{"mb_per_s", r.raw_default.mb_per_s},
                                  {"frames", r.raw_default.frames}};
    // Both objects are moved, so every rtt and stream entry has to be added above this point;
    // later additions to rtt_json or stream_json would not reach the output.
    json["rtt"] = std::move(rtt_json);
    json["stream"] = std::move(stream_json);
    json["stream16m"] = {
        {"ours", {{"mb_per_s", r.large[0].mb_per_s}, {"frames", r.large[0].frames}}},
        {"raw", {{"mb_per_s", r.large[1].mb_per_s}, {"frames", r.large[1].frames}}}};
    // The key is payload_mb_per_s here and mb_per_s in the other streams, matching the distinction
    // print_payload_stream makes in the log.
    json["stream_broker"] = {
        {"ours", {{"payload_mb_per_s", r.broker[0].mb_per_s}, {"frames", r.broker[0].frames}}},
        {"raw", {{"payload_mb_per_s", r.broker[1].mb_per_s}, {"frames", r.broker[1].frames}}}};
    json["stream_general"] = {
        {"ours", {{"mb_per_s", r.general.mb_per_s}, {"frames", r.general.frames}}}};
    json["alloc"] = {{"rtt_per_call", r.rtt[0].allocations_per_call},
                     {"stream_per_frame", r.stream[0].allocations_per_frame},
                     {"stream_unbounded_per_frame", r.unbounded.run_allocations_per_frame},
                     {"stream_64m_per_frame", r.cli_bound.run_allocations_per_frame},
                     {"stream_4m_per_frame", r.stream[0].run_allocations_per_frame}};
    json["queued"] = {{"stream_unbounded_peak_bytes", r.unbounded.peak_queued_bytes},
                      {"stream_64m_peak_bytes", r.cli_bound.peak_queued_bytes},
                      {"stream_4m_peak_bytes", r.stream[0].peak_queued_bytes}};
    json["cpu"] = {{"stream_ours_s_per_gb", r.stream[0].cpu_s_per_gb},
                   {"stream_raw_buffered_s_per_gb", r.stream_raw_buffered.cpu_s_per_gb},
                   {"stream ours/raw", cpu_ratio(r)},
                   {"stream_broker_ours_s_per_gb", r.broker[0].cpu_s_per_gb},
                   {"stream_broker_raw_s_per_gb", r.broker[1].cpu_s_per_gb}};
    json["faults"] = {{"stream_per_frame", r.stream[0].faults_per_frame},
                      {"stream_unbounded_per_frame", r.unbounded.run_faults_per_frame},
                      {"stream_64m_per_frame", r.cli_bound.run_faults_per_frame},
                      {"stream_4m_per_frame", r.stream[0].run_faults_per_frame},
                      {"stream_broker_ours_per_frame", r.broker[0].run_faults_per_frame},
                      {"stream_broker_raw_per_frame", r.broker[1].run_faults_per_frame}};
    json["deadline"] = {{"median_us", r.deadline.median_us},
                        {"max_us", r.deadline.max_us},
                        {"early", r.deadline.early},
                        {"runs", DEADLINE_RUNS}};
    // The idle array is ordered brain, then broker; results_markdown relies on the same order. The
    // wait count and goal are settings shared by both ends and so sit beside them, not inside.
    json["idle_wait"] = {
        {"brain", {{"cpu_us_per_wait", r.idle[0].cpu_us_per_wait}, {"early", r.idle[0].early}}},
        {"broker", {{"cpu_us_per_wait", r.idle[1].cpu_us_per_wait}, {"early", r.idle[1].early}}},
        {"waits", IDLE_WAITS},
        {"goal_cpu_us_per_wait", IDLE_WAIT_CPU_GOAL_US}};
    json["wakeups"] = {{"stream_per_frame", r.stream[0].wakeups_per_frame},
                       {"stream_unbounded_per_frame", r.unbounded.wakeups_per_frame},
                       {"stream_64m_per_frame", r.cli_bound.wakeups_per_frame},
                       {"stream_raw_buffered_per_frame", r.stream_raw_buffered.wakeups_per_frame},
                       {"goal_per_frame", WAKEUPS_PER_FRAME_GOAL}};
    json["preemptions"] = {
        {"stream_per_frame", r.stream[0].preemptions_per_frame},
        {"stream_unbounded_per_frame", r.unbounded.preemptions_per_frame},
        {"stream_64m_per_frame", r.cli_bound.preemptions_per_frame},
        {"stream_raw_buffered_per_frame", r.stream_raw_buffered.preemptions_per_frame}};
    // Value, goal and verdict are stored together, so a reader of the file needn't know which
    // goals the CPU count selected.
    boost::json::object ratio_json;
    for (const auto& ratio : ratios)
        ratio_json[ratio.name] = {
            {"value", ratio.value}, {"goal", ratio.goal}, {"met", ratio.met()}};
    json["ratios"] = std::move(ratio_json);
    json["limits"] = {{"memcpy_mb_per_s", r.memcpy.mb_per_s},
                      {"futex_wake_us", r.futex.per_wake_us},
                      {"futex_woken_share", r.futex.woken_share},
                      {"futex_cpus", r.futex.cpus}};
    // cpus is what the standard library reports, while usable_cpus is the count the goals were
    // chosen by, so the two may differ on a pinned run. load_1min is stored as a string, just as
    // load_average read it.
    json["machine"] = {{"cpus", std::thread::hardware_concurrency()},
                       {"usable_cpus", r.cpus},
                       {"goals", few_cpus(r.cpus) ? "few_cpus" : "free"},
                       {"load_1min", load}};
    // The serializer emits compact JSON with no line end, hence the added newline.
    return boost::json::serialize(json) + "\n";
}

// ---- ratios.svg -----------------------------------------------------------

std::string ratios_svg(const std::vector<Ratio>& ratios) {
    // Layout in pixels: each ratio gets a row of bar_height below a title strip of top, and
    // scale_max maps to plot_width. The width isn't fixed, because the label column grows with the
    // longest name.
    constexpr int bar_height = 34;
    constexpr int top = 50;
    constexpr int plot_width = 470;
    // Wide enough for the longest label: at 13 px, sans-serif letters are
    // at most about 7.5 px wide on average.
    std::size_t longest = 0;
    // The longer of the two suffixes is added to every name, giving an upper bound whichever one
    // is drawn. For a 26-character name that is 26 + 19 = 45 characters, so left is 20 + 337 = 357
    // and the whole image is 357 + 470 + 60 = 887 wide.
    for (const auto& r : ratios)
        longest = std::max(longest, r.name.size() + std::string_view(" (higher is better)").size());
    const int left = 20 + int(double(longest) * 7.5);
    const int width = left + plot_width + 60;
    // The axis reaches at least 2.0, and further if a value or goal needs it, with 10% to spare: a
    // value of 3.0 stretches it to 3.3. Goals count too, or a dashed line could fall outside the
    // plot.
    double scale_max = 2.0;
    for (const auto& r : ratios)
        scale_max = std::max(scale_max, std::max(r.value, r.goal) * 1.1);
    // Maps a ratio to an absolute x. With a scale of 2.0, the ratio 1.0 lands 235 pixels right of
    // left. It captures scale_max by reference, so it must not be called before the loop above has
    // settled the scale.
    auto x_of = [&](double v) { return left + v / scale_max * plot_width; };
    // The last 50 pixels hold the axis and its tick labels. Eighteen ratios give 50 + 612 + 50 =
    // 712.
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
        // Top of the row. For i = 2, y is 118: the bar spans 122 to 146, the text baseline is at
        // 136, and the goal line runs from 118 to 150, so it sticks out of the bar at both ends
        // and stays visible across it.
        const double y = top + double(i) * bar_height;
        const char* colour = r.met() ? "#4a8f4a" : "#c0504d";
        // The bar's width is x_of(value) less left, since x_of includes the label column. Names
        // are inserted as they are, so a Ratio name must not contain characters special to XML,
        // such as & or <.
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
    // 0.5 is exact in binary, so the repeated addition doesn't drift and a scale of exactly 2.0
    // still gets its last tick at the right edge. A scale of 2.2 also ends at 2.0.
    for (double tick = 0; tick <= scale_max; tick += 0.5) {
        svg += fmt::format(
            "<text x=\"{:.1f}\" y=\"{:.0f}\" text-anchor=\"middle\" fill=\"#555\">{:.1f}</text>\n",
            x_of(tick), axis_y + 18, tick);
    }
    svg += "</svg>\n";
    return svg;
}

// ---- results.md -----------------------------------------------------------

// The README's tables for this run, to paste over the previous ones.
std::string results_markdown(const Results& r, const std::vector<Ratio>& ratios,
                             std::string_view load) {
    const auto& rtt = r.rtt;
    const auto& stream = r.stream;
    std::string md = fmt::format("Load average (1 min) at the end of the run: {}\n\n", load);
    // Every row below must fill these six columns. The hop sits between raw and ZeroMQ, so values
    // are passed in the order 0, 1, hop, 2, 3 and not in array order; blank cells mark
    // combinations that have no figure.
    md += "| Figure | ours | raw | hop | ZeroMQ | nng |\n|---|---|---|---|---|---|\n";
    md += fmt::format(
        "| round trip, median | {:.1f} µs | {:.1f} µs | {:.1f} µs | {:.1f} µs | "
        "{:.1f} µs |\n",
        rtt[0].median_us, rtt[1].median_us, r.hop.median_us, rtt[2].median_us, rtt[3].median_us);
    md += fmt::format(
        "| output stream, 64 KiB frames | {:.0f} MB/s | {:.0f} MB/s | | {:.0f} MB/s "
        "| {:.0f} MB/s |\n",
        stream[0].mb_per_s, stream[1].mb_per_s, stream[2].mb_per_s, stream[3].mb_per_s);
    md += fmt::format("| output stream, 16 MiB frames | {:.0f} MB/s | {:.0f} MB/s | | | |\n",
                      r.large[0].mb_per_s, r.large[1].mb_per_s);
    md += fmt::format(
        "| output stream, 64 KiB frames, raw with the kernel's default buffers | | {:.0f} MB/s "
        "| | | |\n",
        r.raw_default.mb_per_s);
    // The hop column holds the buffered hop in this row, unlike the first one, and the cell says
    // so. It is the divisor of the "rtt ours_both/hop_buffered" ratio, so the table and that ratio
    // can be checked against each other.
    md += fmt::format(
        "| round trip, both ends ours, median | {:.1f} µs | | {:.1f} µs (buffered) | | |\n",
        r.ours_both.median_us, r.hop_buffered.median_us);
    md += fmt::format("| round trip, both ends ours in epoll loops, median | {:.1f} µs | | | | |\n",
                      r.ours_loop.median_us);
    // The blank line after this last row ends the Markdown table; without it the following
    // sentence would be taken as another row.
    md += fmt::format(
        "| broker output stream, 48 KiB of payload per frame | {:.0f} MB/s | {:.0f} MB/s | | | "
        "|\n\n",
        r.broker[0].mb_per_s, r.broker[1].mb_per_s);
    // The wording of the goals follows r.cpus, the count ratios_of used, while the futex figure
    // brings its own CPU count.
    md += fmt::format(
        "The machine's limits: memcpy of a 64 KiB frame {:.0f} MB/s; one futex wake-up {:.2f} "
        "µs ({} CPUs, {:.0f}% of hand-offs woke a sleeper). Goals for {} CPUs ({}).\n\n",
        r.memcpy.mb_per_s, r.futex.per_wake_us, r.futex.cpus, r.futex.woken_share * 100, r.cpus,
        few_cpus(r.cpus) ? "a small machine's" : "a free run's");
    md += "| Ratio | value | goal |\n|---|---|---|\n";
    for (const auto& ratio : ratios) {
        // "at most" or "at least" comes from the ratio's direction, so the goal reads correctly
        // without a separate column. The goal has no fixed precision, so 0.85 isn't rounded.
        md += fmt::format("| {} | {:.3f} | {} {} |\n", ratio.name, ratio.value,
                          ratio.lower_is_better ? "at most" : "at least", ratio.goal);
    }
    // Uses the plain allocation and fault fields, the same ones as the "alloc stream" and "faults
    // stream" log lines, not the run_ fields.
    md += fmt::format(
        "\nAllocations: {:.2f} per round trip, {:.2f} per 64 KiB output event; {:.2f} minor "
        "page faults per 64 KiB event. Deadline overshoot: median {:.1f} µs, largest {:.1f} "
        "µs, {} early of {}.\n",
        rtt[0].allocations_per_call, stream[0].allocations_per_frame, stream[0].faults_per_frame,
        r.deadline.median_us, r.deadline.max_us, r.deadline.early, DEADLINE_RUNS);
    md += fmt::format(
        "A timed wait of 1 ms that expires with nothing arriving costs the process {:.2f} µs of "
        "CPU on the brain and {:.2f} µs on the broker (goal: at most {:.0f}); early: {} and {} of "
        "{}. Wake-ups (voluntary context switches of the process) per 64 KiB event: {:.3f} (goal: "
        "at "
        "most {:.1f}); preemptions {:.3f}.\n",
        r.idle[0].cpu_us_per_wait, r.idle[1].cpu_us_per_wait, IDLE_WAIT_CPU_GOAL_US,
        r.idle[0].early, r.idle[1].early, IDLE_WAITS, r.stream[0].wakeups_per_frame,
        WAKEUPS_PER_FRAME_GOAL, r.stream[0].preemptions_per_frame);
    return md;
}

// Replaces whatever the file held before. Binary mode keeps the text's bytes, including its \n
// line ends, as they are.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // A failed open sets the stream's fail state and the insertion doesn't clear it, so this one
    // test covers both a path that can't be opened and an insertion that failed.
    if (!out)
        die("write", path);
}

}  // namespace bench
