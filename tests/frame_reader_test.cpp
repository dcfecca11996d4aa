// The reader thread's frame cutter: the same frames and the same errors as
// read_frame at any read size, and receive blocks that are reused rather
// than mapped again.

#include "codec/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>

#include "support/fake_stream.hpp"

namespace qel::ipc {
namespace {

using testing::EndlessFrames;
using testing::FakeReader;

// `data` at most `chunk` bytes per read; every read that would deliver data
// first fails once with Interrupted when `interrupt` is set. Then the end of
// the stream, or `error` if one is given.
FakeReader chunked(std::string data, std::size_t chunk, bool interrupt = false,
                   std::optional<IoError> error = std::nullopt) {
    testing::ReaderScript script{.max_per_read = chunk, .interrupt_between = interrupt};
    if (error) {
        script.fail_at = data.size();
        script.error = *error;
    }
    return FakeReader(std::move(data), std::move(script));
}

const IoError CUT_OFF = short_read();

// A shared block's whole mapping: its head and SHARED_CAPACITY.
constexpr std::size_t SHARED_MAPPING = ReceivePool::SHARED_CAPACITY + sizeof(detail::ReceiveBlock);
constexpr std::chrono::milliseconds WINDOW(100);

// Time for the pool's windows, moved by hand. One at a time: the pool reads
// it through a plain function.
class FakeClock {
  public:
    FakeClock() { ticks_ = 1'000'000'000; }
    ReceivePool::Options options(std::size_t max_mapped = 0) const {
        return {.window = WINDOW, .max_mapped = max_mapped, .now = &now};
    }
    void advance(std::chrono::nanoseconds by) { ticks_ += by.count(); }

  private:
    static ReceivePool::Clock::time_point now() {
        return ReceivePool::Clock::time_point(
            std::chrono::duration_cast<ReceivePool::Clock::duration>(
                std::chrono::nanoseconds(ticks_.load())));
    }
    static inline std::atomic<std::int64_t> ticks_{0};
};

TEST(FrameReader, CutsTheSameFramesAtEveryReadSize) {
    const std::vector<std::string> bodies = {R"({"protocol_version":1,"kind":"a","payload":null})",
                                             "", std::string(70'000, 'x'),
                                             std::string(300'000, 'y'), "{}"};
    std::string stream;
    for (const auto& body : bodies)
        stream += testing::frame_bytes(body);
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65'536}, stream.size()}) {
        for (const bool interrupt : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "chunk " << chunk << " interrupt " << interrupt);
            ReceivePool pool;
            FakeReader source = chunked(stream, chunk, interrupt);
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
    const std::string frame = testing::frame_bytes(body);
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
        {"one over the limit", testing::length_bytes(MAX_FRAME_LEN + 1), std::nullopt,
         IoError(ErrorKind::InvalidData, "frame too large: 16777217 bytes")},
        {"the largest length", std::string("\xff\xff\xff\xff", 4), std::nullopt,
         IoError(ErrorKind::InvalidData, "frame too large: 4294967295 bytes")},
        {"a read error inside the body", frame.substr(0, 10), timed_out, timed_out},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", chunk " << chunk);
            ReceivePool pool;
            FakeReader source = chunked(c.bytes, chunk, false, c.read_error);
            FrameReader frames(source, pool);
            EXPECT_EQ(frames.next(), std::unexpected(c.expected));
            // What read_frame says about the same bytes.
            FakeReader again = chunked(c.bytes, chunk, false, c.read_error);
            EXPECT_EQ(read_frame(again), std::unexpected(c.expected));
        }
    }
}

// A refused length maps nothing for its body.
TEST(FrameReader, AnOversizedLengthSetsNothingAsideForItsBody) {
    ReceivePool pool;
    FakeReader source =
        chunked(testing::length_bytes(MAX_FRAME_LEN + 1) + std::string(64, 'x'), 1 << 20);
    FrameReader frames(source, pool);
    EXPECT_EQ(frames.next(), std::unexpected(frame_too_large(16'777'217)));
    EXPECT_LE(pool.mapped_bytes(), ReceivePool::BLOCK_SIZE + 4096);
}

// The largest legal frame arrives whole; a stream of them reuses its blocks.
TEST(FrameReader, LargestFramesReuseTheirBlocks) {
    ReceivePool pool;
    EndlessFrames source(MAX_FRAME_LEN);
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
    EndlessFrames source(65'600);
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
    // 50 frames of 64 KiB span four shared blocks, the reader's next one a
    // fifth, and the pool keeps as many as were in use at once.
    EXPECT_LE(pool.maps(), 6u);
    EXPECT_LE(pool.mapped_bytes(), 6 * SHARED_MAPPING);
}

// After a burst the memory goes back once a quiet window or two have passed:
// at the first block given back or taken after that.
TEST(FrameReader, MemoryComesBackAfterABurst) {
    for (const bool dropped_late : {false, true}) {
        SCOPED_TRACE(dropped_late ? "dropped after the windows" : "dropped at once");
        FakeClock clock;
        ReceivePool pool(clock.options());
        EndlessFrames source(65'600);
        FrameReader frames(source, pool);
        std::vector<FrameBytes> burst;
        for (int i = 0; i < 1000; ++i)
            burst.push_back(frames.next().value());
        const std::size_t peak = pool.mapped_bytes();
        EXPECT_GE(peak, 1000u * 65'600);
        if (!dropped_late) {
            burst.clear();
            // Kept for a burst like it: the next one maps nothing.
            EXPECT_EQ(pool.mapped_bytes(), peak);
            const std::size_t maps = pool.maps();
            for (int i = 0; i < 1000; ++i)
                burst.push_back(frames.next().value());
            EXPECT_EQ(pool.maps(), maps);
            burst.clear();
        }
        clock.advance(2 * WINDOW);
        burst.clear();
        if (!dropped_late) {
            // Nothing was taken or given back since: the first take trims.
            EXPECT_EQ(pool.mapped_bytes(), peak);
            for (int i = 0; i < 20; ++i)
                (void)frames.next().value();
        }
        if (dropped_late) {
            // Unmapped as they came back: the reader's block is left.
            EXPECT_EQ(pool.mapped_bytes(), SHARED_MAPPING);
            EXPECT_EQ(pool.kept_bytes(), 0u);
        } else {
            // The reader's block and the one it left are left.
            EXPECT_LE(pool.mapped_bytes(), 2 * SHARED_MAPPING);
            EXPECT_LE(pool.kept_bytes(), SHARED_MAPPING);
        }
        // A stream of one frame at a time then maps one block at most.
        const std::size_t maps = pool.maps();
        for (int i = 0; i < 200; ++i)
            (void)frames.next().value();
        EXPECT_LE(pool.maps(), maps + 1);
        EXPECT_LE(pool.mapped_bytes(), 2 * SHARED_MAPPING);
    }
}

TEST(FrameReader, AnIdleReaderGivesBackWhatABurstLeftOnTrim) {
    FakeClock clock;
    ReceivePool pool(clock.options());
    EndlessFrames source(65'600);
    FrameReader frames(source, pool);
    std::vector<FrameBytes> burst;
    for (int i = 0; i < 200; ++i)
        burst.push_back(frames.next().value());
    // One large frame too, so that both kinds of block are left spare.
    std::vector<FrameBytes> large;
    {
        EndlessFrames large_source(600'000);
        FrameReader large_frames(large_source, pool);
        for (int i = 0; i < 3; ++i)
            large.push_back(large_frames.next().value());
    }
    burst.clear();
    large.clear();
    const std::size_t spare = pool.kept_bytes();
    EXPECT_GT(spare, 12 * SHARED_MAPPING);
    // Within the window a trim keeps them for a burst like it.
    pool.trim();
    EXPECT_EQ(pool.kept_bytes(), spare);
    // Then nothing is taken or given back: only trim runs.
    clock.advance(2 * WINDOW);
    pool.trim();
    EXPECT_EQ(pool.kept_bytes(), 0u);
    // The reader's block is all that is left.
    EXPECT_EQ(pool.mapped_bytes(), SHARED_MAPPING);
    EXPECT_TRUE(frames.next());
}

// A body of `size` bytes that no other frame of the test shares.
std::string body_of(std::size_t index, std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (index * 7 + i * 13 + (i >> 12)) % 26);
    return body;
}

// Where a frame lands, at every size that decides it: a frame up to
// SHARED_FRAME_MAX (with its length) shares the block of the frames around
// it; a larger one has a mapping of its own, is charged all of it, and the
// frame after it goes on in the shared block where it began.
TEST(FrameReader, AFrameOverAQuarterBlockHasAMappingOfItsOwn) {
    constexpr std::size_t QUARTER = ReceivePool::SHARED_FRAME_MAX;
    constexpr std::size_t CAPACITY = ReceivePool::SHARED_CAPACITY;
    const std::size_t wholes[] = {QUARTER - 1,  QUARTER,       QUARTER + 1,
                                  1 << 20,      (1 << 20) - 1, (1 << 20) + 1,
                                  CAPACITY - 1, CAPACITY,      CAPACITY + 1};
    for (const std::size_t whole : wholes) {
        for (const std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 24}) {
            SCOPED_TRACE(::testing::Message() << "frame of " << whole << ", chunk " << chunk);
            const std::string before = body_of(0, 10);
            const std::string middle = body_of(1, whole - FRAME_HEADER_LEN);
            const std::string after = body_of(2, 10);
            ReceivePool pool;
            FakeReader source =
                chunked(testing::frame_bytes(before) + testing::frame_bytes(middle) +
                            testing::frame_bytes(after),
                        chunk);
            FrameReader frames(source, pool);
            auto first = frames.next().value();
            auto big = frames.next().value();
            auto last = frames.next().value();
            ASSERT_EQ(first.body(), before);
            ASSERT_EQ(big.body(), middle);
            ASSERT_EQ(last.body(), after);
            EXPECT_EQ(first.charge(), FRAME_HEADER_LEN + 10);
            EXPECT_EQ(last.charge(), FRAME_HEADER_LEN + 10);
            const std::size_t mapped = pool.mapped_bytes();
            if (whole <= QUARTER) {
                // One shared block, the three frames one after the other.
                EXPECT_EQ(big.charge(), whole);
                EXPECT_EQ(big.body().data(), first.body().data() + 10 + FRAME_HEADER_LEN);
                EXPECT_EQ(last.body().data(), big.body().data() + middle.size() + FRAME_HEADER_LEN);
                EXPECT_EQ(mapped, SHARED_MAPPING);
                big.reset();
                EXPECT_EQ(pool.mapped_bytes(), mapped);
                continue;
            }
            // At most an eighth more than the frame and the block's head,
            // in whole pages.
            EXPECT_GE(big.charge(), whole + sizeof(detail::ReceiveBlock));
            EXPECT_LE(big.charge(), whole + sizeof(detail::ReceiveBlock) + whole / 8 + 4096);
            EXPECT_EQ(big.charge() % 4096, 0u);
            EXPECT_EQ(mapped, SHARED_MAPPING + big.charge());
            // The frame after it lies where the large one began, in the
            // shared block, not in the large frame's mapping.
            EXPECT_EQ(last.body().data(), first.body().data() + 10 + FRAME_HEADER_LEN);
            // Dropped, the large frame hands back all it was charged: the
            // frames around it keep none of its mapping.
            big.reset();
            EXPECT_EQ(pool.mapped_bytes() - pool.kept_bytes(), SHARED_MAPPING);
            EXPECT_EQ(pool.kept_bytes() + (mapped - pool.mapped_bytes()), mapped - SHARED_MAPPING);
        }
    }
}

// A frame that does not fit in what is left of a shared block starts the
// next one, and carries the tail it leaves unused in its charge while the
// frames before it hold that tail mapped.
TEST(FrameReader, ATailLeftUnusedIsCharged) {
    constexpr std::size_t CAPACITY = ReceivePool::SHARED_CAPACITY;
    constexpr std::size_t FILL = 200'000;  // five of them: 1'000'000 bytes
    struct Case {
        const char* name;
        std::size_t last_whole;  // of the sixth frame
        std::size_t waste;       // charged to the seventh
    };
    const Case cases[] = {
        {"the block filled exactly", CAPACITY - 5 * FILL, 0},
        {"one byte left", CAPACITY - 5 * FILL - 1, 1},
        {"four bytes left", CAPACITY - 5 * FILL - 4, 4},
        {"one byte over", CAPACITY - 5 * FILL + 1, CAPACITY - 5 * FILL},
    };
    for (const auto& c : cases) {
        for (const std::size_t chunk : {std::size_t{4096}, std::size_t{1} << 24}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", chunk " << chunk);
            std::vector<std::string> bodies;
            for (std::size_t i = 0; i < 5; ++i)
                bodies.push_back(body_of(i, FILL - FRAME_HEADER_LEN));
            bodies.push_back(body_of(5, c.last_whole - FRAME_HEADER_LEN));
            bodies.push_back(body_of(6, 100));
            std::string stream;
            for (const auto& body : bodies)
                stream += testing::frame_bytes(body);
            ReceivePool pool;
            FakeReader source = chunked(stream, chunk);
            FrameReader frames(source, pool);
            std::vector<FrameBytes> kept;
            std::size_t charged = 0;
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                kept.push_back(frames.next().value());
                ASSERT_EQ(kept.back().body(), bodies[i]) << "frame " << i;
                charged += kept.back().charge();
            }
            for (std::size_t i = 0; i + 2 < bodies.size(); ++i)
                EXPECT_EQ(kept[i].charge(), FILL) << "frame " << i;
            // The sixth is where it is, or over the edge and moved.
            const bool moved = c.last_whole > CAPACITY - 5 * FILL;
            EXPECT_EQ(kept[5].charge(), c.last_whole + (moved ? c.waste : 0));
            EXPECT_EQ(kept[6].charge(), FRAME_HEADER_LEN + 100 + (moved ? 0 : c.waste));
            // What the frames are charged is what they hold: the first
            // block whole and the second block up to the last frame's end.
            EXPECT_EQ(pool.mapped_bytes(), 2 * SHARED_MAPPING);
            const std::size_t second =
                moved ? c.last_whole + FRAME_HEADER_LEN + 100 : FRAME_HEADER_LEN + 100;
            EXPECT_EQ(charged, CAPACITY + second);
        }
    }
}

// A queue that swings between shallow and deep, as one does when the owner
// falls behind and catches up, and one that swings just under its bound:
// once the deepest swing has been seen, nothing is mapped again.
TEST(FrameReader, AStreamThatKeepsSwingingMapsNothingNew) {
    struct Case {
        const char* name;
        std::size_t low;   // frames of 64 KiB left queued at the bottom
        std::size_t high;  // and queued at the top
    };
    const Case cases[] = {
        {"from empty to 5 MiB", 0, 80},
        {"from 48 to 64 MiB", 768, 1024},
        {"from one frame to two blocks", 1, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        ReceivePool pool(clock.options());
        EndlessFrames source(65'532);
        FrameReader frames(source, pool);
        std::deque<FrameBytes> queue;
        std::size_t maps_after_first = 0;
        std::size_t mapped_after_first = 0;
        for (int swing = 0; swing < 30; ++swing) {
            while (queue.size() < c.high)
                queue.push_back(frames.next().value());
            while (queue.size() > c.low)
                queue.pop_front();
            // The first swings may end at other places in a block.
            if (swing == 2) {
                maps_after_first = pool.maps();
                mapped_after_first = pool.mapped_bytes();
            }
            // Many swings to a window, and windows go by.
            clock.advance(WINDOW / 10);
        }
        EXPECT_EQ(pool.maps(), maps_after_first);
        EXPECT_EQ(pool.mapped_bytes(), mapped_after_first);
        // No more than the deepest swing needed, and a block.
        EXPECT_LE(pool.mapped_bytes(), (c.high * 65'536 / SHARED_MAPPING + 2) * SHARED_MAPPING);
    }
}

// A block that cannot be mapped is out_of_memory(), the reader is asked
// again and goes on with the same frame once memory is back.
TEST(FrameReader, AFailedMappingIsOutOfMemoryAndTheReaderGoesOn) {
    // Ten frames of 100'000 bytes fill a shared block, the 21st needs a third.
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < 21; ++i)
        bodies.push_back(body_of(i, 100'000 - FRAME_HEADER_LEN));
    bodies.push_back(body_of(21, (1 << 20) - FRAME_HEADER_LEN));
    bodies.push_back(body_of(22, 5));
    std::string stream;
    for (const auto& body : bodies)
        stream += testing::frame_bytes(body);
    for (const std::size_t chunk : {std::size_t{7}, std::size_t{1} << 24}) {
        SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
        FakeClock clock;
        // Two shared blocks and a quarter of one: the large frame's own
        // block (at most an eighth over 1 MiB) fits only once one of them is
        // unmapped.
        constexpr std::size_t CAP = 2 * SHARED_MAPPING + SHARED_MAPPING / 4;
        ReceivePool pool(clock.options(CAP));
        FakeReader source = chunked(stream, chunk);
        FrameReader frames(source, pool);
        std::vector<FrameBytes> held;
        for (std::size_t i = 0; i < 20; ++i) {
            held.push_back(frames.next().value());
            ASSERT_EQ(held.back().body(), bodies[i]);
        }
        for (int again = 0; again < 3; ++again) {
            EXPECT_EQ(frames.next(), std::unexpected(out_of_memory()));
            EXPECT_EQ(pool.mapped_bytes(), 2 * SHARED_MAPPING);
        }
        // The first block's frames dropped, the block is reused.
        held.erase(held.begin(), held.begin() + 10);
        auto frame = frames.next();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->body(), bodies[20]);
        // The large frame needs a mapping of its own that does not fit
        // beside two shared blocks...
        EXPECT_EQ(frames.next(), std::unexpected(out_of_memory()));
        // ...until the frames of one are dropped and, a quiet window later,
        // its spare block is unmapped.
        held.clear();
        frame->reset();
        EXPECT_EQ(pool.mapped_bytes(), 2 * SHARED_MAPPING);
        clock.advance(2 * WINDOW);
        frame = frames.next();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->body(), bodies[21]);
        EXPECT_EQ(pool.mapped_bytes(), SHARED_MAPPING + frame->charge());
        frame = frames.next();
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->body(), bodies[22]);
        EXPECT_EQ(frames.next(), std::unexpected(CUT_OFF));
        EXPECT_LE(pool.mapped_bytes(), CAP);
    }
}

// Frames of every size that decides where they land, read at every read
// size while another thread drops them in no particular order: every body
// arrives whole and unchanged, and every block comes back.
TEST(FrameReader, MixedSizesDroppedOutOfOrderOnAnotherThread) {
    constexpr std::size_t QUARTER = ReceivePool::SHARED_FRAME_MAX;
    constexpr std::size_t CAPACITY = ReceivePool::SHARED_CAPACITY;
    const std::size_t wholes[] = {FRAME_HEADER_LEN,
                                  FRAME_HEADER_LEN + 1,
                                  100,
                                  65'536,
                                  QUARTER - 1,
                                  QUARTER,
                                  QUARTER + 1,
                                  (1 << 20) - 1,
                                  1 << 20,
                                  (1 << 20) + 1,
                                  CAPACITY - 1,
                                  CAPACITY,
                                  CAPACITY + 1,
                                  3,
                                  QUARTER - 1,
                                  QUARTER + 1};
    std::uint32_t seed = 12345;
    const auto random = [&seed] {
        seed = seed * 1'664'525 + 1'013'904'223;
        return seed >> 8;
    };
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 24}) {
        SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
        // The sizes twice, each time in another order; the few-byte ones
        // (without a whole length) stand for bodies of a byte or none.
        std::vector<std::string> bodies;
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::size_t> order(std::begin(wholes), std::end(wholes));
            for (std::size_t i = order.size(); i > 1; --i)
                std::swap(order[i - 1], order[random() % i]);
            for (const std::size_t whole : order) {
                const std::size_t size = whole > FRAME_HEADER_LEN ? whole - FRAME_HEADER_LEN : 0;
                bodies.push_back(body_of(bodies.size(), size));
            }
        }
        std::string stream;
        for (const auto& body : bodies)
            stream += testing::frame_bytes(body);

        ReceivePool pool;
        std::mutex mutex;
        std::condition_variable ready;
        std::vector<std::pair<std::size_t, FrameBytes>> queued;
        bool done = false;
        std::size_t checked = 0;
        std::thread owner([&] {
            std::uint32_t pick = 99;
            for (;;) {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !queued.empty() || done; });
                if (queued.empty())
                    return;
                pick = pick * 1'103'515'245 + 12'345;
                const std::size_t at = (pick >> 8) % queued.size();
                auto [index, frame] = std::move(queued[at]);
                queued.erase(queued.begin() + static_cast<std::ptrdiff_t>(at));
                lock.unlock();
                EXPECT_EQ(frame.body(), bodies[index]) << "frame " << index;
                EXPECT_GE(frame.charge(), FRAME_HEADER_LEN + bodies[index].size());
                ++checked;
                // Dropped here, on this thread, while the reader reads on.
            }
        });
        {
            FakeReader source = chunked(stream, chunk);
            FrameReader frames(source, pool);
            for (std::size_t i = 0; i < bodies.size(); ++i) {
                auto frame = frames.next();
                if (!frame) {
                    ADD_FAILURE() << "frame " << i << ": " << frame.error();
                    break;
                }
                {
                    std::lock_guard lock(mutex);
                    queued.emplace_back(i, std::move(*frame));
                }
                ready.notify_one();
            }
            EXPECT_EQ(frames.next(), std::unexpected(CUT_OFF));
        }
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ready.notify_one();
        owner.join();
        EXPECT_EQ(checked, bodies.size());
        // Every block back: what is still mapped is kept for reuse.
        EXPECT_EQ(pool.mapped_bytes(), pool.kept_bytes());
    }
}

}  // namespace
}  // namespace qel::ipc
