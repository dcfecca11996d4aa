// Every text of the codec: the frame's and strict base64's.
#include "codec/errors.hpp"

#include <fmt/format.h>

#include <qel/ipc/codec/frame_cutter.hpp>

namespace qel::ipc {

// FirstFrameReader::took and FrameReader::next both return this for a length above MAX_FRAME_LEN,
// so a refused frame reads the same on either path.
IoError frame_too_large(std::size_t length) {
    return IoError(ErrorKind::InvalidData, fmt::format("frame too large: {} bytes", length));
}

namespace detail {

std::string base64_padding_misplaced(std::size_t offset) {
    return fmt::format("invalid base64 padding at offset {}", offset);
}

std::string base64_symbol_invalid(char symbol, std::size_t offset) {
    // Where char is signed, a byte such as 0xff would be negative; the cast keeps the range test
    // and the hex digits right.
    const auto byte = static_cast<unsigned char>(symbol);
    // Visible ASCII only: a space (0x20) or DEL (0x7f) would be hard to see between quotes, so
    // those are given in hex.
    if (byte >= 0x21 && byte < 0x7f)
        return fmt::format("invalid base64 symbol '{}' at offset {}", symbol, offset);
    return fmt::format("invalid base64 symbol byte 0x{:02x} at offset {}", byte, offset);
}

std::string base64_length_invalid(std::size_t length) {
    return fmt::format("invalid base64 length {}: not a multiple of 4", length);
}

std::string base64_trailing_bits(std::size_t offset) {
    return fmt::format("invalid base64: non-zero trailing bits at offset {}", offset);
}

std::string base64_buffer_too_small(std::size_t size, std::size_t needed) {
    return fmt::format("base64 output buffer of {} bytes, {} needed", size, needed);
}

}  // namespace detail

}  // namespace qel::ipc
