// The broker's connection as states: reads on demand before the readiness
// handle is taken, with deadlines that pass during the test, handles that
// were moved from, a brain that dies with its requests unread, the ends and
// what they let go of, a sender waiting for room beside the counters,
// numbers under allocations that fail, a frame too large, the write queue's
// charge, and the goodbye.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include "broker/write_queue.hpp"
#include "support/broker_side.hpp"
#include "support/counting_new.hpp"
#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::BrokerUnderTest;
using testing::fresh_socket_name;
using testing::RawBrain;

// Limit on waiting for something the test is sure will come.
constexpr auto WAIT = 10s;

Deadline in(std::chrono::nanoseconds span) {
    return SteadyClock::now() + span;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::uint64_t conn_id_of(const IoResult<BrainRequest>& request) {
    EXPECT_TRUE(request) << request.error();
    if (!request)
        return UINT64_MAX;
    const auto* open = std::get_if<NetStreamOpenReq>(&*request);
    EXPECT_NE(open, nullptr);
    return open == nullptr ? UINT64_MAX : open->conn_id;
}

// Whether the handle is set, or becomes set within `wait`.
#ifdef _WIN32
bool is_set(BrainConnection::ReadinessHandle handle, std::chrono::milliseconds wait) {
    return WaitForSingleObject(handle, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}
#else
bool is_set(BrainConnection::ReadinessHandle handle, std::chrono::milliseconds wait) {
    pollfd polled{handle, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(wait.count())) == 1 && polled.revents == POLLIN;
}
#endif

// ---- Reads on demand, then the readiness handle ------------------------------

// Each way of reading on demand that comes before the readiness handle,
// with the deadline it used; the brain's requests come only after every
// one of those deadlines has passed.
TEST(BrokerReading, RequestsSentAfterEveryDeadlineHasPassedAllArrive) {
    struct Case {
        std::string name;
        // Reads on demand before the handle is taken; gives the latest
        // deadline it used.
        std::function<Deadline(BrokerUnderTest&, RawBrain&, std::optional<BrainConnection>&)>
            before;
    };
    const auto accept_now = [](BrokerUnderTest& broker, RawBrain&,
                               std::optional<BrainConnection>& brain) {
        brain.emplace(broker.accept());
    };
    const std::vector<Case> cases = {
        {"accept with a deadline",
         [](BrokerUnderTest& broker, RawBrain&, std::optional<BrainConnection>& brain) {
             const auto deadline = SteadyClock::now() + 150ms;
             brain.emplace(broker.accept_by(deadline));
             return Deadline(deadline);
         }},
        {"try_next_request",
         [&](BrokerUnderTest& broker, RawBrain& raw, std::optional<BrainConnection>& brain) {
             accept_now(broker, raw, brain);
             const Deadline now = SteadyClock::now();
             auto none = brain->try_next_request();
             EXPECT_TRUE(none && !*none);
             return now;
         }},
        {"next_request that timed out",
         [&](BrokerUnderTest& broker, RawBrain& raw, std::optional<BrainConnection>& brain) {
             accept_now(broker, raw, brain);
             const Deadline deadline = in(50ms);
             EXPECT_EQ(brain->next_request(deadline).error(), broker_read_deadline_elapsed());
             return deadline;
         }},
        {"next_request that succeeded",
         [&](BrokerUnderTest& broker, RawBrain& raw, std::optional<BrainConnection>& brain) {
             accept_now(broker, raw, brain);
             raw.request(0);
             const Deadline deadline = in(WAIT);
             EXPECT_EQ(conn_id_of(brain->next_request(deadline)), 0u);
             // A short one after it, so that a deadline passes here too.
             const Deadline short_one = in(50ms);
             EXPECT_EQ(brain->next_request(short_one).error(), broker_read_deadline_elapsed());
             return short_one;
         }},
        {"nothing",
         [&](BrokerUnderTest& broker, RawBrain& raw, std::optional<BrainConnection>& brain) {
             accept_now(broker, raw, brain);
             return Deadline(SteadyClock::now());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerUnderTest broker;
        RawBrain raw(broker.name);
        std::optional<BrainConnection> brain;
        const Deadline latest = c.before(broker, raw, brain);
        ASSERT_TRUE(brain);
        ASSERT_TRUE(brain->readiness_handle());
        // Every deadline the reads on demand used is behind us before the
        // brain says anything more.
        std::this_thread::sleep_until(*latest + 100ms);
        for (std::uint64_t id = 1; id <= 3; ++id)
            raw.request(id);
        for (std::uint64_t id = 1; id <= 3; ++id)
            EXPECT_EQ(conn_id_of(brain->next_request(in(WAIT))), id);
        EXPECT_TRUE(brain->connected());
        // And the brain still hears the broker.
        EXPECT_TRUE(brain->send_output(1, bytes_of("still here")));
        auto frame = read_frame(raw.stream);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->kind, "output");
    }
}

// A read on demand waiting without a deadline on another thread when the
// handle is taken: it ends with the frame it waited for, and the reading
// goes on from there.
TEST(BrokerReading, AReadInProgressEndsFirstAndNothingIsLost) {
    BrokerUnderTest broker;
    RawBrain raw(broker.name);
    BrainConnection brain = broker.accept();
    auto waiting = std::async(std::launch::async, [&] { return brain.next_request(std::nullopt); });
    // Not waited for: the handle is the same whether the read has begun.
    ASSERT_TRUE(brain.readiness_handle());
    for (std::uint64_t id = 1; id <= 3; ++id)
        raw.request(id);
    ASSERT_EQ(waiting.wait_for(WAIT), std::future_status::ready);
    std::vector<std::uint64_t> got{conn_id_of(waiting.get())};
    for (int i = 0; i < 2; ++i)
        got.push_back(conn_id_of(brain.next_request(in(WAIT))));
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3}));
}

