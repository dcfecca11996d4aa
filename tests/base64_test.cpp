#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <qel/ipc/codec/base64.hpp>

#include "codec/base64_paths.hpp"

namespace qel::ipc {
namespace {

// Each char is converted to uint8_t modulo 256, so '\xfb' becomes 0xfb whether or not plain char
// is signed.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, DecodesCanonicalTexts) {
    struct Case {
        std::string_view text;
        std::string_view bytes;
    };
    // The lengths run through all three endings: two padding characters, one and none. "+/+/"
    // covers the last two symbols, values 62 and 63: 111110 111111 111110 111111 regroups to fb ff
    // bf.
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

// Pins which fault wins when a text has several. A foreign symbol goes before a bad length:
// "Zm9v\nYmFy" has 9 characters, yet the newline is reported. A bad length goes before misplaced
// padding, as "Zg=" shows.
TEST(Base64, RefusesWithTheFirstFaultAndWhere) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Trailing bits are those of the last symbol that no output byte uses. In "Zh==" the h is 33,
    // 100001, and its low four bits must be zero; in "Zm9=" the 9 is 61, 111101, and its low two
    // must be. Padding cannot start before the third place of a quad, since one symbol carries
    // only six bits, so "Z===" fails at offset 1.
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
    // Lengths 0 to 199 take in each remainder modulo 3 many times over, with and without full
    // blocks before it.
    for (std::size_t length = 0; length < 200; ++length) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        const std::string text = encode_base64(data);
        ASSERT_EQ(text.size() % 4, 0u);
        ASSERT_EQ(decode_base64(text), data) << text;
    }
}

// Long texts go through blocks of up to sixty-four symbols at a time: every
// byte value at every position of such a block must be told apart exactly as
// in a short text, valid symbols decoded and the others reported where they
// stand.
TEST(Base64, LongTextsJudgeEveryByteAtEveryBlockPosition) {
    // 96 bytes encode to 128 symbols without padding, so each changed position in the first 64
    // still has at least 64 symbols after it and is not left to the handling of a short tail.
    std::vector<std::uint8_t> data(96);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = encode_base64(data);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t offset = 0; offset < 64; ++offset) {
        for (int value = 0; value < 256; ++value) {
            const char c = static_cast<char>(value);
            SCOPED_TRACE(testing::Message() << "offset " << offset << " byte " << value);
            std::string changed = text;
            changed[offset] = c;
            const auto decoded = decode_base64(changed);
            // With no padding in the text, each symbol stands for six bits that are all kept, so a
            // swapped valid symbol must come back unchanged when the result is encoded again.
            if (alphabet.find(c) != std::string_view::npos) {
                ASSERT_TRUE(decoded.has_value()) << decoded.error();
                EXPECT_EQ(encode_base64(*decoded), changed);
            } else if (c == '=') {
                EXPECT_EQ(decoded, std::unexpected(
                                       fmt::format("invalid base64 padding at offset {}", offset)));
            } else {
                // Bytes from 0x21 to 0x7e are quoted as they are; the space, control bytes, 0x7f
                // and high bytes appear in hex. The test uses value and not c, because a signed
                // char would be negative from 0x80 on.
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
    // The two faults lie in different 64-symbol blocks, 150 in the third and 37 in the first, and
    // the lower offset must be the one reported.
    text[150] = '*';
    text[37] = '-';
    EXPECT_EQ(decode_base64(text),
              std::unexpected(std::string("invalid base64 symbol '-' at offset 37")));
}

// ---- Every decoding path ------------------------------------------------

using detail::Base64Path;

std::expected<std::vector<std::uint8_t>, std::string> decode_by(Base64Path path,
                                                                std::string_view text) {
    // The buffer has the full capacity for the text's length, which can exceed the result:
    // "Zm9vYg==" asks for 6 bytes and decodes to 4. The resize below cuts it to the count
    // returned.
    std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
    auto decoded = detail::decode_base64_into(path, text, out);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    out.resize(*decoded);
    return out;
}

// Every path must give exactly what the scalar one gives: the same bytes or
// the same fault text.
void expect_paths_agree(std::string_view text) {
    const auto reference = decode_by(Base64Path::Scalar, text);
    for (const Base64Path path : detail::base64_paths()) {
        // EXPECT and not ASSERT, so one run names each path that disagrees and not just the first.
        EXPECT_EQ(decode_by(path, text), reference)
            << detail::base64_path_name(path) << " on " << testing::PrintToString(text);
    }
}

TEST(Base64Paths, ScalarComesFirstAndTheChosenPathLast) {
    const auto paths = detail::base64_paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), Base64Path::Scalar);
#if defined(__GNUC__) && defined(__x86_64__)
    // The choice follows the CPU; every x86-64 CPU this runs on in CI has
    // at least SSSE3.
    const bool avx512vbmi = __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi");
    // The back of the list is the path expected to be chosen. Without AVX2 that is SSSE3; with it,
    // AVX-512 wins only if all three of its features are present, and otherwise AVX2 is used.
    EXPECT_EQ(paths.back(), !__builtin_cpu_supports("avx2") ? Base64Path::Ssse3
                            : avx512vbmi                    ? Base64Path::Avx512Vbmi
                                                            : Base64Path::Avx2);
#endif
}

