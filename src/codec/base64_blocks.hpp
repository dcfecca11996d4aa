#pragma once
// Block decoders and encoders of base64.cpp.
//
// The decoders go whole blocks of symbols at a time, for as long as every
// symbol of a block is in the alphabet. They stop before the first block
// that holds anything else (padding included) and leave it to the
// symbol-by-symbol code, which finds and reports the fault, so that every
// path refuses with the same words.
//
// Each returns how many symbols it decoded (a multiple of its block size) out
// of the first n at in; every four of them make three bytes at dst. A block's
// store is wider than its output, so room, the bytes writable at dst, bounds
// how far they go as well.

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QEL_BASE64_X86 1
#endif

namespace qel::ipc::detail {

#ifdef QEL_BASE64_X86
// Sixteen symbols into twelve bytes per step; the CPU must have SSSE3.
std::size_t decode_blocks_ssse3(const unsigned char* in, std::size_t n, std::uint8_t* dst,
                                std::size_t room);
// Thirty-two symbols into twenty-four bytes per step; the CPU must have AVX2.
std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t n, std::uint8_t* dst,
                               std::size_t room);
// Sixty-four symbols into forty-eight bytes per step; the CPU must have
// AVX-512 F, BW and VBMI.
std::size_t decode_blocks_avx512vbmi(const unsigned char* in, std::size_t n, std::uint8_t* dst,
                                     std::size_t room);

// Block encoders: each returns how many bytes it encoded (a multiple of its
// block size) out of the first n at in, and wrote four symbols at dst for
// every three of them, nothing more. A block's load is wider than its input,
// so the SSSE3 and AVX2 ones leave the last few bytes to the scalar code.
//
// Twelve bytes into sixteen symbols per step; the CPU must have SSSE3.
std::size_t encode_blocks_ssse3(const std::uint8_t* in, std::size_t n, char* dst);
// Twenty-four bytes into thirty-two symbols per step; the CPU must have AVX2.
std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* dst);
// Forty-eight bytes into sixty-four symbols per step, the last block's load
// masked to its input; the CPU must have AVX-512 F, BW and VBMI.
std::size_t encode_blocks_avx512vbmi(const std::uint8_t* in, std::size_t n, char* dst);
#endif

}  // namespace qel::ipc::detail
