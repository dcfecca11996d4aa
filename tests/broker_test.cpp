// The broker's end: accepting brains and checking their Hello, typed and
// numbered sends read back through the brain's own client, the write queue's
// bound under a brain that never reads, requests and the ways a brain goes,
// and one brain taking another's place.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/broker_side.hpp"
#include "support/fake_stream.hpp"
#include "support/msg_cases.hpp"
#include "support/printers.hpp"
#include "support/record_generator.hpp"
#include "support/socket_names.hpp"

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::fresh_socket_name;
using testing::text_of;

constexpr auto WAIT = 5s;

Deadline in(std::chrono::nanoseconds span) {
    return SteadyClock::now() + span;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

using testing::RawBrain;
using Broker = testing::BrokerUnderTest;

// A fixture whose set-up fails fails the test and ends it, rather than
// leave it a listener or a stream that is not there.
TEST(BrokerSideFixtures, ASetUpThatFailsFailsTheTest) {
    const std::string nobody = fresh_socket_name();
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                RawBrain raw(nobody);
            } catch (const testing::SetUpFailed&) {
            }
        },
        "connecting to");
    Broker broker;
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                (void)broker.accept(1ms);
            } catch (const testing::SetUpFailed&) {
            }
        },
        "accepting a brain");
}

// ---- Accepting ----------------------------------------------------------

struct HelloCase {
    std::string name;
    // The first frame the brain sends; absent: it closes without a frame.
    std::optional<Envelope> first;
    std::optional<IoError> want;
};

JsonValue hello_payload(std::uint64_t version, std::string_view role) {
    boost::json::object hello;
    hello["protocol_version"] = version;
    hello["role"] = role;
    return hello;
}

