// What the owner's envelope reading asks of the allocator, read after read,
// and what becomes of an allocation that fails: an OutOfMemory error, never
// an exception through a caller or std::terminate on the reader thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/frame/envelope.hpp>

#include "frame/envelope_reader.hpp"
#include "support/counting_new.hpp"
#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"
#ifndef _WIN32
#include "support/threads.hpp"
#endif

namespace qel::ipc {
namespace {

// Bytes asked by the thread that runs the test, so that a broker or reader
// thread beside it does not blur the count.
using testing::heap::asked_here;
// Any single allocation larger than its size fails, on every thread.
using testing::heap::RefuseAbove;

using namespace std::chrono_literals;
using testing::frame_bytes;
using testing::ScriptedBroker;
using testing::send_raw;

std::string error_envelope(std::size_t message_size, char fill = 'e') {
    return R"({"protocol_version":1,"kind":"error","payload":{"message":")" +
           std::string(message_size, fill) + R"("}})";
}

// A "sessions"-like reply: many small objects, which cost far more as JSON
// values than as text.
std::string session_list_envelope(std::size_t sessions) {
    std::string text = R"({"protocol_version":1,"kind":"sessions","payload":{"sessions":[)";
    for (std::size_t i = 0; i < sessions; ++i) {
        if (i > 0)
            text += ',';
        text += R"({"session_id":)" + std::to_string(i) + R"(,"name":"shell )" + std::to_string(i) +
                R"(","cols":80,"rows":24})";
    }
    return text + "]}}";
}

// An array-form envelope whose payload is `items` zeros: 2 bytes of text and
// a whole JSON value each.
std::string zeros_envelope(std::size_t items, bool array_form) {
    std::string zeros;
    zeros.reserve(items * 2);
    for (std::size_t i = 0; i < items; ++i)
        zeros += i == 0 ? "0" : ",0";
    if (array_form)
        return R"([1,"zeros",[)" + zeros + "]]";
    return R"({"protocol_version":1,"kind":"zeros","payload":[)" + zeros + "]}";
}

// ---- Memory per read ------------------------------------------------------

