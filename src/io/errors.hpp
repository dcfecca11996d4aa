#pragma once
// The io layer's own texts for the faults only the library's inside sees:
// those of the system calls behind threads and readiness handles. Each is
// made in errors.cpp beside the public makers of <qel/ipc/io/error.hpp>, so
// that both platforms say the same fault in the same words.

#include <string_view>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc::detail {

// A thread the library needs could not be started: Uncategorized
// "spawn {name} thread: {why}", with the reason the system gave.
IoError thread_not_started(std::string_view name, std::string_view why);

// A system call that makes or arms a readiness handle, or a timer that sets
// one, failed with the platform's code (errno, or the Win32 error): kind
// Uncategorized, "{call} for a readiness handle: {the system's text}", the
// code kept. Lack of memory is out_of_memory(), which the caller tells apart
// by its platform's codes.
IoError readiness_failed(std::string_view call, int code);

}  // namespace qel::ipc::detail
