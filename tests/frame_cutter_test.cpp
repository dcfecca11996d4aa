// The frame cutter: the same frames whatever pieces the bytes come in, and
// the memory it asks for at the corners of its bounds. Every byte
// asked of the heap in this binary is counted (support/counting_new.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/codec/frame_cutter.hpp>

#include "codec/first_frame.hpp"
#include "support/counting_new.hpp"
#include "support/fake_stream.hpp"

namespace qel::ipc {
namespace {

std::atomic<std::size_t>& bytes_asked = testing::heap::asked;

using testing::frame_bytes;
using testing::length_bytes;

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// What the cutter handed over: each frame's length and body, or its error.
struct Cut {
    std::uint32_t length;
    std::string body_or_error;
    friend bool operator==(const Cut&, const Cut&) = default;
};

std::vector<Cut> feed_in_pieces(FrameCutter& frames, std::string_view stream, std::size_t piece) {
    std::vector<Cut> cuts;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        frames.feed(
            bytes_of(stream.substr(at, piece)),
            [&](std::uint32_t length, const IoResult<std::string_view>& body) {
                cuts.push_back({length, body ? std::string(*body) : body.error().message()});
            });
    }
    return cuts;
}

// What lies at the front of bytes that lie together: the look that
// read_frame and the buffered reader take.
TEST(FrameCutter, LooksAtTheFrameInFrontOfTheBytes) {
    using enum FrameCutter::Front;
    struct Case {
        const char* name;
        std::string bytes;
        FrameCutter::Front front;
        std::uint32_t length;
    };
    const Case cases[] = {
        {"nothing", "", NeedLength, 0},
        {"three length bytes", length_bytes(1).substr(0, 3), NeedLength, 0},
        {"an empty body", length_bytes(0), Whole, 0},
        {"part of a body", length_bytes(3) + "ab", NeedBody, 3},
        {"a body and the next length", frame_bytes("abc") + length_bytes(9), Whole, 3},
        {"big-endian", length_bytes(256), NeedBody, 256},
        {"the largest length", length_bytes(MAX_FRAME_LEN), NeedBody,
         static_cast<std::uint32_t>(MAX_FRAME_LEN)},
        {"one above", length_bytes(MAX_FRAME_LEN + 1), TooLarge,
         static_cast<std::uint32_t>(MAX_FRAME_LEN + 1)},
        {"all ones", length_bytes(0xffffffff) + "x", TooLarge, 0xffffffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto look = FrameCutter::look(bytes_of(c.bytes));
        EXPECT_EQ(look.front, c.front);
        EXPECT_EQ(look.length, c.length);
        EXPECT_EQ(look.whole(), FRAME_HEADER_LEN + c.length);
    }
}

TEST(FrameCutter, CutsTheSameFramesWhateverPiecesTheBytesComeIn) {
    const std::string hello = R"({"protocol_version":1,"kind":"hello","payload":null})";
    const std::string stream = frame_bytes(hello) + frame_bytes("") + frame_bytes("x") +
                               frame_bytes(std::string(300, 'y'));
    const std::vector<Cut> expected = {
        {static_cast<std::uint32_t>(hello.size()), hello},
        {0, ""},
        {1, "x"},
        {300, std::string(300, 'y')},
    };
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                    std::size_t{64}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameCutter frames;
        EXPECT_EQ(feed_in_pieces(frames, stream, piece), expected);
        EXPECT_TRUE(frames.between_frames());
    }
}

TEST(FrameCutter, KnowsWhenBytesStopInsideAFrame) {
    const std::string whole = frame_bytes("abc");
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameCutter frames;
        EXPECT_EQ(feed_in_pieces(frames, whole.substr(0, cut), whole.size()), std::vector<Cut>{});
        EXPECT_FALSE(frames.between_frames());
        // The rest completes it.
        EXPECT_EQ(feed_in_pieces(frames, whole.substr(cut), whole.size()),
                  (std::vector<Cut>{{3, "abc"}}));
        EXPECT_TRUE(frames.between_frames());
    }
}