// ---- Handles that were moved from -----------------------------------------

// The error a call gave, if any.
template <class T>
std::optional<IoError> error_of(const IoResult<T>& result) {
    if (result)
        return std::nullopt;
    return result.error();
}

TEST(MovedFrom, EveryCallOnABrainConnectionIsDefined) {
    BrokerUnderTest broker;
    RawBrain raw(broker.name);
    BrainConnection accepted = broker.accept();
    BrainConnection brain = std::move(accepted);
    BrainConnection& empty = accepted;  // NOLINT(bugprone-use-after-move)
    const IoError moved = handle_moved_from();
    EXPECT_EQ(moved, IoError(ErrorKind::NotConnected, "handle was moved from"));
    const std::uint8_t byte = 0;
    const std::vector<std::pair<std::string, std::function<std::optional<IoError>()>>> fallible = {
        {"send", [&] { return error_of(empty.send(ErrorEvent{"x"})); }},
        {"send numbered",
         [&] {
             return error_of(empty.send(OutputEvent{1, 0, ""}));
         }},
        {"send_envelope", [&] { return error_of(empty.send_envelope("x", JsonValue())); }},
        {"send_envelope whole",
         [&] { return error_of(empty.send_envelope(Envelope("x", JsonValue()))); }},
        {"send_output", [&] { return error_of(empty.send_output(1, std::span(&byte, 1))); }},
        {"send_stream_data",
         [&] { return error_of(empty.send_stream_data(1, std::span(&byte, 1))); }},
        {"send_stream_eof", [&] { return error_of(empty.send_stream_eof(1)); }},
        {"send_presence", [&] { return error_of(empty.send_presence("up", 1, "00")); }},
        {"drain", [&] { return error_of(empty.drain(std::nullopt)); }},
        {"next_request", [&] { return error_of(empty.next_request(std::nullopt)); }},
        {"recv_envelope", [&] { return error_of(empty.recv_envelope(std::nullopt)); }},
        {"try_next_request", [&] { return error_of(empty.try_next_request()); }},
        {"try_recv_envelope", [&] { return error_of(empty.try_recv_envelope()); }},
        {"readiness_handle", [&] { return error_of(empty.readiness_handle()); }},
        {"room_handle", [&] { return error_of(empty.room_handle()); }},
    };
    for (const auto& [call, run] : fallible) {
        SCOPED_TRACE(call);
        EXPECT_EQ(run(), moved);
    }
    EXPECT_EQ(empty.queued_bytes(), 0u);
    EXPECT_EQ(empty.next_output_seq(), 0u);
    EXPECT_EQ(empty.next_stream_seq(1), 0u);
    EXPECT_EQ(empty.next_presence_seq(), 0u);
    EXPECT_FALSE(empty.connected());
    EXPECT_EQ(empty.stats().sent.frames, 0u);
    EXPECT_EQ(empty.hello(), Hello(Role::Brain));
    empty.close();
    // The handle it moved to is whole.
    EXPECT_TRUE(brain.connected());
    EXPECT_EQ(brain.hello(), Hello(Role::Brain));
}

TEST(MovedFrom, EveryCallOnABrainClientIsDefined) {
    BrokerUnderTest broker;
    auto connected = connect_pump(broker.name, 200ms);
    ASSERT_TRUE(connected) << connected.error();
    BrainClient client = std::move(*connected);
    BrainClient& empty = *connected;  // NOLINT(bugprone-use-after-move)
    const IoError moved = handle_moved_from();
    const std::vector<std::pair<std::string, std::function<std::optional<IoError>()>>> fallible = {
        {"send_envelope", [&] { return error_of(empty.send_envelope("x", JsonValue())); }},
        {"recv_envelope", [&] { return error_of(empty.recv_envelope(std::nullopt)); }},
        {"next_event", [&] { return error_of(empty.next_event(std::nullopt)); }},
        {"try_next_event", [&] { return error_of(empty.try_next_event()); }},
        {"readiness_handle", [&] { return error_of(empty.readiness_handle()); }},
        {"open_net_stream", [&] { return error_of(empty.open_net_stream(1, std::nullopt)); }},
    };
    for (const auto& [call, run] : fallible) {
        SCOPED_TRACE(call);
        EXPECT_EQ(run(), moved);
    }
    EXPECT_EQ(empty.read_deadline(), std::nullopt);
    EXPECT_EQ(empty.read_timeout(), std::nullopt);
    EXPECT_EQ(empty.queued_bytes(), 0u);
    EXPECT_EQ(empty.intake().next_output_seq(), SequenceCounter{});
    EXPECT_EQ(empty.stats().sent.frames, 0u);
    empty.close();
    EXPECT_EQ(client.read_timeout(), std::chrono::nanoseconds(200ms));
    client.close();
}

