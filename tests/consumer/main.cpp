// A broker and a brain in one process, through the installed headers alone:
// the broker binds a name, the brain connects in pump mode and sends its
// Hello, the broker accepts it (checking the Hello) and sends one event, and
// the brain takes it. Exit status 0 means it all worked; the one line on
// standard output names the library version the headers announce.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <variant>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/version.hpp>

namespace {
int fail(const char* step, const qel::ipc::IoError& error) {
    std::fprintf(stderr, "%s: %s\n", step, error.diagnostic().c_str());
    return 1;
}
}  // namespace

int main() {
    using namespace qel::ipc;
    using namespace std::chrono_literals;
    const std::string name = "qel-install-test-" + std::to_string(::getpid());

    // The broker's side: the name is claimed before anyone connects.
    auto listener = BrokerListener::bind(name);
    if (!listener)
        return fail("bind", listener.error());

    // The brain's side: connect, send the Hello, start the reader thread.
    auto brain = connect_pump(name, 5s);
    if (!brain)
        return fail("connect_pump", brain.error());

    auto broker = listener->accept(SteadyClock::now() + 5s);
    if (!broker)
        return fail("accept", broker.error());
    if (auto sent = broker->send(ErrorEvent{"ready"}); !sent)
        return fail("send", sent.error());
    const Hello& hello = broker->hello();

    auto received = brain->next_event(brain->read_deadline());
    if (!received)
        return fail("next_event", received.error());
    const auto* error = std::get_if<ErrorEvent>(&*received);
    if (error == nullptr || error->message != "ready" || kind_of(*received) != "error") {
        std::fprintf(stderr, "unexpected event of kind %s\n",
                     std::string(kind_of(*received)).c_str());
        return 1;
    }
    std::printf("qel_ipc %s: hello from a %s, protocol version %u\n", LIBRARY_VERSION.data(),
                role_json_name(hello.role).data(), hello.protocol_version);
    return 0;
}