TEST(EnvelopeReaderMemory, ManyLargeDocumentsAskTheSameForEachRead) {
    // Sizes cycle, so that a read comes after larger and smaller ones.
    const std::vector<std::string> texts = {error_envelope(20'000), session_list_envelope(400),
                                            error_envelope(70'000), session_list_envelope(40)};
    EnvelopeReader reader;
    constexpr std::size_t ROUNDS = 1500;
    // What each text's reads asked, round by round.
    std::vector<std::vector<std::size_t>> asked(texts.size());
    for (std::size_t round = 0; round < ROUNDS; ++round) {
        for (std::size_t t = 0; t < texts.size(); ++t) {
            const std::size_t before = asked_here;
            auto view = reader.read(texts[t]);
            ASSERT_TRUE(view) << view.error();
            reader.clear();
            asked[t].push_back(asked_here - before);
        }
    }
    for (std::size_t t = 0; t < texts.size(); ++t) {
        SCOPED_TRACE(t);
        // After the first rounds, every read asks what the second asked:
        // nothing grows with the number of reads.
        const auto steady = std::vector<std::size_t>(asked[t].begin() + 2, asked[t].end());
        EXPECT_EQ(*std::max_element(steady.begin(), steady.end()), asked[t][1]);
        // And no read asks much more than its document needs.
        EXPECT_LE(asked[t][0], 8 * texts[t].size() + 64 * 1024);
    }
}

TEST(EnvelopeReaderMemory, WhatARareLargeDocumentTookGoesBack) {
    EnvelopeReader reader;
    const std::string small = error_envelope(100);
    ASSERT_TRUE(reader.read(small));
    reader.clear();
    const std::size_t baseline = reader.held_bytes();

    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"4 MB text", error_envelope(4'000'000)},
        {"300k values", zeros_envelope(300'000, false)},
        {"20 MB text", error_envelope(20'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(reader.read(c.text));
        EXPECT_GT(reader.held_bytes(), baseline);
        reader.clear();
        // Past 8 MiB it goes back at once; the rest after a few reads.
        EXPECT_LE(reader.held_bytes(), baseline + (std::size_t{8} << 20));
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(reader.read(small));
            reader.clear();
        }
        EXPECT_EQ(reader.held_bytes(), baseline);
    }
}

TEST(NextEventMemory, ThousandsOfLargeErrorsAskTheSameForEachEvent) {
    constexpr std::size_t EVENTS = 2000;
    const std::size_t sizes[] = {20'000, 45'000, 5'000};
    std::vector<testing::BrokerStep> steps;
    for (std::size_t i = 0; i < EVENTS; ++i)
        steps.push_back(send_raw(frame_bytes(error_envelope(sizes[i % 3], char('a' + i % 26)))));
    ScriptedBroker broker(std::move(steps));
    auto brain = connect_pump(broker.name(), 10s);
    ASSERT_TRUE(brain) << brain.error();

    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < EVENTS; ++i) {
        const std::size_t before = asked_here;
        auto event = brain->next_event(brain->read_deadline());
        asked.push_back(asked_here - before);
        ASSERT_TRUE(event) << event.error();
        auto* error = std::get_if<ErrorEvent>(&*event);
        ASSERT_NE(error, nullptr);
        ASSERT_EQ(error->message, std::string(sizes[i % 3], char('a' + i % 26)));
    }
    // The event's own text is the larger part of what each one asks; the
    // rest stays the same from the first events to the last.
    for (std::size_t i = 3; i < EVENTS; ++i) {
        ASSERT_LE(asked[i], asked[i % 3]) << "event " << i;
        ASSERT_LE(asked[i], 2 * sizes[i % 3] + 4096) << "event " << i;
    }
}

// ---- Allocations that fail ------------------------------------------------

constexpr std::size_t REFUSED = std::size_t{1} << 20;

TEST(OutOfMemory, DecodingComesBackAsAnErrorAndLeavesTheReaderUsable) {
    const std::string texts[] = {zeros_envelope(1'000'000, true), zeros_envelope(1'000'000, false),
                                 error_envelope(3'000'000)};
    EnvelopeReader reader;
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        {
            RefuseAbove refuse(REFUSED);
            auto decoded = decode_envelope(text);
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), out_of_memory());
            auto view = reader.read(text);
            ASSERT_FALSE(view);
            EXPECT_EQ(view.error(), out_of_memory());
        }
        // Given the memory, the same reader reads it.
        auto view = reader.read(text);
        ASSERT_TRUE(view) << view.error();
        EXPECT_EQ(view->to_envelope(), *decode_envelope(text));
    }
    EXPECT_EQ(out_of_memory().kind(), ErrorKind::OutOfMemory);
    EXPECT_EQ(out_of_memory().message(), "out of memory");
}

TEST(OutOfMemory, OnTheOwnersThreadTheEventFailsAndTheNextOneComes) {
    const std::string large = frame_bytes(zeros_envelope(1'000'000, false));
    const std::string after = frame_bytes(error_envelope(10, 'z'));
    ScriptedBroker broker({send_raw(large), send_raw(after)});
    auto brain = connect_pump(broker.name(), 10s);
    ASSERT_TRUE(brain) << brain.error();
    {
        RefuseAbove refuse(REFUSED);
        auto event = brain->next_event(brain->read_deadline());
        ASSERT_FALSE(event);
        EXPECT_EQ(event.error(), out_of_memory());
    }
    auto event = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(event) << event.error();
    EXPECT_EQ(std::get<ErrorEvent>(*event).message, std::string(10, 'z'));
}

TEST(OutOfMemory, OnTheReaderThreadItIsTheReadersLastError) {
    // Array form: the reader decodes it itself.
    const std::string large = frame_bytes(zeros_envelope(2'000'000, true));
    const std::string before = frame_bytes(error_envelope(10, 'a'));
    ScriptedBroker broker({send_raw(before), send_raw(large), testing::until_resumed()});
    RefuseAbove refuse(REFUSED);
    auto brain = connect_pump(broker.name(), 10s);
    ASSERT_TRUE(brain) << brain.error();
    auto first = brain->next_event(brain->read_deadline());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(std::get<ErrorEvent>(*first).message, std::string(10, 'a'));
    auto failed = brain->next_event(brain->read_deadline());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), out_of_memory());
    auto ended = brain->next_event(brain->read_deadline());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), ErrorKind::UnexpectedEof);
    broker.resume();
}

// ---- A client dropped in the middle of a large frame ------------------------

