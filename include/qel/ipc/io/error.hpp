#pragma once
// The one error value of the whole system.

#include <cstdint>
#include <expected>
#include <memory>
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

// What a sequence gap is made of: the sequence as its texts name it
// ("output", "stream 9", "presence"), the number that came and the number
// the sequence expected.
struct SequenceGap {
    std::string sequence;
    std::uint64_t got = 0;
    std::uint64_t want = 0;
    friend bool operator==(const SequenceGap&, const SequenceGap&) = default;
};

class IoError {
  public:
    IoError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // An error the operating system reported, keeping its raw code (errno on
    // Linux, the Win32 error code on Windows). The transport's os_error builds
    // these with the platform's own mapping and text.
    IoError(ErrorKind kind, std::string message, int raw_os_error)
        : kind_(kind), message_(std::move(message)), raw_os_error_(raw_os_error) {}

    IoError(const IoError& other);
    IoError& operator=(const IoError& other);
    IoError(IoError&&) noexcept = default;
    IoError& operator=(IoError&&) noexcept = default;
    ~IoError() = default;

    ErrorKind kind() const noexcept { return kind_; }
    // The display form: the message alone.
    const std::string& message() const noexcept { return message_; }
    std::optional<int> raw_os_error() const noexcept { return raw_os_error_; }
    // The gap, when this is the brain's report of a sequence gap (made by
    // sequence_gap_error()); null for every other error, InvalidData ones
    // included. The pointer lives as long as this error: keep the error,
    // not the pointer.
    //   if (const SequenceGap* gap = error.sequence_gap()) { gap->want ... }
    const SequenceGap* sequence_gap() const noexcept { return gap_.get(); }

    // For abort messages:
    // IoError { kind: TimedOut, message: "brain IPC read deadline elapsed" }
    std::string diagnostic() const;

    // Equal when the kind, the message, the system's code and the gap are:
    // an error made by hand with a gap's text is not a gap.
    friend bool operator==(const IoError& a, const IoError& b) noexcept;

  private:
    friend IoError sequence_gap_error(std::string_view sequence, std::uint64_t got,
                                      std::uint64_t want);

    ErrorKind kind_;
    std::string message_;
    std::optional<int> raw_os_error_;
    // Held apart, so that an error that is no gap (almost every one) pays a
    // null pointer for it, to copy and to keep.
    std::unique_ptr<const SequenceGap> gap_;
};

// Wraps text in double quotes, escaping quotes, backslashes and control
// characters (C0, DEL and C1: "\u{1b}", "\u{9b}"); a byte that is not part of
// well-formed UTF-8 shows as "\xff". The quoted form used in messages and
// diagnostics, so what it gives is always UTF-8 free of control characters.
// Call it as qel::ipc::quoted: with a std::string, an unqualified call also
// finds std::quoted of <iomanip> through argument-dependent lookup, which
// matches better and gives a stream manipulator with escapes of its own in
// place of this text.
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
// A numbered event that did not follow its sequence: InvalidData
// "{sequence} gap: got seq {got} want {want}" ("stream 9 gap: got seq 10
// want 8"), the one error whose sequence_gap() is set.
IoError sequence_gap_error(std::string_view sequence, std::uint64_t got, std::uint64_t want);
// What a decoder or a check refused, in the words of the rule it broke
// ("missing field `kind`", "expected peer role Brain, got Broker"): kind
// InvalidData with that text as the message.
IoError invalid_data(std::string message);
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
