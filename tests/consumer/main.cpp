// Sends a brain's Hello to a listener of its own through the library and
// checks what arrives. Exit status 0 means it all worked; the one line on
// standard output names the library version the headers announce.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>
#include <qel/ipc/version.hpp>

int main() {
    using namespace qel::ipc;
    const std::string name = "qel-install-test-" + std::to_string(::getpid());
    auto listener = qel::ipc::bind(name);
    if (!listener) {
        std::fprintf(stderr, "bind: %s\n", listener.error().diagnostic().c_str());
        return 1;
    }
    auto client = connect(name);
    if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().diagnostic().c_str());
        return 1;
    }
    if (auto sent = send_hello(*client, Role::Brain); !sent) {
        std::fprintf(stderr, "send_hello: %s\n", sent.error().diagnostic().c_str());
        return 1;
    }
    auto server = listener->accept();
    if (!server) {
        std::fprintf(stderr, "accept: %s\n", server.error().diagnostic().c_str());
        return 1;
    }
    auto hello = read_hello(*server, Role::Brain);
    if (!hello) {
        std::fprintf(stderr, "read_hello: %s\n", hello.error().diagnostic().c_str());
        return 1;
    }
    if (*hello != Hello(PROTOCOL_VERSION, Role::Brain)) {
        std::fprintf(stderr, "unexpected hello\n");
        return 1;
    }
    std::printf("qel_ipc %s: hello from a %s, protocol version %u\n", LIBRARY_VERSION.data(),
                role_json_name(hello->role).data(), hello->protocol_version);
    return 0;
}