TEST(MovedFrom, EveryCallOnAListenerAndTheTransportsHandlesIsDefined) {
    const std::string name = fresh_socket_name();
    auto bound = BrokerListener::bind(name);
    ASSERT_TRUE(bound);
    BrokerListener listener = std::move(*bound);
    EXPECT_EQ(bound->accept(SteadyClock::now()).error(), handle_moved_from());

    auto ipc_bound = qel::ipc::bind(fresh_socket_name());
    ASSERT_TRUE(ipc_bound);
    IpcListener ipc_listener = std::move(*ipc_bound);
    EXPECT_EQ(ipc_bound->accept(SteadyClock::now()).error(), handle_moved_from());

    auto stream = connect(name);
    ASSERT_TRUE(stream);
    IpcStream kept = std::move(*stream);
    std::array<std::byte, 4> buffer{};
    const auto piece = std::span<const std::byte>(buffer);
    EXPECT_EQ(stream->read(buffer).error(), handle_moved_from());
    EXPECT_EQ(stream->write(buffer).error(), handle_moved_from());
    EXPECT_EQ(stream->write_vectored(std::span(&piece, 1)).error(), handle_moved_from());
    EXPECT_EQ(stream->flush().error(), handle_moved_from());
    stream->shutdown();

    auto [read_half, write_half] = split(std::move(kept));
    IpcReadHalf reader = std::move(read_half);
    IpcWriteHalf writer = std::move(write_half);
    EXPECT_EQ(read_half.read(buffer).error(), handle_moved_from());
    EXPECT_EQ(read_half.read(buffer, SteadyClock::now()).error(), handle_moved_from());
    EXPECT_TRUE(read_half.peer_closed());
    read_half.shutdown();
    EXPECT_EQ(write_half.write(buffer).error(), handle_moved_from());
    EXPECT_EQ(write_half.write_vectored(std::span(&piece, 1)).error(), handle_moved_from());
    EXPECT_EQ(write_half.write_vectored_now(std::span(&piece, 1)).error(), handle_moved_from());
    EXPECT_EQ(write_half.flush().error(), handle_moved_from());
    EXPECT_TRUE(write_half.peer_closed());
    write_half.shutdown();
    write_half.stop_reads();
    // The halves they moved to still work.
    EXPECT_FALSE(writer.peer_closed());
    EXPECT_TRUE(send_hello(writer, Role::Brain));
    auto accepted = listener.accept(in(WAIT));
    EXPECT_TRUE(accepted) << accepted.error();
}

// ---- The brain gone, the reading ended --------------------------------------

// The brain dies with its requests unread, in an event loop that has not
// looked yet: the connection is down all the same. (A named pipe tells that
// its peer is gone only once what it sent is read: the reader thread has
// read it into the request queue, where it waits for the loop.)
TEST(BrokerEnd, ABrainThatDiedIsNotConnectedThoughWhatItSentIsUnread) {
    BrokerUnderTest broker;
    std::optional<RawBrain> raw(std::in_place, broker.name);
    BrainConnection brain = broker.accept();
    ASSERT_TRUE(brain.readiness_handle());
    for (std::uint64_t id = 0; id < 3; ++id)
        raw->request(id);
    EXPECT_TRUE(brain.connected());
    raw.reset();
    const auto give_up = SteadyClock::now() + WAIT;
    while (brain.connected() && SteadyClock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(brain.connected());
    // What it sent before it died still comes, then its end.
    EXPECT_EQ(conn_id_of(brain.next_request(in(WAIT))), 0u);
}

#ifndef _WIN32
// The descriptors this process holds open now.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}
#endif

// A connection the broker ended lets go of its socket at once, not when its
// handle is closed.
TEST(BrokerEnd, AnEndedConnectionLetsGoOfItsSocketWithTheHandleStillThere) {
#ifdef _WIN32
    GTEST_SKIP() << "a process's handles are not counted here";
#else
    BrokerUnderTest broker;
    RawBrain older_raw(broker.name);
    BrainConnection older = broker.accept();
    RawBrain newer_raw(broker.name);
    BrainConnection newer = broker.accept();
    EXPECT_EQ(older.next_request(in(WAIT)).error(), brain_replaced());
    const std::size_t replaced = open_descriptors();
    older.close();
    EXPECT_EQ(open_descriptors(), replaced) << "the replaced brain's socket stayed open";
    EXPECT_EQ(read_frame(older_raw.stream).error(), short_read());
#endif
}

// Each way the reading ends, asked by next_request alone or in an event
// loop with the readiness handle: the first call gives the end's own error,
// every later call (waiting or not) and a send give the reason it stands
// for, the connection is down, the handle stays set, and a brain still
// there sees the broker end the connection. The same rows on a socket read
// on demand and on a named pipe read by the reader thread.
TEST(BrokerReceive, EachEndOfTheReadingComesOnceThenEveryCallSaysWhy) {
    const IoError too_large = frame_too_large(MAX_FRAME_LEN + 1);
    EXPECT_EQ(reading_stopped(too_large),
              IoError(ErrorKind::ConnectionAborted,
                      "broker stopped reading the brain: frame too large: 16777217 bytes"));
    struct Ends {
        BrokerUnderTest& broker;
        std::optional<RawBrain>& raw;
        BrainConnection& brain;
        std::optional<RawBrain>& newer_raw;
        std::optional<BrainConnection>& newer;
    };
    struct Row {
        std::string name;
        std::function<void(Ends)> end;
        IoError first;
        IoError later;
        // What a send gives once the reading has ended, where that is the
        // reason (a brain that left fails the write with the system's word).
        std::optional<IoError> sent;
    };
    const std::string request = testing::frame_bytes(
        R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":1}})");
    const std::vector<Row> rows = {
        {"the brain left between frames", [](Ends e) { e.raw.reset(); }, brain_closed(),
         brain_closed(), std::nullopt},
        {"the brain left inside a frame",
         [&](Ends e) {
             e.raw->bytes(request.substr(0, request.size() - 1));
             e.raw.reset();
         },
         short_read(), brain_closed(), std::nullopt},
        {"a frame too large",
         [](Ends e) { e.raw->bytes(testing::length_bytes(std::uint32_t(MAX_FRAME_LEN + 1))); },
         too_large, reading_stopped(too_large), reading_stopped(too_large)},
        {"closed by the broker", [](Ends e) { e.brain.close(); }, closed_by_broker(),
         closed_by_broker(), closed_by_broker()},
        {"replaced by a newer brain",
         [](Ends e) {
             e.newer_raw.emplace(e.broker.name);
             e.newer.emplace(e.broker.accept());
         },
         brain_replaced(), brain_replaced(), brain_replaced()},
    };
    for (const bool handle_taken : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name +
                         (handle_taken ? ", with the readiness handle taken" : ", without it"));
            BrokerUnderTest broker;
            std::optional<RawBrain> raw(std::in_place, broker.name);
            BrainConnection brain = broker.accept();
            std::optional<BrainConnection::ReadinessHandle> handle;
            if (handle_taken) {
                auto taken = brain.readiness_handle();
                ASSERT_TRUE(taken) << taken.error();
                handle = *taken;
            }
            std::optional<RawBrain> newer_raw;
            std::optional<BrainConnection> newer;
            row.end({broker, raw, brain, newer_raw, newer});

            if (handle) {
                // As a loop takes it: bytes of a frame not yet whole may set
                // the handle for a try that gives nothing.
                IoResult<std::optional<BrainRequest>> tried = std::nullopt;
                const auto give_up = SteadyClock::now() + WAIT;
                while (tried && !*tried && SteadyClock::now() < give_up) {
                    ASSERT_TRUE(is_set(*handle, WAIT));
                    tried = brain.try_next_request();
                }
                EXPECT_EQ(error_of(tried), row.first);
            } else {
                EXPECT_EQ(error_of(brain.next_request(in(WAIT))), row.first);
            }
            EXPECT_FALSE(brain.connected());
            EXPECT_EQ(error_of(brain.next_request(in(WAIT))), row.later);
            EXPECT_EQ(error_of(brain.try_next_request()), row.later);
            EXPECT_EQ(error_of(brain.next_request(in(WAIT))), row.later);
            if (row.sent) {
                EXPECT_EQ(error_of(brain.send_output(1, bytes_of("x"))), *row.sent);
            }
            if (handle) {
                EXPECT_TRUE(is_set(*handle, 0ms)) << "the handle is not set for good";
            }
            // A brain still there sees the broker end the connection.
            if (raw) {
                EXPECT_EQ(read_frame(raw->stream).error().kind(), ErrorKind::UnexpectedEof);
            }
            if (HasFatalFailure())
                return;
        }
    }
}