TEST(BrokerAccept, ChecksTheHelloOfEachBrain) {
    const std::vector<HelloCase> cases = {
        {"brain v1", Envelope("hello", hello_payload(1, "brain")), std::nullopt},
        {"brain v2: no upper bound", Envelope("hello", hello_payload(2, "brain")), std::nullopt},
        {"broker v1", Envelope("hello", hello_payload(1, "broker")),
         IoError(ErrorKind::InvalidData, "expected peer role Brain, got Broker")},
        {"version 0 and the wrong role: the version first",
         Envelope("hello", hello_payload(0, "broker")),
         IoError(ErrorKind::InvalidData, "peer protocol version 0 below minimum supported 1")},
        {"kind Hello", Envelope("Hello", hello_payload(1, "brain")),
         IoError(ErrorKind::InvalidData, "expected hello frame, got kind \"Hello\"")},
        {"a request before the Hello",
         Envelope("net-stream-open", testing::json(R"({"conn_id":1})")),
         IoError(ErrorKind::InvalidData, "expected hello frame, got kind \"net-stream-open\"")},
        {"closes before a Hello", std::nullopt, short_read()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker;
        auto stream = connect(broker.name);
        ASSERT_TRUE(stream) << stream.error();
        // The brain stays connected until accept has taken it: a named
        // pipe's client that is gone before accept is never seen.
        std::optional<std::jthread> closer;
        if (c.first) {
            ASSERT_TRUE(write_frame(*stream, *c.first));
        } else {
            closer.emplace([&] {
                std::this_thread::sleep_for(50ms);
                IpcStream gone = std::move(*stream);
            });
        }
        auto brain = broker.listener.accept(in(WAIT));
        if (closer)
            closer->join();
        if (!c.want) {
            ASSERT_TRUE(brain) << brain.error();
            EXPECT_EQ(brain->hello().protocol_version,
                      c.first->payload.as_object().at("protocol_version").as_uint64());
            EXPECT_TRUE(brain->connected());
            continue;
        }
        ASSERT_FALSE(brain);
        EXPECT_EQ(brain.error(), *c.want);
    }
}

// The deadline bounds the wait for a brain, not a brain's Hello: one that
// said nothing by then stays pending after it.
TEST(BrokerAccept, GivesUpAtTheDeadlineWhenNoBrainComesOrItSaysNothing) {
    constexpr auto deadline = 100ms;
    Broker broker;
    for (bool silent_brain : {false, true}) {
        SCOPED_TRACE(silent_brain ? "a brain that sends nothing" : "no brain");
        std::optional<RawBrain> silent;
        if (silent_brain)
            silent.emplace(broker.name, RawBrain::Hello::Hold);
        const auto start = SteadyClock::now();
        auto brain = broker.listener.accept(in(deadline));
        const auto took = SteadyClock::now() - start;
        ASSERT_FALSE(brain);
        EXPECT_EQ(brain.error(), accept_deadline_elapsed());
        EXPECT_GE(took, deadline);
        EXPECT_LT(took, 10 * deadline);
    }
    // The listener goes on: the silent brain, gone by now, is reported once,
    // and the next brain is taken.
    auto raw = RawBrain(broker.name);
    std::vector<IoError> reported;
    auto brain = broker.listener.accept(in(WAIT));
    for (int i = 0; i < 2 && !brain; ++i) {
        reported.push_back(brain.error());
        brain = broker.listener.accept(in(WAIT));
    }
    EXPECT_TRUE(brain) << brain.error();
    if (reported.empty()) {
        reported.push_back(broker.listener.accept(in(WAIT)).error());
    }
    EXPECT_EQ(reported, std::vector<IoError>{short_read()});
}

// ---- Sending --------------------------------------------------------------

// What the brain makes of a record the broker sent as it stands.
template <class R>
BrainEvent expected_event(const R& record) {
    if constexpr (std::is_same_v<R, OutputEvent>) {
        return OutputChunk{record.session_id, record.seq, *decode_base64(record.data_b64)};
    } else if constexpr (std::is_same_v<R, NetStreamData>) {
        return StreamChunk{record.stream_id, record.seq, *decode_base64(record.data_b64)};
    } else {
        return record;
    }
}

TEST(BrokerSend, EveryRecordReachesTheBrainAsItWasSent) {
    Broker broker;
    auto client = connect_pump(broker.name, std::nullopt);
    ASSERT_TRUE(client) << client.error();
    auto brain = broker.accept();

    testing::Generator gen(0x62726f6b6572);
    for_each_record(BrokerToBrainRecords{}, [&]<class R>() {
        SCOPED_TRACE(std::string(R::KIND));
        for (int round = 0; round < 20; ++round) {
            R record = gen.make<R>();
            // Numbered records carry the number the brain expects next, and
            // data real base64.
            if constexpr (std::is_same_v<R, OutputEvent>) {
                record.seq = brain.next_output_seq();
            } else if constexpr (std::is_same_v<R, NetStreamData>) {
                record.seq = brain.next_stream_seq(record.stream_id);
            } else if constexpr (std::is_same_v<R, NetPresenceEvent>) {
                record.seq = brain.next_presence_seq();
            }
            if constexpr (requires { record.data_b64; })
                record.data_b64 = encode_base64(bytes_of(record.data_b64));
            ASSERT_TRUE(brain.send(record));
            auto event = client->next_event(in(WAIT));
            ASSERT_TRUE(event) << event.error();
            ASSERT_EQ(*event, expected_event(record));
        }
    });
}

// The body of the next frame as it came, or what went wrong.
std::string read_body(IpcStream& stream) {
    std::array<std::byte, FRAME_HEADER_LEN> header{};
    if (!read_exact(stream, std::span<std::byte>(header)))
        return "<no frame>";
    std::string body(decode_frame_length(header), '\0');
    if (!read_exact(stream, std::as_writable_bytes(std::span(body))))
        return "<cut short>";
    return body;
}

// Byte for byte what the JSON writer makes of each record, whether its
// fields were written straight or its texts needed the writer's escapes;
// a text the writer refuses is refused, with nothing written.
TEST(BrokerSend, EveryRecordIsWrittenAsTheJsonWriterWritesIt) {
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    testing::Generator gen(0x6279746573);
    for_each_record(BrokerToBrainRecords{}, [&]<class R>() {
        SCOPED_TRACE(std::string(R::KIND));
        for (int round = 0; round < 20; ++round) {
            const R record = gen.make<R>();
            std::string want;
            const bool writable =
                append_envelope(want, PROTOCOL_VERSION, R::KIND, encode_record(record)).has_value();
            ASSERT_EQ(brain.send(record).has_value(), writable);
            if (!writable)
                continue;
            ASSERT_EQ(read_body(raw.stream), want);
        }
    });
    // Texts that need escapes, and one the writer refuses, on the record
    // that is otherwise written straight.
    for (const std::string& text :
         std::vector<std::string>{"plain", "a \"quoted\" \\ text\nand a line", "caf\xc3\xa9",
                                  std::string("nul\0inside", 11), "\x7f"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(brain.send(ErrorEvent{text}));
        auto event = decode_envelope(read_body(raw.stream));
        ASSERT_TRUE(event) << event.error();
        EXPECT_EQ(decode_record<ErrorEvent>(event->payload), ErrorEvent{text});
    }
    EXPECT_FALSE(brain.send(ErrorEvent{"\xff"}));
    ASSERT_TRUE(brain.send(ErrorEvent{"after"}));
    EXPECT_EQ(decode_record<ErrorEvent>(decode_envelope(read_body(raw.stream))->payload),
              ErrorEvent{"after"});
}

TEST(BrokerSend, NumbersOutputStreamsAndPresenceAsTheBrainExpects) {
    Broker broker;
    auto client = connect_pump(broker.name, std::nullopt);
    ASSERT_TRUE(client);
    auto brain = broker.accept();

    ASSERT_TRUE(brain.send_output(7, bytes_of("a")));
    ASSERT_TRUE(brain.send_output(8, bytes_of("")));
    ASSERT_TRUE(brain.send_stream_data(5, bytes_of("x")));
    ASSERT_TRUE(brain.send_stream_data(6, bytes_of("yy")));
    ASSERT_TRUE(brain.send_stream_data(5, bytes_of("zzz")));
    ASSERT_TRUE(brain.send_stream_eof(5));
    ASSERT_TRUE(brain.send_stream_eof(9));
    ASSERT_TRUE(brain.send_presence("up", 3, "ab"));
    ASSERT_TRUE(brain.send_presence("down", 4, "cd"));
    // A typed send moves the counter on past the number it carries.
    ASSERT_TRUE(brain.send(OutputEvent{7, 2, encode_base64(bytes_of("b"))}));
    ASSERT_TRUE(brain.send_output(7, bytes_of("c")));

    const std::vector<BrainEvent> want = {
        OutputChunk{7, 0, bytes_of("a")},
        OutputChunk{8, 1, {}},
        StreamChunk{5, 0, bytes_of("x")},
        StreamChunk{6, 0, bytes_of("yy")},
        StreamChunk{5, 1, bytes_of("zzz")},
        NetStreamEof{5, 2},
        NetStreamEof{9, 0},
        NetPresenceEvent{0, "up", 3, "ab"},
        NetPresenceEvent{1, "down", 4, "cd"},
        OutputChunk{7, 2, bytes_of("b")},
        OutputChunk{7, 3, bytes_of("c")},
    };
    for (const auto& expected : want) {
        auto event = client->next_event(in(WAIT));
        ASSERT_TRUE(event) << event.error();
        EXPECT_EQ(*event, expected);
    }
    EXPECT_EQ(brain.next_output_seq(), 4u);
    EXPECT_EQ(brain.next_stream_seq(5), 2u);
    EXPECT_EQ(brain.next_stream_seq(6), 1u);
    EXPECT_EQ(brain.next_stream_seq(1234), 0u);
    EXPECT_EQ(brain.next_presence_seq(), 2u);
}

// The last number a u64 holds has no successor: once it went out, the
// helpers refuse to number another event of that sequence rather than wrap
// round to a number the brain has seen.
TEST(BrokerSend, ASpentSequenceIsRefusedNotWrapped) {
    constexpr std::uint64_t LAST = UINT64_MAX;
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    ASSERT_TRUE(brain.send(OutputEvent{1, LAST, ""}));
    ASSERT_TRUE(brain.send(NetStreamData{4, LAST, ""}));
    ASSERT_TRUE(brain.send(NetPresenceEvent{LAST, "up", 1, "ab"}));
    EXPECT_EQ(
        brain.send_output(1, bytes_of("x")).error(),
        IoError(ErrorKind::InvalidData, "output sequence exhausted after 18446744073709551615"));
    EXPECT_EQ(
        brain.send_stream_data(4, bytes_of("x")).error(),
        IoError(ErrorKind::InvalidData, "stream 4 sequence exhausted after 18446744073709551615"));
    EXPECT_EQ(
        brain.send_presence("down", 1, "ab").error(),
        IoError(ErrorKind::InvalidData, "presence sequence exhausted after 18446744073709551615"));
    // Other streams go on.
    ASSERT_TRUE(brain.send_stream_data(5, bytes_of("y")));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(read_frame(raw.stream));
    auto other = read_frame(raw.stream);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->payload.as_object().at("stream_id").as_uint64(), 5u);
    EXPECT_EQ(other->payload.as_object().at("seq").as_uint64(), 0u);
}

// The helpers' data frames are byte for byte what the generic path writes
// for the same record, the shape the brain reads where it lies.
TEST(BrokerSend, DataFramesAreTheCompactEnvelopeOfTheirRecord) {
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    // Lengths around the base64 groups of three, a long one and bytes of
    // every value.
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t n : {0uz, 1uz, 2uz, 3uz, 4uz, 31uz, 32uz, 33uz, 95uz, 96uz, 97uz, 65536uz}) {
        std::vector<std::uint8_t> chunk(n);
        for (std::size_t i = 0; i < n; ++i)
            chunk[i] = static_cast<std::uint8_t>(i * 37 + n);
        chunks.push_back(std::move(chunk));
    }
    std::uint64_t seq = 0;
    for (const auto& chunk : chunks) {
        SCOPED_TRACE(chunk.size());
        ASSERT_TRUE(brain.send_output(UINT64_MAX, chunk));
        ASSERT_TRUE(brain.send_stream_data(0, chunk));
        auto output = read_frame(raw.stream);
        auto data = read_frame(raw.stream);
        ASSERT_TRUE(output && data);
        EXPECT_EQ(*output,
                  Envelope(std::string(OutputEvent::KIND),
                           encode_record(OutputEvent{UINT64_MAX, seq, encode_base64(chunk)})));
        EXPECT_EQ(*data, Envelope(std::string(NetStreamData::KIND),
                                  encode_record(NetStreamData{0, seq, encode_base64(chunk)})));
        EXPECT_EQ(*encode_envelope(*output),
                  *encode_envelope(
                      Envelope(std::string(OutputEvent::KIND),
                               encode_record(OutputEvent{UINT64_MAX, seq, encode_base64(chunk)}))));
        ++seq;
    }
}