// Compares with literals and not with the scalar path, so a mistake shared by all the paths would
// still show here.
TEST(Base64Paths, EveryPathPassesTheTables) {
    const std::pair<std::string_view, std::expected<std::string_view, std::string_view>> cases[] = {
        {"", ""},
        {"Zm9vYmFy", "foobar"},
        {"Zm9vYmE=", "fooba"},
        {"Zg==", "f"},
        {"Zh==", std::unexpected("invalid base64: non-zero trailing bits at offset 1")},
        {"Zm9=", std::unexpected("invalid base64: non-zero trailing bits at offset 2")},
        {"Zm9vY", std::unexpected("invalid base64 length 5: not a multiple of 4")},
        {"Zm9v\nYmFy", std::unexpected("invalid base64 symbol byte 0x0a at offset 4")},
        {"Zg==Zg==", std::unexpected("invalid base64 padding at offset 2")},
    };
    for (const Base64Path path : detail::base64_paths()) {
        for (const auto& [text, expected] : cases) {
            SCOPED_TRACE(testing::Message()
                         << detail::base64_path_name(path) << " " << testing::PrintToString(text));
            const auto decoded = decode_by(path, text);
            if (expected) {
                EXPECT_EQ(decoded, bytes_of(*expected));
            } else {
                // The table holds string_view errors while decode_by returns std::string ones,
                // hence the conversion.
                EXPECT_EQ(decoded, std::unexpected(std::string(expected.error())));
            }
        }
    }
}

// Every kind of fault at the offsets where the block decoders change hands:
// the first and last symbols of 16-, 32- and 64-symbol blocks, the last
// quad, and the symbols just before it, in texts whose lengths fall on and
// just off those edges.
TEST(Base64Paths, AgreeOnEveryFaultNearBlockEdges) {
    // Just outside the alphabet on either side of each of its runs, padding,
    // white space, NUL and bytes with the high bit set.
    const char strangers[] = {'+' - 1, '+' + 1, '/' - 1, '9' + 1, 'A' - 1, 'Z' + 1,
                              'a' - 1, 'z' + 1, '=',     ' ',     '\n',    '\0',
                              '\x7f',  '\x80',  '\xc3',  '\xff'};
    std::mt19937 random(1616);
    for (const std::size_t bytes :
         std::to_array<std::size_t>({0,  1,  2,  3,  11, 12, 13, 23,  24,  25,  36,
                                     47, 48, 49, 72, 95, 96, 97, 120, 144, 150, 200})) {
        // Three bytes make four symbols, so 12, 24, 48, 96 and 144 bytes fill 16, 32, 64, 128 and
        // 192 symbols exactly. The neighbours 11 and 13 give 16 symbols with padding and 20
        // symbols.
        std::vector<std::uint8_t> data(bytes);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        const std::string text = encode_base64(data);
        expect_paths_agree(text);
        std::vector<std::size_t> offsets;
        for (const std::size_t edge :
             std::to_array<std::size_t>({0, 16, 32, 48, 64, 96, 128, 160, 192, 256})) {
            // For edge 0, edge - 1 wraps to the largest size_t. That is harmless, because offsets
            // at or beyond the text's end are skipped below.
            for (const std::size_t at : {edge - 1, edge, edge + 1, edge + 3})
                offsets.push_back(at);
        }
        // Reaches back over the last two quads. In texts shorter than 8 symbols the subtraction
        // can wrap, and the same check drops the result.
        for (std::size_t back = 1; back <= 8; ++back)
            offsets.push_back(text.size() - back);
        for (const std::size_t at : offsets) {
            if (at >= text.size())
                continue;
            for (const char c : strangers) {
                std::string changed = text;
                changed[at] = c;
                expect_paths_agree(changed);
            }
            // Cut short or run on past the offset: length and padding faults.
            expect_paths_agree(std::string_view(text).substr(0, at));
            // Where the offset is one or two short of a multiple of 4, the added padding completes
            // the length, so the fault, if there is one, is in the trailing bits or the padding
            // and not in the length.
            expect_paths_agree(text.substr(0, at) + "=");
            expect_paths_agree(text.substr(0, at) + "==");
        }
        // Trailing bits: every value of the last symbol before the padding.
        for (const char c :
             std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")) {
            // The last symbol stands 2 from the end before a single '=' and 3 from the end before
            // "==". With other endings these positions hold an ordinary symbol or a '=', which
            // makes further cases.
            for (const std::size_t back : std::to_array<std::size_t>({2, 3})) {
                // Encoded lengths are multiples of 4, so this skips only the empty text.
                if (text.size() < back)
                    continue;
                std::string changed = text;
                changed[text.size() - back] = c;
                expect_paths_agree(changed);
            }
        }
    }
}

