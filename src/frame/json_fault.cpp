/*
 * Turns a Boost.JSON parse error into one of the frame layer's own fault texts. Codes with a clear
 * meaning are looked up in a table, but the general `syntax` code says too little, so the text
 * before the stopping offset is scanned again with a small state machine. That scan tracks open
 * containers and the token expected next, then judges the byte at the offset. A stop inside a
 * string is handed to a separate scan of its escapes and bytes.
 */
#include "frame/json_fault.hpp"

#include <array>
#include <boost/json/error.hpp>
#include <charconv>
#include <utility>
#include <vector>

#include "frame/errors.hpp"

namespace qel::ipc::detail {

namespace {

using boost::json::error;

// Boost.JSON's parse error codes with a meaning of their own; `syntax` is
// narrowed down below.
constexpr std::array<std::pair<error, JsonFault>, 12> BY_CODE = {{
    {error::extra_data, JsonFault::TrailingCharacters},
    {error::incomplete, JsonFault::Incomplete},
    {error::exponent_overflow, JsonFault::NumberOutOfRange},
    {error::too_deep, JsonFault::TooDeep},
    {error::illegal_leading_surrogate, JsonFault::UnpairedSurrogate},
    {error::illegal_trailing_surrogate, JsonFault::UnpairedSurrogate},
    {error::expected_utf16_escape, JsonFault::UnpairedSurrogate},
    {error::expected_hex_digit, JsonFault::InvalidEscape},
    {error::object_too_large, JsonFault::TooLarge},
    {error::array_too_large, JsonFault::TooLarge},
    {error::key_too_large, JsonFault::TooLarge},
    {error::string_too_large, JsonFault::TooLarge},
}};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// A loose set that finds where a number ends, not whether it is well formed. `e` and `E` are
// letters too, so syntax_fault lets a token's first character decide which class it is scanned
// with.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What the parser was waiting for between tokens.
enum class Expect { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };

// The fault inside a string that starts at `open` (its quote) and is still
// open at `offset`.
JsonFault string_fault(std::string_view text, std::size_t open, std::size_t offset) {
    // Walks from the byte after the quote, jumping over each escape as a unit. Since offset lies
    // past the quote, it is at least 1.
    std::size_t i = open + 1;
    // Where a \u escape of a leading (high) surrogate ended.
    std::size_t high_surrogate_end = std::string_view::npos;
    while (i < offset) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        // The size check keeps all four hex digits inside the text, though they may lie beyond
        // offset.
        if (i + 1 < text.size() && text[i + 1] == 'u' && i + 6 <= text.size()) {
            unsigned code = 0;
            const char* digits = text.data() + i + 2;
            // The end pointer must be digits + 4, so fewer than four hex digits never count as a
            // surrogate. D800 to DBFF is the range of leading surrogates.
            if (std::from_chars(digits, digits + 4, code, 16).ptr == digits + 4 && code >= 0xD800 &&
                code <= 0xDBFF) {
                high_surrogate_end = i + 6;
            }
            i += 6;
        } else {
            i += 2;
        }
    }
    // A high surrogate must be followed at once by a \u escape of a low one.
    if (high_surrogate_end == offset || high_surrogate_end + 1 == offset)
        return JsonFault::UnpairedSurrogate;
    // The parser stopped inside an escape sequence.
    if (i > offset || offset >= text.size())
        return JsonFault::InvalidEscape;
    // Plain char may be signed, and a byte from 0x80 up would then be negative and pass for a
    // control character.
    const auto c = static_cast<unsigned char>(text[offset]);
    if (c < 0x20)
        return JsonFault::ControlCharacter;
    if (c >= 0x80)
        return JsonFault::InvalidUtf8;
    return JsonFault::InvalidEscape;
}

// Replays the tokens before `offset`, which the parser has accepted, to learn
// what it was reading or expecting where it stopped.
JsonFault syntax_fault(std::string_view text, std::size_t offset) {
    std::vector<char> open_containers;
    Expect expect = Expect::Value;
    bool after_comma = false;
    std::size_t i = 0;
    while (i < offset) {
        const char c = text[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        after_comma = false;
        if (c == '"') {
            std::size_t j = i + 1;
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string.
            while (j < offset && text[j] != '"')
                j += text[j] == '\\' ? std::size_t{2} : std::size_t{1};
            // No closing quote before offset means the parser stopped inside this string.
            if (j >= offset)
                return string_fault(text, i, offset);
            // A string is a key only where a key was expected; otherwise it is a finished value.
            i = j + 1;
            expect = (expect == Expect::Key || expect == Expect::KeyOrClose) ? Expect::Colon
                                                                             : Expect::CommaOrClose;
        } else if (c == '{' || c == '[') {
            open_containers.push_back(c);
            expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
            ++i;
        } else if (c == '}' || c == ']') {
            // pop_back on an empty vector is undefined, hence the test.
            if (!open_containers.empty())
                open_containers.pop_back();
            expect = Expect::CommaOrClose;
            ++i;
        } else if (c == ',') {
            // The innermost container decides what follows a comma: a key in an object, a value in
            // an array.
            const bool in_object = !open_containers.empty() && open_containers.back() == '{';
            expect = in_object ? Expect::Key : Expect::Value;
            after_comma = true;
            ++i;
        } else if (c == ':') {
            expect = Expect::Value;
            ++i;
        } else if (is_number_char(c) || is_letter(c)) {
            // A number or a literal; the parser stopped inside it if it runs
            // up to the offset.
            const bool number = is_number_char(c);
            std::size_t j = i;
            while (j < offset && (number ? is_number_char(text[j]) : is_letter(text[j])))
                ++j;
            // A token that touches offset is blamed itself, so `tru}` with offset 3 is an invalid
            // literal. In `[1 2]` with offset 3 the `1` ends earlier, and the fault becomes the
            // missing comma or bracket.
            if (j == offset)
                return number ? JsonFault::InvalidNumber : JsonFault::InvalidLiteral;
            i = j;
            expect = Expect::CommaOrClose;
        } else {
            // Steps over any other byte so that the loop still advances.
            ++i;
        }
    }
    // At the end of the text a null byte takes the place of the missing character; it matches none
    // of the tests below.
    const char c = offset < text.size() ? text[offset] : '\0';
    switch (expect) {
        case Expect::Value:
        case Expect::ValueOrClose:
            if (after_comma && (c == ']' || c == '}'))
                return JsonFault::TrailingComma;
            if (c == '+' || c == '.' || (c >= '0' && c <= '9') || c == '-')
                return JsonFault::InvalidNumber;
            if (c == 't' || c == 'f' || c == 'n')
                return JsonFault::InvalidLiteral;
            return JsonFault::ExpectedValue;
        case Expect::Key:
            return c == '}' ? JsonFault::TrailingComma : JsonFault::ExpectedKey;
        case Expect::KeyOrClose:
            return JsonFault::ExpectedKey;
        case Expect::Colon:
            return JsonFault::ExpectedColon;
        case Expect::CommaOrClose:
            // With nothing open, the top-level value is already complete, so whatever follows is
            // surplus.
            if (open_containers.empty())
                return JsonFault::TrailingCharacters;
            return open_containers.back() == '{' ? JsonFault::ExpectedCommaOrBrace
                                                 : JsonFault::ExpectedCommaOrBracket;
    }
    return JsonFault::Unknown;
}

JsonFault fault_of(const boost::system::error_code& code, std::string_view text,
                   std::size_t offset) {
    // Codes are compared by category first, so an error that is not Boost.JSON's own becomes
    // Unknown.
    if (code.category() != boost::json::make_error_code(error::syntax).category())
        return JsonFault::Unknown;
    // JsonBuilder::on_key raises `syntax` for a repeated key as well, but run reports that case
    // before it asks for a fault text.
    if (code == error::syntax)
        return syntax_fault(text, offset);
    // Must precede the table, which maps `incomplete` to Incomplete. Only a text of zero length is
    // Empty; one of spaces alone is not.
    if (code == error::incomplete && text.empty())
        return JsonFault::Empty;
    for (const auto& [known, found] : BY_CODE) {
        if (code == known)
            return found;
    }
    return JsonFault::Unknown;
}

}  // namespace

// offset is the number of bytes the parser consumed, and text must be the same whole document,
// since the scan restarts from its first byte.
std::string_view json_fault_text(const boost::system::error_code& code, std::string_view text,
                                 std::size_t offset) {
    return json_fault_words(fault_of(code, text, offset));
}

}  // namespace qel::ipc::detail
