#include "frame/json_fault.hpp"

#include <array>
#include <boost/json/error.hpp>
#include <charconv>
#include <utility>
#include <vector>

namespace qel::ipc::detail {

namespace {

// Every text the reader can give, in one place. The rule texts of the
// envelope and the Hello (missing field, invalid type, duplicate field) are
// made where those rules are checked.
namespace text {
constexpr std::string_view EMPTY = "EOF while parsing a value";
constexpr std::string_view INCOMPLETE = "incomplete JSON";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view TOO_DEEP = "too deep";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view TOO_LARGE = "too large";
constexpr std::string_view CONTROL_CHARACTER = "control character in string";
constexpr std::string_view INVALID_UTF8 = "invalid UTF-8";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view UNPAIRED_SURROGATE = "unpaired surrogate";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view INVALID_LITERAL = "invalid literal";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view EXPECTED_KEY = "expected string key";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_COMMA_OR_BRACE = "expected `,` or `}`";
constexpr std::string_view EXPECTED_COMMA_OR_BRACKET = "expected `,` or `]`";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view UNKNOWN = "invalid JSON";
}  // namespace text

using boost::json::error;

// Boost.JSON's parse error codes with a meaning of their own; `syntax` is
// narrowed down below.
constexpr std::array<std::pair<error, std::string_view>, 12> BY_CODE = {{
    {error::extra_data, text::TRAILING_CHARACTERS},
    {error::incomplete, text::INCOMPLETE},
    {error::exponent_overflow, text::NUMBER_OUT_OF_RANGE},
    {error::too_deep, text::TOO_DEEP},
    {error::illegal_leading_surrogate, text::UNPAIRED_SURROGATE},
    {error::illegal_trailing_surrogate, text::UNPAIRED_SURROGATE},
    {error::expected_utf16_escape, text::UNPAIRED_SURROGATE},
    {error::expected_hex_digit, text::INVALID_ESCAPE},
    {error::object_too_large, text::TOO_LARGE},
    {error::array_too_large, text::TOO_LARGE},
    {error::key_too_large, text::TOO_LARGE},
    {error::string_too_large, text::TOO_LARGE},
}};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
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
std::string_view string_fault(std::string_view text, std::size_t open, std::size_t offset) {
    std::size_t i = open + 1;
    // Where a \u escape of a leading (high) surrogate ended.
    std::size_t high_surrogate_end = std::string_view::npos;
    while (i < offset) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == 'u' && i + 6 <= text.size()) {
            unsigned code = 0;
            const char* digits = text.data() + i + 2;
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
        return text::UNPAIRED_SURROGATE;
    // The parser stopped inside an escape sequence.
    if (i > offset || offset >= text.size())
        return text::INVALID_ESCAPE;
    const auto c = static_cast<unsigned char>(text[offset]);
    if (c < 0x20)
        return text::CONTROL_CHARACTER;
    if (c >= 0x80)
        return text::INVALID_UTF8;
    return text::INVALID_ESCAPE;
}

// Replays the tokens before `offset`, which the parser has accepted, to learn
// what it was reading or expecting where it stopped.
std::string_view syntax_fault(std::string_view text, std::size_t offset) {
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
            while (j < offset && text[j] != '"')
                j += text[j] == '\\' ? std::size_t{2} : std::size_t{1};
            if (j >= offset)
                return string_fault(text, i, offset);
            i = j + 1;
            expect = (expect == Expect::Key || expect == Expect::KeyOrClose) ? Expect::Colon
                                                                             : Expect::CommaOrClose;
        } else if (c == '{' || c == '[') {
            open_containers.push_back(c);
            expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open_containers.empty())
                open_containers.pop_back();
            expect = Expect::CommaOrClose;
            ++i;
        } else if (c == ',') {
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
            if (j == offset)
                return number ? text::INVALID_NUMBER : text::INVALID_LITERAL;
            i = j;
            expect = Expect::CommaOrClose;
        } else {
            ++i;
        }
    }
    const char c = offset < text.size() ? text[offset] : '\0';
    switch (expect) {
        case Expect::Value:
        case Expect::ValueOrClose:
            if (after_comma && (c == ']' || c == '}'))
                return text::TRAILING_COMMA;
            if (c == '+' || c == '.' || (c >= '0' && c <= '9') || c == '-')
                return text::INVALID_NUMBER;
            if (c == 't' || c == 'f' || c == 'n')
                return text::INVALID_LITERAL;
            return text::EXPECTED_VALUE;
        case Expect::Key:
            return c == '}' ? text::TRAILING_COMMA : text::EXPECTED_KEY;
        case Expect::KeyOrClose:
            return text::EXPECTED_KEY;
        case Expect::Colon:
            return text::EXPECTED_COLON;
        case Expect::CommaOrClose:
            if (open_containers.empty())
                return text::TRAILING_CHARACTERS;
            return open_containers.back() == '{' ? text::EXPECTED_COMMA_OR_BRACE
                                                 : text::EXPECTED_COMMA_OR_BRACKET;
    }
    return text::UNKNOWN;
}

}  // namespace

std::string_view json_fault_text(const boost::system::error_code& code, std::string_view text,
                                 std::size_t offset) {
    if (code.category() != boost::json::make_error_code(error::syntax).category())
        return text::UNKNOWN;
    if (code == error::syntax)
        return syntax_fault(text, offset);
    if (code == error::incomplete && text.empty())
        return text::EMPTY;
    for (const auto& [known, said] : BY_CODE) {
        if (code == known)
            return said;
    }
    return text::UNKNOWN;
}

}  // namespace qel::ipc::detail
