// errno values as IoError. For the Windows mapping, see win32_error.cpp.

#include <cerrno>
#include <cstring>
#include <string>

#include "transport/os_error.hpp"

namespace qel::ipc {

// Turns an errno value into a portable ErrorKind through a plain switch, with no state and no
// failure path, so it can be noexcept. Several codes may share one kind, so the number cannot be
// recovered from the result: EACCES and EPERM both give PermissionDenied.
ErrorKind kind_from_os_error(int code) noexcept {
    switch (code) {
        case ENOENT:
            return ErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return ErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return ErrorKind::ConnectionRefused;
        case ECONNRESET:
            return ErrorKind::ConnectionReset;
        case ECONNABORTED:
            return ErrorKind::ConnectionAborted;
        case ENOTCONN:
            return ErrorKind::NotConnected;
        case EPIPE:
            return ErrorKind::BrokenPipe;
        case EADDRINUSE:
            return ErrorKind::AddrInUse;
        case EADDRNOTAVAIL:
            return ErrorKind::AddrNotAvailable;
        case EEXIST:
            return ErrorKind::AlreadyExists;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label covers both; a second
        // label for it would not compile there.
        case EAGAIN:
            return ErrorKind::WouldBlock;
        case EINVAL:
        case ENAMETOOLONG:
            return ErrorKind::InvalidInput;
        case ETIMEDOUT:
            return ErrorKind::TimedOut;
        case EINTR:
            return ErrorKind::Interrupted;
        case ENOMEM:
        case ENOBUFS:
            return ErrorKind::OutOfMemory;
        case ENOSYS:
        case EOPNOTSUPP:
            return ErrorKind::Unsupported;
        case EBUSY:
            return ErrorKind::ResourceBusy;
        // Catches every code not listed above, 0 included, so the function returns a kind for any
        // int.
        default:
            return ErrorKind::Uncategorized;
    }
}

std::string os_error_text(int code) {
    // strerror may reuse its buffer on a later call; returning std::string copies the text out
    // first.
    return std::strerror(code);
}

}  // namespace qel::ipc