TEST(Base64Paths, AgreeOnRandomTexts) {
    std::mt19937 random(0xb64);
    for (int round = 0; round < 3000; ++round) {
        // Lengths 0 to 399, so the texts run from empty to several of the widest blocks.
        std::vector<std::uint8_t> data(random() % 400);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        std::string text = encode_base64(data);
        // Mostly one or two stray bytes, sometimes none, sometimes a cut.
        const auto changes = random() % 4;
        // Zero to three replacements. About one in four random bytes is itself a valid symbol, so
        // some changed texts still decode. The empty check also keeps the modulo from dividing by
        // zero.
        for (unsigned i = 0; i < changes && !text.empty(); ++i)
            text[random() % text.size()] = static_cast<char>(random());
        // About one round in eight is cut to a random shorter length, mostly giving length faults.
        if (random() % 8 == 0 && !text.empty())
            text.resize(random() % text.size());
        expect_paths_agree(text);
    }
}

// Long texts, as data frames carry: the decoders read ahead of where they
// decode, and the last stretch of a text, where there is nothing left to read
// ahead, must be judged as the rest. A stray byte early, around 2 KiB and
// 4 KiB from the end, and in the last blocks.
TEST(Base64Paths, AgreeOnLongTextsToTheirLastBlock) {
    std::mt19937 random(0x2048);
    for (const std::size_t bytes :
         std::to_array<std::size_t>({1530, 1536, 1542, 3072, 3096, 48 * 1024})) {
        std::vector<std::uint8_t> data(bytes);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        const std::string text = encode_base64(data);
        expect_paths_agree(text);
        for (const std::size_t back : std::to_array<std::size_t>(
                 {4097, 4096, 2113, 2049, 2048, 2047, 2016, 65, 64, 33, 32, 5})) {
            if (back > text.size())
                continue;
            std::string changed = text;
            changed[text.size() - back] = '*';
            expect_paths_agree(changed);
        }
        std::string early = text;
        early[7] = '\x80';
        expect_paths_agree(early);
    }
}

// The block decoders store more than they decode; none may write past the
// caller's buffer, and the decoded bytes are the same from every path.
TEST(Base64Paths, WriteNothingPastTheCallersBuffer) {
    constexpr std::uint8_t GUARD = 0xa5;
    for (const std::size_t bytes :
         std::to_array<std::size_t>({0, 1, 23, 24, 25, 47, 48, 96, 1000, 3 * 1024})) {
        std::vector<std::uint8_t> data(bytes);
        for (std::size_t i = 0; i < bytes; ++i)
            data[i] = static_cast<std::uint8_t>(i * 7);
        const std::string text = encode_base64(data);
        const std::size_t capacity = base64_decoded_capacity(text.size());
        for (const Base64Path path : detail::base64_paths()) {
            SCOPED_TRACE(testing::Message() << detail::base64_path_name(path) << " " << bytes);
            // The path is handed only the first capacity bytes, but 64 more really exist behind
            // them. A store that runs over therefore changes a guard byte that can be counted, and
            // does not corrupt the heap unseen.
            std::vector<std::uint8_t> out(capacity + 64, GUARD);
            const auto decoded =
                detail::decode_base64_into(path, text, std::span(out).first(capacity));
            ASSERT_EQ(decoded, bytes);
            // Only the decoded bytes are compared. What lies between them and the capacity is left
            // unjudged, since block decoders may store there.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
            EXPECT_EQ(std::count(out.begin() + std::ptrdiff_t(capacity), out.end(), GUARD), 64);
        }
    }
}

