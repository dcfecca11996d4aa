#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <string>
#include <thread>

#include <qel/ipc/brain/channel.hpp>

#ifndef _WIN32
#include "support/threads.hpp"
#endif

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Channel, DeliversItemsInOrder) {
    auto [tx, rx] = make_channel<int>();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(tx.send(i));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(rx.recv(), i);
}

TEST(Channel, QueuedItemIsDeliveredEvenPastTheDeadline) {
    auto [tx, rx] = make_channel<std::string>();
    ASSERT_TRUE(tx.send("queued"));
    EXPECT_EQ(rx.recv_until(Clock::now() - 1h), "queued");
    EXPECT_EQ(rx.recv_until(Clock::now() - 1h), std::unexpected(RecvError::Timeout));
}

TEST(Channel, TimeoutWhileASenderLivesDisconnectOnceAllAreGone) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_EQ(rx.recv_until(Clock::now() + 1ms), std::unexpected(RecvError::Timeout));
    auto second = tx;
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.recv_until(Clock::now()), std::unexpected(RecvError::Timeout));
    ASSERT_TRUE(second.send(7));
    { auto dropped = std::move(second); }
    // What was sent before the hang-up still comes out first.
    EXPECT_EQ(rx.recv_until(Clock::now() - 1s), 7);
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
    EXPECT_EQ(rx.recv_until(Clock::now() + 1h), std::unexpected(RecvError::Disconnected));
}

// The last stretch of a timed wait is polled rather than slept: whether the
// deadline falls inside that stretch or beyond it, the time-out never comes
// before the deadline.
TEST(Channel, TimedReceiveNeverEndsBeforeTheDeadline) {
    auto [tx, rx] = make_channel<int>();
    const std::chrono::microseconds timeouts[] = {100us, 1ms, 2ms, 3ms, 25ms};
    for (const auto timeout : timeouts) {
        SCOPED_TRACE(::testing::Message() << timeout.count() << " us");
        const auto deadline = Clock::now() + timeout;
        EXPECT_EQ(rx.recv_until(deadline), std::unexpected(RecvError::Timeout));
        EXPECT_GE(Clock::now(), deadline);
    }
}

TEST(Channel, SendHandsTheItemBackOnceTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    { auto dropped = std::move(rx); }
    auto sent = tx.send("orphan");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "orphan");
}

// Runs `act` on another thread once the calling thread is about to wait
// and, where the system shows it (Linux), once it really sleeps in its wait.
class WhenBlocked {
  public:
    template <class Act>
    explicit WhenBlocked(Act act)
#ifndef _WIN32
        : waiter_(testing::current_thread_id())
#endif
    {
        thread_ = std::thread([this, act = std::move(act)]() mutable {
            about_to_wait_.wait();
#ifndef _WIN32
            EXPECT_TRUE(testing::wait_until_asleep(waiter_)) << "the receiver never blocked";
#endif
            act();
        });
    }
    WhenBlocked(const WhenBlocked&) = delete;
    WhenBlocked& operator=(const WhenBlocked&) = delete;
    // A test that stopped before its wait still lets the thread finish.
    ~WhenBlocked() {
        waiting();
        thread_.join();
    }

    // Call right before the wait.
    void waiting() {
        if (!released_) {
            released_ = true;
            about_to_wait_.count_down();
        }
    }

  private:
    std::latch about_to_wait_{1};
    bool released_ = false;
#ifndef _WIN32
    pid_t waiter_;
#endif
    std::thread thread_;
};

TEST(Channel, BlockedReceiverWakesForAnItemFromAnotherThread) {
    auto [tx, rx] = make_channel<int>();
    WhenBlocked sender([tx = std::move(tx)]() mutable { (void)tx.send(42); });
    sender.waiting();
    EXPECT_EQ(rx.recv_until(Clock::now() + 1h), 42);
}

TEST(Channel, BlockedReceiverWakesWhenTheLastSenderLeaves) {
    auto [tx, rx] = make_channel<int>();
    WhenBlocked sender([tx = std::move(tx)]() mutable { auto dropped = std::move(tx); });
    sender.waiting();
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
}

TEST(Channel, ManyItemsAcrossThreadsArriveInOrder) {
    auto [tx, rx] = make_channel<int>();
    constexpr int count = 100'000;
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < count; ++i)
            (void)tx.send(i);
    });
    for (int i = 0; i < count; ++i) {
        auto item = rx.recv();
        ASSERT_EQ(item, i);
    }
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
    sender.join();
}

}  // namespace
}  // namespace qel::ipc
