#pragma once
// The frame layer's own texts for what its JSON reader and writer and the
// envelope refuse, made in errors.cpp with the public ones (the decode
// failures of <qel/ipc/frame/json.hpp>, the Hello's refusals of
// <qel/ipc/frame/hello.hpp>). A position reads as describe_position gives
// it: "at line 1 column 5 (byte offset 4)".

#include <cstdint>
#include <string_view>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc::detail {

// What the JSON reader found where a document stopped parsing.
enum class JsonFault : std::uint8_t {
    Empty,
    Incomplete,
    TrailingCharacters,
    TooDeep,
    NumberOutOfRange,
    TooLarge,
    ControlCharacter,
    InvalidUtf8,
    InvalidEscape,
    UnpairedSurrogate,
    InvalidNumber,
    InvalidLiteral,
    ExpectedValue,
    ExpectedKey,
    ExpectedColon,
    ExpectedCommaOrBrace,
    ExpectedCommaOrBracket,
    TrailingComma,
    Unknown,
};

// "EOF while parsing a value", "trailing comma", "expected `:`"...;
// "invalid JSON" for Unknown.
std::string_view json_fault_words(JsonFault fault) noexcept;

// InvalidData "{words} {position}": a document that does not parse.
IoError json_refused(std::string_view words, std::string_view position);
// InvalidData "duplicate field `{key}` {position}".
IoError json_duplicate_field(std::string_view key, std::string_view position);
// InvalidData "cannot encode a NaN or infinite number as JSON".
IoError json_not_finite();
// InvalidData "{name} string at {pointer} is not valid UTF-8", the JSON
// Pointer quoted.
IoError json_string_not_utf8(std::string_view name, std::string_view pointer);
// InvalidData "{name} object at {pointer} has a key that is not valid UTF-8".
IoError json_key_not_utf8(std::string_view name, std::string_view pointer);
// InvalidData "kind {kind} is not valid UTF-8", the kind quoted.
IoError kind_not_utf8(std::string_view kind);

}  // namespace qel::ipc::detail
