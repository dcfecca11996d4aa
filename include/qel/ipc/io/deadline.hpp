#pragma once
// Deadlines: absolute instants on the monotonic clock, so a wait that is
// woken early and waits again still ends at the same moment.

#include <chrono>
#include <optional>

namespace qel::ipc {

using SteadyClock = std::chrono::steady_clock;
// An absolute instant on the monotonic clock; absent means no limit.
using Deadline = std::optional<SteadyClock::time_point>;

}  // namespace qel::ipc