TEST(BrokerSend, RefusesWhatNoBrainWouldReadBeforeItIsQueued) {
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    const std::vector<std::uint8_t> too_big(MAX_FRAME_LEN / 4 * 3 + 3);
    auto sent = brain.send_output(1, too_big);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(brain.next_output_seq(), 0u) << "a refused frame uses up no number";
    auto bad_kind = brain.send_envelope("\xff", JsonValue());
    EXPECT_FALSE(bad_kind);
    EXPECT_EQ(brain.queued_bytes(), 0u);
    // Still good for the next frame.
    ASSERT_TRUE(brain.send_output(1, bytes_of("ok")));
    auto frame = read_frame(raw.stream);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->kind, "output");
}

// ---- A brain that does not read ---------------------------------------------

constexpr std::size_t BOUND = 1024 * 1024;

// Sends 64 KiB output until a send fails; returns that failure and checks
// the queue never held more than the bound and one frame.
IoError fill(BrainConnection& brain) {
    const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    const std::size_t frame_charge = 2 * chunk.size();
    for (int i = 0; i < 100'000; ++i) {
        auto sent = brain.send_output(1, chunk);
        EXPECT_LE(brain.queued_bytes(), BOUND + frame_charge);
        if (!sent)
            return sent.error();
    }
    ADD_FAILURE() << "the queue never filled";
    return IoError(ErrorKind::Other, "never filled");
}

