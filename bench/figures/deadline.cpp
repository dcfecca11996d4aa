// How far past a read deadline the wait for a silent broker's answer ends.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;

// A broker that takes the Hello and then never answers. Each run writes the
// request, fixes the deadline as open_net_stream does, and waits for the next
// event; the overshoot is how long after the deadline the wait came back.
DeadlineFigure deadline_overshoot() {
    const std::string name = endpoint_name("deadline");
    auto listener = must(qel::ipc::bind(name), "bind");
    std::atomic<bool> stop{false};
    // Hand-written, not the broker layer: this thread's 10 ms wake-ups are
    // part of the figure as it has always run. With every thread of the
    // process asleep through the wait, a loaded machine wakes it later.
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

}  // namespace bench
