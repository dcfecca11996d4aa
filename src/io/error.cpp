/*
 * Turns an error into one line of text for logs and diagnostics. diagnostic() takes the kind's
 * name from kind_name and passes the message through quoted, then adds the system's code if the
 * error has one. quoted escapes quotes, backslashes and control bytes, so a message with line
 * breaks still prints on one line.
 */
#include <cstdio>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// The switch has no default, so a compiler that warns of unhandled enumerators can point at a kind
// added without a name. The views refer to string literals and stay valid for the whole program.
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
    return "Uncategorized";
}

std::string IoError::diagnostic() const {
    std::string out = "IoError { kind: ";
    out += kind_name(kind_);
    out += ", message: ";
    out += quoted(message_);
    // Tests whether a code is present, not its value: a stored 0 still prints ", code: 0".
    if (raw_os_error_) {
        out += ", code: " + std::to_string(*raw_os_error_);
    }
    out += " }";
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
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
                // The cast matters where char is signed: byte 0xC3 would be negative there and
                // count as below 0x20. As 195 it is copied unchanged, so multi-byte text passes
                // through byte by byte.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace qel::ipc
