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

#include "broker/outbox.hpp"
#include "support/socket_names.hpp"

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

// The queue on its own: a push refused with a deadline that has come, and a
// wait for room by one, do not wait.
TEST(RefusedSend, TheQueueRefusesAtOnceWhenItsDeadlineHasCome) {
    Outbox outbox(64);
    ASSERT_EQ(outbox.push(std::string(128, 'x'), std::nullopt), Outbox::Pushed::Queued);
    const ThreadUse before = ThreadUse::now();
    for (int i = 0; i < REFUSALS; ++i) {
        ASSERT_EQ(outbox.push(std::string(16, 'y'), SteadyClock::now()), Outbox::Pushed::NoRoom);
        ASSERT_EQ(outbox.wait_for_room(SteadyClock::now()), Outbox::Room::Full);
        ASSERT_EQ(outbox.wait_for_room(SteadyClock::now() - 1s), Outbox::Room::Full);
        ASSERT_TRUE(!outbox.drain(SteadyClock::now()));
    }
    const ThreadUse after = ThreadUse::now();
    EXPECT_LT(after.sleeps - before.sleeps, REFUSALS / 100);
    // Still a queue that waits when asked to: a deadline to come is waited
    // for, and room that comes ends the wait.
    EXPECT_EQ(outbox.wait_for_room(SteadyClock::now() + 20ms), Outbox::Room::Full);
    outbox.end(IoError(ErrorKind::BrokenPipe, "gone"));
    EXPECT_EQ(outbox.wait_for_room(SteadyClock::now()), Outbox::Room::Ended);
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