// ---- Senders ----------------------------------------------------------------

// A sender waiting for room holds up neither the counters nor the counts.
TEST(BrokerSend, ASenderWaitingForRoomHoldsUpNoCountersNorCounts) {
    BrokerUnderTest broker({.max_write_queue_bytes = 4096, .write_timeout = std::nullopt});
    RawBrain raw(broker.name);
    BrainConnection brain = broker.accept();
    const std::vector<std::uint8_t> chunk(64 * 1024, 'x');
    // The brain reads nothing: sends go until one waits for room.
    std::atomic<std::uint64_t> sent{0};
    auto sender = std::async(std::launch::async, [&] {
        for (;;) {
            auto result = brain.send_output(1, chunk);
            if (!result)
                return result.error();
            ++sent;
        }
    });
    // Waiting for room, not passing through: the queue is full and the
    // sender has stopped. (The queue is full for a moment too while the
    // socket still takes each frame the writer hands it.)
    for (;;) {
        const std::uint64_t before = sent.load();
        std::this_thread::sleep_for(50ms);
        if (brain.queued_bytes() >= 4096 && sent.load() == before)
            break;
    }
    const std::uint64_t sent_before = sent.load();
    auto counters = std::async(std::launch::async, [&] {
        return std::pair(brain.next_output_seq(), brain.stats().write_queue.frames);
    });
    ASSERT_EQ(counters.wait_for(WAIT), std::future_status::ready) << "held up by the sender";
    const auto [next, frames] = counters.get();
    // The sender counts a send once it returned: the number read lies
    // between what it had counted and one more.
    EXPECT_GE(next, sent_before);
    EXPECT_LE(next, sent.load() + 1);
    EXPECT_GT(frames, 0u);
    // The waiting sender hears the end.
    brain.close();
    ASSERT_EQ(sender.wait_for(WAIT), std::future_status::ready);
    EXPECT_EQ(sender.get(), closed_by_broker());
}

