// The SIMD block decoders and encoders. Only these functions use instructions beyond the
// x86-64 baseline, each by its own target attribute, and base64.cpp calls them
// only after asking the CPU; nothing here is built with -mssse3, -mavx2 or
// -mavx512*.
//
// The decoders check and decode in one pass: two nibble look-ups classify
// every symbol of a block (valid when the two bit sets share no bit), a
// third gives what to add to a symbol to get its six-bit value, and two
// multiply-adds pack the values into bytes.
//
// The SSSE3 and AVX2 encoders spread each three bytes over four, cut the
// six-bit values out with two multiplies (one keeps the high half, one the
// low), and add to each value what turns it into its symbol, looked up by
// the value's range; the AVX-512 one cuts them with one multishift and looks
// the symbols up in the whole alphabet at once.

#include "codec/base64_blocks.hpp"

#ifdef QEL_BASE64_X86

#include <immintrin.h>

#include <array>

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
#define QEL_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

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

}  // namespace

// How far ahead of its loads the AVX2 decoder asks for the text. A data
// frame's text was written by the reader thread, often megabytes of queue
// earlier and on the other core, so it comes from memory; the hardware's
// prefetcher stops at every page edge. Asking 2 KiB ahead took a fifth off
// the decoding's time at the larger queue bounds, a tenth at 4 MiB.
constexpr std::size_t READ_AHEAD = 2048;

