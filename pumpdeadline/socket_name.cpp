#include "socket_name.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qel::pumpdeadline {

namespace {

// The one piece of process-wide mutable state: relaxed is enough, since only
// distinctness of the values matters.
std::atomic<std::uint32_t> socket_name_counter{0};

std::uint32_t current_process_id() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

}  // namespace

std::string make_socket_name() {
    const std::uint32_t counter = socket_name_counter.fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t pid = current_process_id();
    return fmt::format("qel-daemon-ipc-deadline-{}-{}.sock", pid, counter);
}

}  // namespace qel::pumpdeadline
