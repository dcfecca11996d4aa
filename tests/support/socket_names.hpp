#pragma once
// Socket names that no other test, and no other test process, is using:
// "qel-test-<pid>-<n>", the counter shared by every test of the process.

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <string>

namespace qel::ipc::testing {

inline long current_pid() {
#ifdef _WIN32
    return static_cast<long>(::_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

inline std::string fresh_socket_name() {
    static std::atomic<unsigned> counter{0};
    return "qel-test-" + std::to_string(current_pid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace qel::ipc::testing
