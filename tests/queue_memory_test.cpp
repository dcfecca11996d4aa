// What the bounded queue counts against its bound is what its frames really
// hold. Every byte asked of the heap in this binary is counted
// (support/counting_new.hpp) and receive blocks are counted by their pool, so a
// queue filled to its bound with frames of each shape of traffic can be
// weighed: the memory held must stay within queued_bytes() (plus the block
// the reader is filling), and queued_bytes() within the bound plus one
// frame's charge.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

#include "codec/frame_queue.hpp"
#include "frame/envelope_reader.hpp"
#include "support/counting_new.hpp"
#include "support/fake_stream.hpp"
#include "support/scripted_broker.hpp"
#include "support/threads.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t{1} << 20;

std::size_t heap_bytes() {
    return testing::heap::in_use.load(std::memory_order_relaxed);
}

using testing::frame_bytes;

// ---- Shapes of traffic ----------------------------------------------------

std::string data_frame_body(std::uint64_t seq, std::size_t data_size) {
    std::vector<std::uint8_t> data(data_size);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + seq);
    return R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":)" +
           std::to_string(seq) + R"(,"data_b64":")" + encode_base64(data) + R"("}})";
}

std::string small_event_body(std::uint64_t seq) {
    return R"({"protocol_version":1,"kind":"size","payload":{"session_id":1,"seq":)" +
           std::to_string(seq) + R"(,"cols":80,"rows":24}})";
}

std::string small_array_event_body(std::uint64_t seq) {
    return R"([1,"size",{"session_id":1,"seq":)" + std::to_string(seq) + "}]";
}

// A payload of many two-byte items, each of which becomes a whole JSON value.
std::string tiny_items_body(std::uint64_t seq, std::size_t text_size) {
    std::string body = R"([1,"items",[)" + std::to_string(seq);
    while (body.size() + 4 < text_size)
        body += ",0";
    return body + "]]";
}

std::string deep_body(std::uint64_t seq) {
    std::string body = R"([1,"deep",[)" + std::to_string(seq);
    const std::string one =
        "," + std::string(MAX_JSON_DEPTH - 8, '[') + "0" + std::string(MAX_JSON_DEPTH - 8, ']');
    while (body.size() < 64 * 1024)
        body += one;
    return body + "]]";
}

std::string wide_body(std::uint64_t seq) {
    std::string body = R"([1,"wide",{"seq":)" + std::to_string(seq);
    for (int i = 0; body.size() < 256 * 1024; ++i)
        body += ",\"k" + std::to_string(i) + "\":0";
    return body + "}]";
}

std::string long_string_body(std::uint64_t seq, std::size_t text_size) {
    const std::string head = "[1,\"text\",\"" + std::to_string(seq);
    return head + std::string(text_size - head.size() - 2, 'x') + "\"]";
}

struct Shape {
    const char* name;
    std::function<std::string(std::uint64_t)> body;
};

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"compact data frames", [](std::uint64_t s) { return data_frame_body(s, 48 * 1024); }},
        {"small object-form events", small_event_body},
        {"small array-form events", small_array_event_body},
        {"array-form envelopes of tiny items",
         [](std::uint64_t s) { return tiny_items_body(s, MiB); }},
        {"deep payloads", deep_body},
        {"wide payloads", wide_body},
        {"16 MiB data frames",
         [](std::uint64_t s) { return data_frame_body(s, 12 * MiB - 64 * 1024); }},
        {"16 MiB string payloads",
         [](std::uint64_t s) { return long_string_body(s, MAX_FRAME_LEN - 64); }},
    };
    return all;
}

const Shape& shape_named(std::string_view name) {
    for (const auto& shape : shapes())
        if (name == shape.name)
            return shape;
    throw std::invalid_argument("no such shape");
}

// Endless copies of one frame, read where the caller keeps it.
class RepeatedFrame {
  public:
    explicit RepeatedFrame(std::string_view frame) : frame_(frame) {}
    IoResult<std::size_t> read(std::span<std::byte> buffer) {
        const std::size_t n = std::min(buffer.size(), frame_.size() - at_);
        std::memcpy(buffer.data(), frame_.data() + at_, n);
        at_ = (at_ + n) % frame_.size();
        return n;
    }