// A send that never waits, and the handle that says when to send again: the
// same frames reach the brain, numbered without a gap, as sends that wait.
TEST(BrokerSend, ARefusedSendUsesNoNumberAndTheRoomHandleSaysWhenToSendAgain) {
    constexpr std::size_t bound = 8 * 1024;
    BrokerUnderTest broker({.max_write_queue_bytes = bound, .when_full = WhenWritesBackUp::Refuse});
    RawBrain raw(broker.name);
    BrainConnection brain = broker.accept();
    auto room = brain.room_handle();
    ASSERT_TRUE(room) << room.error();
    EXPECT_TRUE(is_set(*room, 0ms));
    const std::vector<std::uint8_t> chunk(4 * 1024, 'x');
    // The brain reads nothing until the queue is full.
    IoResult<void> sent;
    std::uint64_t numbered = 0;
    while ((sent = brain.send_output(1, chunk)))
        ++numbered;
    EXPECT_EQ(sent.error(), write_queue_full());
    EXPECT_EQ(sent.error(), IoError(ErrorKind::WouldBlock, "brain write queue full"));
    EXPECT_EQ(brain.next_output_seq(), numbered);
    EXPECT_FALSE(is_set(*room, 0ms));
    EXPECT_TRUE(brain.connected());
    // The brain reads: room comes back, the handle says so, sends go on.
    std::uint64_t read = 0;
    for (int round = 0; round < 3; ++round) {
        while (!is_set(*room, 0ms)) {
            // Every frame sent read, the writer may not have seen the last
            // one go yet: wait for it rather than read one that never comes.
            if (read == numbered) {
                ASSERT_TRUE(is_set(*room, WAIT));
                break;
            }
            auto frame = read_frame(raw.stream);
            ASSERT_TRUE(frame) << frame.error();
            EXPECT_EQ(frame->payload.as_object().at("seq").as_uint64(), read);
            ++read;
        }
        ASSERT_TRUE(brain.send_output(1, chunk));
        ++numbered;
    }
    // Everything arrives, numbered without a gap (read, not drained: a
    // named pipe holds little more than a frame, so the queue empties only
    // as the brain reads).
    while (read < numbered) {
        auto frame = read_frame(raw.stream);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->payload.as_object().at("seq").as_uint64(), read);
        ++read;
    }
    // Once the connection has ended, the handle is set for good.
    brain.close();
    EXPECT_TRUE(is_set(*room, 0ms));
}

// Every allocation of a send fails in turn, the first of a new stream's
// counter among them: a send that failed went out with no number, one that
// went out moved its counter, and none repeats or skips a number.
TEST(BrokerSend, AnAllocationThatFailsNeitherRepeatsNorSkipsANumber) {
    BrokerUnderTest broker;
    RawBrain raw(broker.name);
    BrainConnection brain = broker.accept();
    const auto data = bytes_of("a");
    std::uint64_t stream = 0;
    for (long nth = 0;; ++nth, ++stream) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        IoResult<void> first;
        bool all_done = false;
        {
            const testing::heap::FailNthHere failing(nth);
            first = brain.send_stream_data(stream, data);
            all_done = failing.not_come();
        }
        if (!first) {
            EXPECT_EQ(first.error(), out_of_memory());
            EXPECT_EQ(brain.next_stream_seq(stream), 0u);
            ASSERT_TRUE(brain.send_stream_data(stream, data));
        }
        ASSERT_TRUE(brain.send_stream_data(stream, data));
        for (std::uint64_t seq = 0; seq < 2; ++seq) {
            auto frame = read_frame(raw.stream);
            ASSERT_TRUE(frame) << frame.error();
            EXPECT_EQ(frame->payload.as_object().at("stream_id").as_uint64(), stream);
            EXPECT_EQ(frame->payload.as_object().at("seq").as_uint64(), seq);
        }
        if (all_done)
            break;
    }
    EXPECT_GT(stream, 0u) << "no allocation failed";
}

// ---- The goodbye --------------------------------------------------------------

BrokerOptions saying_goodbye(BrokerOptions options = {}) {
    options.say_goodbye = true;
    return options;
}

// Reads events until an error: the goodbye's, then the reader's end.
void expect_goodbye(BrainClient& client, const Goodbye& word) {
    for (;;) {
        auto event = client.next_event(in(WAIT));
        if (!event) {
            EXPECT_EQ(event.error(), broker_said_goodbye(word));
            break;
        }
    }
    EXPECT_EQ(client.next_event(in(WAIT)).error(), reader_ended());
    EXPECT_EQ(client.try_next_event().error(), reader_ended());
}

