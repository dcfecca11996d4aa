#pragma once
// Errors the operating system reports, as IoError values. Each platform file
// (posix_error.cpp, win32_error.cpp) holds its own mapping; the code is errno
// on Linux and the Win32 error code (GetLastError) on Windows.

#include <string>
#include <string_view>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// The kind a programmer of the platform expects: ECONNREFUSED is
// ConnectionRefused; ERROR_PIPE_BUSY is ResourceBusy.
ErrorKind kind_from_os_error(int code) noexcept;

// The system's description of the code, without a trailing line break.
std::string os_error_text(int code);

// "{context}: {text} (os error {code})", or without the context when it is
// empty; the kind is mapped and the raw code kept.
IoError os_error(int code, std::string_view context = {});

}  // namespace qel::ipc
