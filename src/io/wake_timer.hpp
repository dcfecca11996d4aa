#pragma once
// Windows: a call made at a moment, for an owner whose readiness handle is
// to be set then (the broker's keep-alive falling due, on a named pipe whose
// reading is on a thread and whose handle is the queue's). It runs on the
// system's thread pool and only sets a flag of the owner's: it writes
// nothing. Linux arms a timerfd in the readiness set instead.
//
// Owns the timer: the destructor cancels it and waits for a call in
// progress, so the owner may go right after.

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

class WakeTimer {
  public:
    using Call = void (*)(void* context) noexcept;

    // Disarmed at first. Fails only when the system has no timer to give.
    static IoResult<WakeTimer> create(Call call, void* context);

    WakeTimer(WakeTimer&& other) noexcept;
    WakeTimer& operator=(WakeTimer&&) = delete;
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;
    ~WakeTimer();

    // Calls once at `when` (at once for a moment past), in place of any
    // call still to come.
    void at(SteadyClock::time_point when) noexcept;

  private:
    WakeTimer(void* timer, void* target) noexcept : timer_(timer), target_(target) {}

    // A PTP_TIMER, spelled without <windows.h>, and what it calls.
    void* timer_;
    void* target_;
};

}  // namespace qel::ipc