TEST(BrokerGoodbye, EachReasonReachesTheBrainAsItsOwnError) {
    const std::vector<std::pair<Goodbye, std::string>> texts = {
        {{"replaced", {}}, "broker ended the connection: a newer brain replaced this one"},
        {{"dropped", 4096},
         "broker ended the connection: this brain fell behind and its write queue reached "
         "4096 bytes"},
        {{"closed", {}}, "broker ended the connection: the broker closed it"},
        {{"frame_too_large", {}}, "broker ended the connection: this brain sent a frame too large"},
        {{"gone fishing", {}}, "broker ended the connection: gone fishing"},
    };
    for (const auto& [word, text] : texts)
        EXPECT_EQ(broker_said_goodbye(word), IoError(ErrorKind::ConnectionAborted, text));

    {
        SCOPED_TRACE("replaced");
        BrokerUnderTest broker(saying_goodbye());
        auto older = connect_pump(broker.name, std::nullopt);
        ASSERT_TRUE(older);
        BrainConnection older_end = broker.accept();
        ASSERT_TRUE(older_end.send_output(1, bytes_of("before")));
        auto newer = connect_pump(broker.name, std::nullopt);
        ASSERT_TRUE(newer);
        BrainConnection newer_end = broker.accept();
        expect_goodbye(*older, {"replaced", {}});
        EXPECT_EQ(older_end.next_request(in(WAIT)).error(), brain_replaced());
    }
    {
        SCOPED_TRACE("closed");
        BrokerUnderTest broker(saying_goodbye());
        auto client = connect_pump(broker.name, std::nullopt);
        ASSERT_TRUE(client);
        BrainConnection brain = broker.accept();
        brain.close();
        expect_goodbye(*client, {"closed", {}});
    }
    {
        SCOPED_TRACE("a frame too large");
        BrokerUnderTest broker(saying_goodbye());
        // The brain library never writes such a frame: the length goes out
        // by hand, and the goodbye is read as it arrives.
        RawBrain raw(broker.name);
        BrainConnection brain = broker.accept();
        raw.bytes(testing::length_bytes(std::uint32_t(MAX_FRAME_LEN + 1)));
        EXPECT_EQ(brain.next_request(in(WAIT)).error(), frame_too_large(MAX_FRAME_LEN + 1));
        auto last = read_frame(raw.stream);
        ASSERT_TRUE(last) << last.error();
        EXPECT_EQ(last->kind, Goodbye::KIND);
        auto word = decode_record<Goodbye>(last->payload);
        ASSERT_TRUE(word);
        EXPECT_EQ(*word, (Goodbye{"frame_too_large", {}}));
        EXPECT_EQ(read_frame(raw.stream).error().kind(), ErrorKind::UnexpectedEof);
    }
    {
        SCOPED_TRACE("dropped");
        constexpr std::size_t bound = 64 * 1024;
        BrokerUnderTest broker(saying_goodbye(
            {.max_write_queue_bytes = bound, .when_full = WhenWritesBackUp::DropBrain}));
        // The brain's reader stops once a few events wait for its owner.
        auto client = connect_pump(broker.name, std::nullopt, {.max_queued_bytes = 64 * 1024});
        ASSERT_TRUE(client);
        BrainConnection brain = broker.accept();
        const std::vector<std::uint8_t> chunk(16 * 1024, 'x');
        IoResult<void> sent;
        while ((sent = brain.send_output(1, chunk)))
            ;
        EXPECT_EQ(sent.error(), brain_dropped(bound));
        // The owner catches up: everything written before the drop, then
        // why it ended.
        expect_goodbye(*client, {"dropped", bound});
    }
}

// The server of the older brain closes it the moment it hears the newer
// took its place, while accept is still ending it: the older hears why, and
// hears it once. Waiting in next_request, and in an event loop whose handle
// is set as the reading ends, which on Linux comes before the writing ends.
TEST(BrokerGoodbye, AServerClosingTheReplacedBrainAtOnceLeavesItsGoodbyeSaid) {
    constexpr int ROUNDS = 100;
    for (const bool by_handle : {false, true}) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(::testing::Message()
                         << (by_handle ? "handle" : "next_request") << " round " << round);
            BrokerUnderTest broker(saying_goodbye());
            RawBrain older_raw(broker.name);
            BrainConnection older = broker.accept();
            auto handle = older.readiness_handle();
            ASSERT_TRUE(handle) << handle.error();
            std::jthread server([&] {
                if (by_handle) {
                    EXPECT_TRUE(is_set(*handle, WAIT));
                    EXPECT_EQ(error_of(older.try_next_request()), brain_replaced());
                } else {
                    EXPECT_EQ(error_of(older.next_request(in(WAIT))), brain_replaced());
                }
                older.close();
            });
            RawBrain newer_raw(broker.name);
            BrainConnection newer = broker.accept();
            server.join();
            auto said = read_frame(older_raw.stream);
            ASSERT_TRUE(said) << said.error();
            EXPECT_EQ(*said,
                      Envelope(std::string(Goodbye::KIND), encode_record(Goodbye{"replaced", {}})));
            EXPECT_EQ(read_frame(older_raw.stream).error(), short_read());
            if (HasFailure())
                return;
        }
    }
}

// A frame of this many bytes in all, its length included, whose kind is
// "filler".
IoResult<void> send_filler(BrainConnection& brain, std::size_t frame_bytes) {
    std::string empty;
    EXPECT_TRUE(append_envelope(empty, PROTOCOL_VERSION, "filler", JsonValue("")));
    const std::string text(frame_bytes - FRAME_HEADER_LEN - empty.size(), 'x');
    return brain.send_envelope("filler", JsonValue(boost::json::string_view(text)));
}

// A filler small enough to go out as one piece of the socket's: whole at
// once, or not at all.
constexpr std::size_t FILLER = 16 * 1024;

#ifndef _WIN32
// How many fillers a brain's socket takes whole at once, its brain reading
// nothing, before it is full: counted on a connection of its own, whose
// socket has the same size.
std::uint64_t fillers_to_fill(BrokerUnderTest& broker) {
    RawBrain probe(broker.name);
    BrainConnection brain = broker.accept();
    for (std::uint64_t whole = 0;; ++whole) {
        auto sent = send_filler(brain, FILLER);
        EXPECT_TRUE(sent) << sent.error();
        if (!sent || brain.stats().sent.frames == whole)
            return whole;
    }
}
#endif

// Sends fillers to a brain that reads nothing until the writer thread has
// frames waiting behind one it cannot finish: the socket is full.
void stall(BrainConnection& brain) {
    while (brain.queued_bytes() == 0) {
        auto sent = send_filler(brain, FILLER);
        ASSERT_TRUE(sent) << sent.error();
    }
}

#ifndef _WIN32
// What the brain's end holds unread.
std::size_t unread_bytes(const IpcReadHalf& half) {
    int bytes = 0;
    EXPECT_EQ(::ioctl(half.native_handle(), FIONREAD, &bytes), 0);
    return static_cast<std::size_t>(bytes);
}
#endif

