#pragma once
// Deadlines: absolute instants on the monotonic clock, so a wait that is
// woken early and waits again still ends at the same moment.
//
// What a wait until a deadline costs, wherever the library waits: the thread
// sleeps in the kernel until the deadline itself and wakes once, with no CPU
// spent meanwhile. Its time-out never comes before the deadline, and
// typically comes late by the kernel's timer slack (about 50 µs on Linux)
// plus the time the scheduler takes to run the thread again.

#include <chrono>
#include <optional>

namespace qel::ipc {

using SteadyClock = std::chrono::steady_clock;
// An absolute instant on the monotonic clock; absent means no limit.
using Deadline = std::optional<SteadyClock::time_point>;

}  // namespace qel::ipc
