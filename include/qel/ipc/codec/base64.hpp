#pragma once
// Strict base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and
// canonical "=" padding: the form of every `data_b64` member.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ipc {

// Accepts exactly the texts that encode_base64 produces: a length that is a
// multiple of four, padding only as the last one or two characters, zero
// unused bits in the last symbol, no white space. The empty text is valid.
// A failure describes the first fault and where it is.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// The room decode_base64_into needs for a text of this many characters; the
// decoded bytes are at most that many.
constexpr std::size_t base64_decoded_capacity(std::size_t text_length) {
    return (text_length + 3) / 4 * 3;
}

// decode_base64 into the caller's buffer, for a caller that keeps its own
// buffers (no allocation, no zero fill). Returns how many bytes were decoded;
// what the buffer holds past them, or after a failure, is unspecified.
// `out` must hold base64_decoded_capacity(text.size()) bytes; a smaller one
// is refused before anything is read.
std::expected<std::size_t, std::string> decode_base64_into(std::string_view text,
                                                           std::span<std::uint8_t> out);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace qel::ipc
