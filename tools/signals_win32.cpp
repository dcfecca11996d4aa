// The signal watcher on Windows: a console control handler, which the
// system calls on a thread of its own for each event.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <utility>

#include "signals.hpp"

namespace qel::ipc::tool {

namespace {

// The handler takes no context: what it calls is kept here, set once by
// watch_signals before any event can come.
std::function<void(int)>& stop_call() {
    static std::function<void(int)> call;
    return call;
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            // As SIGINT ends a command.
            stop_call()(128 + 2);
            return TRUE;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // As SIGTERM does.
            stop_call()(128 + 15);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void watch_signals(std::function<void(int status)> on_stop, std::function<void()> /*on_report*/) {
    stop_call() = std::move(on_stop);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace qel::ipc::tool