  private:
    std::string_view frame_;
    std::size_t at_ = 0;
};

// As the brain's reader queues a frame: a body it is sure is an envelope
// as its bytes, any other decoded.
QueuedFrame queued(FrameBytes frame) {
    if (surely_an_envelope(frame.body()))
        return QueuedFrame(std::move(frame));
    return QueuedFrame::decode(frame).value();
}

// ---- Charges ---------------------------------------------------------------

// A decoded envelope is charged exactly the heap it holds, its frame's share
// of a block and its slots: nothing it holds is left out, and nothing made up.
TEST(QueuedFrameCharge, ADecodedEnvelopeIsChargedTheHeapItHolds) {
    const std::vector<std::string> bodies = {
        R"([1,"size"])",
        R"([1,"size",{"session_id":1,"cols":80,"rows":24}])",
        R"([1,"a kind too long to stay inside its string",{"session_id":1}])",
        R"({"kind":"size","protocol_version":1,"payload":{"a":[1,2,3],"b":"text"}})",
        R"([1,"k",")" + std::string(5000, 'y') + R"("])",
        tiny_items_body(0, 4096),
        R"([1,"k",[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]])",
        R"([1,"k",{"a":{"b":{"c":[{"d":1.5},{"e":null}]}}}])",
    };
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        ReceivePool pool;
        const std::string text = frame_bytes(body);
        RepeatedFrame source(text);
        FrameReader frames(source, pool);
        FrameBytes frame = frames.next().value();
        const std::size_t before = heap_bytes();
        QueuedFrame item = QueuedFrame::decode(frame).value();
        const std::size_t held = heap_bytes() - before;
        EXPECT_EQ(item.charge, frame.charge() + held + QUEUE_SLOT_CHARGE);
        // What it was charged goes when it goes.
        item = QueuedFrame();
        EXPECT_EQ(heap_bytes(), before);
    }
}

TEST(QueuedFrameCharge, BytesAreChargedTheirShareOfTheBlockAndTheirSlots) {
    ReceivePool pool;
    const std::string text = frame_bytes(small_event_body(0));
    RepeatedFrame source(text);
    FrameReader frames(source, pool);
    FrameBytes frame = frames.next().value();
    const std::size_t share = frame.charge();
    ASSERT_GE(share, FRAME_HEADER_LEN + small_event_body(0).size());
    EXPECT_EQ(QueuedFrame(std::move(frame)).charge, share + QUEUE_SLOT_CHARGE);
    // The slot charge covers a ring twice as large as what it holds.
    EXPECT_EQ(QUEUE_SLOT_CHARGE, 2 * sizeof(QueuedFrame));
}

// A decoded payload stays in the memory it was charged for on its way
// through the queue, whichever slot of the ring it passes: a slot is never
// assigned to, which would copy the payload into the memory of the one
// before it.
TEST(FrameQueueMemory, APayloadPassesTheQueueInItsOwnMemory) {
    ReceivePool pool;
    const std::string text = frame_bytes(R"([1,"size",{"session_id":1,"cols":80,"rows":24}])");
    RepeatedFrame source(text);
    FrameReader frames(source, pool);
    FrameQueue queue;
    // Twice round the ring's first 64 slots.
    for (int i = 0; i < 130; ++i) {
        SCOPED_TRACE(i);
        QueuedFrame item = QueuedFrame::decode(frames.next().value()).value();
        const auto* memory = std::get<Envelope>(item.content).payload.storage().get();
        const std::size_t heap_before = heap_bytes();
        ASSERT_TRUE(queue.push(std::move(item)));
        auto taken = queue.recv(std::nullopt);
        ASSERT_TRUE(taken && *taken);
        // Nothing allocated on the way, once the ring has its storage.
        if (i > 0) {
            EXPECT_EQ(heap_bytes(), heap_before);
        }
        EXPECT_EQ(std::get<Envelope>((*taken)->content).payload.storage().get(), memory);
    }
}

// ---- A queue filled to its bound --------------------------------------------

struct FillCase {
    const char* shape;
    std::size_t bound;
};

void PrintTo(const FillCase& c, std::ostream* out) {
    *out << c.shape << " at " << c.bound / MiB << " MiB";
}