TEST(BrokerWriteBound, WaitsForRoomThenTimesOutAndTheBrainStays) {
    constexpr auto timeout = 100ms;
    Broker broker({.max_write_queue_bytes = BOUND, .write_timeout = timeout});
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    const auto start = SteadyClock::now();
    EXPECT_EQ(fill(brain), write_deadline_elapsed());
    EXPECT_GE(SteadyClock::now() - start, timeout);
    EXPECT_TRUE(brain.connected());
    const std::uint64_t numbered = brain.next_output_seq();

    // The brain reads again: everything queued arrives, numbered without a
    // gap, and sends go through.
    std::jthread reader([&] {
        for (std::uint64_t seq = 0; seq < numbered + 1; ++seq) {
            auto frame = read_frame(raw.stream);
            ASSERT_TRUE(frame) << frame.error();
            ASSERT_EQ(frame->payload.as_object().at("seq").as_uint64(), seq);
        }
    });
    // Room comes back as the brain reads: wait for that, not for a time,
    // since a send waits no longer than write_timeout.
    EXPECT_TRUE(brain.drain(in(WAIT)));
    const auto last = brain.send_output(1, bytes_of("last"));
    EXPECT_TRUE(last) << last.error();
    EXPECT_TRUE(brain.drain(in(WAIT)));
    // A reader still waiting for a frame that will not come is let go.
    if (!last)
        raw.stream.shutdown();
    reader.join();
    EXPECT_EQ(brain.queued_bytes(), 0u);
}

TEST(BrokerWriteBound, DropsTheBrainWhenAskedTo) {
    Broker broker({.max_write_queue_bytes = BOUND, .when_full = WhenWritesBackUp::DropBrain});
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    const auto start = SteadyClock::now();
    EXPECT_EQ(fill(brain), brain_dropped(BOUND));
    EXPECT_LT(SteadyClock::now() - start, WAIT) << "dropping does not wait";
    EXPECT_FALSE(brain.connected());
    EXPECT_EQ(brain.send_output(1, bytes_of("x")).error(), brain_dropped(BOUND));
    EXPECT_EQ(brain.next_request(in(WAIT)).error(), brain_dropped(BOUND));
    // The batch the writer had in hand goes once its write has failed;
    // close() waits for that. The reason stays the first one.
    brain.close();
    EXPECT_EQ(brain.queued_bytes(), 0u);
    EXPECT_EQ(brain.send_output(1, bytes_of("x")).error(), brain_dropped(BOUND));
    // The brain sees its connection end once it reads what was written.
    for (;;) {
        auto frame = read_frame(raw.stream);
        if (!frame) {
            EXPECT_EQ(frame.error().kind(), ErrorKind::UnexpectedEof);
            break;
        }
    }
}

TEST(BrokerWriteBound, AStuckBrainDoesNotHoldUpAnother) {
    Broker broker({.when_connected = WhenBrainConnected::KeepBoth,
                   .max_write_queue_bytes = BOUND,
                   .write_timeout = 50ms});
    auto stuck_raw = RawBrain(broker.name);
    auto stuck = broker.accept();
    auto client = connect_pump(broker.name, std::nullopt);
    ASSERT_TRUE(client);
    auto live = broker.accept();
    EXPECT_EQ(fill(stuck), write_deadline_elapsed());
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(live.send_output(2, bytes_of("tick")));
        auto event = client->next_event(in(WAIT));
        ASSERT_TRUE(event) << event.error();
        EXPECT_EQ(std::get<OutputChunk>(*event).seq, std::uint64_t(i));
    }
    // Closing the stuck brain does not wait for it either.
    stuck.close();
    EXPECT_EQ(stuck.send_output(1, bytes_of("x")).error(), closed_by_broker());
}

