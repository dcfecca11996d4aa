// What a figure costs besides time: operator new calls and minor page faults.
#pragma once

#include <cstdint>

namespace bench {

// operator new calls so far, on every thread that counts.
std::uint64_t allocation_count();

// The calling thread's allocations are left out from now on: for an
// in-process broker, which stands for another process.
void leave_this_thread_uncounted();

// Minor page faults of the whole process so far.
long minor_faults();

}  // namespace bench
