// The heap a broker holds for a brain that stopped reading, counted at the
// allocator: what its write queue takes stays within the queue's bound (and
// the one frame that may pass it, and the few buffers kept for reuse), and
// goes back when the brain is dropped or closed; and sends to a brain that
// keeps up reuse their buffers. A binary of its own: it counts the heap
// (support/counting_new.hpp).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/write_queue.hpp"
#include "support/broker_side.hpp"
#include "support/counting_new.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

// Heap bytes in use now, on every thread, and the most seen since the last
// reset_peak().
std::int64_t live() {
    return std::int64_t(testing::heap::in_use.load());
}
std::int64_t peak() {
    return std::int64_t(testing::heap::peak.load());
}
// Calls to operator new for at least a frame's bytes (the smallest frame
// the tests send) are a frame's buffer, not the queue's own small parts.
constexpr std::size_t FRAME_SIZED = 1024;

constexpr std::size_t CHUNK = 64 * 1024;
// A 64 KiB output frame: its base64 and its envelope, in a buffer that may
// have grown to twice what it holds.
constexpr std::size_t FRAME_MOST = 2 * (CHUNK / 3 * 4 + 4 + 256);
// Buffers kept for reuse outside the queue, and the test's own small change.
constexpr std::size_t KEPT_MOST = detail::WriteQueue::KEPT_BYTES;
constexpr std::size_t SLACK = 64 * 1024;

struct Case {
    std::size_t bound;
    WhenWritesBackUp when_full;
};

class BrokerMemory : public ::testing::TestWithParam<Case> {};

