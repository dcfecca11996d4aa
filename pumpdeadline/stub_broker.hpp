#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <qel/ipc/transport/local_socket.hpp>

namespace qel::pumpdeadline {

// A broker that accepts one brain, checks its Hello, reads one request and
// then holds the connection open and silent for three read deadlines before
// releasing it. Returns the abort message of the step that failed
// ("accept brain: ...", "hello handshake: ...", "read open request: ...").
std::expected<void, std::string> run_stub_broker(ipc::IpcListener listener,
                                                 std::chrono::nanoseconds read_deadline);

}  // namespace qel::pumpdeadline
