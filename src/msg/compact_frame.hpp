#pragma once
// The exact shape a broker writes for data frames, matched on the bytes:
//   {"protocol_version":1,"kind":"output","payload":{"session_id":N,"seq":N,"data_b64":"..."}}
// or "net-stream-data" with "stream_id". The reader thread uses it to pass
// such frames on undecoded, the intake to read them where they lie.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::ipc::compact {

struct Chunk {
    bool output = true;
    std::uint64_t id = 0;
    std::uint64_t seq = 0;
    std::string_view data_b64;
};

inline bool take(std::string_view& rest, std::string_view text) {
    if (!rest.starts_with(text))
        return false;
    rest.remove_prefix(text.size());
    return true;
}

// 0, or 1 to 19 digits without a leading zero: always a JSON integer that
// fits 64 bits. Longer numbers are left to the JSON reader.
inline bool take_number(std::string_view& rest, std::uint64_t& value) {
    std::size_t n = 0;
    value = 0;
    while (n < rest.size() && n < 20 && rest[n] >= '0' && rest[n] <= '9') {
        value = value * 10 + std::uint64_t(rest[n] - '0');
        ++n;
    }
    if (n == 0 || n > 19 || (rest[0] == '0' && n > 1))
        return false;
    rest.remove_prefix(n);
    return true;
}

// The members up to and including the opening quote of data_b64, taken from
// the front of rest.
inline bool take_head(std::string_view& rest, Chunk& chunk) {
    if (!take(rest, R"({"protocol_version":1,"kind":")"))
        return false;
    if (take(rest, R"(output","payload":{"session_id":)")) {
        chunk.output = true;
    } else if (take(rest, R"(net-stream-data","payload":{"stream_id":)")) {
        chunk.output = false;
    } else {
        return false;
    }
    return take_number(rest, chunk.id) && take(rest, R"(,"seq":)") &&
           take_number(rest, chunk.seq) && take(rest, R"(,"data_b64":")");
}

// The shape with data_b64 taken to run up to the "}} that ends the body. A
// text that holds a quote is no base64, so a caller that decodes this text
// whole has read what parse() reads, without a search for the first quote;
// one that fails to decode it must read the shape exactly, with parse().
inline std::optional<Chunk> parse_to_end(std::string_view body) {
    std::string_view rest = body;
    Chunk chunk;
    if (!take_head(rest, chunk) || !rest.ends_with(R"("}})"))
        return std::nullopt;
    chunk.data_b64 = rest.substr(0, rest.size() - 3);
    return chunk;
}

// The members exactly as a compact writer puts them; data_b64 runs to the
// first quote, whatever it holds.
inline std::optional<Chunk> parse(std::string_view body) {
    std::string_view rest = body;
    Chunk chunk;
    if (!take_head(rest, chunk))
        return std::nullopt;
    const void* quote = std::memchr(rest.data(), '"', rest.size());
    if (quote == nullptr)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(static_cast<const char*>(quote) - rest.data());
    chunk.data_b64 = rest.substr(0, length);
    rest.remove_prefix(length);
    if (rest != R"("}})")
        return std::nullopt;
    return chunk;
}

// A byte that stands for itself inside a JSON string: printable ASCII other
// than quote and backslash.
constexpr bool literal_byte(unsigned char byte) noexcept {
    return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
}

// How many bytes at the start of text are literal_byte, one at a time.
inline std::size_t literal_prefix_scalar(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && literal_byte(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

#if defined(__GNUC__)
#define QEL_LITERAL_VECTOR 1
// The same, sixteen bytes at a time with the compiler's vector types, up to
// the first block that holds anything else; the bytes one at a time from
// there.
inline std::size_t literal_prefix_vector(std::string_view text) noexcept {
    using Bytes = signed char __attribute__((vector_size(16)));
    std::size_t i = 0;
    for (; i + sizeof(Bytes) <= text.size(); i += sizeof(Bytes)) {
        Bytes w;
        std::memcpy(&w, text.data() + i, sizeof w);
        // Signed bytes: everything from 0x80 up is below 0x20 too.
        const Bytes bad = (w < 0x20) | (w == 0x7f) | (w == '"') | (w == '\\');
        std::uint64_t halves[2];
        std::memcpy(halves, &bad, sizeof halves);
        if ((halves[0] | halves[1]) != 0)
            break;
    }
    return i + literal_prefix_scalar(text.substr(i));
}
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QEL_LITERAL_X86 1
// Thirty-two bytes at a time; the CPU must have AVX2 (literal_x86.cpp).
std::size_t literal_prefix_avx2(std::string_view text) noexcept;
#endif

// How many bytes at the start of text are literal_byte, by the fastest of the
// scans above that this CPU runs, picked once per process (compact_frame.cpp).
std::size_t literal_prefix(std::string_view text) noexcept;

// True when the text stands for itself inside a JSON string.
inline bool literal_in_json(std::string_view text) noexcept {
    return literal_prefix(text) == text.size();
}

// Whether rest, the body from the first byte of data_b64 on, is literal text
// and then "}} to the end, given how many of its bytes are literal: the
// first byte that is not must be the closing quote.
inline bool closes_literal(std::string_view rest, std::size_t literal) noexcept {
    return rest.substr(literal) == R"("}})";
}