const Envelope REPLACED_WORD(std::string(Goodbye::KIND), encode_record(Goodbye{"replaced", {}}));

// Every frame so far went out whole at once (no writer thread yet) and they
// filled the socket: the goodbye still goes out, once the brain reads, after
// them.
TEST(BrokerGoodbye, AReplacedBrainWhoseSocketIsFullHearsItsGoodbye) {
#ifdef _WIN32
    GTEST_SKIP() << "a named pipe is written by the writer thread alone: no frame goes out at once";
#else
    BrokerUnderTest broker(saying_goodbye());
    const std::uint64_t fillers = fillers_to_fill(broker);
    ASSERT_GT(fillers, 0u);
    RawBrain older_raw(broker.name);
    BrainConnection older = broker.accept();
    auto halves = split(std::move(older_raw.stream));
    for (std::uint64_t i = 0; i < fillers; ++i)
        ASSERT_TRUE(send_filler(older, FILLER));
    ASSERT_EQ(older.stats().sent.frames, fillers) << "a filler did not go out whole at once";
    ASSERT_EQ(older.queued_bytes(), 0u);

    RawBrain newer_raw(broker.name);
    BrainConnection newer = broker.accept();
    // The older brain reads at last.
    for (std::uint64_t i = 0; i < fillers; ++i) {
        auto frame = read_frame(halves.first);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->kind, "filler");
    }
    auto said = read_frame(halves.first);
    ASSERT_TRUE(said) << said.error();
    EXPECT_EQ(*said, REPLACED_WORD);
    EXPECT_EQ(read_frame(halves.first).error(), short_read());
#endif
}

// The frames waiting when a brain is replaced are dropped, goodbye or not:
// past the frame being written, none reach the brain before its goodbye.
TEST(BrokerGoodbye, NoFrameWaitingAtTheEndReachesTheBrainBeforeItsGoodbye) {
#ifdef _WIN32
    GTEST_SKIP() << "what a named pipe holds unread cannot be asked of the brain's end";
#else
    BrokerUnderTest broker(saying_goodbye());
    RawBrain older_raw(broker.name);
    BrainConnection older = broker.accept();
    auto halves = split(std::move(older_raw.stream));
    constexpr std::size_t FRAME = FILLER;
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(send_filler(older, FRAME));
    // The writer has stopped on the full socket with frames left to write.
    std::size_t unread = 0;
    for (;;) {
        unread = unread_bytes(halves.first);
        std::this_thread::sleep_for(100ms);
        if (unread_bytes(halves.first) == unread)
            break;
    }
    ASSERT_GT(older.queued_bytes(), 64 * FRAME) << "too few frames waiting";

    RawBrain newer_raw(broker.name);
    BrainConnection newer = broker.accept();
    // What the socket held, the rest of the frame being written, the goodbye.
    std::size_t before = 0;
    for (;;) {
        auto frame = read_frame(halves.first);
        ASSERT_TRUE(frame) << frame.error();
        if (frame->kind != "filler") {
            EXPECT_EQ(*frame, REPLACED_WORD);
            break;
        }
        before += FRAME;
    }
    EXPECT_LE(before, unread + FRAME);
    EXPECT_EQ(read_frame(halves.first).error(), short_read());
#endif
}

// A thread waiting without a deadline, for a request or for the queue to be
// written, hears the end at once when the broker replaces or drops a brain
// that stopped reading, though its goodbye waits for the brain.
TEST(BrokerGoodbye, AWaitWithoutADeadlineEndsWhenTheBrainIsEndedWithAGoodbyeWaiting) {
    constexpr std::size_t BOUND = 64 * 1024;
    struct Case {
        std::string name;
        bool dropped;
        bool drain;
    };
    const std::vector<Case> cases = {
        {"replaced, next_request", false, false},
        {"replaced, drain", false, true},
        {"dropped, next_request", true, false},
        {"dropped, drain", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerUnderTest broker(saying_goodbye(
            {.max_write_queue_bytes = BOUND,
             .when_full = c.dropped ? WhenWritesBackUp::DropBrain : WhenWritesBackUp::Wait}));
        RawBrain raw(broker.name);
        BrainConnection brain = broker.accept();
        ASSERT_NO_FATAL_FAILURE(stall(brain));
        auto waiting = std::async(std::launch::async, [&]() -> std::optional<IoError> {
            if (c.drain)
                return error_of(brain.drain(std::nullopt));
            return error_of(brain.next_request(std::nullopt));
        });
        // The waiter is in its wait, or gets there after the end: either
        // way it must hear it.
        std::this_thread::sleep_for(50ms);
        std::optional<BrainConnection> newer;
        IoError reason = brain_replaced();
        if (c.dropped) {
            IoResult<void> sent;
            while ((sent = send_filler(brain, FILLER)))
                ;
            reason = brain_dropped(BOUND);
            EXPECT_EQ(sent.error(), reason);
        } else {
            RawBrain newer_raw(broker.name);
            newer.emplace(broker.accept());
        }
        const auto status = waiting.wait_for(WAIT);
        EXPECT_EQ(status, std::future_status::ready) << "still waiting after the end";
        // Lets a waiter the end did not reach go.
        brain.close();
        EXPECT_EQ(waiting.get(), reason);
        EXPECT_FALSE(brain.connected());
    }
}

// Two threads closing one connection at once, its writer thread busy: both
// return once it is closed, and nothing of it is used after it has gone.
TEST(BrokerEnd, CloseFromTwoThreadsAtOnce) {
    for (const bool goodbye : {false, true}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(::testing::Message()
                         << (goodbye ? "goodbye" : "no goodbye") << " round " << round);
            BrokerUnderTest broker({.say_goodbye = goodbye});
            RawBrain raw(broker.name);
            BrainConnection brain = broker.accept();
            ASSERT_NO_FATAL_FAILURE(stall(brain));
            std::promise<void> go;
            std::shared_future<void> start = go.get_future().share();
            auto closing = [&] {
                start.wait();
                brain.close();
            };
            auto first = std::async(std::launch::async, closing);
            auto second = std::async(std::launch::async, closing);
            go.set_value();
            EXPECT_EQ(first.wait_for(WAIT), std::future_status::ready);
            EXPECT_EQ(second.wait_for(WAIT), std::future_status::ready);
            first.get();
            second.get();
            EXPECT_FALSE(brain.connected());
            EXPECT_EQ(error_of(brain.send_output(1, bytes_of("x"))), closed_by_broker());
            EXPECT_EQ(error_of(brain.next_request(in(WAIT))), closed_by_broker());
        }
    }
}

