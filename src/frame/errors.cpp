// Every text of the frame layer: the JSON reader's and writer's, the decode
// failures of records, the envelope's and the Hello's refusals.
#include "frame/errors.hpp"

#include <fmt/format.h>

#include <cmath>

#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/frame/json.hpp>

namespace qel::ipc {

namespace detail {

// The views are of string literals and stay valid for the whole program. The switch has no
// default, which lets a compiler warn when a new fault is given no words.
std::string_view json_fault_words(JsonFault fault) noexcept {
    switch (fault) {
        case JsonFault::Empty:
            return "EOF while parsing a value";
        case JsonFault::Incomplete:
            return "incomplete JSON";
        case JsonFault::TrailingCharacters:
            return "trailing characters";
        case JsonFault::TooDeep:
            return "too deep";
        case JsonFault::NumberOutOfRange:
            return "number out of range";
        case JsonFault::TooLarge:
            return "too large";
        case JsonFault::ControlCharacter:
            return "control character in string";
        case JsonFault::InvalidUtf8:
            return "invalid UTF-8";
        case JsonFault::InvalidEscape:
            return "invalid escape";
        case JsonFault::UnpairedSurrogate:
            return "unpaired surrogate";
        case JsonFault::InvalidNumber:
            return "invalid number";
        case JsonFault::InvalidLiteral:
            return "invalid literal";
        case JsonFault::ExpectedValue:
            return "expected value";
        case JsonFault::ExpectedKey:
            return "expected string key";
        case JsonFault::ExpectedColon:
            return "expected `:`";
        case JsonFault::ExpectedCommaOrBrace:
            return "expected `,` or `}`";
        case JsonFault::ExpectedCommaOrBracket:
            return "expected `,` or `]`";
        case JsonFault::TrailingComma:
            return "trailing comma";
        // Shares the closing text with any value outside the enumeration.
        case JsonFault::Unknown:
            break;
    }
    return "invalid JSON";
}

IoError json_refused(std::string_view words, std::string_view position) {
    return invalid_data(fmt::format("{} {}", words, position));
}

IoError json_duplicate_field(std::string_view key, std::string_view position) {
    return invalid_data(fmt::format("duplicate field `{}` {}", key, position));
}

IoError json_not_finite() {
    return invalid_data("cannot encode a NaN or infinite number as JSON");
}

// `name` says which value was being checked, as append_envelope does with "payload", and `pointer`
// where in it the string lies.
IoError json_string_not_utf8(std::string_view name, std::string_view pointer) {
    return invalid_data(fmt::format("{} string at {} is not valid UTF-8", name, quoted(pointer)));
}

// Names the object that holds the key and leaves the key's own bytes out of the message.
IoError json_key_not_utf8(std::string_view name, std::string_view pointer) {
    return invalid_data(
        fmt::format("{} object at {} has a key that is not valid UTF-8", name, quoted(pointer)));
}

IoError kind_not_utf8(std::string_view kind) {
    return invalid_data(fmt::format("kind {} is not valid UTF-8", quoted(kind)));
}

}  // namespace detail

std::string describe_position(std::string_view text, std::size_t offset) {
    // An offset past the end is reported as the place just after the last byte, and the loop below
    // never reads outside the text.
    if (offset > text.size())
        offset = text.size();
    std::size_t line = 1;
    std::size_t column = 1;
    // Stops short of the offset itself, so a fault at a newline is placed on the line which that
    // newline ends.
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {} (byte offset {})", line, column, offset);
}

namespace decode_failure {

namespace {
std::string format_double(double d) {
    // NaN and the infinities are dealt with first: their printed forms hold neither '.' nor 'e',
    // so the last step would turn "inf" into "inf.0".
    if (std::isnan(d))
        return "NaN";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    // Keeps a whole double from looking like an integer: 3 becomes 3.0, while 1.5 and 1e+30
    // already show what they are.
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}
}  // namespace

// Scalars are shown with their value, but arrays and objects by a bare word, so a large container
// does not swell the message. Signed and unsigned integers read alike, since the split is only how
// the number is stored.
std::string describe(const JsonValue& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return fmt::format("boolean `{}`", value.get_bool());
        case boost::json::kind::int64:
            return fmt::format("integer `{}`", value.get_int64());
        case boost::json::kind::uint64:
            return fmt::format("integer `{}`", value.get_uint64());
        case boost::json::kind::double_:
            return fmt::format("floating point `{}`", format_double(value.get_double()));
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            return fmt::format("string {}", quoted(std::string_view(s.data(), s.size())));
        }
        case boost::json::kind::array:
            return "sequence";
        case boost::json::kind::object:
            return "map";
    }
    return "value";
}

std::string missing_field(std::string_view field) {
    return fmt::format("missing field `{}`", field);
}

// `expected` is put in as it stands and has to read on from the word before it, as "struct
// Envelope" does.
std::string invalid_type(const JsonValue& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const JsonValue& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// Borrows invalid_length with words in place of a count: a length of 4 gives "invalid length 4,
// expected fewer elements in array".
std::string too_many_elements(std::size_t length) {
    return invalid_length(length, "fewer elements in array");
}

std::string unknown_variant(std::string_view variant, std::string_view expected) {
    return fmt::format("unknown variant `{}`, expected {}", variant, expected);
}

}  // namespace decode_failure

// The refusal is one of two alternatives. std::get throws if it holds neither, so a third
// alternative would need its own branch here and in diagnostic().
std::string HandshakeError::display() const {
    if (const auto* v = std::get_if<IncompatibleVersion>(&refusal_)) {
        return fmt::format("peer protocol version {} below minimum supported {}", v->peer,
                           v->min_supported);
    }
    const auto& r = std::get<UnexpectedRole>(refusal_);
    return fmt::format("expected peer role {}, got {}", role_text(r.expected), role_text(r.got));
}

std::string HandshakeError::diagnostic() const {
    if (const auto* v = std::get_if<IncompatibleVersion>(&refusal_)) {
        // Doubled braces are how fmt writes a literal one: peer 1 and minimum 2 give
        // "IncompatibleVersion { peer: 1, min_supported: 2 }".
        return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", v->peer,
                           v->min_supported);
    }
    const auto& r = std::get<UnexpectedRole>(refusal_);
    return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", role_text(r.expected),
                       role_text(r.got));
}

// Only the display() text goes into the IoError; a caller that needs the versions or roles as
// values must read them from this object first.
IoError HandshakeError::to_io_error() const {
    return invalid_data(display());
}

// The kind goes through quoted(), as in kind_not_utf8, whereas unknown_variant puts its text
// between backticks unchanged.
IoError not_a_hello(std::string_view kind) {
    return invalid_data(fmt::format("expected hello frame, got kind {}", quoted(kind)));
}

}  // namespace qel::ipc