// A length above the limit is handed over once as the codec's error, asks
// for no memory, and nothing after it is cut: it may be anything.
TEST(FrameCutter, ALengthAboveTheLimitEndsTheCutting) {
    const auto too_large = static_cast<std::uint32_t>(MAX_FRAME_LEN + 1);
    const std::string stream =
        frame_bytes("a") + length_bytes(too_large) + frame_bytes("b") + frame_bytes("c");
    // All the cutter asks for is its error's own text.
    std::size_t error_asks = bytes_asked.load();
    const IoError expected = frame_too_large(too_large);
    error_asks = bytes_asked.load() - error_asks;

    FrameCutter frames;
    std::size_t handed = 0;
    bool refused = false;
    std::size_t in_callback = 0;
    const std::size_t before = bytes_asked.load();
    frames.feed(bytes_of(stream), [&](std::uint32_t, const IoResult<std::string_view>& body) {
        const std::size_t entered = bytes_asked.load();
        ++handed;
        if (!body) {
            refused = true;
            EXPECT_EQ(body.error(), expected);
        }
        in_callback += bytes_asked.load() - entered;
    });
    EXPECT_EQ(bytes_asked.load() - before - in_callback, error_asks);
    EXPECT_TRUE(refused);
    EXPECT_EQ(handed, 2u);
    EXPECT_TRUE(frames.lost());
    EXPECT_FALSE(frames.between_frames());

    // A length of exactly the limit is a frame.
    FrameCutter largest;
    largest.feed(bytes_of(length_bytes(static_cast<std::uint32_t>(MAX_FRAME_LEN))),
                 [&](std::uint32_t, const IoResult<std::string_view>&) { ++handed; });
    EXPECT_FALSE(largest.lost());
}

// Memory at the corners: frames that lie whole in a piece cost nothing; one
// that spans pieces costs exactly its length, once; a buffer up to the kept
// size is reused, a larger one given back when its frame is done.
TEST(FrameCutter, AsksForMemoryOnlyForFramesThatSpanPieces) {
    struct Row {
        const char* name;
        std::size_t body_len;
        std::size_t piece;
        // Bytes asked for the first frame, then for a second one alike.
        std::size_t first_asks;
        std::size_t second_asks;
        std::size_t held_after;
    };
    constexpr std::size_t KEPT = FrameCutter::KEPT_BODY_CAPACITY;
    const std::vector<Row> rows = {
        {"whole in its piece", 1000, 1004, 0, 0, 0},
        {"spanning, small", 1000, 100, 1000, 0, 1000},
        {"spanning, the kept size", KEPT, 4096, KEPT, 0, KEPT},
        {"spanning, above the kept size", KEPT + 1, 4096, KEPT + 1, KEPT + 1, 0},
        {"spanning, the largest frame", MAX_FRAME_LEN, 64 * 1024, MAX_FRAME_LEN, MAX_FRAME_LEN, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string one = frame_bytes(std::string(row.body_len, 'z'));
        FrameCutter frames;
        for (const std::size_t expected_asks : {row.first_asks, row.second_asks}) {
            std::size_t handed = 0;
            const std::size_t before = bytes_asked.load();
            for (std::size_t at = 0; at < one.size(); at += row.piece) {
                frames.feed(bytes_of(std::string_view(one).substr(at, row.piece)),
                            [&](std::uint32_t length, const IoResult<std::string_view>& body) {
                                // Nothing here allocates.
                                ASSERT_TRUE(body);
                                EXPECT_EQ(length, row.body_len);
                                EXPECT_EQ(body->size(), row.body_len);
                                EXPECT_EQ(body->back(), 'z');
                                ++handed;
                            });
            }
            EXPECT_EQ(bytes_asked.load() - before, expected_asks);
            EXPECT_EQ(handed, 1u);
            EXPECT_EQ(frames.held_bytes(), row.held_after);
            EXPECT_TRUE(frames.between_frames());
        }
    }
}

// What a first frame's reader took from a stream fed to it in pieces: the
// body once whole, or its error, and how many bytes it asked for.
struct FirstRead {
    std::optional<std::string> body;
    std::optional<std::string> error;
    std::size_t taken = 0;
    friend bool operator==(const FirstRead&, const FirstRead&) = default;
};

FirstRead read_first_frame(std::string_view stream, std::size_t piece) {
    FirstFrameReader first;
    FirstRead read;
    while (!first.whole()) {
        const std::span<std::byte> into = first.want();
        const std::size_t n = std::min({into.size(), piece, stream.size() - read.taken});
        if (n == 0)
            break;
        std::memcpy(into.data(), stream.data() + read.taken, n);
        read.taken += n;
        if (auto took = first.took(n); !took) {
            read.error = took.error().message();
            EXPECT_TRUE(first.want().empty());
            EXPECT_FALSE(first.whole());
            return read;
        }
    }
    if (first.whole())
        read.body = first.take_body();
    return read;
}

// The first frame of a connection, wherever the reads stop: its body once
// whole, never a byte of what follows it, and a length above the limit
// refused as soon as it is whole.
TEST(FirstFrameReader, TakesTheFirstFrameAndNoMoreWhateverPiecesItComesIn) {
    constexpr std::size_t STEP = FirstFrameReader::BODY_STEP;
    const std::string hello = R"({"protocol_version":1,"kind":"hello","payload":null})";
    const std::string long_body(2 * STEP + 5, 'b');
    const auto too_large = static_cast<std::uint32_t>(MAX_FRAME_LEN + 1);
    struct Case {
        const char* name;
        std::string stream;
        FirstRead read;
    };
    const Case cases[] = {
        {"a hello, then the next frame",
         frame_bytes(hello) + frame_bytes("next"),
         {hello, std::nullopt, FRAME_HEADER_LEN + hello.size()}},
        {"an empty body, then a byte", length_bytes(0) + "x", {"", std::nullopt, FRAME_HEADER_LEN}},
        {"a body of more than two steps",
         frame_bytes(long_body) + "x",
         {long_body, std::nullopt, FRAME_HEADER_LEN + long_body.size()}},
        {"nothing", "", {std::nullopt, std::nullopt, 0}},
        {"three length bytes", length_bytes(1).substr(0, 3), {std::nullopt, std::nullopt, 3}},
        {"part of a body", length_bytes(10) + "abc", {std::nullopt, std::nullopt, 7}},
        {"the largest length, little sent",
         length_bytes(MAX_FRAME_LEN) + "abc",
         {std::nullopt, std::nullopt, 7}},
        {"one above the limit",
         length_bytes(too_large) + frame_bytes("x"),
         {std::nullopt, frame_too_large(too_large).message(), FRAME_HEADER_LEN}},
        {"all ones",
         length_bytes(0xffffffff) + "x",
         {std::nullopt, frame_too_large(0xffffffff).message(), FRAME_HEADER_LEN}},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
              STEP - 1, STEP + 1, c.stream.size() + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(read_first_frame(c.stream, piece), c.read);
        }
    }
}