// ---- Receiving --------------------------------------------------------------

TEST(BrokerReceive, RequestsArriveTypedAndUnknownKindsWhole) {
    Broker broker;
    auto client = connect_pump(broker.name, 50ms);
    ASSERT_TRUE(client);
    auto brain = broker.accept();

    // The brain's request, through its own client (it times out: nobody
    // answers here).
    EXPECT_EQ(client->open_net_stream(4, 9).error(), read_deadline_elapsed());
    auto request = brain.next_request(in(WAIT));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, BrainRequest(NetStreamOpenReq{4, 9}));
    EXPECT_EQ(kind_of(*request), "net-stream-open");

    ASSERT_TRUE(client->send_envelope("net-status", testing::json(R"({"x":[1]})")));
    request = brain.next_request(in(WAIT));
    ASSERT_TRUE(request) << request.error();
    const Envelope unknown("net-status", testing::json(R"({"x":[1]})"));
    EXPECT_EQ(*request, BrainRequest(UnrecognisedRequest{unknown}));
    EXPECT_EQ(kind_of(*request), "net-status");

    // A payload that is not the kind's record, then the next request.
    ASSERT_TRUE(client->send_envelope("net-stream-open", testing::json(R"({"op_id":1})")));
    ASSERT_TRUE(client->send_envelope("net-stream-open", testing::json(R"({"conn_id":2})")));
    request = brain.next_request(in(WAIT));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), IoError(ErrorKind::InvalidData, "missing field `conn_id`"));
    request = brain.next_request(in(WAIT));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(*request, BrainRequest(NetStreamOpenReq{2, std::nullopt}));
}

// A relay sees envelopes as they came and sends them as they stand, the
// protocol version and member order included.
TEST(BrokerReceive, EnvelopesCanBeTakenAndSentAsTheyStand) {
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    const std::string sent =
        R"({"kind":"net-stream-open","payload":{"op_id":1,"conn_id":2,"x":null},"protocol_version":7})";
    ASSERT_TRUE(write_encoded_frame(raw.stream, sent));
    auto envelope = brain.recv_envelope(in(WAIT));
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(*envelope, *decode_envelope(sent));
    EXPECT_EQ(decode_request(*envelope), BrainRequest(NetStreamOpenReq{2, 1}));

    ASSERT_TRUE(brain.send_envelope(*envelope));
    auto back = read_frame(raw.stream);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->protocol_version, 7u);
    EXPECT_EQ(text_of(back->payload), R"({"op_id":1,"conn_id":2,"x":null})");
}

TEST(BrokerReceive, TimesOutAtTheDeadline) {
    constexpr auto deadline = 100ms;
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    const auto start = SteadyClock::now();
    auto request = brain.next_request(in(deadline));
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), broker_read_deadline_elapsed());
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, 10 * deadline);
    EXPECT_TRUE(brain.connected());
}

TEST(BrokerReceive, TellsABrainThatLeftFromAFrameCutShort) {
    struct Case {
        std::string name;
        // Bytes the brain writes after its Hello before it closes.
        std::string tail;
        std::vector<IoError> want;
    };
    const std::string request = R"({"protocol_version":1,"kind":"x","payload":null})";
    const std::string whole = testing::frame_bytes(request);
    const std::vector<Case> cases = {
        {"between frames, after none", "", {brain_closed(), brain_closed()}},
        {"between frames, after one", whole, {brain_closed(), brain_closed()}},
        {"inside the length", whole + std::string("\0\0", 2), {short_read(), brain_closed()}},
        {"inside the body", whole.substr(0, whole.size() - 1), {short_read(), brain_closed()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker;
        auto brain = [&] {
            auto raw = RawBrain(broker.name);
            auto bytes = std::as_bytes(std::span(c.tail.data(), c.tail.size()));
            EXPECT_TRUE(write_all(raw.stream, bytes));
            return broker.accept();
        }();
        if (c.tail.size() >= whole.size() && c.tail.substr(0, whole.size()) == whole) {
            auto first = brain.next_request(in(WAIT));
            ASSERT_TRUE(first) << first.error();
            EXPECT_EQ(kind_of(*first), "x");
        }
        for (const auto& want : c.want) {
            auto got = brain.next_request(in(WAIT));
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), want);
        }
        EXPECT_FALSE(brain.connected());
    }
}

// ---- Reading on demand, and the readiness handle ----------------------------

std::string frame_of(const Envelope& envelope) {
    auto body = encode_envelope(envelope);
    EXPECT_TRUE(body);
    return testing::frame_bytes(*body);
}

Envelope open_request(std::uint64_t conn_id) {
    return Envelope(std::string(NetStreamOpenReq::KIND),
                    encode_record(NetStreamOpenReq{conn_id, std::nullopt}));
}

