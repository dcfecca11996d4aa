// The reader thread's frame cutter: the same frames and the same errors as
// read_frame at any read size, and receive blocks that are reused rather
// than mapped again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/brain/frame_reader.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

namespace qel::ipc {
namespace {

std::string frame_of(std::string_view body) {
    const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) +
           std::string(body);
}

// Hands out `data` at most `chunk` bytes per read; every read that would
// deliver data first fails once with Interrupted when `interrupt` is set.
// Then the end of the stream, or `error` if one is given.
class ChunkReader {
  public:
    ChunkReader(std::string data, std::size_t chunk, bool interrupt = false,
                std::optional<IoError> error = std::nullopt)
        : data_(std::move(data)), chunk_(chunk), interrupt_(interrupt), error_(std::move(error)) {}

    IoResult<std::size_t> read(std::span<std::byte> buffer) {
        if (position_ == data_.size() && error_)
            return std::unexpected(*error_);
        if (interrupt_ && !interrupted_ && position_ < data_.size()) {
            interrupted_ = true;
            return std::unexpected(IoError(ErrorKind::Interrupted, "interrupted"));
        }
        interrupted_ = false;
        const std::size_t n = std::min({buffer.size(), chunk_, data_.size() - position_});
        std::memcpy(buffer.data(), data_.data() + position_, n);
        position_ += n;
        return n;
    }

  private:
    std::string data_;
    std::size_t chunk_;
    bool interrupt_;
    std::optional<IoError> error_;
    std::size_t position_ = 0;
    bool interrupted_ = false;
};

// Endless frames of `body_size` bytes, each body filled with its number's
// last byte, generated as they are read.
class FrameSource {
  public:
    explicit FrameSource(std::uint32_t body_size) : body_size_(body_size) {}

    IoResult<std::size_t> read(std::span<std::byte> buffer) {
        std::size_t n = 0;
        const std::size_t whole = FRAME_HEADER_LEN + body_size_;
        const auto header = encode_frame_length(body_size_);
        while (n < buffer.size()) {
            const std::size_t at = offset_ % whole;
            if (at < FRAME_HEADER_LEN) {
                buffer[n++] = header[at];
                ++offset_;
                continue;
            }
            const std::size_t run = std::min(buffer.size() - n, whole - at);
            std::memset(buffer.data() + n, static_cast<int>(offset_ / whole & 0xff), run);
            n += run;
            offset_ += run;
        }
        return n;
    }

  private:
    std::uint32_t body_size_;
    std::size_t offset_ = 0;
};

const IoError CUT_OFF(ErrorKind::UnexpectedEof, "failed to fill whole buffer");

TEST(FrameReader, CutsTheSameFramesAtEveryReadSize) {
    const std::vector<std::string> bodies = {R"({"protocol_version":1,"kind":"a","payload":null})",
                                             "", std::string(70'000, 'x'),
                                             std::string(300'000, 'y'), "{}"};
    std::string stream;
    for (const auto& body : bodies)
        stream += frame_of(body);
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65'536}, stream.size()}) {
        for (const bool interrupt : {false, true}) {
            SCOPED_TRACE(testing::Message() << "chunk " << chunk << " interrupt " << interrupt);
            ReceivePool pool;
            ChunkReader source(stream, chunk, interrupt);
            FrameReader frames(source, pool);
            // Every frame is kept while the next ones are read: none may be
            // overwritten or moved.
            std::vector<FrameBytes> kept;
            for (const auto& body : bodies) {
                auto frame = frames.next();
                ASSERT_TRUE(frame) << frame.error();
                EXPECT_GE(frame->charge(), FRAME_HEADER_LEN + body.size());
                kept.push_back(std::move(*frame));
            }
            for (std::size_t i = 0; i < bodies.size(); ++i)
                EXPECT_EQ(kept[i].body(), bodies[i]) << "frame " << i;
            EXPECT_EQ(frames.next(), std::unexpected(CUT_OFF));
        }
    }
}

TEST(FrameReader, FailsLikeReadFrame) {
    const std::string body = R"({"protocol_version":1,"kind":"a","payload":null})";
    const std::string frame = frame_of(body);
    const IoError timed_out(ErrorKind::TimedOut, "read timed out");
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<IoError> read_error;
        IoError expected;
    };
    const Case cases[] = {
        {"nothing at all", "", std::nullopt, CUT_OFF},
        {"one length byte", frame.substr(0, 1), std::nullopt, CUT_OFF},
        {"three length bytes", frame.substr(0, 3), std::nullopt, CUT_OFF},
        {"the length alone", frame.substr(0, 4), std::nullopt, CUT_OFF},
        {"one byte short", frame.substr(0, frame.size() - 1), std::nullopt, CUT_OFF},
        {"one over the limit", std::string("\x01\x00\x00\x01", 4), std::nullopt,
         IoError(ErrorKind::InvalidData, "frame too large: 16777217 bytes")},
        {"the largest length", std::string("\xff\xff\xff\xff", 4), std::nullopt,
         IoError(ErrorKind::InvalidData, "frame too large: 4294967295 bytes")},
        {"a read error inside the body", frame.substr(0, 10), timed_out, timed_out},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << c.name << ", chunk " << chunk);
            ReceivePool pool;
            ChunkReader source(c.bytes, chunk, false, c.read_error);
            FrameReader frames(source, pool);
            EXPECT_EQ(frames.next(), std::unexpected(c.expected));
            // What read_frame says about the same bytes.
            ChunkReader again(c.bytes, chunk, false, c.read_error);
            EXPECT_EQ(read_frame(again), std::unexpected(c.expected));
        }
    }
}

