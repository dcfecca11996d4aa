#pragma once
// Strict base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/") and
// canonical "=" padding: the form of every `data_b64` member.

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

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace qel::ipc