void write_text(RawBrain& raw, std::string_view text) {
    ASSERT_TRUE(write_all(raw.stream, std::as_bytes(std::span(text.data(), text.size()))));
}

std::uint64_t conn_id_of(const IoResult<BrainRequest>& request) {
    EXPECT_TRUE(request) << request.error();
    if (!request)
        return UINT64_MAX;
    return std::get<NetStreamOpenReq>(*request).conn_id;
}

// A request of plain members is read from its bytes, any other through
// its envelope: row by row, next_request and try_next_request give what
// decoding the envelope and then the request gives, and count the same.
TEST(BrokerReceive, EveryRequestBodyGivesWhatTheGeneralDecodingGives) {
    const std::string head = R"({"protocol_version":1,"kind":"net-stream-open","payload":)";
    const std::vector<std::string> bodies = {
        head + R"({"conn_id":1}})",
        head + R"({"conn_id":2,"op_id":9}})",
        head + R"({"op_id":9,"conn_id":3}})",
        head + R"({"conn_id":4,"op_id":null}})",
        head + R"({"conn_id":5,"other":"x"}})",
        head + R"({"conn_id":6,"conn_id":7}})",
        head + R"({"conn_id":"8"}})",
        head + R"({"conn_id":-1}})",
        head + R"({"conn_id":18446744073709551615}})",
        head + R"({"conn_id":18446744073709551616}})",
        head + R"({"conn_id":1.0}})",
        head + R"({"op_id":1}})",
        head + R"({}})",
        head + R"([10,11]})",
        head + R"({"conn_id":12, "op_id":13}})",
        R"({"protocol_version":2,"kind":"net-stream-open","payload":{"conn_id":14}})",
        R"({"protocol_version":1,"kind":"mystery","payload":{"conn_id":15}})",
        R"({"protocol_version":1,"kind":"net-stream-open","payload":{"conn_id":16}})",
        R"([1,"net-stream-open",{"conn_id":17}])",
        "not json",
        head + R"({"conn_id":18}})",
    };
    for (const bool trying : {false, true}) {
        SCOPED_TRACE(trying ? "try_next_request" : "next_request");
        Broker broker;
        auto raw = RawBrain(broker.name);
        auto brain = broker.accept();
        std::array<std::uint64_t, BRAIN_TO_BROKER_KINDS.size()> requests{};
        std::uint64_t unrecognised = 0;
        std::uint64_t failures = 0;
        for (const auto& body : bodies) {
            SCOPED_TRACE(body);
            IoResult<BrainRequest> want = [&]() -> IoResult<BrainRequest> {
                auto envelope = decode_envelope(body);
                if (!envelope) {
                    ++failures;
                    return std::unexpected(envelope.error());
                }
                bool known = false;
                for (std::size_t i = 0; i < BRAIN_TO_BROKER_KINDS.size(); ++i) {
                    if (BRAIN_TO_BROKER_KINDS[i] == envelope->kind) {
                        ++requests[i];
                        known = true;
                    }
                }
                if (!known)
                    ++unrecognised;
                auto request = decode_request(std::move(*envelope));
                if (!request)
                    ++failures;
                return request;
            }();
            ASSERT_NO_FATAL_FAILURE(write_text(raw, testing::frame_bytes(body)));
            std::optional<IoResult<BrainRequest>> got;
            if (!trying)
                got = brain.next_request(in(WAIT));
            for (const Deadline limit = in(WAIT); !got && SteadyClock::now() < *limit;) {
                auto tried = brain.try_next_request();
                if (!tried)
                    got = std::unexpected(tried.error());
                else if (*tried)
                    got = std::move(**tried);
                else
                    std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, want);
        }
        const BrainConnectionStats stats = brain.stats();
        EXPECT_EQ(stats.requests, requests);
        EXPECT_EQ(stats.unrecognised_requests, unrecognised);
        EXPECT_EQ(stats.decode_failures, failures);
    }
}

// Read by blocking calls alone or with a readiness handle taken (on
// Windows, through the reader thread's queue), a frame that a deadline cut
// in two is read on from where it stood.
TEST(BrokerReceive, AFrameCutByADeadlineIsReadOnByTheNextCall) {
    for (const bool handle_taken : {false, true}) {
        SCOPED_TRACE(handle_taken ? "with a readiness handle" : "on demand");
        Broker broker;
        auto raw = RawBrain(broker.name);
        auto brain = broker.accept();
        if (handle_taken) {
            ASSERT_TRUE(brain.readiness_handle());
        }
        const std::string whole = frame_of(open_request(7)) + frame_of(open_request(8));
        for (const std::size_t cut : {std::size_t{2}, std::size_t{9}}) {
            SCOPED_TRACE(cut);
            ASSERT_NO_FATAL_FAILURE(write_text(raw, whole.substr(0, cut)));
            EXPECT_EQ(brain.next_request(in(20ms)).error(), broker_read_deadline_elapsed());
            auto tried = brain.try_next_request();
            ASSERT_TRUE(tried) << tried.error();
            EXPECT_FALSE(*tried);
            ASSERT_NO_FATAL_FAILURE(write_text(raw, whole.substr(cut)));
            EXPECT_EQ(conn_id_of(brain.next_request(in(WAIT))), 7u);
            EXPECT_EQ(conn_id_of(brain.next_request(in(WAIT))), 8u);
        }
    }
}