// A refused length maps nothing for its body.
TEST(FrameReader, AnOversizedLengthSetsNothingAsideForItsBody) {
    ReceivePool pool;
    ChunkReader source(std::string("\x01\x00\x00\x01", 4) + std::string(64, 'x'), 1 << 20);
    FrameReader frames(source, pool);
    EXPECT_EQ(frames.next(), std::unexpected(frame_too_large(16'777'217)));
    EXPECT_LE(pool.mapped_bytes(), ReceivePool::BLOCK_SIZE + 4096);
}

// The largest legal frame arrives whole; a stream of them reuses its blocks.
TEST(FrameReader, LargestFramesReuseTheirBlocks) {
    ReceivePool pool;
    FrameSource source(MAX_FRAME_LEN);
    FrameReader frames(source, pool);
    for (int i = 0; i < 6; ++i) {
        auto frame = frames.next();
        ASSERT_TRUE(frame) << frame.error();
        ASSERT_EQ(frame->body().size(), MAX_FRAME_LEN);
        const char fill = static_cast<char>(i);
        EXPECT_EQ(frame->body().find_first_not_of(fill), std::string_view::npos);
        // A frame of its own block is charged that whole block.
        EXPECT_GE(frame->charge(), FRAME_HEADER_LEN + MAX_FRAME_LEN);
    }
    // One shared block for the first bytes, one large block per frame in
    // flight (here one at a time): nothing mapped again per frame.
    EXPECT_LE(pool.maps(), 3u);
}

// Frames dropped on another thread go back to the pool without a lock, and
// the reader maps nothing new in steady state.
TEST(FrameReader, FramesHandedBackFromAnotherThreadAreReused) {
    ReceivePool pool;
    FrameSource source(65'600);
    FrameReader frames(source, pool);
    constexpr int COUNT = 2000;
    std::vector<FrameBytes> batch;
    for (int round = 0; round < COUNT / 50; ++round) {
        for (int i = 0; i < 50; ++i) {
            auto frame = frames.next();
            ASSERT_TRUE(frame) << frame.error();
            batch.push_back(std::move(*frame));
        }
        std::thread([moved = std::move(batch)]() mutable { moved.clear(); }).join();
        batch.clear();
    }
    // 50 frames of 64 KiB span four shared blocks, and the pool keeps at
    // least that many.
    EXPECT_LE(pool.maps(), ReceivePool::KEEP_BLOCKS + 2);
    EXPECT_LE(pool.mapped_bytes(),
              (ReceivePool::KEEP_BLOCKS + 2) * (ReceivePool::BLOCK_SIZE + 4096));
}

// After a burst the memory goes back, all but a bounded amount.
TEST(FrameReader, MemoryComesBackAfterABurst) {
    ReceivePool pool;
    FrameSource source(65'600);
    FrameReader frames(source, pool);
    std::vector<FrameBytes> burst;
    for (int i = 0; i < 1000; ++i)
        burst.push_back(frames.next().value());
    const std::size_t peak = pool.mapped_bytes();
    EXPECT_GE(peak, 1000u * 65'600);
    burst.clear();
    EXPECT_LE(pool.mapped_bytes(), peak / 4 + 2 * (ReceivePool::BLOCK_SIZE + 4096));
    // The next frames reuse what was kept.
    const std::size_t maps = pool.maps();
    for (int i = 0; i < 20; ++i)
        (void)frames.next().value();
    EXPECT_EQ(pool.maps(), maps);
}

}  // namespace
}  // namespace qel::ipc