__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t n, std::uint8_t* dst,
                                                               std::size_t room) {
    const std::size_t blocks = block_count(n, room, 32, 24, 32);
    std::size_t k = 0;
    // Two blocks per step under one test, until a pair holds a fault; then
    // one at a time up to the faulty block.
    for (; k + 2 <= blocks; k += 2) {
        if (k * 32 + READ_AHEAD < n)
            _mm_prefetch(reinterpret_cast<const char*>(in + k * 32 + READ_AHEAD), _MM_HINT_T0);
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

namespace {

// The six-bit value of each ASCII byte, 0x80 for those outside the alphabet.
constexpr std::array<std::int8_t, 128> make_values() {
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::array<std::int8_t, 128> values{};
    values.fill(static_cast<std::int8_t>(0x80));
    for (int i = 0; i < 64; ++i)
        values[static_cast<std::size_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}
alignas(64) constexpr std::array<std::int8_t, 128> VALUES = make_values();

// Where each of a block's 48 bytes sits among the sixteen 24-bit words the
// multiply-adds leave, most significant byte first.
constexpr std::array<std::int8_t, 64> make_word_bytes() {
    std::array<std::int8_t, 64> order{};
    for (int j = 0; j < 48; ++j)
        order[static_cast<std::size_t>(j)] = static_cast<std::int8_t>(4 * (j / 3) + 2 - j % 3);
    return order;
}
alignas(64) constexpr std::array<std::int8_t, 64> WORD_BYTES = make_word_bytes();

}  // namespace

// One look-up of all 128 ASCII values (vpermi2b) both checks and decodes a
// block: a byte outside the alphabet comes out with its high bit set, and
// one from 0x80 up has it set already.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_blocks_avx512vbmi(
    const unsigned char* in, std::size_t n, std::uint8_t* dst, std::size_t room) {
    const __m512i values_low = _mm512_load_si512(VALUES.data());
    const __m512i values_high = _mm512_load_si512(VALUES.data() + 64);
    const __m512i pairs = _mm512_set1_epi32(0x01400140);
    const __m512i quads = _mm512_set1_epi32(0x00011000);
    const __m512i word_bytes = _mm512_load_si512(WORD_BYTES.data());
    const std::size_t blocks = block_count(n, room, 64, 48, 64);
    std::size_t k = 0;
    for (; k < blocks; ++k) {
        const __m512i block = _mm512_loadu_si512(in + k * 64);
        const __m512i values = _mm512_permutex2var_epi8(values_low, block, values_high);
        if (_mm512_movepi8_mask(_mm512_or_si512(values, block)) != 0)
            break;
        const __m512i words = _mm512_madd_epi16(_mm512_maddubs_epi16(values, pairs), quads);
        // The zero-masked form, all bytes kept: GCC 12 warns that the plain
        // one's undefined pass-through may be used uninitialized.
        _mm512_storeu_si512(dst + k * 48,
                            _mm512_maskz_permutexvar_epi8(~__mmask64{0}, word_bytes, words));
    }
    return k * 64;
}

namespace {

// Each three bytes a, b, c of a lane's twelve to b, a, c, b: the 16-bit words
// a:b and b:c, the first holding values 0 and 1, the second 2 and 3.
constexpr std::uint8_t SPREAD[16] = {1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10};
// The same for twelve bytes that start at the lane's fifth.
constexpr std::uint8_t SPREAD_FROM_4[16] = {5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14};
// Values 0 and 2 sit at bits 10-15 and 6-11 of their words: kept and moved
// down to bit 0 by the high half of a multiply by 1 << 6 and 1 << 10.
constexpr std::uint32_t HIGH_VALUES = 0x0fc0fc00;
constexpr std::uint32_t HIGH_SHIFTS = 0x04000040;
// Values 1 and 3 sit at bits 4-9 and 0-5: moved up to bit 8 by the low half
// of a multiply by 1 << 4 and 1 << 8.
constexpr std::uint32_t LOW_VALUES = 0x003f03f0;
constexpr std::uint32_t LOW_SHIFTS = 0x01000010;
// Added to a value to give its symbol, by range: 0 for 26-51 ("a"-"z"), 1-10
// for 52-61 ("0"-"9"), 11 for 62 ("+"), 12 for 63 ("/"), 13 for 0-25
// ("A"-"Z"). Sums wrap at 256.
constexpr std::int8_t SYMBOL_OFFSETS[16] = {
    'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A',      0,        0};

QEL_SSSE3 __m128i load_table(const void* table) {
    return _mm_loadu_si128(static_cast<const __m128i*>(table));
}

// Twelve bytes, placed in the lane as `spread` expects, to sixteen symbols.
// The range test asks for values above 25 rather than below 26: compilers
// turn the latter into a minimum and a compare.
QEL_SSSE3 __m128i ssse3_symbols(__m128i loaded, __m128i spread) {
    const __m128i words = _mm_shuffle_epi8(loaded, spread);
    const __m128i values =
        _mm_or_si128(_mm_mulhi_epu16(_mm_and_si128(words, _mm_set1_epi32(HIGH_VALUES)),
                                     _mm_set1_epi32(HIGH_SHIFTS)),
                     _mm_mullo_epi16(_mm_and_si128(words, _mm_set1_epi32(LOW_VALUES)),
                                     _mm_set1_epi32(LOW_SHIFTS)));
    const __m128i above_25 = _mm_cmpgt_epi8(values, _mm_set1_epi8(25));
    const __m128i range = _mm_or_si128(_mm_subs_epu8(values, _mm_set1_epi8(51)),
                                       _mm_andnot_si128(above_25, _mm_set1_epi8(13)));
    return _mm_add_epi8(values, _mm_shuffle_epi8(load_table(SYMBOL_OFFSETS), range));
}

// ssse3_symbols in each 128-bit lane.
QEL_AVX2 __m256i avx2_symbols(__m256i loaded, __m256i spread) {
    const __m256i words = _mm256_shuffle_epi8(loaded, spread);
    const __m256i values =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(words, _mm256_set1_epi32(HIGH_VALUES)),
                                           _mm256_set1_epi32(HIGH_SHIFTS)),
                        _mm256_mullo_epi16(_mm256_and_si256(words, _mm256_set1_epi32(LOW_VALUES)),
                                           _mm256_set1_epi32(LOW_SHIFTS)));
    const __m256i above_25 = _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25));
    const __m256i range = _mm256_or_si256(_mm256_subs_epu8(values, _mm256_set1_epi8(51)),
                                          _mm256_andnot_si256(above_25, _mm256_set1_epi8(13)));
    return _mm256_add_epi8(values,
                           _mm256_shuffle_epi8(both_lanes(load_table(SYMBOL_OFFSETS)), range));
}

// Thirty-two bytes at in, placed as `spread` expects, to thirty-two symbols
// at out.
QEL_AVX2 void avx2_encode(const std::uint8_t* in, char* out, __m256i spread) {
    const __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), avx2_symbols(loaded, spread));
}

}  // namespace

__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(const std::uint8_t* in,
                                                                 std::size_t n, char* dst) {
    const __m128i spread = load_table(SPREAD);
    // Sixteen bytes loaded for twelve used.
    const std::size_t blocks = n < 4 ? 0 : (n - 4) / 12;
    for (std::size_t k = 0; k < blocks; ++k) {
        const __m128i loaded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k * 16), ssse3_symbols(loaded, spread));
    }
    return blocks * 12;
}