// A readiness handle asked for mid-stream: the frames come on in order,
// whether they were read ahead on demand or not, and a read on demand
// already waiting on another thread gets the next one.
TEST(BrokerReceive, TakingAReadinessHandleMidStreamLosesAndReordersNothing) {
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    std::string burst;
    for (std::uint64_t id = 0; id < 10; ++id)
        burst += frame_of(open_request(id));
    ASSERT_NO_FATAL_FAILURE(write_text(raw, burst));
    for (std::uint64_t id = 0; id < 3; ++id)
        EXPECT_EQ(conn_id_of(brain.next_request(in(WAIT))), id);

    std::optional<IoResult<BrainRequest>> waited;
    std::jthread waiting([&] {
        for (std::uint64_t id = 3; id < 10; ++id)
            EXPECT_EQ(conn_id_of(brain.next_request(in(WAIT))), id);
        waited.emplace(brain.next_request(in(WAIT)));
    });
    std::this_thread::sleep_for(5ms);
    auto handle = brain.readiness_handle();
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_NO_FATAL_FAILURE(
        write_text(raw, frame_of(open_request(10)) + frame_of(open_request(11))));
    waiting.join();
    EXPECT_EQ(conn_id_of(*waited), 10u);
    EXPECT_EQ(conn_id_of(brain.next_request(in(WAIT))), 11u);
    EXPECT_EQ(brain.stats().received.frames, 13u);
}

// A try never waits, not even for another thread's read that waits for
// the brain; that read gets the next request.
TEST(BrokerReceive, ATryDoesNotWaitForAReadWaitingOnAnotherThread) {
    Broker broker;
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    std::optional<IoResult<BrainRequest>> waited;
    std::jthread waiting([&] { waited.emplace(brain.next_request(in(WAIT))); });
    std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 3; ++i) {
        auto tried = brain.try_next_request();
        ASSERT_TRUE(tried) << tried.error();
        EXPECT_FALSE(*tried);
    }
    ASSERT_NO_FATAL_FAILURE(write_text(raw, frame_of(open_request(4))));
    waiting.join();
    EXPECT_EQ(conn_id_of(*waited), 4u);
}

// Nobody reads, yet the broker hears that the brain left: the next brain is
// taken under RefuseNewer, and under ReplaceOlder the one that left keeps
// what it sent and its own end instead of being replaced.
TEST(BrokerEnd, ABrainThatLeftUnreadIsNoLongerConnected) {
    for (const auto when : {WhenBrainConnected::RefuseNewer, WhenBrainConnected::ReplaceOlder}) {
        SCOPED_TRACE(when == WhenBrainConnected::RefuseNewer ? "refuse newer" : "replace older");
        Broker broker({.when_connected = when});
        std::optional<RawBrain> first_raw = RawBrain(broker.name);
        auto first = broker.accept();
        ASSERT_NO_FATAL_FAILURE(write_text(*first_raw, frame_of(open_request(1))));
        first_raw.reset();
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !first.connected();
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone);
        auto second_raw = RawBrain(broker.name);
        auto second = broker.listener.accept(in(WAIT));
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(conn_id_of(first.next_request(in(WAIT))), 1u);
        EXPECT_EQ(first.next_request(in(WAIT)).error(), brain_closed());
    }
}

// ---- Writing at once ------------------------------------------------------------

