#pragma once
// The program's stop and report signals, taken on a thread of the tool's
// own instead of in a handler, so that what they do may print and lock:
// SIGINT and SIGTERM stop the command, SIGUSR1 asks for its counts. On
// Windows, Ctrl-C stops it as SIGINT does, and Ctrl-Break or the console
// closing as SIGTERM does; there is no report signal.
//
// The platform's file is chosen by CMake: signals_posix.cpp or
// signals_win32.cpp.

#include <functional>

namespace qel::ipc::tool {

// How long a stop leaves `on_stop` to print the last lines before the
// process ends without them (standard output may take nothing more), in
// milliseconds. A second stop signal ends it at once.
inline constexpr int STOP_GRACE_MS = 1000;

// Starts the watching thread. Call once, before the program starts any other
// thread: on POSIX the signals are blocked in the calling thread, and every
// thread started after inherits that, so only the watcher takes them; a
// write to a closed pipe or socket is then an error (EPIPE) rather than the
// end of the program. `on_stop` gets the status the command ends with, 128
// and the signal's number (130 for SIGINT, 143 for SIGTERM), and is called
// on a thread of its own; `on_report` is called on the watcher's thread and
// must not block.
void watch_signals(std::function<void(int status)> on_stop, std::function<void()> on_report);

}  // namespace qel::ipc::tool
