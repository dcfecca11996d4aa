// What a send refused for a full write queue costs the broker's thread:
// under WhenWritesBackUp::Refuse, to a brain that reads nothing, the process's
// CPU time per refusal over REFUSED_SENDS of them (goal
// REFUSED_SEND_CPU_GOAL_US). The brain's end is a bare stream that sent its
// Hello, so nothing else of this process runs meanwhile: the writer thread
// waits in a write that cannot go on.
#include <cstdint>
#include <string>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "../fail.hpp"
#include "../figures.hpp"
#include "../sockets.hpp"

namespace bench {

using namespace qel::ipc;

double refused_send_cpu_us() {
    const std::string name = endpoint_name("refused-send");
    auto listener = must(BrokerListener::bind(name, {.max_write_queue_bytes = 64 * 1024,
                                                     .when_full = WhenWritesBackUp::Refuse}),
                         "bind");
    auto stream = must(connect(name), "connect");
    must(send_hello(stream, Role::Brain), "send hello");
    auto brain = must(listener.accept(), "accept");
    const std::vector<std::uint8_t> chunk(4 * 1024, 'x');
    // Until the socket and then the queue are full.
    while (brain.send_output(1, chunk)) {
    }
    const Usage before = Usage::now();
    for (int i = 0; i < REFUSED_SENDS; ++i) {
        auto sent = brain.send_output(1, chunk);
        if (sent || sent.error() != write_queue_full())
            die("refused_send", "a send to a full queue was not refused");
    }
    const Usage after = Usage::now();
    brain.close();
    return (after.cpu_s - before.cpu_s) * 1e6 / REFUSED_SENDS;
}

}  // namespace bench
