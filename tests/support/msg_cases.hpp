#pragma once
// Helpers for catalogue tests: tables of payload texts with the record or
// failure text they must decode to.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "support/printers.hpp"

namespace qel::ipc {
namespace testing {

template <class R>
struct DecodeCase {
    std::string name;
    // JSON text of the payload.
    std::string payload;
    std::expected<R, std::string> want;
};

inline std::unexpected<std::string> fails(std::string text) {
    return std::unexpected(std::move(text));
}

inline JsonValue json(std::string_view text) {
    auto value = parse_json(text);
    if (!value)
        ADD_FAILURE() << "bad test JSON " << text << ": " << value.error();
    return value ? std::move(*value) : JsonValue();
}

template <class R>
void expect_decodes(const std::vector<DecodeCase<R>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.payload);
        auto payload = parse_json(c.payload);
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(decode_record<R>(*payload), c.want);
    }
}

// Compact text of a value, member order as held.
inline std::string text_of(const JsonValue& value) {
    auto text = serialize_json(value);
    return text ? *text : "<" + text.error().message() + ">";
}

}  // namespace testing
}  // namespace qel::ipc
