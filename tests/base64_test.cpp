#include <fmt/format.h>
#include <gtest/gtest.h>

#include <qel/ipc/brain/base64.hpp>
#include <random>
#include <string>
#include <vector>

namespace qel::ipc {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, DecodesCanonicalTexts) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64(c.text), bytes_of(c.bytes));
        EXPECT_EQ(encode_base64(bytes_of(c.bytes)), c.text);
    }
}

TEST(Base64, RefusesWithTheFirstFaultAndWhere) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"Zg=", "invalid base64 length 3: not a multiple of 4"},
        {"Zg", "invalid base64 length 2: not a multiple of 4"},
        {"Zm9vY", "invalid base64 length 5: not a multiple of 4"},
        {"Zh==", "invalid base64: non-zero trailing bits at offset 1"},
        {"Zm9=", "invalid base64: non-zero trailing bits at offset 2"},
        {"Zm9v\nYmFy", "invalid base64 symbol byte 0x0a at offset 4"},
        {"Zm 9", "invalid base64 symbol byte 0x20 at offset 2"},
        {"Zm9-", "invalid base64 symbol '-' at offset 3"},
        {"Zm_v", "invalid base64 symbol '_' at offset 2"},
        {"Z===", "invalid base64 padding at offset 1"},
        {"====", "invalid base64 padding at offset 0"},
        {"Zg==Zg==", "invalid base64 padding at offset 2"},
        {"Zm=v", "invalid base64 padding at offset 2"},
        {"Zm9v\xc3\xa9", "invalid base64 symbol byte 0xc3 at offset 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_base64(c.text), std::unexpected(std::string(c.message)));
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::mt19937 random(20261215);
    for (std::size_t length = 0; length < 200; ++length) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        const std::string text = encode_base64(data);
        ASSERT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(decode_base64(text), data) << text;
    }
}

// Long texts go through sixteen symbols at a time: every byte value at
// every position of such a block must be told apart exactly as in a short
// text, valid symbols decoded and the others reported where they stand.
TEST(Base64, LongTextsJudgeEveryByteAtEveryBlockPosition) {
    std::vector<std::uint8_t> data(96);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = encode_base64(data);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t offset = 0; offset < 36; ++offset) {
        for (int value = 0; value < 256; ++value) {
            const char c = static_cast<char>(value);
            SCOPED_TRACE(testing::Message() << "offset " << offset << " byte " << value);
            std::string changed = text;
            changed[offset] = c;
            const auto decoded = decode_base64(changed);
            if (alphabet.find(c) != std::string_view::npos) {
                ASSERT_TRUE(decoded.has_value()) << decoded.error();
                EXPECT_EQ(encode_base64(*decoded), changed);
            } else if (c == '=') {
                EXPECT_EQ(decoded, std::unexpected(
                                       fmt::format("invalid base64 padding at offset {}", offset)));
            } else {
                const std::string shown = value >= 0x21 && value < 0x7f
                                              ? fmt::format("'{}'", c)
                                              : fmt::format("byte 0x{:02x}", value);
                EXPECT_EQ(decoded, std::unexpected(fmt::format(
                                       "invalid base64 symbol {} at offset {}", shown, offset)));
            }
        }
    }
}

TEST(Base64, ReportsTheFirstFaultOfALongText) {
    std::string text = encode_base64(std::vector<std::uint8_t>(300, 0xa5));
    text[150] = '*';
    text[37] = '-';
    EXPECT_EQ(decode_base64(text),
              std::unexpected(std::string("invalid base64 symbol '-' at offset 37")));
}

TEST(Base64, RoundTripsAnOutputChunk) {
    std::mt19937 random(48 * 1024);
    std::vector<std::uint8_t> data(48 * 1024 + 2);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(decode_base64(encode_base64(data)), data);
}

}  // namespace
}  // namespace qel::ipc
