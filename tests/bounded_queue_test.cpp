// The bounded queue between the brain's reader and its owner: a brain that
// stops taking events stops reading, its memory stays under the bound plus a
// small constant, nothing is dropped or reordered, and a dropped client still
// ends its reader.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "codec/frame_queue.hpp"
#include "codec/frame_reader.hpp"
#include "support/broker_side.hpp"
#include "support/fake_stream.hpp"
#include "support/socket_names.hpp"
#include "support/threads.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::EndlessFrames;

TEST(FrameQueue, TheProducerWaitsAtTheBoundUntilAQuarterIsFree) {
    ReceivePool pool;
    EndlessFrames source(1000, 'x');
    FrameReader frames(source, pool);
    FrameQueue queue(10'000);
    std::size_t pushed = 0;
    while (queue.queued_bytes() < 10'000) {
        ASSERT_TRUE(queue.wait_for_room());
        ASSERT_TRUE(queue.push(frames.next().value()));
        ++pushed;
    }
    // Each charged its 1004 bytes and its slots in the ring.
    const std::size_t charge = 1004 + QUEUE_SLOT_CHARGE;
    EXPECT_EQ(pushed, (10'000 + charge - 1) / charge);

    std::atomic<bool> let_go{false};
    std::thread producer([&] {
        const bool room = queue.wait_for_room();
        let_go = true;
        EXPECT_TRUE(room);
    });
    // Two frames taken leave the queue above three quarters of the bound...
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(queue.recv(std::nullopt).value());
    EXPECT_GE(queue.queued_bytes(), 7'500u);
    // ...the third goes below it and lets the producer go.
    ASSERT_TRUE(queue.recv(std::nullopt).value());
    producer.join();
    EXPECT_TRUE(let_go);
}

TEST(FrameQueue, ClosingLetsAWaitingProducerGoAndDropsWhatIsQueued) {
    ReceivePool pool;
    EndlessFrames source(100, 'x');
    FrameReader frames(source, pool);
    FrameQueue queue(100);
    ASSERT_TRUE(queue.push(frames.next().value()));
    std::thread producer([&] { EXPECT_FALSE(queue.wait_for_room()); });
    queue.close();
    producer.join();
    EXPECT_EQ(queue.queued_bytes(), 0u);
    EXPECT_FALSE(queue.push(frames.next().value()));
    EXPECT_EQ(queue.recv(std::nullopt), std::unexpected(RecvError::Disconnected));
}

// A consumer waiting with nothing arriving makes its idle call once per
// stretch, with the lock released (the call itself may push), and none when
// something arrives or the deadline comes first.
TEST(FrameQueue, AnIdleConsumerMakesItsIdleCallOncePerStretch) {
    ReceivePool pool;
    EndlessFrames source(10, 'x');
    FrameReader frames(source, pool);
    FrameQueue queue;
    struct Idle {
        FrameQueue* queue;
        FrameReader<EndlessFrames>* frames;
        int calls = 0;
    } idle{&queue, &frames};
    const IdleCall on_idle{1ms,
                           [](void* context) noexcept {
                               auto& state = *static_cast<Idle*>(context);
                               if (++state.calls == 3) {
                                   EXPECT_TRUE(state.queue->push(state.frames->next().value()));
                               }
                               return true;
                           },
                           &idle};
    for (const std::optional<SteadyClock::time_point> deadline :
         {std::optional<SteadyClock::time_point>(), std::optional(SteadyClock::now() + 1h)}) {
        idle.calls = 0;
        auto item = queue.recv(deadline, on_idle);
        ASSERT_TRUE(item);
        ASSERT_TRUE(*item);
        EXPECT_EQ(idle.calls, 3);
    }
    // A frame already queued, or a deadline before the stretch ends: no call.
    idle.calls = 0;
    ASSERT_TRUE(queue.push(frames.next().value()));
    ASSERT_TRUE(queue.recv(std::nullopt, IdleCall{1h, on_idle.call, &idle}).value());
    EXPECT_EQ(queue.recv(SteadyClock::now() + 5ms, IdleCall{1h, on_idle.call, &idle}),
              std::unexpected(RecvError::Timeout));
    EXPECT_EQ(idle.calls, 0);
}

// An idle call that answers it has nothing left to do is not made again in
// that wait, which then sleeps until its deadline.
TEST(FrameQueue, AnIdleCallThatIsDoneIsNotMadeAgain) {
    FrameQueue queue;
    int calls = 0;
    const IdleCall once{1ms,
                        [](void* context) noexcept {
                            ++*static_cast<int*>(context);
                            return false;
                        },
                        &calls};
    const auto deadline = SteadyClock::now() + 30ms;
    EXPECT_EQ(queue.recv(deadline, once), std::unexpected(RecvError::Timeout));
    EXPECT_GE(SteadyClock::now(), deadline);
    EXPECT_EQ(calls, 1);
    // The next wait starts asking again.
    EXPECT_EQ(queue.recv(SteadyClock::now() + 30ms, once), std::unexpected(RecvError::Timeout));
    EXPECT_EQ(calls, 2);
}

// A pool that keeps no spare block makes no idle call; one that does gives
// them back during the wait and stops once it keeps none.
ReceivePool::Clock::time_point pool_clock_now = ReceivePool::Clock::now();

TEST(FrameQueue, TrimWhileKeptCallsOnlyWhileThePoolKeepsBlocks) {
    ReceivePool pool({.now = [] { return pool_clock_now; }});
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(trim_while_kept(pool).call, nullptr);
    {
        EndlessFrames source(4, 'x');
        FrameReader frames(source, pool);
        auto frame = frames.next();
        ASSERT_TRUE(frame);
    }
    ASSERT_NE(pool.kept_bytes(), 0u);
    const IdleCall trim = trim_while_kept(pool);
    ASSERT_NE(trim.call, nullptr);
    EXPECT_EQ(trim.after, ReceivePool::DEFAULT_WINDOW);
    // Within the window the block stays kept for a burst like the last.
    EXPECT_TRUE(trim.call(trim.context));
    EXPECT_NE(pool.kept_bytes(), 0u);
    // Two windows without a block taken: it goes, and so do the calls.
    pool_clock_now += 3 * ReceivePool::DEFAULT_WINDOW;
    EXPECT_FALSE(trim.call(trim.context));
    EXPECT_EQ(pool.kept_bytes(), 0u);
    EXPECT_EQ(pool.mapped_bytes(), 0u);
    EXPECT_EQ(trim_while_kept(pool).call, nullptr);
}

TEST(FrameQueue, TheProducersErrorComesAfterEveryFrameOnce) {
    ReceivePool pool;
    EndlessFrames source(10, 'x');
    FrameReader frames(source, pool);
    FrameQueue queue;
    ASSERT_TRUE(queue.push(frames.next().value()));
    const IoError error = short_read();
    queue.push_error(error);
    queue.finish();
    auto first = queue.recv(SteadyClock::now());
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ(std::get<FrameBytes>((*first)->content).body(), std::string(10, 'x'));
    auto second = queue.recv(SteadyClock::now());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error(), error);
    EXPECT_EQ(queue.recv(SteadyClock::now()), std::unexpected(RecvError::Disconnected));
}

// ---- A run of frames, one wake-up -----------------------------------------

// How a run of frames pushed with another to follow ends: by its last push,
// the producer's error, its finish, or the producer waiting at the bound.
enum class RunEnd { LastPush, ProducerError, Finish, Bound };

struct RunCase {
    const char* name;
    RunEnd end;
};

class RunOfFrames : public ::testing::TestWithParam<RunCase> {};

// A consumer asleep in recv is woken once for a whole run, at its end, and
// takes every frame of it without sleeping again. A run that ends with the
// producer waiting at the bound wakes the consumer before the producer
// sleeps: else each would wait for the other (here, until the consumer's
// deadline, with no wake-up counted).
TEST_P(RunOfFrames, WakesAnAsleepConsumerOnceAtItsEnd) {
    constexpr std::size_t RUN = 3;
    constexpr std::size_t BODY = 100;
    const std::size_t charge = FRAME_HEADER_LEN + BODY + QUEUE_SLOT_CHARGE;
    const RunEnd end = GetParam().end;
    ReceivePool pool;
    EndlessFrames source(BODY, 'x');
    FrameReader frames(source, pool);
    // At the bound the run's frames fill it exactly.
    FrameQueue queue(end == RunEnd::Bound ? std::optional(RUN * charge) : std::nullopt);
    // What the consumer is to take: the run, and the frame, error or end after it.
    const std::size_t frames_expected = end == RunEnd::LastPush ? RUN + 1 : RUN;
    const bool end_expected = end == RunEnd::ProducerError || end == RunEnd::Finish;
    std::size_t frames_taken = 0;
    std::optional<std::expected<IoResult<QueuedFrame>, RecvError>> last;
    std::thread consumer([&] {
        const auto deadline = SteadyClock::now() + testing::THREAD_END_LIMIT;
        while (frames_taken < frames_expected) {
            auto item = queue.recv(deadline);
            if (!item || !*item) {
                last.emplace(std::move(item));
                return;
            }
            ++frames_taken;
        }
        if (end_expected)
            last.emplace(queue.recv(deadline));
    });
    const auto limit = SteadyClock::now() + testing::THREAD_END_LIMIT;
    while (!queue.consumer_asleep() && SteadyClock::now() < limit)
        std::this_thread::yield();
    ASSERT_TRUE(queue.consumer_asleep()) << "the consumer never went to sleep";
    for (std::size_t i = 0; i < RUN; ++i) {
        ASSERT_TRUE(queue.push(frames.next().value(), true));
        EXPECT_EQ(queue.consumer_wakes(), 0u) << "woken by frame " << i << " of the run";
        EXPECT_TRUE(queue.consumer_asleep());
    }
    switch (end) {
        case RunEnd::LastPush:
            ASSERT_TRUE(queue.push(frames.next().value()));
            break;
        case RunEnd::ProducerError:
            ASSERT_TRUE(queue.push_error(short_read()));
            break;
        case RunEnd::Finish:
            queue.finish();
            break;
        case RunEnd::Bound:
            // Returns once the consumer has taken enough: it was woken first.
            ASSERT_TRUE(queue.wait_for_room());
            break;
    }
    consumer.join();
    EXPECT_EQ(frames_taken, frames_expected);
    EXPECT_EQ(queue.consumer_wakes(), 1u);
    if (end == RunEnd::ProducerError) {
        ASSERT_TRUE(last && *last);
        EXPECT_EQ((*last)->error(), short_read());
    } else if (end == RunEnd::Finish) {
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, std::unexpected(RecvError::Disconnected));
    } else {
        EXPECT_FALSE(last.has_value()) << "the consumer ended without every frame";
    }
}

INSTANTIATE_TEST_SUITE_P(FrameQueue, RunOfFrames,
                         ::testing::Values(RunCase{"LastPush", RunEnd::LastPush},
                                           RunCase{"ProducerError", RunEnd::ProducerError},
                                           RunCase{"Finish", RunEnd::Finish},
                                           RunCase{"Bound", RunEnd::Bound}),
                         [](const auto& test) { return std::string(test.param.name); });

// A run ends at its RUN_MOST-th frame at the latest, whatever follows: a
// read of thousands of small frames wakes an owner asleep for each RUN_MOST
// of them. Its corners: one frame short of it wakes nobody, the frame that
// reaches it wakes the consumer, and the next run is counted anew.
TEST(FrameQueue, ARunWakesAnAsleepConsumerAtItsLongestAnyway) {
    constexpr std::size_t MOST = FrameQueue::RUN_MOST;
    ReceivePool pool;
    EndlessFrames source(10, 'x');
    FrameReader frames(source, pool);
    FrameQueue queue;
    for (std::uint64_t round = 0; round < 2; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        std::size_t taken = 0;
        std::thread consumer([&] {
            const auto deadline = SteadyClock::now() + testing::THREAD_END_LIMIT;
            while (taken < MOST) {
                auto item = queue.recv(deadline);
                if (!item || !*item)
                    return;
                ++taken;
            }
        });
        const auto limit = SteadyClock::now() + testing::THREAD_END_LIMIT;
        while (!queue.consumer_asleep() && SteadyClock::now() < limit)
            std::this_thread::yield();
        ASSERT_TRUE(queue.consumer_asleep()) << "the consumer never went to sleep";
        for (std::size_t i = 0; i + 1 < MOST; ++i)
            ASSERT_TRUE(queue.push(frames.next().value(), true));
        EXPECT_EQ(queue.consumer_wakes(), round) << "woken before the run's longest";
        EXPECT_TRUE(queue.consumer_asleep());
        ASSERT_TRUE(queue.push(frames.next().value(), true));
        consumer.join();
        EXPECT_EQ(taken, MOST);
        EXPECT_EQ(queue.consumer_wakes(), round + 1);
    }
}

// A run delays only the wake-up of a consumer asleep: one that is not takes
// each frame as soon as it is queued, an event loop's handle is set by the
// first, and a consumer that goes to sleep while a run is queued does not
// sleep at all.
TEST(FrameQueue, AnUnfinishedRunIsTakenAtOnceByAConsumerAwake) {
    ReceivePool pool;
    EndlessFrames source(10, 'x');
    FrameReader frames(source, pool);
    FrameQueue queue;
    const auto handle = queue.readiness();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(queue.push(frames.next().value(), true));
    pollfd polled{*handle, POLLIN, 0};
    EXPECT_EQ(::poll(&polled, 1, 0), 1) << "the handle waits for the end of the run";
    auto first = queue.try_recv();
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(queue.push(frames.next().value(), true));
    // With a deadline far off: it returns at once, and nobody was woken.
    auto second = queue.recv(SteadyClock::now() + testing::THREAD_END_LIMIT);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(queue.consumer_wakes(), 0u);
    EXPECT_EQ(queue.try_recv(), std::unexpected(RecvError::Timeout));
}

// ---- Through a real connection ------------------------------------------

constexpr std::size_t CHUNK = 48 * 1024;

std::string output_frame(std::uint64_t seq, const std::string& data_b64) {
    const std::string body =
        R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":)" +
        std::to_string(seq) + R"(,"data_b64":")" + data_b64 + R"("}})";
    return testing::frame_bytes(body);
}

std::vector<std::uint8_t> chunk_data(std::uint64_t seq) {
    std::vector<std::uint8_t> data(CHUNK);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + seq);
    return data;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Waits until the reader has queued at least `bytes`; false at the limit.
bool wait_for_queued(const BrainClient& client, std::size_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + testing::THREAD_END_LIMIT;
    while (client.queued_bytes() < bytes) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A broker that writes `count` output frames as fast as the socket takes
// them, then holds the connection until told to close it.
class FloodingBroker {
  public:
    explicit FloodingBroker(std::uint64_t count)
        : name_(testing::fresh_socket_name()),
          listener_(testing::set_up(qel::ipc::bind(name_), "binding " + name_)) {
        thread_ = std::thread([this, count] {
            flood(count);
            done_.count_down();
        });
    }
    ~FloodingBroker() { thread_.join(); }
    const std::string& name() const { return name_; }
    std::uint64_t written() const { return written_.load(); }
    void wait_done() { done_.wait(); }

  private:
    // A brain that never comes, or never says its Hello, fails the test.
    void flood(std::uint64_t count) {
        auto stream = listener_.accept(SteadyClock::now() + testing::BrokerUnderTest::PATIENCE);
        ASSERT_TRUE(stream) << "the flooding broker had no brain: " << stream.error();
        ASSERT_TRUE(read_hello(*stream, Role::Brain));
        for (std::uint64_t seq = 0; seq < count; ++seq) {
            const std::string frame = output_frame(seq, encode_base64(chunk_data(seq)));
            if (!write_all(*stream, std::as_bytes(std::span(frame))))
                break;
            written_ = seq + 1;
        }
    }

    std::string name_;
    IpcListener listener_;
    std::atomic<std::uint64_t> written_{0};
    std::latch done_{1};
    std::thread thread_;
};

// The brain takes nothing while the broker floods: the reader stops at the
// bound and the broker's writes wait in the kernel. Then every event comes,
// in order.
TEST(BoundedBrain, AFloodStopsAtTheBoundAndLosesNothing) {
    constexpr std::size_t LIMIT = 8 * 1024 * 1024;
    constexpr std::uint64_t COUNT = 600;  // about 38 MiB of frames
    const std::size_t frame_size = output_frame(0, encode_base64(chunk_data(0))).size();
    const std::size_t rss_before = resident_bytes();
    FloodingBroker broker(COUNT);
    auto client = connect_pump(broker.name(), 10s, PumpOptions{LIMIT}).value();

    // The reader fills the queue up to the bound...
    ASSERT_TRUE(wait_for_queued(client, LIMIT)) << client.queued_bytes() << " bytes queued";
    // ...and stays there, however long the owner takes nothing.
    std::size_t written = broker.written();
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(10ms);
        // Past the bound by less than one frame and its block's tail.
        EXPECT_LE(client.queued_bytes(), LIMIT + frame_size + ReceivePool::BLOCK_SIZE);
        written = broker.written();
    }
    EXPECT_LT(written, COUNT);
    // What the brain holds: the queue, a few blocks, the socket buffer is
    // the kernel's. Generous: the test's own allocations count too. (A
    // sanitizer's shadow memory would count as well: not measured there.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(resident_bytes(), rss_before + LIMIT + 24 * 1024 * 1024);
#else
    (void)rss_before;
#endif

    for (std::uint64_t seq = 0; seq < COUNT; ++seq) {
        auto event = client.next_event(client.read_deadline());
        ASSERT_TRUE(event) << "seq " << seq << ": " << event.error();
        const auto* chunk = std::get_if<OutputChunk>(&*event);
        ASSERT_NE(chunk, nullptr);
        ASSERT_EQ(chunk->seq, seq);
        ASSERT_EQ(chunk->data, chunk_data(seq));
    }
    broker.wait_done();
    EXPECT_EQ(broker.written(), COUNT);
}

// Without a bound the reader keeps reading: the same flood is queued whole.
TEST(BoundedBrain, WithoutABoundTheReaderNeverWaits) {
    constexpr std::uint64_t COUNT = 200;
    FloodingBroker broker(COUNT);
    auto client = connect_pump(broker.name(), 10s).value();
    broker.wait_done();
    EXPECT_EQ(broker.written(), COUNT);
    for (std::uint64_t seq = 0; seq < COUNT; ++seq)
        ASSERT_EQ(std::get<OutputChunk>(client.next_event(client.read_deadline()).value()).seq,
                  seq);
}

// A reader waiting for room ends when its client is dropped.
TEST(BoundedBrain, ADroppedClientEndsAReaderWaitingForRoom) {
    const int before = testing::threads_named("pump-ipc-reader");
    FloodingBroker broker(400);
    {
        auto client = connect_pump(broker.name(), 10s, PumpOptions{1024 * 1024}).value();
        ASSERT_TRUE(wait_for_queued(client, 1024 * 1024))
            << client.queued_bytes() << " bytes queued";
        EXPECT_EQ(testing::threads_named("pump-ipc-reader"), before + 1);
    }
    testing::wait_for_threads_to_end("pump-ipc-reader", before);
    // The connection closed with the reader: the broker's writes fail.
    broker.wait_done();
    EXPECT_LT(broker.written(), 400u);
}

}  // namespace
}  // namespace qel::ipc
