// One run of every figure: the brain client's request round trip and output
// stream against the same bytes over a plain socket pair, ZeroMQ and nng; the
// round trip of a bare reader-thread hand-off (the floor of a design with a
// reader thread); a stream of the largest frames; the allocations and page
// faults the client costs; the broker layer's output stream against a plain
// loop writing the same frames, and a round trip with the library on both
// ends, called directly and from two epoll loops; the round trip with qel-ipc proxy in between; and
// how far past a read deadline a silent broker's request ends, and what a timed wait that expires
// with nothing arriving costs each end in CPU time; and the machine's own limits beside the
// floors, a frame's memcpy and a futex wake-up across CPUs.
//
//   qel_bench [OUTPUT_DIR]
//   qel_bench --only stream-ours|stream-ours-unbounded|stream-ours-64m|stream16m-ours|
//                    rtt-ours|rtt-raw|rtt-raw-buffered|rtt-hop|rtt-hop-buffered|
//                    stream-raw|stream-raw-buffered|stream-general|stream-broker-ours|stream-broker-raw|
//                    rtt-ours-both|rtt-ours-loop|rtt-via-proxy|deadline|idle-wait-brain|
//                    idle-wait-broker|refused-send|stream-raw-default|memcpy|futex|liveness
//
// Prints one `NAME key=value ...` line per figure and the ratios last; writes
// results.json, ratios.svg and results.md (the README's tables) into
// OUTPUT_DIR (default: the current directory). Every timed figure runs for
// about two seconds after a short warm-up; the stream figures that the
// ratios divide run in three rounds, taken in turn (measure_stream_rounds).
//
// The figures are in figures/, how they are timed in timing.hpp, what they
// count besides time in counters.cpp, and the report's forms in report.cpp.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fail.hpp"
#include "figures.hpp"
#include "report.hpp"
#include "settings.hpp"

namespace {

using namespace bench;

// One figure alone, for a profiler.
int run_one(std::string_view figure) {
    if (figure == "stream-ours" || figure == "stream-ours-unbounded" ||
        figure == "stream-ours-64m") {
        const std::optional<std::size_t> bound =
            figure == "stream-ours"       ? std::optional(STREAM_QUEUE_BOUND)
            : figure == "stream-ours-64m" ? std::optional(CLI_QUEUE_BOUND)
                                          : std::nullopt;
        const StreamFigure f = stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, bound);
        print_stream("ours", f);
        print_cpu(figure, f);
        print_run_faults(figure, f);
        fmt::print("wakeups {} per_frame={:.3f}\n", figure, f.wakeups_per_frame);
        fmt::print("preemptions {} per_frame={:.3f}\n", figure, f.preemptions_per_frame);
    } else if (figure == "stream16m-ours") {
        print_stream("ours", stream_ours(LARGEST_OUTPUT_CHUNK, LARGE_FRAME_TIMEOUT, false),
                     "stream16m");
    } else if (figure == "rtt-ours") {
        print_rtt("ours", rtt_ours());
    } else if (figure == "rtt-raw") {
        print_rtt("raw", rtt_raw());
    } else if (figure == "rtt-raw-buffered") {
        print_rtt("raw_buffered", rtt_raw_buffered());
    } else if (figure == "rtt-hop") {
        print_rtt("hop", rtt_hop());
    } else if (figure == "rtt-hop-buffered") {
        print_rtt("hop_buffered", rtt_hop_buffered());
    } else if (figure == "stream-general") {
        print_stream("general", stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, STREAM_QUEUE_BOUND,
                                            Layout::Spaced));
    } else if (figure == "stream-broker-ours" || figure == "stream-broker-raw") {
        const bool ours = figure == "stream-broker-ours";
        const StreamFigure f = ours ? stream_broker_ours() : stream_broker_raw();
        print_payload_stream(ours ? "ours" : "raw", f, "stream_broker");
        // What wall-clock on a loaded machine cannot show: the process's CPU
        // time and page faults for each frame's worth of payload.
        print_cpu(figure, f);
        print_run_faults(figure, f);
        fmt::print("alloc {} per_frame={:.2f}\n", figure, f.run_allocations_per_frame);
    } else if (figure == "rtt-via-proxy") {
        print_rtt("via_proxy", rtt_via_proxy());
    } else if (figure == "rtt-ours-both") {
        print_rtt("ours_both", rtt_ours_both());
    } else if (figure == "rtt-ours-loop") {
        print_rtt("ours_loop", rtt_ours_loop());
    } else if (figure == "stream-raw") {
        print_stream("raw", stream_raw());
    } else if (figure == "stream-raw-default") {
        print_stream("raw_default", stream_raw_default());
    } else if (figure == "memcpy") {
        print_memcpy(memcpy_frames());
    } else if (figure == "futex") {
        print_futex(futex_ping_pong());
    } else if (figure == "stream-raw-buffered") {
        const StreamFigure f = stream_raw_buffered();
        print_stream("raw_buffered", f);
        print_cpu(figure, f);
    } else if (figure == "deadline") {
        print_deadline(deadline_overshoot());
    } else if (figure == "idle-wait-brain") {
        print_idle_wait("brain", idle_wait_brain());
    } else if (figure == "idle-wait-broker") {
        print_idle_wait("broker", idle_wait_broker());
    } else if (figure == "refused-send") {
        print_refused_send(refused_send_cpu_us());
        print_liveness(liveness());
    } else if (figure == "liveness") {
        print_liveness(liveness());
    } else {
        die("unknown figure", figure);
    }
    return 0;
}

