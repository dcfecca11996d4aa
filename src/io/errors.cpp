// Every text of the io layer, public makers and private ones alike.
#include "io/errors.hpp"

#include <fmt/format.h>

#include <system_error>

#include <qel/ipc/io/error.hpp>

#include "io/utf8.hpp"

namespace qel::ipc {

// Each new ErrorKind needs a case here; with no default in the switch, compilers that check
// enumerators can report a missing one. The returned view points at a literal, so the caller may
// keep it.
std::string_view kind_name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::InvalidData:
            return "InvalidData";
        case ErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case ErrorKind::TimedOut:
            return "TimedOut";
        case ErrorKind::WriteZero:
            return "WriteZero";
        case ErrorKind::Other:
            return "Other";
        case ErrorKind::Interrupted:
            return "Interrupted";
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::ConnectionRefused:
            return "ConnectionRefused";
        case ErrorKind::ConnectionReset:
            return "ConnectionReset";
        case ErrorKind::ConnectionAborted:
            return "ConnectionAborted";
        case ErrorKind::NotConnected:
            return "NotConnected";
        case ErrorKind::BrokenPipe:
            return "BrokenPipe";
        case ErrorKind::AddrInUse:
            return "AddrInUse";
        case ErrorKind::AddrNotAvailable:
            return "AddrNotAvailable";
        case ErrorKind::AlreadyExists:
            return "AlreadyExists";
        case ErrorKind::WouldBlock:
            return "WouldBlock";
        case ErrorKind::InvalidInput:
            return "InvalidInput";
        case ErrorKind::OutOfMemory:
            return "OutOfMemory";
        case ErrorKind::Unsupported:
            return "Unsupported";
        case ErrorKind::ResourceBusy:
            return "ResourceBusy";
        case ErrorKind::Uncategorized:
            return "Uncategorized";
    }
    // Reached only by a value that matches no case, such as an integer cast to ErrorKind.
    return "Uncategorized";
}

// gap_ is the sole owner of its SequenceGap, so a copy gets a new one with the same contents, and
// an error without a gap stays without.
IoError::IoError(const IoError& other)
    : kind_(other.kind_),
      message_(other.message_),
      raw_os_error_(other.raw_os_error_),
      gap_(other.gap_ ? std::make_unique<const SequenceGap>(*other.gap_) : nullptr) {}

// Copies first, then moves the copy in: if copying the message or the gap throws, this error still
// has its old contents.
IoError& IoError::operator=(const IoError& other) {
    if (this != &other) {
        IoError copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const IoError& a, const IoError& b) noexcept {
    if (a.kind_ != b.kind_ || a.message_ != b.message_ || a.raw_os_error_ != b.raw_os_error_)
        return false;
    // Gaps are compared by content, since a copied error holds its gap at another address. If
    // either is absent, the errors are equal only when both are, so the dereferences below never
    // meet a null pointer.
    if (!a.gap_ || !b.gap_)
        return !a.gap_ && !b.gap_;
    return *a.gap_ == *b.gap_;
}

// For out_of_memory() this gives IoError { kind: OutOfMemory, message: "out of memory" }; an error
// with code 5 would have ", code: 5" before the closing brace.
std::string IoError::diagnostic() const {
    std::string out = "IoError { kind: ";
    out += kind_name(kind_);
    out += ", message: ";
    out += quoted(message_);
    if (raw_os_error_) {
        out += ", code: " + std::to_string(*raw_os_error_);
    }
    out += " }";
    return out;
}

IoError short_read() {
    return IoError(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError short_write() {
    return IoError(ErrorKind::WriteZero, "failed to write whole buffer");
}

IoError handle_moved_from() {
    return IoError(ErrorKind::NotConnected, "handle was moved from");
}

IoError out_of_memory() {
    return IoError(ErrorKind::OutOfMemory, "out of memory");
}

// Gives the gap both as text and as fields, so a caller can read the numbers without parsing the
// message. For sequence "x", got 7 and want 5, the text is "x gap: got seq 7 want 5".
IoError sequence_gap_error(std::string_view sequence, std::uint64_t got, std::uint64_t want) {
    IoError error(ErrorKind::InvalidData,
                  fmt::format("{} gap: got seq {} want {}", sequence, got, want));
    // The gap holds its own string, so the caller's view need not outlive this call.
    error.gap_ = std::make_unique<const SequenceGap>(SequenceGap{std::string(sequence), got, want});
    return error;
}

IoError invalid_data(std::string message) {
    return IoError(ErrorKind::InvalidData, std::move(message));
}

// Has the same kind as short_read(), so only the message tells the two apart; operator== compares
// it too.
IoError reader_ended() {
    return IoError(ErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)");
}

IoError read_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "brain IPC read deadline elapsed");
}

IoError accept_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "IPC accept deadline elapsed");
}

IoError socket_name_empty() {
    return IoError(ErrorKind::InvalidInput, "socket name is empty");
}

IoError socket_name_has_nul() {
    return IoError(ErrorKind::InvalidInput, "socket name contains a NUL byte");
}

// Only words the fault: the comparison is the caller's. A length of 12 with a limit of 10 reads
// "socket name is 12 bytes long, longer than 10 bytes".
IoError socket_name_too_long(std::size_t length, std::size_t limit) {
    return IoError(
        ErrorKind::InvalidInput,
        fmt::format("socket name is {} bytes long, longer than {} bytes", length, limit));
}

IoError socket_name_not_utf8() {
    return IoError(ErrorKind::InvalidInput, "socket name is not valid UTF-8");
}

IoError detail::thread_not_started(std::string_view name, std::string_view why) {
    return IoError(ErrorKind::Uncategorized, fmt::format("spawn {} thread: {}", name, why));
}

// std::system_category() gives the system's own text on both platforms:
// strerror's on Linux, FormatMessage's on Windows.
IoError detail::readiness_failed(std::string_view call, int code) {
    // The code is used twice: as the system's words in the message, and as the number itself,
    // which diagnostic() prints after it.
    return IoError(ErrorKind::Uncategorized,
                   fmt::format("{} for a readiness handle: {}", call,
                               std::system_category().message(code)),
                   code);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The loop header does not advance i; each path adds what it consumed: one byte when invalid,
    // two for a C1 control, otherwise the whole sequence.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t length = detail::utf8_sequence_length(text, i);
        if (length == 0) {
            // Not UTF-8: shown as the byte's value, so the text stays UTF-8 and
            // a lone 0x9B never reaches a terminal that reads it as CSI.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        if (length == 2 && static_cast<unsigned char>(c) == 0xC2 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The C1 controls U+0080 to U+009F (U+009B opens a terminal escape
            // sequence) are escaped like those below 0x20.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            i += 2;
            continue;
        }
        // Looking at the first byte is enough: in valid UTF-8 a byte below 0x80 is a whole
        // character, so a longer sequence matches no case and goes to default.
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    // Appends the whole sequence, so a character of several bytes, such as C3 A9,
                    // is never split.
                    out.append(text.substr(i, length));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace qel::ipc
