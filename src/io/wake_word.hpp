#pragma once
// A word that one thread sleeps on until another moves it on: the hand-off
// between a queue's producer and its waiting consumer, in two system calls
// (the sleep and the wake) where a condition variable takes three: glibc's
// has the woken thread take the mutex back marked contended, so its next
// unlock makes one more futex call on every hand-off.
//
// A futex on Linux. Elsewhere a mutex and condition variable of its own
// stand in, with the same contract.
//
// The waker moves the word on (advance) under the lock that guards what the
// sleeper waits for, and wakes it (wake_one) after that lock is released.
// The sleeper reads the word (current) under that lock, releases it, and
// sleeps while the word still holds what it read: a wake that comes between
// the release and the sleep is not lost, since the word has moved on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#ifndef __linux__
#include <condition_variable>
#include <mutex>
#endif

namespace qel::ipc {

class WakeWord {
  public:
    using Clock = std::chrono::steady_clock;

    WakeWord() = default;
    WakeWord(const WakeWord&) = delete;
    WakeWord& operator=(const WakeWord&) = delete;

    std::uint32_t current() const noexcept { return word_.load(std::memory_order_acquire); }
    // Moves the word on: a sleeper that read it before returns.
    void advance() noexcept;
    // Wakes one thread asleep in wait, if any.
    void wake_one() noexcept;
    // Sleeps while the word holds `seen`, until `until` at most (without
    // limit when absent). May return early, as a condition variable may:
    // the caller checks what it waits for again.
    void wait(std::uint32_t seen, std::optional<Clock::time_point> until) noexcept;

  private:
    std::atomic<std::uint32_t> word_{0};
#ifndef __linux__
    std::mutex mutex_;
    std::condition_variable moved_;
#endif
};

}  // namespace qel::ipc
