#pragma once
// Runs a write with SIGPIPE blocked and tells whether it raised the signal: a
// raised SIGPIPE is left pending (and then taken) instead of ending the test
// process. Linux only.

#include <pthread.h>
#include <signal.h>

namespace qel::ipc::testing {

template <class Result>
struct SigpipeWatch {
    Result result;
    // Whether the write raised SIGPIPE.
    bool raised;
    // Whether SIGPIPE could be blocked at all (if not, the check means nothing).
    bool blocked;
};

template <class Write>
auto write_watching_sigpipe(Write write) -> SigpipeWatch<decltype(write())> {
    sigset_t pipe_only, old_mask, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const bool blocked = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) == 0;
    auto result = write();
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    if (raised) {
        const timespec no_wait{};
        ::sigtimedwait(&pipe_only, nullptr, &no_wait);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return {std::move(result), raised, blocked};
}

}  // namespace qel::ipc::testing