// The broker closing a connection as its brain leaves, a read waiting the
// while: whichever end came first is what the waiting read and every later
// read give, the same each time; the writing, which found nothing itself,
// gives the broker's reason either way.
TEST(BrokerEnd, TheBrokersEndRacingTheBrainsLeavingGivesOneReasonFromThenOn) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        BrokerUnderTest broker;
        std::optional<RawBrain> raw(std::in_place, broker.name);
        BrainConnection brain = broker.accept();
        auto waiting =
            std::async(std::launch::async, [&] { return error_of(brain.next_request(in(WAIT))); });
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto leaving = std::async(std::launch::async, [&] {
            start.wait();
            raw.reset();
        });
        auto closing = std::async(std::launch::async, [&] {
            start.wait();
            brain.close();
        });
        go.set_value();
        ASSERT_EQ(leaving.wait_for(WAIT), std::future_status::ready);
        ASSERT_EQ(closing.wait_for(WAIT), std::future_status::ready);
        ASSERT_EQ(waiting.wait_for(WAIT), std::future_status::ready);
        const std::optional<IoError> first = waiting.get();
        ASSERT_TRUE(first) << "the waiting read gave a request";
        EXPECT_TRUE(*first == brain_closed() || *first == closed_by_broker()) << *first;
        EXPECT_FALSE(brain.connected());
        EXPECT_EQ(error_of(brain.next_request(in(WAIT))), first);
        EXPECT_EQ(error_of(brain.try_next_request()), first);
        EXPECT_EQ(error_of(brain.next_request(in(WAIT))), first);
        EXPECT_EQ(error_of(brain.send_output(1, bytes_of("x"))), closed_by_broker());
        if (HasFatalFailure())
            return;
    }
}

// ---- The write queue's charge ---------------------------------------------------

// A frame built in a buffer that a large frame left for reuse is charged its
// own bytes: a brain that keeps up is not taken for one that fell behind.
TEST(BrokerWriteQueue, AFrameIsChargedItsOwnBytesNotTheRoomOfAReusedBuffer) {
    constexpr std::size_t BOUND = 64 * 1024;
    detail::WriteQueue queue(BOUND);
    std::string large = queue.take_buffer();
    large.assign(100 * 1024, 'x');
    queue.push(std::move(large));
    std::vector<std::string> batch;
    EXPECT_EQ(queue.take(batch, 64), 0u);
    ASSERT_EQ(batch.size(), 1u);
    queue.written(batch);
    EXPECT_EQ(queue.queued_bytes(), 0u);

    std::string small = queue.take_buffer();
    ASSERT_GE(small.capacity(), 100u * 1024) << "the large frame's buffer was not kept";
    small.assign(100, 'y');
    queue.push(std::move(small));
    EXPECT_EQ(queue.queued_bytes(), 100 + detail::WriteQueue::SLOT_CHARGE);
    EXPECT_TRUE(queue.has_room());
}

TEST(BrokerGoodbye, OffByDefaultTheBrainSeesOnlyTheEnd) {
    BrokerUnderTest broker;
    RawBrain raw(broker.name);
    BrainConnection brain = broker.accept();
    brain.close();
    EXPECT_EQ(read_frame(raw.stream).error(), short_read());
}

TEST(BrokerGoodbye, AGoodbyeCutShortIsJustACutFrame) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener);
    auto client = connect_pump(name, std::nullopt);
    ASSERT_TRUE(client);
    {
        auto stream = listener->accept(in(WAIT));
        ASSERT_TRUE(stream);
        ASSERT_TRUE(read_hello(*stream, Role::Brain));
        std::string frame;
        ASSERT_TRUE(append_envelope(frame, PROTOCOL_VERSION, Goodbye::KIND,
                                    encode_record(Goodbye{"closed", {}})));
        const std::string bytes =
            testing::frame_bytes(frame).substr(0, FRAME_HEADER_LEN + frame.size() / 2);
        ASSERT_TRUE(write_all(*stream, std::as_bytes(std::span(bytes.data(), bytes.size()))));
    }
    EXPECT_EQ(client->next_event(in(WAIT)).error(), short_read());
    EXPECT_EQ(client->next_event(in(WAIT)).error(), reader_ended());
}

}  // namespace
}  // namespace qel::ipc