// The 64 KiB stream figures that the ratios set against each other: ours at
// the three bounds a brain meets and on the general path, and both floors.
// The machine's speed drifts over seconds, so a floor timed once, a quarter
// of a minute away from the figure it divides, carried that drift into the
// ratio. Each is timed in STREAM_ROUNDS rounds, one of each per round in
// turn, and reported over its rounds (over_rounds).
void measure_stream_rounds(Results& r) {
    std::vector<StreamFigure> ours, raw, unbounded, cli_bound, raw_buffered, general;
    for (int round = 0; round < STREAM_ROUNDS; ++round) {
        // The steady-state counts after the run are taken once.
        ours.push_back(stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, round == 0));
        raw.push_back(stream_raw());
        // None is the library's default, CLI_QUEUE_BOUND qel-ipc brain's.
        unbounded.push_back(stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, std::nullopt));
        cli_bound.push_back(stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, CLI_QUEUE_BOUND));
        raw_buffered.push_back(stream_raw_buffered());
        general.push_back(
            stream_ours(OUTPUT_CHUNK, READ_TIMEOUT, false, STREAM_QUEUE_BOUND, Layout::Spaced));
    }
    r.stream[0] = over_rounds(ours);
    r.stream[1] = over_rounds(raw);
    r.unbounded = over_rounds(unbounded);
    r.cli_bound = over_rounds(cli_bound);
    r.stream_raw_buffered = over_rounds(raw_buffered);
    r.general = over_rounds(general);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--only")
        return run_one(argv[2]);
    const std::string out_dir = argc > 1 ? argv[1] : ".";

    Results r;
    r.cpus = usable_cpus();
    print_machine(r.cpus);
    r.rtt[0] = rtt_ours();
    // Right after ours too: the ratio divides the two.
    r.ours_loop = rtt_ours_loop();
    // Measured right after ours, under the same load.
    const RttFigure via_proxy = rtt_via_proxy();
    r.rtt[1] = rtt_raw();
    r.rtt[2] = rtt_zmq();
    r.rtt[3] = rtt_nng();
    for (int i = 0; i < 4; ++i)
        print_rtt(PEERS[i], r.rtt[i]);
    print_rtt("via_proxy", via_proxy);
    r.hop = rtt_hop();
    print_rtt("hop", r.hop);
    r.raw_buffered = rtt_raw_buffered();
    print_rtt("raw_buffered", r.raw_buffered);
    r.hop_buffered = rtt_hop_buffered();
    print_rtt("hop_buffered", r.hop_buffered);
    r.ours_both = rtt_ours_both();
    print_rtt("ours_both", r.ours_both);
    print_rtt("ours_loop", r.ours_loop);
    measure_stream_rounds(r);
    print_stream(PEERS[0], r.stream[0]);
    print_stream(PEERS[1], r.stream[1]);
    print_stream("ours", r.unbounded, "stream_unbounded");
    print_stream("ours", r.cli_bound, "stream_64m");
    print_stream("raw_buffered", r.stream_raw_buffered);
    print_stream("general", r.general);
    r.raw_default = stream_raw_default();
    print_stream("raw_default", r.raw_default);
    r.memcpy = memcpy_frames();
    r.futex = futex_ping_pong();
    print_memcpy(r.memcpy);
    print_futex(r.futex);
    r.stream[2] = stream_zmq();
    print_stream(PEERS[2], r.stream[2]);
    r.stream[3] = stream_nng();
    print_stream(PEERS[3], r.stream[3]);
    r.large[0] = stream_ours(LARGEST_OUTPUT_CHUNK, LARGE_FRAME_TIMEOUT, false);
    r.large[1] = stream_raw_frames(LARGEST_OUTPUT_CHUNK);
    print_stream("ours", r.large[0], "stream16m");
    print_stream("raw", r.large[1], "stream16m");
    r.broker[0] = stream_broker_ours();
    print_payload_stream("ours", r.broker[0], "stream_broker");
    r.broker[1] = stream_broker_raw();
    print_payload_stream("raw", r.broker[1], "stream_broker");
    r.deadline = deadline_overshoot();
    print_deadline(r.deadline);
    r.idle[0] = idle_wait_brain();
    print_idle_wait("brain", r.idle[0]);
    r.idle[1] = idle_wait_broker();
    print_idle_wait("broker", r.idle[1]);
    print_refused_send(refused_send_cpu_us());
    print_counts(r);

    std::vector<Ratio> ratios = ratios_of(r);
    // The proxy adds two hops and a line per frame: a tool for looking at
    // the wire may cost up to three of ours.
    ratios.push_back({"rtt via_proxy/ours", via_proxy.median_us / r.rtt[0].median_us, 3.0, true});
    print_ratios(ratios);

    const std::string load = load_average();
    write_file(out_dir + "/results.json", results_json(r, ratios, load));
    write_file(out_dir + "/ratios.svg", ratios_svg(ratios));
    write_file(out_dir + "/results.md", results_markdown(r, ratios, load));
    // A wait that ends before its deadline is a fault, whatever the figures.
    return r.deadline.early == 0 && r.idle[0].early == 0 && r.idle[1].early == 0 ? 0 : 1;
}
