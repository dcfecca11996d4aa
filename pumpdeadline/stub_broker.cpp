#include "stub_broker.hpp"

#include <thread>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>

namespace qel::pumpdeadline {

namespace {
std::unexpected<std::string> abort_message(const char* step, const ipc::IoError& error) {
    return std::unexpected(std::string(step) + ": " + error.diagnostic());
}
}  // namespace

std::expected<void, std::string> run_stub_broker(ipc::IpcListener listener,
                                                 std::chrono::nanoseconds read_deadline) {
    auto stream = listener.accept();
    if (!stream)
        return abort_message("accept brain", stream.error());
    if (auto hello = ipc::read_hello(*stream, ipc::Role::Brain); !hello) {
        return abort_message("hello handshake", hello.error());
    }
    auto request = ipc::read_frame(*stream);
    if (!request)
        return abort_message("read open request", request.error());
    // Never answer: the brain must give up on its own deadline.
    std::this_thread::sleep_for(3 * read_deadline);
    // The request, then the stream (closing the broker's side), then the
    // listener are released on return.
    return {};
}

}  // namespace qel::pumpdeadline