TEST_P(BrokerMemory, AStuckBrainCostsNoMoreThanItsBound) {
    const Case c = GetParam();
    testing::BrokerUnderTest broker(
        {.max_write_queue_bytes = c.bound, .when_full = c.when_full, .write_timeout = 20ms});
    testing::RawBrain raw(broker.name);
    BrainConnection brain = broker.accept(5s);

    const std::vector<std::uint8_t> chunk(CHUNK, 0x41);
    // The first sends warm up the kept buffers; the count starts after.
    ASSERT_TRUE(brain.send_output(1, chunk));
    ASSERT_TRUE(brain.drain(SteadyClock::now() + 5s));
    const std::int64_t baseline = live();
    testing::heap::reset_peak();

    IoResult<void> sent;
    int frames = 0;
    do {
        sent = brain.send_output(1, chunk);
        ++frames;
    } while (sent && frames < 100'000);
    ASSERT_FALSE(sent) << "the queue never filled";
    const std::int64_t held = peak() - baseline;
    RecordProperty("peak_bytes_over_baseline", std::to_string(held));
    EXPECT_GT(std::size_t(held), c.bound / 2) << "the queue did fill";
    EXPECT_LE(std::size_t(held), c.bound + FRAME_MOST + KEPT_MOST + SLACK)
        << frames << " frames sent";

    if (c.when_full == WhenWritesBackUp::DropBrain) {
        EXPECT_EQ(sent.error(), brain_dropped(c.bound));
        // The writer lets go of the batch it was writing once its write,
        // shut by the drop, returns: soon, though not before the send does.
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (live() - baseline > std::int64_t(KEPT_MOST + SLACK) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
    } else {
        EXPECT_EQ(sent.error(), write_deadline_elapsed());
        // Waiting sends take nothing more.
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(brain.send_output(1, chunk));
        EXPECT_LE(std::size_t(peak() - baseline), c.bound + FRAME_MOST + KEPT_MOST + SLACK);
        brain.close();
    }
    // Dropped or closed, the queue's frames are gone.
    EXPECT_LE(live() - baseline, std::int64_t(KEPT_MOST + SLACK));
}

INSTANTIATE_TEST_SUITE_P(Bounds, BrokerMemory,
                         ::testing::Values(Case{1 << 20, WhenWritesBackUp::Wait},
                                           Case{1 << 20, WhenWritesBackUp::DropBrain},
                                           Case{16 << 20, WhenWritesBackUp::Wait},
                                           Case{16 << 20, WhenWritesBackUp::DropBrain}),
                         [](const auto& instance) {
                             return std::to_string(instance.param.bound >> 20) + "MiB_" +
                                    (instance.param.when_full == WhenWritesBackUp::Wait ? "wait"
                                                                                        : "drop");
                         });

// A brain that keeps up, and a broker that sends a few frames at a time
// (fewer than it keeps buffers for) and lets them go out: the sends write
// their frames at once, or hand the rest to the writer thread, in buffers
// kept from frame to frame, so once warm a frame asks the heap for a buffer
// only when its kept buffer is too small, whether it goes out whole or in
// part. (A broker that outruns its
// brain queues deeper than the kept buffers, and each frame past them is a
// buffer of its own, within the queue's bound. The queue itself takes a
// small block now and then as frames pass through it.)
TEST(BrokerMemoryKeepingUp, SendsToABrainThatReadsReuseTheirBuffers) {
    for (const std::size_t size : {FRAME_SIZED, std::size_t{48 * 1024}}) {
        SCOPED_TRACE(size);
        testing::BrokerUnderTest broker;
        testing::RawBrain raw(broker.name);
        BrainConnection brain = broker.accept(5s);
        // Reads into one buffer and throws the bytes away: no heap.
        std::atomic<std::uint64_t> read_bytes{0};
        std::jthread reader([&] {
            std::vector<std::byte> buffer(256 * 1024);
            for (;;) {
                auto got = raw.stream.read(buffer);
                if (!got || *got == 0)
                    return;
                read_bytes += *got;
            }
        });
        const std::vector<std::uint8_t> chunk(size, 0x5a);
        constexpr std::size_t AT_A_TIME = detail::WriteQueue::KEPT_BUFFERS / 2;
        const auto send = [&](std::size_t frames) {
            for (std::size_t i = 0; i < frames; ++i) {
                ASSERT_TRUE(brain.send_output(1, chunk));
                if (i % AT_A_TIME == AT_A_TIME - 1) {
                    ASSERT_TRUE(brain.drain(SteadyClock::now() + 5s));
                }
            }
            ASSERT_TRUE(brain.drain(SteadyClock::now() + 5s));
        };
        // Up to seq 1000: the frames measured all carry four digits.
        ASSERT_NO_FATAL_FAILURE(send(1000));
        const testing::heap::CountFrom frame_sized(FRAME_SIZED);
        ASSERT_NO_FATAL_FAILURE(send(2000));
        const auto asked = std::int64_t(frame_sized.calls());
        const BrainConnectionStats stats = brain.stats();
        // A kept buffer made for a shorter frame (a three-digit seq) grows
        // once when it serves a longer one: at most once per kept buffer.
        // Without them every one of the 2000 frames would ask.
        EXPECT_LE(asked, std::int64_t{detail::WriteQueue::KEPT_BUFFERS});
        EXPECT_LE(stats.write_queue.high_water_frames, AT_A_TIME);
        EXPECT_EQ(stats.sent.frames, 3000u);
        brain.close();
        reader.join();
        EXPECT_EQ(read_bytes.load(), stats.sent.bytes);
    }
}

// The writer's batches, taken from a queue filled past them as a broker that
// outruns its brain fills it: each batch holds frames of at most
// BATCH_BYTES of capacity in all (the first always, however large), in the
// order queued, and each batch written is kept whole for the frames that
// follow, even when the batch before it was kept and not yet taken up.
TEST(BrokerMemoryBatches, AWrittenBatchIsKeptWholeForTheFramesThatFollow) {
    struct Sizes {
        const char* what;
        // Each frame's capacity, in queue order.
        std::vector<std::size_t> capacities;
        // How many frames each batch takes, in order.
        std::vector<std::size_t> batches;
    };
    constexpr std::size_t FRAME = 64 * 1024 + 200;
    constexpr std::size_t PER_BATCH = detail::WriteQueue::BATCH_BYTES / FRAME;
    constexpr std::size_t SMALL = 1024;
    constexpr std::size_t HUGE = detail::WriteQueue::BATCH_BYTES + 1;
    const Sizes cases[] = {
        {"64 KiB frames",
         std::vector<std::size_t>(3 * PER_BATCH + 1, FRAME),
         {PER_BATCH, PER_BATCH, PER_BATCH, 1}},
        {"frames that fill a batch exactly",
         std::vector<std::size_t>(4, detail::WriteQueue::BATCH_BYTES / 2),
         {2, 2}},
        {"a frame larger than a batch goes alone", {FRAME, HUGE, FRAME, FRAME}, {1, 1, 2}},
        {"small frames, as many as the writer asks for",
         std::vector<std::size_t>(70, SMALL),
         {64, 6}},
    };
    for (const Sizes& c : cases) {
        SCOPED_TRACE(c.what);
        detail::WriteQueue queue(std::size_t{1} << 30);
        for (std::size_t i = 0; i < c.capacities.size(); ++i) {
            std::string frame;
            frame.reserve(c.capacities[i]);
            frame = std::to_string(i);
            queue.push(std::move(frame));
        }
        std::size_t next = 0;
        for (const std::size_t expected : c.batches) {
            std::vector<std::string> batch;
            EXPECT_EQ(queue.take(batch, 64), 0u);
            ASSERT_EQ(batch.size(), expected);
            std::size_t capacity = 0;
            for (const std::string& frame : batch) {
                EXPECT_EQ(frame, std::to_string(next++));
                capacity += frame.capacity();
            }
            if (batch.size() > 1) {
                EXPECT_LE(capacity, detail::WriteQueue::BATCH_BYTES);
            }
            queue.written(batch);
        }
        EXPECT_EQ(next, c.capacities.size());
        EXPECT_EQ(queue.queued_bytes(), 0u);
    }

    // Two batches of 64 KiB frames written back to back, the first one's
    // buffers not taken up between them: every buffer of both is kept.
    detail::WriteQueue queue(std::size_t{1} << 30);
    for (std::size_t i = 0; i < 2 * PER_BATCH; ++i) {
        std::string frame;
        frame.reserve(FRAME);
        queue.push(std::move(frame));
    }
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> batch;
        EXPECT_EQ(queue.take(batch, 64), 0u);
        ASSERT_EQ(batch.size(), PER_BATCH);
        queue.written(batch);
    }
    std::vector<std::string> taken;
    taken.reserve(2 * PER_BATCH);
    const testing::heap::CountFrom frame_sized(FRAME_SIZED);
    for (std::size_t i = 0; i < 2 * PER_BATCH; ++i) {
        taken.push_back(queue.take_buffer());
        EXPECT_GE(taken.back().capacity(), FRAME) << "buffer " << i;
    }
    // The next is not kept: a fresh one.
    EXPECT_EQ(queue.take_buffer().capacity(), std::string().capacity());
    EXPECT_EQ(frame_sized.calls(), 0u);
}

}  // namespace
}  // namespace qel::ipc
