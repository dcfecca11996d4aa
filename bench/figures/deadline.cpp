// How far past a read deadline the wait for a silent broker's answer ends.
#include <algorithm>
#include <string>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>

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
    auto listener = must(BrokerListener::bind(name), "bind");
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    // The brain's Hello is waiting already; the broker's own threads read
    // its requests and nothing answers them.
    const auto broker = must(listener.accept(), "accept");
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
    figure.median_us = median(overshoots);
    figure.max_us = *std::max_element(overshoots.begin(), overshoots.end());
    return figure;
}

}  // namespace bench
