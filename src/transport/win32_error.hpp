#pragma once
// Win32 error codes (GetLastError) as IoError parts. Windows builds only;
// IoError::from_os_error uses these there.

#include <string>

#include "codec/io_error.hpp"

namespace qel::ipc {

// The system's description of the code ("Access is denied."), without the
// trailing line break.
std::string win32_error_text(int error_code);

// The kind a Windows programmer expects for the code: ERROR_FILE_NOT_FOUND is
// NotFound, ERROR_PIPE_BUSY is ResourceBusy, ERROR_BROKEN_PIPE is BrokenPipe.
ErrorKind kind_from_win32_error(int error_code) noexcept;

}  // namespace qel::ipc
