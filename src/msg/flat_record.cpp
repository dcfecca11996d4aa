#include "msg/flat_record.hpp"

#include <bit>

#include "msg/compact_frame.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qel::ipc::flat {

namespace {

using compact::take;

#ifdef __SSE2__
// How many of the sixteen bytes at `at` stand for themselves before the
// first that does not.
std::size_t literal_of_16(const char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Signed: every byte from 0x80 up is below 0x20 too.
    const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
                                         _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7f)));
    const __m128i escaped = _mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('"')),
                                         _mm_cmpeq_epi8(block, _mm_set1_epi8('\\')));
    const auto marked = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(outside, escaped)));
    return marked == 0 ? 16 : static_cast<std::size_t>(std::countr_zero(marked));
}
#endif

// How many bytes at the start of text stand for themselves. Keys and most
// texts are short: sixteen bytes at a time for a few blocks, and only the
// rest of a longer text goes to the scan built for long ones.
std::size_t literal_length(std::string_view text) {
    std::size_t literal = 0;
#ifdef __SSE2__
    constexpr std::size_t SHORT = 64;
    while (literal + 16 <= text.size()) {
        const std::size_t more = literal_of_16(text.data() + literal);
        literal += more;
        if (more < 16)
            return literal;
        if (literal == SHORT)
            return literal + compact::literal_prefix(text.substr(literal));
    }
#endif
    return literal + compact::literal_prefix_scalar(text.substr(literal));
}

// A text up to its closing quote, which is taken too; every byte before it
// must stand for itself.
bool take_text(std::string_view& rest, std::string_view& text) {
    const std::size_t literal = literal_length(rest);
    if (literal == rest.size() || rest[literal] != '"')
        return false;
    text = rest.substr(0, literal);
    rest.remove_prefix(literal + 1);
    return true;
}

// "0", or 1 to 19 digits without a leading zero, with or without a minus
// ("-0" is left out: JSON readers differ on what it is).
bool take_integer(std::string_view& rest, std::string_view& digits) {
    const std::size_t sign = !rest.empty() && rest[0] == '-' ? 1 : 0;
    std::size_t n = sign;
    while (n < rest.size() && n - sign < 20 && rest[n] >= '0' && rest[n] <= '9')
        ++n;
    const std::size_t count = n - sign;
    if (count == 0 || count > 19)
        return false;
    if (rest[sign] == '0' && (count > 1 || sign == 1))
        return false;
    digits = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
}

bool take_value(std::string_view& rest, Member& member) {
    if (rest.empty())
        return false;
    switch (rest[0]) {
        case '"':
            rest.remove_prefix(1);
            member.type = Scalar::Text;
            return take_text(rest, member.text);
        case 't':
            member.type = Scalar::True;
            return take(rest, "true");
        case 'f':
            member.type = Scalar::False;
            return take(rest, "false");
        case 'n':
            member.type = Scalar::Null;
            return take(rest, "null");
        default:
            member.type = Scalar::Integer;
            return take_integer(rest, member.text);
    }
}

// The shape walked from the front, each member given to `keep` as it is
// read.
template <class Keep>
bool walk(std::string_view body, std::string_view& kind, Keep&& keep) {
    std::string_view rest = body;
    if (!take(rest, R"({"protocol_version":1,"kind":")") || !take_text(rest, kind) ||
        !take(rest, R"(,"payload":{)"))
        return false;
    if (!take(rest, "}")) {
        for (std::size_t count = 1;; ++count) {
            Member member;
            if (count > MAX_MEMBERS || !take(rest, "\"") || !take_text(rest, member.key) ||
                !take(rest, ":") || !take_value(rest, member))
                return false;
            keep(member);
            if (take(rest, "}"))
                break;
            if (!take(rest, ","))
                return false;
        }
    }
    return rest == "}";
}

}  // namespace

bool parse(std::string_view body, Body& out) noexcept {
    out.count = 0;
    return walk(body, out.kind,
                [&out](const Member& member) { out.members[out.count++] = member; });
}

bool has_shape(std::string_view body) noexcept {
    std::string_view kind;
    return walk(body, kind, [](const Member&) {});
}

}  // namespace qel::ipc::flat
