#pragma once

#include <string>

namespace qel::pumpdeadline {

// A socket name unique to this process and call:
// "qel-daemon-ipc-deadline-{pid}-{counter}.sock". The counter is taken (and
// advanced, wrapping) before the process id is read; names from one process
// differ in the counter, names from processes running at once in the pid.
std::string make_socket_name();

}  // namespace qel::pumpdeadline
