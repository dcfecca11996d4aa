// The broker's keep-alive, interval LIVENESS_INTERVAL, against a brain
// reading with LIVENESS_READ_TIMEOUT:
//   - detect: how long after its broker stops the brain's pump loop times
//     out, the broker a process of its own stopped with SIGSTOP, or an
//     event loop in this process that stops calling the library;
//   - false timeouts: TimedOut errors while the broker streams 16 MiB
//     frames, every thread of the figure on the same two CPUs;
//   - wakeups: the voluntary context switches per second of each thread of
//     both ends while an idle broker keeps its brain alive.
#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;
using namespace std::chrono_literals;

namespace {

constexpr auto INTERVAL = LIVENESS_INTERVAL;
constexpr auto TIMEOUT = LIVENESS_READ_TIMEOUT;
// Stops of each kind timed.
constexpr int DETECT_ROUNDS = 5;
// How long the brain is kept alive before each stop.
constexpr auto ALIVE_SPAN = 3 * TIMEOUT;
constexpr auto STREAM_SPAN = 3s;
constexpr auto IDLE_SPAN = 2s;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

BrokerOptions keeping_alive() {
    BrokerOptions options;
    options.keepalive_interval = INTERVAL;
    return options;
}

long own_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// The voluntary switches of every live thread of this process named `name`.
long switches_of_threads(const std::string& name) {
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (const dirent* task = ::readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::ifstream comm(dir + "/comm");
        std::string line;
        if (!std::getline(comm, line) || line != name)
            continue;
        std::ifstream status(dir + "/status");
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:"))
                total += std::stol(line.substr(line.find(':') + 1));
        }
    }
    ::closedir(tasks);
    return total;
}

// The pump loop as the docs write it, until `until` or an error: the moment
// of the error, or none.
std::optional<Clock::time_point> pump_until(BrainClient& brain, Clock::time_point until,
                                            std::uint64_t* keepalives = nullptr) {
    while (Clock::now() < until) {
        auto event = brain.next_event(brain.read_deadline());
        if (!event) {
            if (event.error().kind() != ErrorKind::TimedOut)
                die("liveness", event.error().message());
            return Clock::now();
        }
        if (keepalives != nullptr && std::holds_alternative<KeepAlive>(*event))
            ++*keepalives;
    }
    return std::nullopt;
}

// Keeps the brain alive for ALIVE_SPAN and `phase` more, while another
// thread calls `stop` then, wherever the keep-alives stand; gives the time
// from the stop to the brain's TimedOut.
template <class Stop>
Clock::duration detect_after(BrainClient& brain, Clock::duration phase, Stop stop) {
    const Clock::time_point start = Clock::now();
    std::atomic<Clock::rep> stopped{0};
    std::thread stopper([&] {
        std::this_thread::sleep_until(start + ALIVE_SPAN + phase);
        stop();
        stopped = Clock::now().time_since_epoch().count();
    });
    const auto timed_out = pump_until(brain, start + ALIVE_SPAN + 100 * TIMEOUT);
    stopper.join();
    if (!timed_out)
        die("liveness detect", "the brain never timed out against a stopped broker");
    const Clock::time_point stop_at{Clock::duration(stopped.load())};
    if (*timed_out < stop_at)
        die("liveness detect", "the brain timed out against a broker that kept it alive");
    return *timed_out - stop_at;
}

// A broker process of its own, serving one brain from next_request.
Clock::duration detect_sigstop(Clock::duration phase) {
    const std::string name = endpoint_name("liveness-stop");
    int bound[2];
    if (::pipe(bound) != 0)
        die("liveness", "pipe");
    const pid_t child = ::fork();
    if (child < 0)
        die("liveness", "fork");
    if (child == 0) {
        ::close(bound[0]);
        auto listener = BrokerListener::bind(name, keeping_alive());
        const char ok = listener ? 1 : 0;
        (void)::write(bound[1], &ok, 1);
        if (!listener)
            ::_exit(1);
        auto brain = listener->accept(Clock::now() + 10s);
        if (!brain)
            ::_exit(1);
        for (;;) {
            auto request = brain->next_request(std::nullopt);
            if (!request && request.error().kind() != ErrorKind::InvalidData)
                ::_exit(0);
        }
    }
    ::close(bound[1]);
    char ok = 0;
    if (::read(bound[0], &ok, 1) != 1 || ok != 1)
        die("liveness", "the broker process did not bind");
    ::close(bound[0]);
    auto brain = must(connect_pump(name, TIMEOUT), "connect_pump");
    const Clock::duration detect = detect_after(brain, phase, [child] { ::kill(child, SIGSTOP); });
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    brain.close();
    return detect;
}

