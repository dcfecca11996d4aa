// The hand-off between a queue's producer and a consumer asleep: the word the
// consumer sleeps on, and the queue built on it. A wake that is lost leaves
// the consumer asleep until its deadline, so every wait here has one far
// away and the tests ask that nothing comes near it.

#include "io/wake_word.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <qel/ipc/io/deadline.hpp>

#include "codec/frame_queue.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

// Far enough that only a lost wake reaches it.
constexpr auto FAR = 20s;
constexpr auto WELL_BEFORE_FAR = 10s;

TEST(WakeWord, AWaitOnAWordMovedOnSinceReturnsAtOnce) {
    WakeWord word;
    const std::uint32_t seen = word.current();
    word.advance();
    EXPECT_NE(word.current(), seen);
    const auto start = SteadyClock::now();
    word.wait(seen, start + FAR);
    word.wait(seen, std::nullopt);
    EXPECT_LT(SteadyClock::now() - start, WELL_BEFORE_FAR);
}

TEST(WakeWord, AWaitWhoseDeadlineHasPassedReturns) {
    WakeWord word;
    const auto start = SteadyClock::now();
    word.wait(word.current(), start - 1ms);
    word.wait(word.current(), SteadyClock::time_point::min());
    word.wait(word.current(), start + 5ms);
    EXPECT_LT(SteadyClock::now() - start, WELL_BEFORE_FAR);
}

// The waker moves the word on and wakes, the sleeper re-reads what it waits
// for: ten thousand times in a row, with no deadline, so that a single lost
// wake hangs the test.
TEST(WakeWord, EveryWakeReachesTheSleeper) {
    WakeWord to_sleeper;
    WakeWord to_waker;
    std::atomic<int> turn{0};
    constexpr int ROUNDS = 10'000;
    std::thread sleeper([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            for (;;) {
                const std::uint32_t seen = to_sleeper.current();
                if (turn.load() == 2 * i + 1)
                    break;
                to_sleeper.wait(seen, std::nullopt);
            }
            turn.store(2 * i + 2);
            to_waker.advance();
            to_waker.wake_one();
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        turn.store(2 * i + 1);
        to_sleeper.advance();
        to_sleeper.wake_one();
        for (;;) {
            const std::uint32_t seen = to_waker.current();
            if (turn.load() == 2 * i + 2)
                break;
            to_waker.wait(seen, std::nullopt);
        }
    }
    sleeper.join();
    EXPECT_EQ(turn.load(), 2 * ROUNDS);
}

QueuedFrame numbered(int n) {
    return QueuedFrame(Envelope(std::to_string(n), nullptr), 0);
}

std::string kind_of(std::expected<IoResult<QueuedFrame>, RecvError>& item) {
    if (!item || !*item)
        return "(nothing)";
    const auto* envelope = std::get_if<Envelope>(&(**item).content);
    return envelope ? envelope->kind : "(bytes)";
}

// Two queues, one each way: every frame goes to a consumer that is asleep or
// about to be, and comes back the same way.
TEST(FrameQueueHandOff, EveryFrameReachesAConsumerAsleep) {
    FrameQueue there;
    FrameQueue back;
    constexpr int ROUNDS = 5'000;
    std::thread echo([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            auto item = there.recv(SteadyClock::now() + FAR);
            ASSERT_EQ(kind_of(item), std::to_string(i));
            ASSERT_TRUE(back.push(numbered(i)));
        }
    });
    const auto start = SteadyClock::now();
    for (int i = 0; i < ROUNDS; ++i) {
        ASSERT_TRUE(there.push(numbered(i)));
        auto item = back.recv(std::nullopt);
        ASSERT_EQ(kind_of(item), std::to_string(i));
    }
    echo.join();
    EXPECT_LT(SteadyClock::now() - start, WELL_BEFORE_FAR);
}

// A burst pushed while the consumer sleeps wakes it once; what it finds
// after each frame taken it takes without sleeping, and the frames pushed
// after it slept again wake it anew. All arrive, in order.
TEST(FrameQueueHandOff, BurstsAndSingleFramesAllArriveInOrder) {
    FrameQueue queue;
    constexpr int FRAMES = 20'000;
    std::thread producer([&] {
        for (int i = 0; i < FRAMES; ++i) {
            ASSERT_TRUE(queue.push(numbered(i)));
            if (i % 64 == 0)
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < FRAMES; ++i) {
        auto item = queue.recv(SteadyClock::now() + FAR);
        ASSERT_EQ(kind_of(item), std::to_string(i));
    }
    producer.join();
}

// Whatever the producer says last wakes a consumer asleep without a deadline.
TEST(FrameQueueHandOff, TheProducersLastWordWakesAConsumerAsleep) {
    enum class Last { Frame, Error, Finish };
    for (const Last last : {Last::Frame, Last::Error, Last::Finish}) {
        SCOPED_TRACE(static_cast<int>(last));
        FrameQueue queue;
        std::atomic<bool> asleep{false};
        std::thread producer([&] {
            while (!asleep.load())
                std::this_thread::yield();
            // Past the flag the consumer is in recv, or about to be.
            std::this_thread::sleep_for(5ms);
            switch (last) {
                case Last::Frame:
                    EXPECT_TRUE(queue.push(numbered(7)));
                    break;
                case Last::Error:
                    EXPECT_TRUE(queue.push_error(IoError(ErrorKind::BrokenPipe, "gone")));
                    break;
                case Last::Finish:
                    queue.finish();
                    break;
            }
        });
        asleep.store(true);
        auto item = queue.recv(std::nullopt);
        producer.join();
        switch (last) {
            case Last::Frame:
                EXPECT_EQ(kind_of(item), "7");
                break;
            case Last::Error:
                ASSERT_TRUE(item);
                ASSERT_FALSE(*item);
                EXPECT_EQ(item->error().message(), "gone");
                break;
            case Last::Finish:
                EXPECT_EQ(item, std::unexpected(RecvError::Disconnected));
                break;
        }
    }
}

}  // namespace
}  // namespace qel::ipc