// ---- Every encoding path ------------------------------------------------

std::string encode_by(Base64Path path, std::span<const std::uint8_t> bytes) {
    std::string text(base64_encoded_length(bytes.size()), '\0');
    // EXPECT is needed here: the ASSERT macros return without a value, so they work only in
    // functions returning void.
    EXPECT_EQ(detail::encode_base64_into(path, bytes, text), text.size());
    return text;
}

// Every length up to several of the widest block (every remainder after the
// blocks, the lengths where a block's wider load first fits) and around a
// 64 KiB chunk, from the start of an allocation and from odd places in one,
// the input always ending where its allocation ends: each path writes what
// the scalar path writes, exactly base64_encoded_length characters and
// nothing past them, and the text decodes back to the bytes.
TEST(Base64Paths, EncodeLikeTheScalarPathAtEveryLength) {
    // '~' is not a base64 symbol, so no encoded character can pass for an untouched guard.
    constexpr char GUARD = '~';
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 160; ++length)
        lengths.push_back(length);
    for (const std::size_t around :
         std::to_array<std::size_t>({1000, 4096, 48 * 1024, 64 * 1024})) {
        // Nine lengths around each size, which cover all three remainders modulo 3 on both sides
        // of it.
        for (std::size_t length = around - 4; length <= around + 4; ++length)
            lengths.push_back(length);
    }
    std::mt19937 random(0xe4c0de);
    for (const std::size_t length : lengths) {
        for (const std::size_t offset : std::to_array<std::size_t>({0, 1, 5, 31})) {
            // The storage holds exactly offset + length bytes, so a load that runs past the input
            // also leaves the allocation, where a memory checker can catch it. The offsets 1, 5
            // and 31 make the input unaligned.
            std::vector<std::uint8_t> storage(offset + length);
            for (auto& b : storage)
                b = static_cast<std::uint8_t>(random());
            const auto bytes = std::span<const std::uint8_t>(storage).subspan(offset);
            const std::string reference = encode_by(Base64Path::Scalar, bytes);
            ASSERT_EQ(reference.size(), base64_encoded_length(length));
            // Checks the scalar result by decoding it before the other paths are measured against
            // it.
            ASSERT_EQ(decode_base64(reference), std::vector(bytes.begin(), bytes.end()))
                << "length " << length;
            EXPECT_EQ(encode_base64(bytes), reference) << "length " << length;
            for (const Base64Path path : detail::base64_paths()) {
                SCOPED_TRACE(testing::Message() << detail::base64_path_name(path) << " length "
                                                << length << " offset " << offset);
                // One guard stands before the output and 39 behind it. Starting at index 1 also
                // gives the stores an odd place to write to.
                std::string out(reference.size() + 40, GUARD);
                ASSERT_EQ(detail::encode_base64_into(path, bytes,
                                                     std::span(out).subspan(1, reference.size())),
                          reference.size());
                // A single comparison covers the text, the character before it and all those after
                // it.
                EXPECT_EQ(out, GUARD + reference + std::string(39, GUARD));
            }
        }
    }
}

// Every symbol at every position of a 16-, 32- and 64-symbol block, against
// texts built by hand rather than by the scalar encoder.
TEST(Base64Paths, EncodeEverySymbolAtEveryBlockPosition) {
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each turn rotates the alphabet by one, so over 64 turns each symbol visits each position.
    // Turn 1 starts with "BCD" and ends its first copy with "/A".
    for (std::size_t turn = 0; turn < alphabet.size(); ++turn) {
        std::string text;
        // Three copies make 192 symbols, a multiple of 4, so the text needs no padding and stands
        // for 144 bytes.
        for (int copy = 0; copy < 3; ++copy) {
            text += alphabet.substr(turn);
            text += alphabet.substr(0, turn);
        }
        const auto bytes = decode_base64(text);
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        for (const Base64Path path : detail::base64_paths()) {
            EXPECT_EQ(encode_by(path, *bytes), text)
                << detail::base64_path_name(path) << " turned by " << turn;
        }
    }
}