#ifndef _WIN32
// The reader holds a block of its own for the frame it is filling. Dropped
// mid-frame, the client leaves the reader to end on what the broker does
// next, and the block goes back with it (LeakSanitizer checks the rest).
TEST(DroppedMidFrame, TheReaderEndsOnTheRestOrOnTheClose) {
    ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
    const std::string whole = frame_bytes(error_envelope(3'000'000, 'm'));
    const std::string first_half = whole.substr(0, whole.size() / 2);
    const std::string second_half = whole.substr(whole.size() / 2);
    for (const bool broker_finishes_the_frame : {true, false}) {
        SCOPED_TRACE(broker_finishes_the_frame ? "the rest of the frame" : "the broker closes");
        std::vector<testing::BrokerStep> steps = {send_raw(first_half), testing::signal_test(),
                                                  testing::until_resumed()};
        if (broker_finishes_the_frame) {
            steps.push_back(send_raw(second_half));
            steps.push_back(testing::until_resumed());
        }
        ScriptedBroker broker(std::move(steps));
        {
            auto brain = connect_pump(broker.name(), 10s);
            ASSERT_TRUE(brain) << brain.error();
            ASSERT_TRUE(broker.await_signal(10s));
        }
        EXPECT_EQ(testing::threads_named("pump-ipc-reader"), 1);
        broker.resume();
        ASSERT_NO_FATAL_FAILURE(testing::wait_for_threads_to_end("pump-ipc-reader"));
        broker.finish();
    }
}
#endif

// ---- The counting operator new itself --------------------------------------

// What the replacement counts, block by block, on the thread that asks and on
// every thread; alignment kept; and the requests it is told to fail, failed
// once or while told, the others served. (The operators are called as
// functions: a new-expression whose block is never used may be left out.)
TEST(CountingNew, CountsWhatIsAskedAndHeldAndFailsWhatItIsTold) {
    namespace heap = testing::heap;
    constexpr std::size_t WIDE = 256;
    const std::size_t asked_at_start = heap::asked_here;
    const std::size_t held_at_start = heap::in_use.load();
    std::size_t asked = 0;
    std::size_t held = 0;
    std::size_t large_calls = 0;
    std::size_t peak = 0;
    std::uintptr_t wide_address = 0;
    {
        const heap::CountFrom large(4096);
        heap::reset_peak();
        void* block = ::operator new[](5000);
        void* small = ::operator new(100);
        void* wide = ::operator new (WIDE, std::align_val_t{WIDE});
        void* spare = ::operator new(10, std::nothrow);
        wide_address = reinterpret_cast<std::uintptr_t>(wide);
        asked = heap::asked_here - asked_at_start;
        held = heap::in_use.load() - held_at_start;
        large_calls = large.calls();
        ::operator delete(spare, std::nothrow);
        ::operator delete (wide, std::align_val_t{WIDE});
        ::operator delete(small, 100);
        ::operator delete[](block);
        peak = heap::peak.load() - held_at_start;
    }
    const std::size_t held_at_end = heap::in_use.load();
    EXPECT_EQ(asked, 5000u + 100 + WIDE + 10);
    EXPECT_GE(held, asked);
    EXPECT_EQ(wide_address % WIDE, 0u);
    EXPECT_GE(large_calls, 1u);
    EXPECT_GE(peak, asked);
    EXPECT_EQ(held_at_end, held_at_start);

    // The nth request from now fails, once; one that never comes fails none.
    bool second_failed = false;
    void* third = nullptr;
    bool not_come = true;
    {
        const heap::FailNthHere failing(1);
        void* first = ::operator new(1);
        try {
            ::operator delete(::operator new(1));
        } catch (const std::bad_alloc&) {
            second_failed = true;
        }
        third = ::operator new(1);
        not_come = failing.not_come();
        ::operator delete(first);
        ::operator delete(third);
    }
    EXPECT_TRUE(second_failed);
    EXPECT_NE(third, nullptr);
    EXPECT_FALSE(not_come);
    {
        const heap::FailNthHere failing(5);
        ::operator delete(::operator new(1));
        not_come = failing.not_come();
    }
    EXPECT_TRUE(not_come);

    // While refused, every request of this thread fails, the nothrow form
    // with nullptr; then they are served again.
    bool refused = false;
    void* nothing = nullptr;
    {
        const heap::RefuseHere refusing;
        try {
            ::operator delete[](::operator new[](8));
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        nothing = ::operator new(8, std::nothrow);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(nothing, nullptr);
    void* served = ::operator new(8);
    EXPECT_NE(served, nullptr);
    ::operator delete(served);
}

}  // namespace
}  // namespace qel::ipc