// A peer that announces the largest frame and sends a few bytes of it holds
// no more than one step of body, not what it announced.
TEST(FirstFrameReader, AnAnnouncedLengthCostsOnlyWhatArrives) {
    const std::string stream = length_bytes(MAX_FRAME_LEN) + "abc";
    FirstFrameReader first;
    const std::size_t before = bytes_asked.load();
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::span<std::byte> into = first.want();
        const std::size_t n = std::min(into.size(), stream.size() - at);
        std::memcpy(into.data(), stream.data() + at, n);
        at += n;
        ASSERT_TRUE(first.took(n));
    }
    EXPECT_FALSE(first.whole());
    EXPECT_LE(bytes_asked.load() - before, FirstFrameReader::BODY_STEP + 1);
    EXPECT_EQ(first.want().size(), FirstFrameReader::BODY_STEP - 3);
}

// A frame built in place gets its length in front of its body; a body above
// the limit is refused and the bytes stay as they were.
TEST(SealFrame, WritesTheBodysLengthInFront) {
    struct Case {
        const char* name;
        std::size_t body_len;
        bool sealed;
    };
    const Case cases[] = {
        {"an empty body", 0, true},
        {"a body", 300, true},
        {"the largest body", MAX_FRAME_LEN, true},
        {"one above", MAX_FRAME_LEN + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string built = "????" + std::string(c.body_len, 'q');
        const auto sealed = seal_frame(built);
        if (c.sealed) {
            EXPECT_TRUE(sealed);
            EXPECT_EQ(built.substr(0, FRAME_HEADER_LEN),
                      length_bytes(static_cast<std::uint32_t>(c.body_len)));
            EXPECT_EQ(FrameCutter::look(bytes_of(built)).front, FrameCutter::Front::Whole);
        } else {
            EXPECT_EQ(sealed, std::unexpected(frame_too_large(c.body_len)));
            EXPECT_EQ(built.substr(0, FRAME_HEADER_LEN), "????");
        }
        EXPECT_EQ(built.size(), FRAME_HEADER_LEN + c.body_len);
    }
}

}  // namespace
}  // namespace qel::ipc
