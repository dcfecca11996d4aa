// The signal watcher on POSIX: the signals blocked, and taken by sigwait on
// a thread of their own.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>
#include <thread>
#include <utility>

#include "signals.hpp"

namespace qel::ipc::tool {

void watch_signals(std::function<void(int status)> on_stop, std::function<void()> on_report) {
    // A reader of standard output or a peer that has gone is an error to
    // the write, never the end of the program.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t watched;
    ::sigemptyset(&watched);
    ::sigaddset(&watched, SIGINT);
    ::sigaddset(&watched, SIGTERM);
    ::sigaddset(&watched, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    // Never joined: the process ends through _Exit, wherever it waits.
    std::thread([watched, on_stop = std::move(on_stop), on_report = std::move(on_report)] {
        for (;;) {
            int number = 0;
            if (::sigwait(&watched, &number) != 0)
                continue;
            if (number == SIGUSR1) {
                on_report();
                continue;
            }
            const int status = 128 + number;
            std::thread([&on_stop, status] { on_stop(status); }).detach();
            // The last lines get STOP_GRACE_MS, or until a second stop.
            sigset_t stops;
            ::sigemptyset(&stops);
            ::sigaddset(&stops, SIGINT);
            ::sigaddset(&stops, SIGTERM);
            const timespec grace{STOP_GRACE_MS / 1000, (STOP_GRACE_MS % 1000) * 1'000'000L};
            ::sigtimedwait(&stops, nullptr, &grace);
            std::_Exit(status);
        }
    }).detach();
}

}  // namespace qel::ipc::tool