// A data frame whose text is JSON as it stands: a valid envelope, readable
// where it lies. The same answer as parse and literal_in_json, in one pass
// over the text: the reader thread asks it of every data frame.
inline bool is_literal_data_frame(std::string_view body) {
    Chunk chunk;
    return take_head(body, chunk) && closes_literal(body, literal_prefix(body));
}

// ---- Writing the shape: a broker's data frames

inline constexpr std::string_view OUTPUT_HEAD =
    R"({"protocol_version":1,"kind":"output","payload":{"session_id":)";
inline constexpr std::string_view STREAM_DATA_HEAD =
    R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)";

// Any integer of up to 64 bits, as JSON writes it: twenty characters hold
// the longest, the lowest 64-bit value with its sign.
template <std::integral Int>
void append_number(std::string& out, Int value) {
    static_assert(sizeof(Int) <= 8);
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// Appends the body of an "output" (or, with output false, a
// "net-stream-data") frame carrying these bytes, in exactly the shape above;
// `encode(out)` writes their base64 into `out`, which has room for exactly
// that. The string grows once, to its final size, and the base64 is
// written where it lies: a 64 KiB chunk is neither zero-filled first nor
// copied when the closing characters go on.
template <class Encode>
void append_data_body(std::string& out, bool output, std::uint64_t id, std::uint64_t seq,
                      std::size_t base64_length, Encode&& encode) {
    // Head, two numbers of at most 20 digits, the members between them and
    // the closing quote and braces.
    constexpr std::size_t MOST_AROUND = STREAM_DATA_HEAD.size() + 2 * 20 + 32;
    out.reserve(out.size() + MOST_AROUND + base64_length);
    out.append(output ? OUTPUT_HEAD : STREAM_DATA_HEAD);
    append_number(out, id);
    out.append(R"(,"seq":)");
    append_number(out, seq);
    out.append(R"(,"data_b64":")");
    out.resize_and_overwrite(out.size() + base64_length, [&](char* text, std::size_t size) {
        encode(std::span<char>(text + size - base64_length, base64_length));
        return size;
    });
    out.append(R"("}})");
}

}  // namespace qel::ipc::compact

namespace qel::ipc {

// Whether a frame body has the exact compact data shape accept_compact reads
// with data_b64 text that JSON reads as it stands (printable ASCII without
// quote or backslash). Such a body is a valid envelope, which accept_compact
// always takes: the brain's reader hands it over undecoded.
bool is_literal_data_frame(std::string_view body);

namespace detail {

// The ways of finding how much of a text JSON reads as it stands, behind
// is_literal_data_frame; the reader uses the fastest that the build and the
// CPU have, picked once per process. Exposed so that tests and fuzzers can
// hold each of them to the scalar one.
enum class LiteralScan { Scalar, Vector, Avx2 };

std::string_view literal_scan_name(LiteralScan scan);
// The scans this build and CPU run, Scalar first, the one the reader uses
// last.
std::span<const LiteralScan> literal_scans();
// How many bytes at the start of text are printable ASCII other than quote
// and backslash, by the given scan, which must be one of literal_scans().
std::size_t literal_prefix(LiteralScan scan, std::string_view text);
// is_literal_data_frame by the given scan.
bool is_literal_data_frame(LiteralScan scan, std::string_view body);

}  // namespace detail

}  // namespace qel::ipc