// An event loop in this process that stops calling the library: it waits on
// the brain's readiness handle with no timer of its own, and then on
// nothing but its stop.
Clock::duration detect_stuck(Clock::duration phase) {
    const std::string name = endpoint_name("liveness-stuck");
    auto listener = must(BrokerListener::bind(name, keeping_alive()), "bind");
    const int stuck = ::eventfd(0, EFD_CLOEXEC);
    const int end = ::eventfd(0, EFD_CLOEXEC);
    std::thread loop([&] {
        auto brain = must(listener.accept(Clock::now() + 10s), "accept");
        const int handle = must(brain.readiness_handle(), "readiness_handle");
        for (;;) {
            pollfd polled[2] = {{handle, POLLIN, 0}, {stuck, POLLIN, 0}};
            ::poll(polled, 2, -1);
            if ((polled[1].revents & POLLIN) != 0)
                break;
            auto request = brain.try_next_request();
            if (!request && request.error().kind() != ErrorKind::InvalidData)
                return;
        }
        // Stuck: the connection stays open, nothing calls.
        pollfd polled{end, POLLIN, 0};
        ::poll(&polled, 1, -1);
    });
    auto brain = must(connect_pump(name, TIMEOUT), "connect_pump");
    const std::uint64_t one = 1;
    const Clock::duration detect =
        detect_after(brain, phase, [&] { (void)::write(stuck, &one, sizeof one); });
    (void)::write(end, &one, sizeof one);
    loop.join();
    brain.close();
    ::close(stuck);
    ::close(end);
    return detect;
}

// The first two CPUs this thread may run on, for every thread it starts.
class TwoCpus {
  public:
    TwoCpus() {
        CPU_ZERO(&before_);
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ::sched_setaffinity(0, sizeof two, &two);
    }
    TwoCpus(const TwoCpus&) = delete;
    TwoCpus& operator=(const TwoCpus&) = delete;
    ~TwoCpus() { ::sched_setaffinity(0, sizeof before_, &before_); }

  private:
    cpu_set_t before_;
};

// 16 MiB output frames for STREAM_SPAN, sent from one thread while another
// serves the brain's requests; the brain's pump loop counts its time-outs
// and goes on after each.
void stream_false_timeouts(LivenessFigure& figure) {
    const TwoCpus pinned;
    const std::string name = endpoint_name("liveness-stream");
    BrokerOptions options = keeping_alive();
    options.write_timeout = std::nullopt;
    auto listener = must(BrokerListener::bind(name, options), "bind");
    auto client = must(connect_pump(name, TIMEOUT), "connect_pump");
    auto brain = must(listener.accept(Clock::now() + 10s), "accept");
    std::atomic<bool> done{false};
    std::thread serving([&] {
        while (!done.load()) {
            auto request = brain.next_request(Clock::now() + 4 * INTERVAL);
            if (!request && request.error() != broker_read_deadline_elapsed())
                return;
        }
    });
    std::thread sender([&] {
        const std::vector<std::uint8_t> chunk(LARGEST_OUTPUT_CHUNK, 'x');
        while (!done.load()) {
            if (!brain.send_output(1, chunk))
                return;
        }
    });
    const Clock::time_point until = Clock::now() + STREAM_SPAN;
    while (Clock::now() < until) {
        auto event = client.next_event(client.read_deadline());
        if (!event && event.error().kind() == ErrorKind::TimedOut) {
            ++figure.false_timeouts;
            continue;
        }
        if (!event)
            die("liveness stream", event.error().message());
        if (std::holds_alternative<OutputChunk>(*event))
            ++figure.stream_frames;
    }
    done = true;
    client.close();
    serving.join();
    sender.join();
    figure.stream_keepalives = brain.stats().keepalives_sent;
}

