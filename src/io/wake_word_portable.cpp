// The wake word where the system has no futex (Windows): a mutex and a
// condition variable. For Linux, see wake_word_linux.cpp.
#include "io/wake_word.hpp"

namespace qel::ipc {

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

}  // namespace qel::ipc
