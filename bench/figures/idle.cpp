// What a timed wait costs when nothing comes: the CPU time of the whole
// process per wait of IDLE_WAIT that expires, on the brain's next_event and
// on the broker's next_request. Each peer is connected and silent, so every
// wait runs to its deadline.
#include <chrono>
#include <string>
#include <thread>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;

namespace {

// Runs IDLE_WAITS waits that must all time out; `wait_once(deadline)` is one
// of them and says whether it timed out.
template <class Wait>
IdleWaitFigure time_idle_waits(const char* what, Wait wait_once) {
    IdleWaitFigure figure;
    const Usage before = Usage::now();
    for (int i = 0; i < IDLE_WAITS; ++i) {
        const auto deadline = Clock::now() + IDLE_WAIT;
        if (!wait_once(deadline))
            die(what, "a wait with nothing arriving did not time out");
        if (Clock::now() < deadline)
            ++figure.early;
    }
    const Usage after = Usage::now();
    figure.cpu_us_per_wait = (after.cpu_s - before.cpu_s) * 1e6 / IDLE_WAITS;
    return figure;
}

}  // namespace

IdleWaitFigure idle_wait_brain() {
    const std::string name = endpoint_name("idle-brain");
    auto listener = must(qel::ipc::bind(name), "bind");
    // Takes the Hello, then waits in a blocking read until the brain leaves:
    // asleep, it adds nothing to the process's CPU time.
    std::thread broker([&listener] {
        auto stream = must(listener.accept(), "accept");
        must(read_hello(stream, Role::Brain), "read hello");
        std::byte byte{};
        while (read_some(stream, std::span(&byte, 1)).value_or(0) != 0) {
        }
    });
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    const IdleWaitFigure figure = time_idle_waits("idle_wait brain", [&client](auto deadline) {
        auto event = client.next_event(deadline);
        return !event && event.error().kind() == ErrorKind::TimedOut;
    });
    client.close();
    broker.join();
    return figure;
}

IdleWaitFigure idle_wait_broker() {
    const std::string name = endpoint_name("idle-broker");
    auto listener = must(BrokerListener::bind(name), "bind");
    auto client = must(connect_pump(name, READ_TIMEOUT), "connect_pump");
    auto brain = must(listener.accept(), "accept");
    const IdleWaitFigure figure = time_idle_waits("idle_wait broker", [&brain](auto deadline) {
        auto request = brain.next_request(deadline);
        return !request && request.error() == broker_read_deadline_elapsed();
    });
    client.close();
    return figure;
}

}  // namespace bench
