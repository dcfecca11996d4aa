// Win32 error codes (GetLastError) as IoError. For the errno mapping, see
// posix_error.cpp.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "transport/os_error.hpp"

namespace qel::ipc {

namespace {

// Converts in two calls: the first, given no output buffer, returns only the byte count, and the
// second fills a string of that size. The length is passed explicitly, so the text needs no
// terminator and none ends up in the result.
std::string utf16_to_utf8(std::wstring_view text) {
    // WideCharToMultiByte treats a source length of zero as an error, so empty text is answered
    // before the call.
    if (text.empty())
        return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return {};
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                          length, nullptr, nullptr);
    return out;
}

// FormatMessageW allocates its buffer with LocalAlloc, so it must go back through LocalFree and
// not through delete.
struct LocalFreeDeleter {
    void operator()(wchar_t* buffer) const noexcept { ::LocalFree(buffer); }
};

}  // namespace

std::string os_error_text(int error_code) {
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER takes the address of the pointer in place
    // of the buffer itself.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error_code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    // Ownership is taken before the failure check, so both returns below release the buffer;
    // unique_ptr skips the deleter for a null pointer.
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(buffer);
    if (length == 0 || buffer == nullptr)
        return "unknown Win32 error";
    std::wstring_view text(buffer, length);
    // System messages usually end in a line break: "Access is denied.\r\n" has 19 characters and
    // keeps 17.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.remove_suffix(1);
    return utf16_to_utf8(text);
}

ErrorKind kind_from_os_error(int error_code) noexcept {
    switch (static_cast<DWORD>(error_code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
            return ErrorKind::PermissionDenied;
        case ERROR_PIPE_BUSY:
        case ERROR_BUSY:
            return ErrorKind::ResourceBusy;
        // ERROR_NO_DATA belongs here because a write to a pipe reports it once the other end is
        // closing.
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED:
            return ErrorKind::BrokenPipe;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_FILENAME_EXCED_RANGE:
            return ErrorKind::InvalidInput;
        case ERROR_SEM_TIMEOUT:
        case WAIT_TIMEOUT:
        case ERROR_TIMEOUT:
            return ErrorKind::TimedOut;
        // I/O that was cancelled, for example by CancelIoEx, completes with this code.
        case ERROR_OPERATION_ABORTED:
            return ErrorKind::Interrupted;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return ErrorKind::AlreadyExists;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ErrorKind::OutOfMemory;
        case ERROR_NOT_SUPPORTED:
        case ERROR_CALL_NOT_IMPLEMENTED:
            return ErrorKind::Unsupported;
        default:
            return ErrorKind::Uncategorized;
    }
}

}  // namespace qel::ipc
