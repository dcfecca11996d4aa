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

// The characters that encode_base64 gives for this many bytes, padding
// included: four for every three bytes or part of three. Meaningful while
// the result fits in a std::size_t, which any span in memory does.
constexpr std::size_t base64_encoded_length(std::size_t byte_count) {
    return byte_count / 3 * 4 + (byte_count % 3 != 0 ? 4 : 0);
}

// The canonical encoding of `bytes`, the only text decode_base64 accepts for
// them.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// encode_base64 into the caller's buffer, for a caller that keeps its own
// buffers (no allocation). Returns how many characters were written,
// base64_encoded_length(bytes.size()); what `out` holds past them is left
// as it was. `out` must hold that many characters: a smaller one is refused
// with 0, and nothing is written.
std::size_t encode_base64_into(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;

}  // namespace qel::ipc