class FilledQueue : public ::testing::TestWithParam<FillCase> {};

// The producer fills the queue as the reader does until it would wait; the
// owner takes nothing. Then the memory held is weighed against the charge.
TEST_P(FilledQueue, HoldsNoMoreThanItIsCharged) {
    const auto [shape_name, bound] = GetParam();
    const std::string frame_text = frame_bytes(shape_named(shape_name).body(7));
    const std::size_t heap_at_start = heap_bytes();
    std::size_t frames_queued = 0;
    std::size_t last_charge = 0;
    {
        ReceivePool pool;
        RepeatedFrame source(frame_text);
        FrameReader frames(source, pool);
        FrameQueue queue(bound);
        // What the pool, the reader and the queue hold before any frame.
        const std::size_t heap_before = heap_bytes();
        while (queue.queued_bytes() < bound) {
            ASSERT_TRUE(queue.wait_for_room());
            QueuedFrame item = queued(frames.next().value());
            last_charge = item.charge;
            ASSERT_TRUE(queue.push(std::move(item)));
            ++frames_queued;
        }
        const std::size_t heap = heap_bytes() - heap_before;
        // Blocks kept for reuse hold no frame; the shared block being filled
        // holds the frames cut from it (charged) and a tail that none is
        // charged. The ring's first 64 slots are there for any frame.
        const std::size_t blocks = pool.mapped_bytes() - pool.kept_bytes();
        const std::size_t outside_the_queue =
            ReceivePool::SHARED_CAPACITY + sizeof(detail::ReceiveBlock) + 64 * sizeof(QueuedFrame);
        EXPECT_LE(heap + blocks, queue.queued_bytes() + outside_the_queue)
            << frames_queued << " frames, the last charged " << last_charge << ", heap " << heap
            << ", blocks " << blocks;

        // The owner takes everything back: what was charged goes to zero.
        queue.close();
        EXPECT_EQ(queue.queued_bytes(), 0u);
    }
    EXPECT_EQ(heap_bytes(), heap_at_start);
}

