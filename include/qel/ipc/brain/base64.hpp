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

namespace detail {

// The decoder's implementations; decode_base64 picks the fastest that the
// CPU runs, once per process. Exposed so that tests and fuzzers can hold
// each of them to the scalar one.
enum class Base64Path { Scalar, Ssse3, Avx2 };

std::string_view base64_path_name(Base64Path path);
// The paths this CPU runs, Scalar first, the one decode_base64 uses last.
std::span<const Base64Path> base64_paths();
// decode_base64_into by the given path, which must be one of base64_paths().
std::expected<std::size_t, std::string> decode_base64_into(Base64Path path, std::string_view text,
                                                           std::span<std::uint8_t> out);

}  // namespace detail

}  // namespace qel::ipc
