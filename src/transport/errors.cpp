// Every text of the transport: its own faults and the form an operating
// system's error takes. The platforms' descriptions of their codes are their
// own (posix_error.cpp, win32_error.cpp); every other text is here, the same
// on both.
#include <chrono>
#include <string>

#include <qel/ipc/transport/local_socket.hpp>

#include "transport/os_error.hpp"

namespace qel::ipc {

IoError socket_read_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "IPC read deadline elapsed");
}

IoError connect_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "IPC connect deadline elapsed");
}

IoError socket_name_held_by_another_user(std::string_view name) {
    return IoError(ErrorKind::PermissionDenied,
                   "socket name " + quoted(name) + " is held by another user");
}

IoError hello_timed_out(std::chrono::nanoseconds timeout) {
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return IoError(ErrorKind::ConnectionAborted,
                   "no whole Hello within " + std::to_string(millis) + " ms");
}

IoError pending_peer_evicted(std::size_t max_pending) {
    return IoError(ErrorKind::ConnectionAborted, "too many connections awaiting their Hello (" +
                                                     std::to_string(max_pending) + ")");
}

IoError os_error(int code, std::string_view context) {
    std::string text = os_error_text(code) + " (os error " + std::to_string(code) + ")";
    if (!context.empty())
        text = std::string(context) + ": " + text;
    return IoError(kind_from_os_error(code), std::move(text), code);
}

}  // namespace qel::ipc
