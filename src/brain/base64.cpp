#include <fmt/format.h>

#include <array>
#include <qel/ipc/brain/base64.hpp>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QEL_BASE64_SSSE3 1
#endif

namespace qel::ipc {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t INVALID = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto DECODE = make_decode_table();

std::string describe_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte < 0x7f)
        return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02x}", byte);
}

std::unexpected<std::string> fault_at(std::string_view text, std::size_t offset) {
    const char c = text[offset];
    if (c == '=')
        return std::unexpected(fmt::format("invalid base64 padding at offset {}", offset));
    return std::unexpected(
        fmt::format("invalid base64 symbol {} at offset {}", describe_char(c), offset));
}

#ifdef QEL_BASE64_SSSE3
// Sixteen symbols at a time into twelve bytes, while every symbol is in the
// alphabet; stops at the first block that holds anything else and leaves it
// to the symbol-by-symbol loop, which finds and reports the fault. Two
// nibble look-ups classify each symbol; a third gives what to add to its
// code to get its value. Returns how many symbols were decoded. Each store
// writes sixteen bytes, so dst needs four bytes of room past the output.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* in,
                                                                 std::size_t n, std::uint8_t* dst) {
    // Bit sets by low and high nibble: a symbol is valid when they share no bit.
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // Added to a symbol by its high nibble ("/" shifted to index 1).
    const __m128i lut_roll =
        _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    const __m128i pairs = _mm_set1_epi32(0x01400140);
    const __m128i quads = _mm_set1_epi32(0x00011000);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(block, 4), mask_2f);
        const __m128i lo_nibbles = _mm_and_si128(block, mask_2f);
        const __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
        const __m128i lo = _mm_shuffle_epi8(lut_lo, lo_nibbles);
        if (_mm_movemask_epi8(_mm_cmpgt_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())) != 0)
            break;
        const __m128i is_slash = _mm_cmpeq_epi8(block, mask_2f);
        block = _mm_add_epi8(block, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(is_slash, hi_nibbles)));
        // Six-bit values to 12-bit pairs, pairs to 24-bit words, words to bytes
        // most significant first.
        const __m128i words = _mm_madd_epi16(_mm_maddubs_epi16(block, pairs), quads);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_shuffle_epi8(words, order));
        dst += 12;
    }
    return i;
}

bool have_ssse3() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}
#endif

// Room past the output that the block decoder may write into.
constexpr std::size_t BLOCK_SLACK = 4;

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    const std::size_t n = text.size();
    std::vector<std::uint8_t> out;
    if (n == 0)
        return out;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());

    // Full quads before the last one: four table look-ups make one 24-bit
    // word; any invalid symbol sets a high bit that one test catches.
    const std::size_t body = n >= 4 ? (n - 1) / 4 * 4 : 0;
    out.resize(body / 4 * 3 + 3 + BLOCK_SLACK);
    std::uint8_t* dst = out.data();
    std::size_t start = 0;
#ifdef QEL_BASE64_SSSE3
    if (have_ssse3()) {
        start = decode_blocks_ssse3(in, body, dst);
        dst += start / 4 * 3;
    }
#endif
    for (std::size_t i = start; i < body; i += 4) {
        const std::uint32_t a = DECODE[in[i]], b = DECODE[in[i + 1]], c = DECODE[in[i + 2]],
                            d = DECODE[in[i + 3]];
        if ((a | b | c | d) & 0x80) {
            for (std::size_t j = i;; ++j) {
                if (DECODE[in[j]] == INVALID)
                    return fault_at(text, j);
            }
        }
        const std::uint32_t word = a << 18 | b << 12 | c << 6 | d;
        dst[0] = static_cast<std::uint8_t>(word >> 16);
        dst[1] = static_cast<std::uint8_t>(word >> 8);
        dst[2] = static_cast<std::uint8_t>(word);
        dst += 3;
    }

    // The last quad may hold padding.
    const std::size_t tail = body;
    const std::size_t tail_len = n - tail;
    for (std::size_t j = tail; j < n; ++j) {
        if (DECODE[in[j]] == INVALID && in[j] != '=')
            return fault_at(text, j);
    }
    if (tail_len != 4) {
        return std::unexpected(fmt::format("invalid base64 length {}: not a multiple of 4", n));
    }
    std::size_t padding = 0;
    if (in[n - 1] == '=')
        padding = in[n - 2] == '=' ? 2 : 1;
    for (std::size_t j = tail; j < n - padding; ++j) {
        if (in[j] == '=')
            return fault_at(text, j);
    }
    const std::uint32_t a = DECODE[in[tail]], b = DECODE[in[tail + 1]];
    const std::uint32_t c = padding == 2 ? 0 : DECODE[in[tail + 2]];
    const std::uint32_t d = padding >= 1 ? 0 : DECODE[in[tail + 3]];
    const std::uint32_t word = a << 18 | b << 12 | c << 6 | d;
    // The unused low bits of the last symbol must be zero, or two texts would
    // decode to the same bytes.
    if (padding == 2 && (b & 0x0f) != 0) {
        return std::unexpected(
            fmt::format("invalid base64: non-zero trailing bits at offset {}", tail + 1));
    }
    if (padding == 1 && (c & 0x03) != 0) {
        return std::unexpected(
            fmt::format("invalid base64: non-zero trailing bits at offset {}", tail + 2));
    }
    dst[0] = static_cast<std::uint8_t>(word >> 16);
    if (padding < 2)
        dst[1] = static_cast<std::uint8_t>(word >> 8);
    if (padding < 1)
        dst[2] = static_cast<std::uint8_t>(word);
    dst += 3 - padding;
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    char* dst = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t word =
            std::uint32_t(bytes[i]) << 16 | std::uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        *dst++ = ALPHABET[word >> 18];
        *dst++ = ALPHABET[(word >> 12) & 0x3f];
        *dst++ = ALPHABET[(word >> 6) & 0x3f];
        *dst++ = ALPHABET[word & 0x3f];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t word = std::uint32_t(bytes[i]) << 16;
        if (rest == 2)
            word |= std::uint32_t(bytes[i + 1]) << 8;
        *dst++ = ALPHABET[word >> 18];
        *dst++ = ALPHABET[(word >> 12) & 0x3f];
        *dst++ = rest == 2 ? ALPHABET[(word >> 6) & 0x3f] : '=';
        *dst++ = '=';
    }
    return out;
}

}  // namespace qel::ipc
