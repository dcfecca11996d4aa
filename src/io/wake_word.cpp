#include "io/wake_word.hpp"

#ifdef __linux__
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

namespace qel::ipc {

#ifdef __linux__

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

#else

void WakeWord::advance() noexcept {
    // Under the sleeper's mutex, so that it cannot read the old value and
    // then miss the notification.
    std::lock_guard lock(mutex_);
    word_.fetch_add(1, std::memory_order_release);
}

void WakeWord::wake_one() noexcept {
    moved_.notify_one();
}

void WakeWord::wait(std::uint32_t seen, std::optional<Clock::time_point> until) noexcept {
    // A time already past returns at once: a wait until the clock's
    // earliest point would overflow where the library turns it into a
    // system-clock time.
    if (until && *until <= Clock::now())
        return;
    std::unique_lock lock(mutex_);
    const auto moved = [&] { return word_.load(std::memory_order_acquire) != seen; };
    if (!until)
        moved_.wait(lock, moved);
    else
        moved_.wait_until(lock, *until, moved);
}

#endif

}  // namespace qel::ipc
