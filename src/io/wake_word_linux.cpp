// The wake word on Linux: a futex. For other systems, see
// wake_word_portable.cpp.
#include "io/wake_word.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace qel::ipc {

void WakeWord::advance() noexcept {
    word_.fetch_add(1, std::memory_order_release);
}

void WakeWord::wake_one() noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
}

void WakeWord::wait(std::uint32_t seen, std::optional<Clock::time_point> until) noexcept {
    // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the
    // steady clock's own.
    timespec at{};
    if (until) {
        const auto since_epoch = until->time_since_epoch();
        if (since_epoch.count() < 0)
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
        at.tv_sec = static_cast<time_t>(seconds.count());
        at.tv_nsec = static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    }
    // Returns at once when the word has moved on (EAGAIN); a signal or the
    // time running out ends the sleep as a spurious wake would.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_BITSET_PRIVATE, seen,
              until ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace qel::ipc