TEST(Base64, DecodesIntoTheCallersBuffer) {
    const std::string text = encode_base64(bytes_of("hello, brain"));
    std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
    EXPECT_EQ(decode_base64_into(text, out), 12u);
    EXPECT_EQ(std::vector(out.begin(), out.begin() + 12), bytes_of("hello, brain"));
    // The buffer is large enough for these 5 characters, so the size check does not get in the way
    // and the bad symbol is reported ahead of the bad length.
    EXPECT_EQ(decode_base64_into("Zm9v*", out),
              std::unexpected(std::string("invalid base64 symbol '*' at offset 4")));
}

TEST(Base64, RefusesABufferThatIsTooSmall) {
    // "Zm9vYg==" decodes to only 4 bytes, yet 5 are refused: the room needed is judged by
    // base64_decoded_capacity, 6 for 8 characters, and not by the padding.
    std::vector<std::uint8_t> out(5);
    EXPECT_EQ(decode_base64_into("Zm9vYg==", out),
              std::unexpected(std::string("base64 output buffer of 5 bytes, 6 needed")));
    EXPECT_EQ(base64_decoded_capacity(0), 0u);
    // A partial quad counts as a whole one: 5 characters round up to two quads of 3 bytes.
    EXPECT_EQ(base64_decoded_capacity(5), 6u);
    EXPECT_EQ(base64_decoded_capacity(8), 6u);
}

TEST(Base64, RoundTripsAnOutputChunk) {
    std::mt19937 random(48 * 1024);
    // 48 KiB is a multiple of 3 and encodes to exactly 65536 characters; the 2 extra bytes add a
    // last quad with one '='.
    std::vector<std::uint8_t> data(48 * 1024 + 2);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
    EXPECT_EQ(decode_base64(encode_base64(data)), data);
}

TEST(Base64, EncodedLengthIsFourPerThreeBytesOrPart) {
    static_assert(base64_encoded_length(3) == 4);
    // The length is 4 times the byte count divided by 3, rounded up: 65536 bytes make 21846 groups
    // and so 87384 characters.
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}, {64 * 1024, 87384},
    };
    for (const auto& [bytes, length] : cases) {
        EXPECT_EQ(base64_encoded_length(bytes), length) << bytes;
        EXPECT_EQ(encode_base64(std::vector<std::uint8_t>(bytes, 0x5a)).size(), length) << bytes;
    }
}

TEST(Base64, EncodesIntoTheCallersBufferAndNoFurther) {
    constexpr char GUARD = '~';
    for (const std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        SCOPED_TRACE(text);
        const auto bytes = bytes_of(text);
        const std::string expected = encode_base64(bytes);
        // Eight guards follow the exact length. For the empty text the span is empty, 0 is
        // returned, and the guards must be all that is left.
        std::string out(expected.size() + 8, GUARD);
        ASSERT_EQ(encode_base64_into(bytes, std::span(out).first(expected.size())),
                  expected.size());
        EXPECT_EQ(out, expected + std::string(8, GUARD));
    }
}

// A buffer one character short is refused whole: 0 back, nothing written.
TEST(Base64, RefusesAnEncodeBufferThatIsTooSmall) {
    // Starts at 1 because zero bytes encode to zero characters, and one less than that would wrap
    // to a huge size below.
    for (const std::size_t bytes : std::to_array<std::size_t>({1, 2, 3, 4, 100, 64 * 1024})) {
        SCOPED_TRACE(bytes);
        const std::vector<std::uint8_t> data(bytes, 0xc3);
        std::string out(base64_encoded_length(bytes) - 1, '~');
        EXPECT_EQ(encode_base64_into(data, out), 0u);
        EXPECT_EQ(std::count(out.begin(), out.end(), '~'), std::ptrdiff_t(out.size()));
        EXPECT_EQ(encode_base64_into(data, {}), 0u);
    }
    // Encoding nothing also returns 0, so a 0 means refusal only when there were bytes to encode.
    EXPECT_EQ(encode_base64_into({}, {}), 0u);
}

}  // namespace
}  // namespace qel::ipc
