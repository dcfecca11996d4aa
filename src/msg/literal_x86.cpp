// The AVX2 scan for literal JSON text. Only this function uses instructions
// beyond the x86-64 baseline, by its own target attribute, and
// compact_frame.cpp calls it only after asking the CPU; nothing here is built
// with -mavx2.

#include "msg/compact_frame.hpp"

#ifdef QEL_LITERAL_X86

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace qel::ipc::compact {

namespace {

#define QEL_AVX2 __attribute__((target("avx2"), always_inline)) inline

// Non-zero in each byte of the block that is not literal_byte, zero in the
// others.
QEL_AVX2 __m256i non_literal(__m256i block) {
    // Less 0x20, wrapping, the printable bytes are 0-0x5e and every other
    // byte is above: a saturating subtraction of 0x5e leaves only those.
    // (A signed compare would do too, but GCC makes it a min and a compare.)
    const __m256i outside =
        _mm256_subs_epu8(_mm256_sub_epi8(block, _mm256_set1_epi8(0x20)), _mm256_set1_epi8(0x5e));
    // Quote and backslash looked up by their low nibble (pshufb gives zero
    // for bytes from 0x80 up): each byte is compared with the one of the two
    // that shares its low nibble, or with NUL, which is outside anyway.
    const __m256i table = _mm256_setr_epi8(0, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0,  //
                                           0, 0, '"', 0, 0, 0, 0, 0, 0, 0, 0, 0, '\\', 0, 0, 0);
    const __m256i escaped = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, block), block);
    return _mm256_or_si256(outside, escaped);
}

QEL_AVX2 __m256i load(const char* at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// One bit per byte of the block, set for those non_literal marks.
QEL_AVX2 std::uint32_t marked_bits(__m256i marks) {
    const auto literal = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(marks, _mm256_setzero_si256())));
    return ~literal;
}

QEL_AVX2 bool any_marked(__m256i marks) {
    return !_mm256_testz_si256(marks, marks);
}

#undef QEL_AVX2

}  // namespace

__attribute__((target("avx2"))) std::size_t literal_prefix_avx2(std::string_view text) noexcept {
    const std::size_t size = text.size();
    if (size < 32)
        return literal_prefix_vector(text);
    const char* const data = text.data();
    std::size_t i = 0;
    // Two blocks under one test, up to the pair that holds a mark.
    for (; i + 64 <= size; i += 64) {
        const __m256i first = non_literal(load(data + i));
        const __m256i second = non_literal(load(data + i + 32));
        if (any_marked(_mm256_or_si256(first, second))) {
            const std::uint64_t bits =
                std::uint64_t{marked_bits(second)} << 32 | marked_bits(first);
            return i + static_cast<std::size_t>(std::countr_zero(bits));
        }
    }
    for (; i + 32 <= size; i += 32) {
        const __m256i marks = non_literal(load(data + i));
        if (any_marked(marks))
            return i + static_cast<std::size_t>(std::countr_zero(marked_bits(marks)));
    }
    if (i == size)
        return size;
    // The last 32 bytes, overlapping bytes already found literal: the first
    // marked one is the text's.
    i = size - 32;
    const __m256i marks = non_literal(load(data + i));
    return any_marked(marks) ? i + static_cast<std::size_t>(std::countr_zero(marked_bits(marks)))
                             : size;
}

}  // namespace qel::ipc::compact

#endif
