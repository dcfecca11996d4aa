#pragma once

#include <chrono>
#include <string>

namespace qel::pumpdeadline {

// A duration as a person reads it: 200ms, 203.417ms, 1.5s, 750µs, 12ns.
// The unit is the largest that gives a whole part of at least one.
std::string human_duration(std::chrono::nanoseconds duration);

}  // namespace qel::pumpdeadline
