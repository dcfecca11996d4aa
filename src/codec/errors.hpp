#pragma once
// The codec's own texts for what strict base64 refuses, made in errors.cpp
// with the frame's (frame_too_large of <qel/ipc/codec/frame_cutter.hpp>).
// Offsets count bytes from the start of the text.

#include <cstddef>
#include <string>

namespace qel::ipc::detail {

// "invalid base64 padding at offset 3": a '=' where a symbol must be.
std::string base64_padding_misplaced(std::size_t offset);
// "invalid base64 symbol '*' at offset 5", or "byte 0x0a" for a byte that
// does not print.
std::string base64_symbol_invalid(char symbol, std::size_t offset);
// "invalid base64 length 5: not a multiple of 4".
std::string base64_length_invalid(std::size_t length);
// "invalid base64: non-zero trailing bits at offset 2": the unused low bits
// of the last symbol are set.
std::string base64_trailing_bits(std::size_t offset);
// "base64 output buffer of 2 bytes, 3 needed".
std::string base64_buffer_too_small(std::size_t size, std::size_t needed);

}  // namespace qel::ipc::detail