// An idle broker keeping one brain alive for IDLE_SPAN: served from
// next_request, or from an event loop. Gives the serving thread's switches
// per second of its own span.
double idle_broker_wakeups(bool event_loop, LivenessFigure& figure) {
    const std::string name = endpoint_name(event_loop ? "liveness-idle-loop" : "liveness-idle");
    auto listener = must(BrokerListener::bind(name, keeping_alive()), "bind");
    auto client = must(connect_pump(name, TIMEOUT), "connect_pump");
    const int end = ::eventfd(0, EFD_CLOEXEC);
    std::atomic<double> serving_per_s{0};
    std::thread serving([&] {
        auto brain = must(listener.accept(Clock::now() + 10s), "accept");
        const long before = own_switches();
        const Clock::time_point began = Clock::now();
        if (event_loop) {
            const int handle = must(brain.readiness_handle(), "readiness_handle");
            for (;;) {
                pollfd polled[2] = {{handle, POLLIN, 0}, {end, POLLIN, 0}};
                ::poll(polled, 2, -1);
                if ((polled[1].revents & POLLIN) != 0)
                    break;
                if (!brain.try_next_request())
                    break;
            }
        } else {
            // Waits of a second each: the keep-alives go out from inside.
            for (;;) {
                pollfd polled{end, POLLIN, 0};
                if (::poll(&polled, 1, 0) == 1)
                    break;
                auto request = brain.next_request(Clock::now() + 1s);
                if (!request && request.error() != broker_read_deadline_elapsed())
                    break;
            }
        }
        const double span = std::chrono::duration<double>(Clock::now() - began).count();
        serving_per_s = double(own_switches() - before) / span;
    });
    // Let the brain take its first keep-alive before counting.
    if (pump_until(client, Clock::now() + TIMEOUT))
        die("liveness idle", "the brain timed out against a broker that keeps it alive");
    const long owner_before = own_switches();
    const long reader_before = switches_of_threads("pump-ipc-reader");
    const Clock::time_point start = Clock::now();
    std::uint64_t keepalives = 0;
    if (pump_until(client, start + IDLE_SPAN, &keepalives))
        die("liveness idle", "the brain timed out against a broker that keeps it alive");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figure.brain_owner_per_s = double(own_switches() - owner_before) / seconds;
    figure.brain_reader_per_s =
        double(switches_of_threads("pump-ipc-reader") - reader_before) / seconds;
    figure.idle_keepalives_per_s = double(keepalives) / seconds;
    const std::uint64_t one = 1;
    (void)::write(end, &one, sizeof one);
    serving.join();
    client.close();
    ::close(end);
    return serving_per_s.load();
}

}  // namespace

LivenessFigure liveness() {
    LivenessFigure figure;
    std::vector<double> stop, stuck;
    for (int i = 0; i < DETECT_ROUNDS; ++i) {
        // Stops spread over one interval's phases.
        const auto phase =
            std::chrono::duration_cast<Clock::duration>(INTERVAL) * i / DETECT_ROUNDS;
        stop.push_back(ms(detect_sigstop(phase)));
        stuck.push_back(ms(detect_stuck(phase)));
    }
    figure.sigstop_max_ms = *std::ranges::max_element(stop);
    figure.sigstop_min_ms = *std::ranges::min_element(stop);
    figure.stuck_max_ms = *std::ranges::max_element(stuck);
    figure.stuck_min_ms = *std::ranges::min_element(stuck);
    stream_false_timeouts(figure);
    figure.broker_waiting_per_s = idle_broker_wakeups(false, figure);
    figure.broker_loop_per_s = idle_broker_wakeups(true, figure);
    return figure;
}

void print_liveness(const LivenessFigure& f) {
    const double interval_ms = ms(INTERVAL);
    const double goal_ms = ms(TIMEOUT) + interval_ms + 20;
    const double wakeups_goal = 1000.0 / interval_ms + 1;
    fmt::print(
        "liveness detect_ms sigstop_max={:.1f} sigstop_min={:.1f} stuck_max={:.1f} "
        "stuck_min={:.1f} rounds={} goal={:.0f} interval_ms={:.0f} read_timeout_ms={:.0f}\n",
        f.sigstop_max_ms, f.sigstop_min_ms, f.stuck_max_ms, f.stuck_min_ms, DETECT_ROUNDS, goal_ms,
        interval_ms, ms(TIMEOUT));
    fmt::print("liveness false_timeouts={} frames_16m={} keepalives={} cpus=2 goal=0\n",
               f.false_timeouts, f.stream_frames, f.stream_keepalives);
    fmt::print(
        "wakeups idle_keepalive per_s broker_waiting={:.1f} broker_loop={:.1f} "
        "brain_owner={:.1f} brain_reader={:.1f} keepalives={:.1f} goal={:.1f}\n",
        f.broker_waiting_per_s, f.broker_loop_per_s, f.brain_owner_per_s, f.brain_reader_per_s,
        f.idle_keepalives_per_s, wakeups_goal);
    std::fflush(stdout);
}

}  // namespace bench
