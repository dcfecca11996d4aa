#include <windows.h>

#include <chrono>
#include <new>
#include <string>
#include <utility>

#include "io/errors.hpp"
#include "io/wake_timer.hpp"

namespace qel::ipc {

namespace {

// What create() hands the pool: the owner's call and its context, kept in
// the timer's own memory for its life.
struct Target {
    WakeTimer::Call call;
    void* context;
};

void CALLBACK fire(PTP_CALLBACK_INSTANCE, void* target, PTP_TIMER) {
    const auto* t = static_cast<const Target*>(target);
    t->call(t->context);
}

}  // namespace

IoResult<WakeTimer> WakeTimer::create(Call call, void* context) {
    auto* target = new (std::nothrow) Target{call, context};
    if (target == nullptr)
        return std::unexpected(out_of_memory());
    PTP_TIMER timer = CreateThreadpoolTimer(fire, target, nullptr);
    if (timer == nullptr) {
        const DWORD code = GetLastError();
        delete target;
        return std::unexpected(
            detail::readiness_failed("CreateThreadpoolTimer", static_cast<int>(code)));
    }
    return WakeTimer(timer, target);
}

WakeTimer::WakeTimer(WakeTimer&& other) noexcept
    : timer_(std::exchange(other.timer_, nullptr)),
      target_(std::exchange(other.target_, nullptr)) {}

WakeTimer::~WakeTimer() {
    if (timer_ == nullptr)
        return;
    auto* timer = static_cast<PTP_TIMER>(timer_);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    WaitForThreadpoolTimerCallbacks(timer, TRUE);
    CloseThreadpoolTimer(timer);
    delete static_cast<Target*>(target_);
}

void WakeTimer::at(SteadyClock::time_point when) noexcept {
    if (timer_ == nullptr)
        return;
    // A relative due time, negative, in 100 ns units: the steady clock and
    // the pool's clock need not share an epoch.
    const auto left = when - SteadyClock::now();
    const long long ticks =
        left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() / 100
                         : 0;
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-(ticks > 0 ? ticks : 1));
    FILETIME as_filetime;
    as_filetime.dwLowDateTime = due.LowPart;
    as_filetime.dwHighDateTime = due.HighPart;
    SetThreadpoolTimer(static_cast<PTP_TIMER>(timer_), &as_filetime, 0, 0);
}

}  // namespace qel::ipc
