// A send refused for a full write queue returns at once: the thread never
// goes to sleep for it. Counted, not timed: the voluntary context switches
// of the sending thread (each sleep in the kernel is one) and its CPU time.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/write_side.hpp"
#include "support/socket_names.hpp"
#include "support/stalled_writing.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

// Refusals counted in one go: enough that a sleep in one of every hundred
// would show.
constexpr int REFUSALS = 2000;

// What the calling thread has used so far.
struct ThreadUse {
    long sleeps = 0;  // voluntary context switches
    std::chrono::nanoseconds cpu{0};

    static ThreadUse now() {
        ThreadUse use;
        rusage usage{};
        EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
        use.sleeps = usage.ru_nvcsw;
        timespec cpu{};
        EXPECT_EQ(::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu), 0);
        use.cpu = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
        return use;
    }
};

// The writing on its own, its queue full: a frame refused for want of room,
// and a wait for room or a drain by a deadline that has come, do not wait.
TEST(RefusedSend, TheWritingRefusesAtOnceWhenItsDeadlineHasCome) {
    using Room = detail::WriteSide::Room;
    testing::StalledWriting stalled(64);
    detail::WriteSide& write = *stalled.write;
    const ThreadUse before = ThreadUse::now();
    for (int i = 0; i < REFUSALS; ++i) {
        auto put = write.put(std::string(16, 'y'));
        ASSERT_FALSE(put);
        ASSERT_EQ(put.error(), write_deadline_elapsed());
        ASSERT_EQ(write.wait_for_room(SteadyClock::now()), Room::Full);
        ASSERT_EQ(write.wait_for_room(SteadyClock::now() - 1s), Room::Full);
        ASSERT_TRUE(!write.drain(SteadyClock::now()));
    }
    const ThreadUse after = ThreadUse::now();
    EXPECT_LT(after.sleeps - before.sleeps, REFUSALS / 100);
    // Still a writing that waits when asked to: a deadline to come is waited
    // for, and the end lets the wait go.
    EXPECT_EQ(write.wait_for_room(SteadyClock::now() + 20ms), Room::Full);
    const IoError gone(ErrorKind::BrokenPipe, "gone");
    stalled.end(gone);
    EXPECT_EQ(write.wait_for_room(SteadyClock::now()), Room::Ended);
    EXPECT_EQ(write.failure(), gone);
}

// A broker's send under Refuse to a brain that reads nothing: once the queue
// is full, each refusal costs a few microseconds of CPU and no sleep.
TEST(RefusedSend, ABrainConnectionRefusesWithoutSleeping) {
    const std::string name = testing::fresh_socket_name();
    auto listener = BrokerListener::bind(
        name, {.max_write_queue_bytes = 8 * 1024, .when_full = WhenWritesBackUp::Refuse});
    ASSERT_TRUE(listener) << listener.error();
    auto stream = connect(name);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(send_hello(*stream, Role::Brain));
    auto brain = listener->accept(SteadyClock::now() + 10s);
    ASSERT_TRUE(brain) << brain.error();
    const std::vector<std::uint8_t> chunk(4 * 1024, 'x');
    IoResult<void> sent;
    while ((sent = brain->send_output(1, chunk))) {
    }
    ASSERT_EQ(sent.error(), write_queue_full());
    const std::uint64_t numbered = brain->next_output_seq();

    const ThreadUse before = ThreadUse::now();
    for (int i = 0; i < REFUSALS; ++i)
        ASSERT_EQ(brain->send_output(1, chunk), std::unexpected(write_queue_full()));
    const ThreadUse after = ThreadUse::now();
    EXPECT_LT(after.sleeps - before.sleeps, REFUSALS / 100);
    // A generous bound, far above what a refusal costs and below what a
    // timed sleep in the kernel does; sanitizers included.
    const auto per_call = (after.cpu - before.cpu) / REFUSALS;
    EXPECT_LT(per_call, 10us) << per_call.count() << " ns";
    // Refused means not queued and not numbered.
    EXPECT_EQ(brain->next_output_seq(), numbered);
    EXPECT_TRUE(brain->connected());
}

}  // namespace
}  // namespace qel::ipc