INSTANTIATE_TEST_SUITE_P(EachShape, FilledQueue,
                         ::testing::Values(FillCase{"compact data frames", 4 * MiB},
                                           FillCase{"small object-form events", 4 * MiB},
                                           FillCase{"small object-form events", 64 * MiB},
                                           FillCase{"small array-form events", 4 * MiB},
                                           FillCase{"small array-form events", 64 * MiB},
                                           FillCase{"array-form envelopes of tiny items", 4 * MiB},
                                           FillCase{"array-form envelopes of tiny items", 64 * MiB},
                                           FillCase{"deep payloads", 4 * MiB},
                                           FillCase{"wide payloads", 4 * MiB},
                                           FillCase{"16 MiB data frames", 4 * MiB},
                                           FillCase{"16 MiB string payloads", 4 * MiB}),
                         [](const auto& test) {
                             std::string name = std::string(test.param.shape) + " " +
                                                std::to_string(test.param.bound / MiB) + " MiB";
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

// A ring that cannot grow refuses the frame and leaves the count as it was:
// otherwise the bound would shrink for good by what was never queued.
TEST(FrameQueueMemory, APushThatCannotGrowTheRingLeavesTheCountAlone) {
    ReceivePool pool;
    const std::string text = frame_bytes(small_event_body(0));
    RepeatedFrame source(text);
    FrameReader frames(source, pool);
    FrameQueue queue(64 * MiB);
    std::size_t pushed = 0;
    // The ring's first storage holds 64 frames; the 65th makes it grow.
    for (; pushed < 64; ++pushed)
        ASSERT_TRUE(queue.push(frames.next().value()));
    const std::size_t before = queue.queued_bytes();
    QueuedFrame refused(frames.next().value());
    bool threw = false;
    try {
        const testing::heap::RefuseHere refusing;
        queue.push(std::move(refused));
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    ASSERT_TRUE(threw);
    EXPECT_EQ(queue.queued_bytes(), before);

    // The queue goes on: one more frame, then all of them in order.
    ASSERT_TRUE(queue.push(frames.next().value()));
    for (std::size_t i = 0; i <= pushed; ++i) {
        auto item = queue.recv(std::nullopt);
        ASSERT_TRUE(item && *item);
        EXPECT_EQ(std::get<FrameBytes>((*item)->content).body(), small_event_body(0));
    }
    EXPECT_EQ(queue.queued_bytes(), 0u);
}

// ---- Through a real connection ---------------------------------------------

// A broker that sends frames of one shape, numbered, and then waits for the
// test: the brain's owner takes nothing until the reader stopped at the bound.
class ShapeFlood {
  public:
    ShapeFlood(const Shape& shape, std::size_t count)
        : broker_(script(shape, count)), count_(count) {}
    const std::string& name() const { return broker_.name(); }
    std::size_t count() const { return count_; }
    void end() { broker_.finish(); }

  private:
    static std::vector<testing::BrokerStep> script(const Shape& shape, std::size_t count) {
        std::vector<testing::BrokerStep> steps;
        std::string batch;
        for (std::uint64_t seq = 0; seq < count; ++seq) {
            batch += frame_bytes(shape.body(seq));
            if (batch.size() >= MiB) {
                steps.push_back(testing::send_raw(std::move(batch)));
                batch.clear();
            }
        }
        if (!batch.empty())
            steps.push_back(testing::send_raw(std::move(batch)));
        steps.push_back(testing::until_resumed());
        return steps;
    }

    testing::ScriptedBroker broker_;
    std::size_t count_;
};

// The charge of one frame of the shape, as the reader makes it.
std::size_t charge_of(const std::string& body) {
    ReceivePool pool;
    const std::string text = frame_bytes(body);
    RepeatedFrame source(text);
    FrameReader frames(source, pool);
    return queued(frames.next().value()).charge;
}

// The sequence number a frame of these shapes carries.
std::uint64_t seq_of(const Envelope& envelope) {
    const JsonValue& payload = envelope.payload;
    if (payload.is_array())
        return payload.as_array().at(0).to_number<std::uint64_t>();
    return payload.as_object().at("seq").to_number<std::uint64_t>();
}

class BoundedBrainMemory : public ::testing::TestWithParam<const char*> {};

// A brain whose owner takes nothing, flooded with one shape: the reader stops
// with the heap it holds within what the queue is charged, the charge within
// the bound and one frame, and then every frame comes, in order.
TEST_P(BoundedBrainMemory, TheReaderStopsWithinTheBound) {
    constexpr std::size_t BOUND = 4 * MiB;
    const Shape& shape = shape_named(GetParam());
    const std::size_t charge = charge_of(shape.body(0));
    // Enough for the bound twice over.
    const std::size_t count = 2 * BOUND / charge + 4;
    ShapeFlood broker(shape, count);
    // Room for the client itself: its scratch memory and the reader's state.
    constexpr std::size_t CLIENT = 256 * 1024;
    const std::size_t heap_before = heap_bytes();
    auto client = connect_pump(broker.name(), 10s, PumpOptions{BOUND}).value();

    const auto limit = std::chrono::steady_clock::now() + testing::THREAD_END_LIMIT;
    while (client.queued_bytes() < BOUND && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_GE(client.queued_bytes(), BOUND);
    // The reader pushed its last frame; it allocates nothing while it waits.
    const std::size_t queued_now = client.queued_bytes();
    const std::size_t heap = heap_bytes() - heap_before;
    EXPECT_LE(queued_now, BOUND + charge + ReceivePool::BLOCK_SIZE);
    EXPECT_LE(heap, queued_now + CLIENT) << "queued " << queued_now;

    for (std::uint64_t seq = 0; seq < count; ++seq) {
        auto envelope = client.recv_envelope(client.read_deadline());
        ASSERT_TRUE(envelope) << "seq " << seq << ": " << envelope.error();
        ASSERT_EQ(seq_of(*envelope), seq);
    }
    EXPECT_EQ(client.queued_bytes(), 0u);
    broker.end();
}

INSTANTIATE_TEST_SUITE_P(EachShape, BoundedBrainMemory,
                         ::testing::Values("small object-form events", "small array-form events",
                                           "array-form envelopes of tiny items", "deep payloads",
                                           "wide payloads"),
                         [](const auto& test) {
                             std::string name = test.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace qel::ipc