// The first frames go out at once, one of them in part when the connection
// fills; the writer thread goes on from where that send stopped. The brain
// gets every frame whole, in order, and each is counted once.
TEST(BrokerSend, AFrameTheConnectionTookInPartArrivesWhole) {
    Broker broker({.max_write_queue_bytes = 64 << 20});
    auto raw = RawBrain(broker.name);
    auto brain = broker.accept();
    std::vector<std::vector<std::uint8_t>> chunks;
    for (std::size_t i = 0; brain.queued_bytes() == 0 || i < 40; ++i) {
        ASSERT_LT(i, 10'000u) << "the connection never filled";
        std::vector<std::uint8_t> chunk(48 * 1024 + i);
        for (std::size_t j = 0; j < chunk.size(); ++j)
            chunk[j] = static_cast<std::uint8_t>(j * 31 + i);
        ASSERT_TRUE(brain.send_output(3, chunk));
        chunks.push_back(std::move(chunk));
    }
    std::uint64_t seq = 0;
    for (const auto& chunk : chunks) {
        auto frame = read_frame(raw.stream);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(*frame, Envelope(std::string(OutputEvent::KIND),
                                   encode_record(OutputEvent{3, seq, encode_base64(chunk)})));
        ++seq;
    }
    ASSERT_TRUE(brain.drain(in(WAIT)));
    EXPECT_EQ(brain.stats().sent.frames, chunks.size());
    EXPECT_EQ(brain.queued_bytes(), 0u);
}

// ---- Ending and replacing ------------------------------------------------------

TEST(BrokerEnd, CloseEndsTheConnectionForBothEnds) {
    Broker broker;
    auto client = connect_pump(broker.name, std::nullopt);
    ASSERT_TRUE(client);
    auto brain = broker.accept();
    ASSERT_TRUE(brain.send_output(1, bytes_of("bye")));
    ASSERT_TRUE(brain.drain(in(WAIT)));
    brain.close();
    brain.close();
    EXPECT_FALSE(brain.connected());
    EXPECT_EQ(brain.send_output(1, bytes_of("x")).error(), closed_by_broker());
    EXPECT_EQ(brain.next_request(in(WAIT)).error(), closed_by_broker());
    EXPECT_EQ(brain.drain(in(WAIT)).error(), closed_by_broker());
    // The brain had the last frame, then the end of the stream.
    auto last = client->next_event(in(WAIT));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(std::get<OutputChunk>(*last).data, bytes_of("bye"));
    auto end = client->next_event(in(WAIT));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), short_read());
}

TEST(BrokerEnd, ANewerBrainReplacesTheOlder) {
    Broker broker;
    auto old_client = connect_pump(broker.name, std::nullopt);
    ASSERT_TRUE(old_client);
    auto old_brain = broker.accept();
    ASSERT_TRUE(old_brain.send_output(1, bytes_of("one")));
    ASSERT_TRUE(old_brain.send_output(1, bytes_of("two")));
    ASSERT_TRUE(old_brain.drain(in(WAIT)));

    auto new_client = connect_pump(broker.name, 2s);
    ASSERT_TRUE(new_client);
    auto new_brain = broker.accept();
    EXPECT_FALSE(old_brain.connected());
    EXPECT_TRUE(new_brain.connected());
    EXPECT_EQ(old_brain.send_output(1, bytes_of("x")).error(), brain_replaced());
    EXPECT_EQ(old_brain.next_request(in(WAIT)).error(), brain_replaced());

    // The new brain counts afresh: its first output is 0, and a request it
    // makes finds its answer with no gap on the way.
    ASSERT_TRUE(new_brain.send_output(1, bytes_of("fresh")));
    std::jthread answer([&] {
        auto request = new_brain.next_request(in(WAIT));
        ASSERT_TRUE(request) << request.error();
        ASSERT_TRUE(new_brain.send(NetStreamOpened{11, 1, std::nullopt, false}));
    });
    auto opened = new_client->open_net_stream(1, std::nullopt);
    answer.join();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->stream_id, 11u);
    EXPECT_EQ(new_client->intake().next_output_seq().next, 1u);

    // The old brain had its two, then the end.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(old_client->next_event(in(WAIT)));
    EXPECT_EQ(old_client->next_event(in(WAIT)).error().kind(), ErrorKind::UnexpectedEof);
}

// A receive already waiting when the broker ends the connection from
// another thread reports the broker's reason, not the end of the stream
// that the broker's own shutdown made the reader see.
TEST(BrokerEnd, AWaitingReceiveHearsWhyTheBrokerEndedIt) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        Broker broker;
        auto first_raw = RawBrain(broker.name);
        auto first = broker.accept();
        std::optional<IoResult<BrainRequest>> waited;
        std::jthread waiting([&] { waited.emplace(first.next_request(in(WAIT))); });
        std::this_thread::sleep_for(1ms);
        auto second_raw = RawBrain(broker.name);
        auto second = broker.accept();
        waiting.join();
        ASSERT_TRUE(waited && !*waited);
        EXPECT_EQ(waited->error(), brain_replaced());
    }
}

TEST(BrokerEnd, RefuseNewerSendsTheNewBrainAwayWhileOneIsConnected) {
    Broker broker({.when_connected = WhenBrainConnected::RefuseNewer});
    std::optional<RawBrain> first_raw = RawBrain(broker.name);
    auto first = broker.accept();
    {
        auto second_raw = RawBrain(broker.name);
        auto second = broker.listener.accept(in(WAIT));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), brain_already_connected());
        // Its connection is closed.
        auto frame = read_frame(second_raw.stream);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), short_read());
    }
    EXPECT_TRUE(first.connected());
    ASSERT_TRUE(first.send_output(1, bytes_of("still here")));
    EXPECT_TRUE(read_frame(first_raw->stream));

    // Once the first has gone, the next one is taken.
    first_raw.reset();
    auto gone = first.next_request(in(WAIT));
    EXPECT_EQ(gone.error(), brain_closed());
    auto third_raw = RawBrain(broker.name);
    EXPECT_TRUE(broker.listener.accept(in(WAIT)));
}

}  // namespace
}  // namespace qel::ipc
