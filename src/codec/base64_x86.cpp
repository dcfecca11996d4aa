// The SIMD block decoders. Only these functions use instructions beyond the
// x86-64 baseline, each by its own target attribute, and base64.cpp calls them
// only after asking the CPU; nothing here is built with -mssse3 or -mavx2.
//
// Both check and decode in one pass: two nibble look-ups classify every
// symbol of a block (valid when the two bit sets share no bit), a third gives
// what to add to a symbol to get its six-bit value, and two multiply-adds
// pack the values into bytes.

#include "codec/base64_blocks.hpp"

#ifdef QEL_BASE64_X86

#include <immintrin.h>

namespace qel::ipc::detail {

namespace {

// Blocks that fit both the input and the room at dst, where each store writes
// `store` bytes and moves on by `step`.
constexpr std::size_t block_count(std::size_t n, std::size_t room, std::size_t symbols,
                                  std::size_t step, std::size_t store) {
    const std::size_t by_input = n / symbols;
    const std::size_t by_room = room < store ? 0 : (room - store) / step + 1;
    return by_input < by_room ? by_input : by_room;
}

}  // namespace

__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* in,
                                                                 std::size_t n, std::uint8_t* dst,
                                                                 std::size_t room) {
    // Bit sets by low and high nibble.
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // Added to a symbol by its high nibble ("/" shifted to index 1).
    const __m128i lut_roll =
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    // pshufb looks at bits 0-3 and 7 only, so 0x2f serves as the nibble mask
    // and as "/" alike.
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    const __m128i pairs = _mm_set1_epi32(0x01400140);
    const __m128i quads = _mm_set1_epi32(0x00011000);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const std::size_t blocks = block_count(n, room, 16, 12, 16);
    std::size_t k = 0;
    for (; k < blocks; ++k) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 16));
        const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(block, 4), mask_2f);
        const __m128i lo_nibbles = _mm_and_si128(block, mask_2f);
        const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
        const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0)
            break;
        const __m128i is_slash = _mm_cmpeq_epi8(block, mask_2f);
        block = _mm_add_epi8(block, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(is_slash, hi_nibbles)));
        // Six-bit values to 12-bit pairs, pairs to 24-bit words, words to
        // bytes most significant first.
        const __m128i words = _mm_madd_epi16(_mm_maddubs_epi16(block, pairs), quads);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * 12), _mm_shuffle_epi8(words, order));
    }
    return k * 16;
}

namespace {

#define QEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The SSSE3 tables in both 128-bit lanes: pshufb stays in its lane.
QEL_AVX2 __m256i both_lanes(__m128i table) {
    return _mm256_broadcastsi128_si256(table);
}

// Zero when every symbol of the block is in the alphabet; hi_nibbles is kept
// for the decoding.
QEL_AVX2 __m256i avx2_faults(__m256i block, __m256i& hi_nibbles) {
    const __m256i lut_lo =
        both_lanes(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                 0x1a, 0x1b, 0x1b, 0x1b, 0x1a));
    const __m256i lut_hi =
        both_lanes(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                 0x10, 0x10, 0x10, 0x10, 0x10));
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(block, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(block, mask_2f);
    return _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo_nibbles),
                            _mm256_shuffle_epi8(lut_hi, hi_nibbles));
}

// Thirty-two valid symbols to twenty-four bytes at out; stores thirty-two.
QEL_AVX2 void avx2_decode(__m256i block, __m256i hi_nibbles, std::uint8_t* out) {
    const __m256i lut_roll =
        both_lanes(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m256i mask_2f = _mm256_set1_epi8(0x2f);
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    // Twelve bytes at the bottom of each lane, then the two lanes' twelve
    // bytes side by side.
    const __m256i order =
        both_lanes(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i is_slash = _mm256_cmpeq_epi8(block, mask_2f);
    block = _mm256_add_epi8(block,
                            _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(is_slash, hi_nibbles)));
    const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(block, pairs), quads);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, order), lanes));
}

#undef QEL_AVX2

}  // namespace

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t n, std::uint8_t* dst,
                                                               std::size_t room) {
    const std::size_t blocks = block_count(n, room, 32, 24, 32);
    std::size_t k = 0;
    // Two blocks per step under one test, until a pair holds a fault; then
    // one at a time up to the faulty block.
    for (; k + 2 <= blocks; k += 2) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * 32));
        const __m256i second =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * 32 + 32));
        __m256i first_hi, second_hi;
        const __m256i bad =
            _mm256_or_si256(avx2_faults(first, first_hi), avx2_faults(second, second_hi));
        if (!_mm256_testz_si256(bad, bad))
            break;
        avx2_decode(first, first_hi, dst + k * 24);
        avx2_decode(second, second_hi, dst + k * 24 + 24);
    }
    for (; k < blocks; ++k) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + k * 32));
        __m256i hi_nibbles;
        const __m256i bad = avx2_faults(block, hi_nibbles);
        if (!_mm256_testz_si256(bad, bad))
            break;
        avx2_decode(block, hi_nibbles, dst + k * 24);
    }
    return k * 32;
}

}  // namespace qel::ipc::detail

#endif
