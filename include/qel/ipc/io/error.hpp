#pragma once
// The one error value of the whole system.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace qel::ipc {

// The classification of an IoError. The first group is what this system
// reports itself; the rest come from the platform and pass through unchanged.
enum class ErrorKind : std::uint8_t {
    InvalidData,
    UnexpectedEof,
    TimedOut,
    WriteZero,
    Other,
    Interrupted,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    AddrInUse,
    AddrNotAvailable,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    OutOfMemory,
    Unsupported,
    ResourceBusy,
    Uncategorized,
};

// The kind's name as written in code: "TimedOut", "BrokenPipe".
std::string_view kind_name(ErrorKind kind) noexcept;

class IoError {
  public:
    IoError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // An error the operating system reported, keeping its raw code (errno on
    // Linux, the Win32 error code on Windows). The transport's os_error builds
    // these with the platform's own mapping and text.
    IoError(ErrorKind kind, std::string message, int raw_os_error)
        : kind_(kind), message_(std::move(message)), raw_os_error_(raw_os_error) {}

    ErrorKind kind() const noexcept { return kind_; }
    // The display form: the message alone.
    const std::string& message() const noexcept { return message_; }
    std::optional<int> raw_os_error() const noexcept { return raw_os_error_; }

    // For abort messages:
    // IoError { kind: TimedOut, message: "brain IPC read deadline elapsed" }
    std::string diagnostic() const;

    friend bool operator==(const IoError&, const IoError&) = default;

  private:
    ErrorKind kind_;
    std::string message_;
    std::optional<int> raw_os_error_;
};

// Wraps text in double quotes, escaping quotes, backslashes and control
// characters (C0, DEL and C1: "\u{1b}", "\u{9b}"); a byte that is not part of
// well-formed UTF-8 shows as "\xff". The quoted form used in messages and
// diagnostics, so what it gives is always UTF-8 free of control characters.
std::string quoted(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, ErrorKind kind) {
    return os << kind_name(kind);
}
// gtest and abort messages print the diagnostic form.
inline std::ostream& operator<<(std::ostream& os, const IoError& e) {
    return os << e.diagnostic();
}

template <class T>
using IoResult = std::expected<T, IoError>;

// ---- Faults every layer reports in the same words --------------------------

// The stream ended before a buffer was filled, or inside a frame:
// UnexpectedEof "failed to fill whole buffer".
IoError short_read();
// A write took none of the bytes offered: WriteZero "failed to write whole
// buffer".
IoError short_write();
// What an operation reports when the memory it needs cannot be had (a
// std::bad_alloc caught at its edge): kind OutOfMemory, the platform's own
// kind for ENOMEM and ERROR_NOT_ENOUGH_MEMORY, with the text "out of memory".
IoError out_of_memory();
// The brain's reader thread has ended and nothing it read is left:
// UnexpectedEof "brain IPC reader thread ended (conn closed)".
IoError reader_ended();
// Nothing arrived by a read deadline: TimedOut "brain IPC read deadline
// elapsed".
IoError read_deadline_elapsed();
// No brain connected by an accept deadline: TimedOut "IPC accept deadline
// elapsed".
IoError accept_deadline_elapsed();
// Any fallible call on a handle whose contents were moved out of it:
// NotConnected "handle was moved from". (Queries on such a handle give their
// empty value, and closing it does nothing.)
IoError handle_moved_from();
// Socket names that no platform can express, all InvalidInput.
IoError socket_name_empty();
IoError socket_name_has_nul();
IoError socket_name_too_long(std::size_t length, std::size_t limit);
IoError socket_name_not_utf8();

}  // namespace qel::ipc
