#pragma once
// The generic JSON value carried in payloads, and the small vocabulary of
// decode failures shared by the envelope, the Hello and the catalogue.
//
// The value type is boost::json::value: unsigned, signed and floating numbers
// stay apart, objects keep insertion order, and a key repeated in a document
// keeps its first position with its last value.

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

using JsonValue = boost::json::value;

// Deepest nesting a document may have; deeper input is InvalidData.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Parses exactly one JSON document (white space around it allowed). Numbers
// land as uint64 when non-negative integers that fit, int64 when negative
// integers that fit, and double otherwise. Faults are InvalidData with a
// description that says what and where ("... at line 1 column 7").
IoResult<JsonValue> parse_json(std::string_view text);

// Compact JSON text. Fails with InvalidData, before writing anything, for
// what JSON text cannot carry: a NaN or infinite number, a string or key that
// is not UTF-8.
IoResult<std::string> serialize_json(const JsonValue& value);

// Ok when serialize_json would succeed on the value. A fault names the first
// offending string by its JSON Pointer, with `name` in front:
// payload string at "/by" is not valid UTF-8
// payload object at "/a" has a key that is not valid UTF-8
IoResult<void> check_encodable(const JsonValue& value, std::string_view name = "JSON");

// Appends the compact text of a value to out, without a temporary string.
// The caller has checked it with check_encodable.
void append_json(std::string& out, const JsonValue& value);
// Appends a string as a JSON string, quoted and escaped. The caller has
// checked that it is UTF-8.
void append_json_string(std::string& out, std::string_view text);

// Line and column (both from 1) of a byte offset in a text, for fault messages.
std::string describe_position(std::string_view text, std::size_t offset);

namespace decode_failure {
// The offending value as the failure texts show it: integer `65536`,
// floating point `5.0`, string "5", boolean `true`, null, sequence, map.
std::string describe(const JsonValue& value);

std::string missing_field(std::string_view field);
std::string invalid_type(const JsonValue& value, std::string_view expected);
std::string invalid_value(const JsonValue& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
// An array with elements beyond a record's last field: "invalid length 3,
// expected fewer elements in array".
std::string too_many_elements(std::size_t length);
std::string unknown_variant(std::string_view variant, std::string_view expected);
}  // namespace decode_failure

// The expected text for an integer type: "u64", "u32", "u16", "i32", ...
template <std::integral T>
constexpr std::string_view integer_type_name() {
    if constexpr (std::same_as<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::same_as<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::same_as<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::same_as<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::same_as<T, std::int64_t>)
        return "i64";
    else if constexpr (std::same_as<T, std::int32_t>)
        return "i32";
    else if constexpr (std::same_as<T, std::int16_t>)
        return "i16";
    else
        return "i8";
}

// Reads an integer field: only JSON integers in T's range. A number with a
// fraction or exponent (or beyond 64 bits, which parses as floating point),
// a string, a boolean or null is the wrong type; an integer out of range or
// negative for an unsigned T is an invalid value.
template <std::integral T>
requires(!std::same_as<T, bool>) std::expected<T, std::string> json_to_integer(
    const JsonValue& value) {
    constexpr std::string_view expected = integer_type_name<T>();
    using Limits = std::numeric_limits<T>;
    if (const auto* u = value.if_uint64()) {
        if (*u <= static_cast<std::uint64_t>(Limits::max()))
            return static_cast<T>(*u);
        return std::unexpected(decode_failure::invalid_value(value, expected));
    }
    if (const auto* i = value.if_int64()) {
        if constexpr (std::is_unsigned_v<T>) {
            if (*i >= 0 && static_cast<std::uint64_t>(*i) <= Limits::max())
                return static_cast<T>(*i);
        } else {
            if (*i >= Limits::min() && *i <= Limits::max())
                return static_cast<T>(*i);
        }
        return std::unexpected(decode_failure::invalid_value(value, expected));
    }
    return std::unexpected(decode_failure::invalid_type(value, expected));
}

std::expected<std::string, std::string> json_to_string(const JsonValue& value);
std::expected<bool, std::string> json_to_bool(const JsonValue& value);

}  // namespace qel::ipc
