/*
 * Encodes bytes as padded base64 text and decodes it strictly, refusing stray symbols, misplaced
 * padding, incomplete quads and non-zero leftover bits. The public functions take the last entry
 * of the supported paths and hand over to the path-taking versions in detail. Those let a block
 * routine handle as long a prefix as it can, then finish with scalar code from the count it
 * returns. Decoding keeps the last quad away from the blocks, since only that one may hold
 * padding. Errors are worded by the scalar code alone, so the chosen path doesn't change them.
 */
#include <array>
#include <limits>

#include <qel/ipc/codec/base64.hpp>

#include "codec/base64_blocks.hpp"
#include "codec/base64_paths.hpp"
#include "codec/errors.hpp"

namespace qel::ipc {

namespace {

// A symbol's position is its six-bit value; encoding indexes this string and the decode table is
// built from it.
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Valid values stop at 63, so the high bit set here survives OR-ing several look-ups together.
constexpr std::uint8_t INVALID = 0xff;

// With 256 entries, any unsigned char is a valid index. '=' stays INVALID too, so padding needs
// its own handling.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto DECODE = make_decode_table();

// The offset must lie inside text. '=' gets its own message because it is wrong only by position.
std::unexpected<std::string> fault_at(std::string_view text, std::size_t offset) {
    const char c = text[offset];
    if (c == '=')
        return std::unexpected(detail::base64_padding_misplaced(offset));
    return std::unexpected(detail::base64_symbol_invalid(c, offset));
}

#ifdef QEL_BASE64_X86
// Order matters: support is counted as a prefix of this array, and the last supported entry is the
// default path.
constexpr detail::Base64Path PATHS[] = {detail::Base64Path::Scalar, detail::Base64Path::Ssse3,
                                        detail::Base64Path::Avx2, detail::Base64Path::Avx512Vbmi};

// How many of PATHS this CPU runs.
std::size_t paths_supported() {
    if (!__builtin_cpu_supports("ssse3"))
        return 1;
    if (!__builtin_cpu_supports("avx2"))
        return 2;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw") ||
        !__builtin_cpu_supports("avx512vbmi"))
        return 3;
    return 4;
}

// Asked of the CPU once.
std::size_t path_count() {
    static const std::size_t count = paths_supported();
    return count;
}
#else
constexpr detail::Base64Path PATHS[] = {detail::Base64Path::Scalar};

std::size_t path_count() {
    return 1;
}
#endif

// Without SIMD paths the block arguments go unread.
std::size_t decode_blocks(detail::Base64Path path, [[maybe_unused]] const unsigned char* in,
                          [[maybe_unused]] std::size_t n, [[maybe_unused]] std::uint8_t* dst,
                          [[maybe_unused]] std::size_t room) {
    switch (path) {
#ifdef QEL_BASE64_X86
        case detail::Base64Path::Avx512Vbmi:
            return detail::decode_blocks_avx512vbmi(in, n, dst, room);
        case detail::Base64Path::Avx2:
            return detail::decode_blocks_avx2(in, n, dst, room);
        case detail::Base64Path::Ssse3:
            return detail::decode_blocks_ssse3(in, n, dst, room);
#endif
        // Zero symbols done leaves the whole text to the scalar loop.
        default:
            return 0;
    }
}

// Three bytes at a time, then the last one or two with padding.
void encode_scalar(const std::uint8_t* in, std::size_t n, char* dst) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // "Man" is 0x4d616e, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t word =
            std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        dst[0] = ALPHABET[word >> 18];
        dst[1] = ALPHABET[(word >> 12) & 0x3f];
        dst[2] = ALPHABET[(word >> 6) & 0x3f];
        dst[3] = ALPHABET[word & 0x3f];
        dst += 4;
    }
    const std::size_t rest = n - i;
    if (rest > 0) {
        // Absent bytes count as zero, which gives the zero leftover bits the decoder insists on.
        // "M" becomes 0x4d0000, values 19 and 16, so "TQ=="; "Ma" becomes "TWE=".
        std::uint32_t word = std::uint32_t{in[i]} << 16;
        if (rest == 2)
            word |= std::uint32_t{in[i + 1]} << 8;
        dst[0] = ALPHABET[word >> 18];
        dst[1] = ALPHABET[(word >> 12) & 0x3f];
        dst[2] = rest == 2 ? ALPHABET[(word >> 6) & 0x3f] : '=';
        dst[3] = '=';
    }
}

// Returns bytes consumed, not characters written.
std::size_t encode_blocks(detail::Base64Path path, [[maybe_unused]] const std::uint8_t* in,
                          [[maybe_unused]] std::size_t n, [[maybe_unused]] char* dst) {
    switch (path) {
#ifdef QEL_BASE64_X86
        case detail::Base64Path::Avx512Vbmi:
            return detail::encode_blocks_avx512vbmi(in, n, dst);
        case detail::Base64Path::Avx2:
            return detail::encode_blocks_avx2(in, n, dst);
        case detail::Base64Path::Ssse3:
            return detail::encode_blocks_ssse3(in, n, dst);
#endif
        default:
            return 0;
    }
}

}  // namespace

std::string_view detail::base64_path_name(Base64Path path) {
    switch (path) {
        case Base64Path::Scalar:
            return "scalar";
        case Base64Path::Ssse3:
            return "ssse3";
        case Base64Path::Avx2:
            return "avx2";
        case Base64Path::Avx512Vbmi:
            return "avx512vbmi";
    }
    return "unknown";
}

// The view is over a static array and holds at least Scalar, so taking its last element is valid.
std::span<const detail::Base64Path> detail::base64_paths() {
    return std::span(PATHS).first(path_count());
}