__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const std::uint8_t* in,
                                                               std::size_t n, char* dst) {
    // Twelve bytes for each 128-bit lane out of sixteen loaded, so the last
    // block needs four bytes past its own.
    const std::size_t blocks = n < 4 ? 0 : (n - 4) / 24;
    if (blocks == 0)
        return 0;
    // The first block's lanes are loaded one by one; each later block comes
    // in one load from four bytes before it, which puts the first lane's
    // twelve bytes at its fifth byte and the second lane's at its first.
    const __m256i spread = both_lanes(load_table(SPREAD));
    const __m256i first = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), avx2_symbols(first, spread));
    const __m256i spread_later = _mm256_inserti128_si256(
        _mm256_castsi128_si256(load_table(SPREAD_FROM_4)), load_table(SPREAD), 1);
    std::size_t k = 1;
    // Two blocks per step: fewer steps, and the two chains overlap.
    for (; k + 2 <= blocks; k += 2) {
        avx2_encode(in + k * 24 - 4, dst + k * 32, spread_later);
        avx2_encode(in + k * 24 + 20, dst + k * 32 + 32, spread_later);
    }
    if (k < blocks)
        avx2_encode(in + k * 24 - 4, dst + k * 32, spread_later);
    return blocks * 24;
}

namespace {

// Where each output byte's six bits start in its group's 32-bit word, as
// vpmultishiftqb takes them, two words to a 64-bit lane: symbol 0 at bit 10
// (a's high six bits), 1 at bit 4 (a's low two, b's high four), 2 at bit 22
// (b's low four, c's high two), 3 at bit 16 (c's low six).
constexpr std::uint64_t SYMBOL_SHIFTS = 0x3036242a1016040a;

// Each three bytes a, b, c of a block's 48 to the word b, a, c, b.
constexpr std::array<std::uint8_t, 64> make_block_spread() {
    std::array<std::uint8_t, 64> order{};
    for (std::size_t g = 0; g < 16; ++g) {
        const auto first = static_cast<std::uint8_t>(3 * g);
        order[4 * g] = first + 1;
        order[4 * g + 1] = first;
        order[4 * g + 2] = first + 2;
        order[4 * g + 3] = first + 1;
    }
    return order;
}
alignas(64) constexpr std::array<std::uint8_t, 64> BLOCK_SPREAD = make_block_spread();
alignas(64) constexpr char ALPHABET_64[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline void avx512_encode(
    __m512i loaded, char* out, __m512i spread, __m512i shifts, __m512i alphabet) {
    // The zero-masked forms, all bytes kept, as in the decoder.
    constexpr __mmask64 ALL = ~__mmask64{0};
    const __m512i words = _mm512_maskz_permutexvar_epi8(ALL, spread, loaded);
    const __m512i values = _mm512_maskz_multishift_epi64_epi8(ALL, shifts, words);
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(ALL, values, alphabet));
}

}  // namespace

// Forty-eight bytes to sixty-four symbols per block: one byte permute
// spreads each three bytes over a 32-bit word, one multishift cuts each
// symbol's six bits to the bottom of its byte (the two bits above them
// are the neighbours', which the look-up ignores), and one permute of the
// alphabet, which reads six bits of each index, gives the symbols.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_blocks_avx512vbmi(
    const std::uint8_t* in, std::size_t n, char* dst) {
    const __m512i spread = _mm512_load_si512(BLOCK_SPREAD.data());
    const __m512i shifts = _mm512_set1_epi64(static_cast<long long>(SYMBOL_SHIFTS));
    const __m512i alphabet = _mm512_load_si512(ALPHABET_64);
    const std::size_t blocks = n / 48;
    std::size_t k = 0;
    // Sixty-four bytes loaded for forty-eight used, while they are there;
    // the last block's load leaves out the sixteen past the input.
    for (; k < blocks && k * 48 + 64 <= n; ++k)
        avx512_encode(_mm512_loadu_si512(in + k * 48), dst + k * 64, spread, shifts, alphabet);
    for (; k < blocks; ++k) {
        avx512_encode(_mm512_maskz_loadu_epi8((__mmask64{1} << 48) - 1, in + k * 48), dst + k * 64,
                      spread, shifts, alphabet);
    }
    return blocks * 48;
}

#undef QEL_SSSE3
#undef QEL_AVX2

}  // namespace qel::ipc::detail

#endif