// On an error found after the size check, out may already hold bytes decoded from earlier quads.
std::expected<std::size_t, std::string> detail::decode_base64_into(Base64Path path,
                                                                   std::string_view text,
                                                                   std::span<std::uint8_t> out) {
    const std::size_t n = text.size();
    // Capacity comes from the text's length alone, so padding doesn't lower the room asked for.
    if (out.size() < base64_decoded_capacity(n)) {
        return std::unexpected(
            detail::base64_buffer_too_small(out.size(), base64_decoded_capacity(n)));
    }
    // Without this, empty text would reach the tail check with no quad and be refused for its
    // length.
    if (n == 0)
        return 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());

    // Every quad but the last is four symbols of the alphabet: whole blocks
    // first, then four table look-ups per quad, where any invalid symbol sets
    // a high bit that one test catches.
    const std::size_t body = n >= 4 ? (n - 1) / 4 * 4 : 0;
    std::uint8_t* dst = out.data();
    // Blocks stop before one they can't decode, so the scalar loop resumes there and finds the
    // exact offset.
    const std::size_t start = decode_blocks(path, in, body, dst, out.size());
    dst += start / 4 * 3;
    for (std::size_t i = start; i < body; i += 4) {
        const std::uint32_t a = DECODE[in[i]], b = DECODE[in[i + 1]], c = DECODE[in[i + 2]],
                            d = DECODE[in[i + 3]];
        if ((a | b | c | d) & 0x80) {
            // Needs no bound: the test above proves that one of these four symbols is INVALID.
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
    // From 1 to 4, as body leaves out the last quad even when it is full: 8 symbols give body 4
    // and tail 4, 10 give body 8 and tail 2.
    const std::size_t tail_len = n - tail;
    // Runs before the length check, so a bad symbol in a short tail is reported as such. '='
    // passes for now.
    for (std::size_t j = tail; j < n; ++j) {
        if (DECODE[in[j]] == INVALID && in[j] != '=')
            return fault_at(text, j);
    }
    if (tail_len != 4) {
        return std::unexpected(detail::base64_length_invalid(n));
    }
    std::size_t padding = 0;
    // The tail is a full quad here, so n is at least 4 and both reads stay inside the text.
    if (in[n - 1] == '=')
        padding = in[n - 2] == '=' ? 2 : 1;
    // Catches '=' ahead of the counted padding: "A===" has padding 2 and fails at offset 1.
    // Afterwards every symbol looked up below is valid.
    for (std::size_t j = tail; j < n - padding; ++j) {
        if (in[j] == '=')
            return fault_at(text, j);
    }
    const std::uint32_t a = DECODE[in[tail]], b = DECODE[in[tail + 1]];
    // '=' would look up as 0xff and spill into the other values, so padding contributes zero.
    const std::uint32_t c = padding == 2 ? 0 : DECODE[in[tail + 2]];
    const std::uint32_t d = padding >= 1 ? 0 : DECODE[in[tail + 3]];
    const std::uint32_t word = a << 18 | b << 12 | c << 6 | d;
    // The unused low bits of the last symbol must be zero, or two texts would
    // decode to the same bytes.
    if (padding == 2 && (b & 0x0f) != 0) {
        // "TQ==" has b = 16 and passes; "TR==" has b = 17, leaving a low bit set, and is refused.
        return std::unexpected(detail::base64_trailing_bits(tail + 1));
    }
    // Here two bits are left over: "TWE=" has c = 4 and passes, "TWF=" has c = 5 and is refused.
    if (padding == 1 && (c & 0x03) != 0) {
        return std::unexpected(detail::base64_trailing_bits(tail + 2));
    }
    dst[0] = static_cast<std::uint8_t>(word >> 16);
    if (padding < 2)
        dst[1] = static_cast<std::uint8_t>(word >> 8);
    if (padding < 1)
        dst[2] = static_cast<std::uint8_t>(word);
    dst += 3 - padding;
    return static_cast<std::size_t>(dst - out.data());
}

std::expected<std::size_t, std::string> decode_base64_into(std::string_view text,
                                                           std::span<std::uint8_t> out) {
    return detail::decode_base64_into(detail::base64_paths().back(), text, out);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
    auto decoded = decode_base64_into(text, out);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    // Drops the bytes that padding left unused.
    out.resize(*decoded);
    return out;
}

// Returns 0 and writes nothing when out is too small or the length would overflow; otherwise
// returns the full text length.
std::size_t detail::encode_base64_into(Base64Path path, std::span<const std::uint8_t> bytes,
                                       std::span<char> out) noexcept {
    const std::size_t n = bytes.size();
    // Past this many bytes the length would wrap: no buffer holds their text.
    if (n > std::numeric_limits<std::size_t>::max() / 4 * 3)
        return 0;
    const std::size_t length = base64_encoded_length(n);
    if (out.size() < length)
        return 0;
    // Blocks consume multiples of three bytes, so no padding falls mid-text and the output offset
    // is exact. With AVX2, 100 bytes give four blocks: 96 bytes into 128 characters, then the
    // scalar code turns the last 4 into 8.
    const std::size_t start = encode_blocks(path, bytes.data(), n, out.data());
    encode_scalar(bytes.data() + start, n - start, out.data() + start / 3 * 4);
    return length;
}

std::size_t encode_base64_into(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept {
    return detail::encode_base64_into(detail::base64_paths().back(), bytes, out);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Every character is written, so none is zeroed first.
    out.resize_and_overwrite(base64_encoded_length(bytes.size()),
                             [bytes](char* text, std::size_t length) {
                                 // The returned count becomes the string's final size.
                                 return encode_base64_into(bytes, std::span(text, length));
                             });
    return out;
}

}  // namespace qel::ipc
