// Event intake without a socket: envelopes go straight into EventIntake.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/kinds.hpp>

#include "support/msg_cases.hpp"

namespace qel::ipc {
namespace {

// Feeds hand-built envelopes to EventIntake::accept and checks both what comes back and the
// counters kept between calls. An outcome has three shapes: empty for a dropped repeat, a value
// holding an IoError for a refusal, or a value holding a BrainEvent. Within a test the calls share
// one intake, so their order matters: what a number means depends on the counters left by earlier
// calls. Output must start at 0, while each stream and the presence sequence take their start from
// the first number seen. The last tests check how kinds map to records and what happens to a kind
// the intake does not know.
constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();

// The default payload is the base64 of the two bytes "hi", and session 4 is the one the first test
// expects back in its OutputChunk.
Envelope output(std::uint64_t seq, std::string data_b64 = "aGk=", std::uint64_t session = 4) {
    return Envelope(std::string(KIND_OUTPUT),
                    boost::json::object{
                        {"session_id", session}, {"seq", seq}, {"data_b64", std::move(data_b64)}});
}

Envelope stream_data(std::uint64_t stream, std::uint64_t seq, std::string data_b64 = "") {
    return Envelope(std::string(KIND_NET_STREAM_DATA),
                    boost::json::object{
                        {"stream_id", stream}, {"seq", seq}, {"data_b64", std::move(data_b64)}});
}

// Only the number and the connection vary, so a test can show that the counter ignores which
// connection an event is about.
Envelope presence(std::uint64_t seq, std::uint64_t conn = 1) {
    return Envelope(std::string(KIND_NET_PRESENCE_EVENT),
                    boost::json::object{
                        {"seq", seq}, {"kind", "up"}, {"conn_id", conn}, {"remote_id_hex", "ab"}});
}

// Builds the whole expected error, so that a comparison covers the kind as well as the text.
IoError invalid(std::string message) {
    return IoError(ErrorKind::InvalidData, std::move(message));
}

// What one envelope did: let through, dropped, or refused with an error.
std::string verdict(EventIntake& intake, Envelope envelope) {
    auto outcome = intake.accept(std::move(envelope));
    // The outer optional has to be tested first: a dropped repeat holds no expected to look into.
    if (!outcome)
        return "duplicate";
    if (!*outcome)
        return "error: " + outcome->error().message();
    return "event";
}

TEST(EventIntake, OutputSequenceStartsAtZeroDropsRepeatsAndReportsGaps) {
    EventIntake intake;
    // Output does not adopt its first number as a start: 3 is refused, and the counter stays at 0
    // so that the real first chunk is still accepted below.
    EXPECT_EQ(verdict(intake, output(3)), "error: output gap: got seq 3 want 0");
    EXPECT_EQ(intake.next_output_seq().next, 0u);

    auto first = intake.accept(output(0, "aGk="));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<OutputChunk>(**first), (OutputChunk{4, 0, {'h', 'i'}}));
    EXPECT_EQ(intake.next_output_seq().next, 1u);

    EXPECT_EQ(verdict(intake, output(1)), "event");
    EXPECT_EQ(verdict(intake, output(1)), "duplicate");
    // Every number below the next one counts as a repeat, not just the latest: with 2 expected,
    // both 1 and 0 are dropped.
    EXPECT_EQ(verdict(intake, output(0)), "duplicate");
    EXPECT_EQ(intake.next_output_seq().next, 2u);

    // A gap leaves the counter alone; only the expected number restarts.
    EXPECT_EQ(verdict(intake, output(5)), "error: output gap: got seq 5 want 2");
    // Still measured against 2: the refused 5 did not become the new position, or 6 would have
    // passed here.
    EXPECT_EQ(verdict(intake, output(6)), "error: output gap: got seq 6 want 2");
    EXPECT_EQ(verdict(intake, output(2)), "event");
    EXPECT_EQ(intake.next_output_seq().next, 3u);
}

TEST(EventIntake, OneOutputCounterForAllSessions) {
    EventIntake intake;
    EXPECT_EQ(verdict(intake, output(0, "", 1)), "event");
    EXPECT_EQ(verdict(intake, output(1, "", 2)), "event");
    // Session 1 has never sent number 1, but session 2 used it up, so the shared counter, now at
    // 2, drops it.
    EXPECT_EQ(verdict(intake, output(1, "", 1)), "duplicate");
}

TEST(EventIntake, BadBase64UsesUpItsNumber) {
    EventIntake intake;
    // The number is taken before the base64 is decoded. The envelope fails, yet the counter moves
    // from 0 to 1, so a corrected resend under number 0 is dropped as a repeat.
    EXPECT_EQ(verdict(intake, output(0, "a!==")), "error: invalid base64 symbol '!' at offset 1");
    EXPECT_EQ(intake.next_output_seq().next, 1u);
    EXPECT_EQ(verdict(intake, output(0, "aGk=")), "duplicate");
}

TEST(EventIntake, UndecodablePayloadLeavesCountersAlone) {
    EventIntake intake;
    // The number 0 is the one expected, but the record lacks its session. Decoding the record
    // comes before the counter is touched, so 0 is still next, unlike after bad base64.
    auto outcome =
        intake.accept(Envelope(std::string(KIND_OUTPUT), boost::json::object{{"seq", 0}}));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, std::unexpected(invalid("missing field `session_id`")));
    EXPECT_EQ(intake.next_output_seq().next, 0u);

    outcome = intake.accept(Envelope(std::string(KIND_NET_PRESENCE_EVENT), nullptr));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome,
              std::unexpected(invalid("invalid type: null, expected struct NetPresenceEvent")));
    // Still unset rather than 0: the next valid presence event will choose the start.
    EXPECT_FALSE(intake.presence_next_seq());
}

TEST(EventIntake, EachStreamStartsWhereItsFirstChunkSays) {
    EventIntake intake;
    // The first chunk seen for stream 9 carries 7, which is accepted as the start and makes 8 the
    // next number.
    auto first = intake.accept(stream_data(9, 7, "AAE="));
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<StreamChunk>(**first), (StreamChunk{9, 7, {0, 1}}));
    EXPECT_EQ(intake.stream_next_seq().at(9).next, 8u);

    // Stream 10 has a counter of its own and may start at 0 while stream 9 expects 8.
    EXPECT_EQ(verdict(intake, stream_data(10, 0)), "event");
    EXPECT_EQ(verdict(intake, stream_data(9, 7)), "duplicate");
    EXPECT_EQ(verdict(intake, stream_data(9, 10)), "error: stream 9 gap: got seq 10 want 8");
    EXPECT_EQ(verdict(intake, stream_data(10, 1)), "event");

    // The end of a stream does not reset its counter.
    EXPECT_EQ(verdict(intake, Envelope(std::string(KIND_NET_STREAM_EOF),
                                       boost::json::object{{"stream_id", 9}, {"next_seq", 8}})),
              "event");
    // Had the end erased the counter, 7 would be taken as a fresh start and come back as an event.
    // It is dropped, and 8 follows on.
    EXPECT_EQ(verdict(intake, stream_data(9, 7)), "duplicate");
    EXPECT_EQ(verdict(intake, stream_data(9, 8)), "event");
}

TEST(EventIntake, PresenceSharesOneCounterStartedByTheFirstEvent) {
    EventIntake intake;
    EXPECT_EQ(verdict(intake, presence(41, 1)), "event");
    EXPECT_EQ(verdict(intake, presence(42, 2)), "event");
    // Connection 1 last reported under 41, yet 42 is a repeat because connection 2 used it.
    EXPECT_EQ(verdict(intake, presence(42, 1)), "duplicate");
    EXPECT_EQ(verdict(intake, presence(44, 3)), "error: presence gap: got seq 44 want 43");
    ASSERT_TRUE(intake.presence_next_seq());
    EXPECT_EQ(intake.presence_next_seq()->next, 43u);
}

TEST(EventIntake, TheLastSequenceNumberExhaustsTheSequenceInsteadOfWrapping) {
    EventIntake intake;
    // Starting one below the maximum lets two events reach the end of the range. After the second
    // there is no next number to expect, so the counter is marked exhausted.
    EXPECT_EQ(verdict(intake, presence(LAST - 1)), "event");
    EXPECT_EQ(verdict(intake, presence(LAST)), "event");
    EXPECT_TRUE(intake.presence_next_seq()->exhausted);
    // Neither a repeat nor a wrapped-round 0 passes silently.
    EXPECT_EQ(verdict(intake, presence(0)),
              "error: presence sequence exhausted: got seq 0 after 18446744073709551615");
    // Once exhausted, even a true repeat is an error, where before it would have been dropped.
    EXPECT_EQ(verdict(intake, presence(LAST)),
              "error: presence sequence exhausted: got seq 18446744073709551615 after "
              "18446744073709551615");

    // A first chunk may itself carry the last number, which starts and exhausts the stream's
    // counter in one step.
    EXPECT_EQ(verdict(intake, stream_data(3, LAST)), "event");
    EXPECT_EQ(verdict(intake, stream_data(3, 0)),
              "error: stream 3 sequence exhausted: got seq 0 after 18446744073709551615");
}

// A gap can be told from every other refusal without reading its text, by
// the sequence and the numbers that its text shows.
TEST(EventIntake, AGapSaysWhichSequenceAndWhichNumbers) {
    EventIntake intake;
    // These three leave 1, 8 and 42 as the next numbers, which are the wanted numbers in the table
    // below.
    ASSERT_EQ(verdict(intake, output(0)), "event");
    ASSERT_EQ(verdict(intake, stream_data(9, 7)), "event");
    ASSERT_EQ(verdict(intake, presence(41)), "event");
    struct Case {
        const char* name;
        Envelope envelope;
        std::optional<SequenceGap> want;
    };
    // The order matters little for refusals that leave the counters alone, but the bad base64 case
    // uses up output number 1 and therefore comes last. The bad payload carries 9, which would be
    // a gap from 1, yet the missing session is reported first and so no gap is attached.
    const Case cases[] = {
        {"output", output(5), SequenceGap{"output", 5, 1}},
        {"stream", stream_data(9, 10), SequenceGap{"stream 9", 10, 8}},
        {"presence", presence(44), SequenceGap{"presence", 44, 42}},
        {"a bad payload", Envelope(std::string(KIND_OUTPUT), boost::json::object{{"seq", 9}}),
         std::nullopt},
        {"bad base64", output(1, "a!=="), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = intake.accept(c.envelope);
        ASSERT_TRUE(outcome && !*outcome);
        const IoError& error = outcome->error();
        EXPECT_EQ(error.kind(), ErrorKind::InvalidData);
        const SequenceGap* gap = error.sequence_gap();
        // The pointer is null for a refusal that is not a gap, so its presence must match the
        // table before it is followed.
        ASSERT_EQ(gap != nullptr, c.want.has_value()) << error;
        if (!gap)
            continue;
        EXPECT_EQ(*gap, *c.want);
        // The text stays what it was, and a copy keeps the gap.
        EXPECT_EQ(error.message(), c.want->sequence + " gap: got seq " +
                                       std::to_string(c.want->got) + " want " +
                                       std::to_string(c.want->want));
        EXPECT_EQ(error, sequence_gap_error(gap->sequence, gap->got, gap->want));
        const IoError copy = error;
        ASSERT_TRUE(copy.sequence_gap());
        EXPECT_EQ(*copy.sequence_gap(), *c.want);
        // Different addresses show that the copy holds a SequenceGap of its own rather than
        // pointing into the original.
        EXPECT_NE(copy.sequence_gap(), gap);
    }
    // Nothing but the sequence rule's gap: an exhausted sequence is refused
    // in words of its own, and carries no numbers to wait for.
    ASSERT_EQ(verdict(intake, stream_data(3, LAST)), "event");
    auto exhausted = intake.accept(stream_data(3, 0));
    ASSERT_TRUE(exhausted && !*exhausted);
    EXPECT_EQ(exhausted->error().sequence_gap(), nullptr);
}

TEST(EventIntake, KindsMatchExactlyAndOthersComeBackWhole) {
    EventIntake intake;
    for (std::string kind : {"Output", "hello", "output ", "net-stream-opened\n", ""}) {
        SCOPED_TRACE(kind);
        // The number is text here, which no counter could take, so acceptance shows that the
        // payload of an unknown kind is not decoded.
        Envelope odd(7, kind, boost::json::object{{"seq", "not checked"}, {"z", 1}, {"a", 2}});
        auto outcome = intake.accept(odd);
        ASSERT_TRUE(outcome && *outcome);
        EXPECT_EQ(std::get<Unrecognised>(**outcome).envelope, odd);
        // An unrecognised event names the envelope's kind, whatever it is.
        EXPECT_EQ(kind_of(**outcome), kind);
    }
}

TEST(EventIntake, AnErrorEnvelopeIsAnEventNotAFailure) {
    EventIntake intake;
    auto outcome = intake.accept(
        Envelope(std::string(KIND_ERROR), boost::json::object{{"message", "no such conn"}}));
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ(std::get<ErrorEvent>(**outcome).message, "no such conn");
}

TEST(EventIntake, EveryBrokerKindDecodesToItsRecord) {
    using Outcome = SubscribeOutcome;
    struct Case {
        std::string_view kind;
        const char* payload;
        BrainEvent want;
    };
    // The rows must stay in the order of BROKER_TO_BRAIN_KINDS, because the comparison after the
    // loop goes position by position. Several payloads leave fields out, and the wanted records
    // then show the defaults, such as false for the last field of AppliedEvent.
    const Case cases[] = {
        {KIND_OUTPUT, R"({"session_id":1,"seq":0,"data_b64":""})", OutputChunk{1, 0, {}}},
        {KIND_SPAWNED, R"({"session_id":1,"pid":77})", Spawned{1, 77}},
        {KIND_EXIT, R"({"session_id":1,"code":-1})", ExitEvent{1, -1}},
        {KIND_SUBSCRIBED, R"({"session_id":1,"role":"viewer"})",
         SubscribedReply{1, Outcome{Outcome::Viewer{}}}},
        {KIND_SIZE, R"({"session_id":1,"rows":24,"cols":80})", SizeEvent{1, 24, 80}},
        {KIND_DISPLACED, R"({"session_id":1,"by":"x"})", DisplacedEvent{1, "x"}},
        {KIND_VIEWER_EVICTED, R"({"session_id":1})", ViewerEvictedEvent{1}},
        {KIND_APPLIED, R"({"session_id":1,"op_id":2})", AppliedEvent{1, 2, false}},
        {KIND_NET_STATUS_REPLY, R"({"enabled":true})", NetStatusReply{true, {}, nullptr, 0}},
        {KIND_NET_DIALED, R"({"conn_id":1,"remote_id_hex":"ab"})",
         NetDialed{1, "ab", {}, false, nullptr}},
        {KIND_NET_STREAM_OPENED, R"({"stream_id":5,"conn_id":1})",
         NetStreamOpened{5, 1, {}, false}},
        {KIND_NET_SENT, R"({"stream_id":5,"op_id":1})", NetSent{5, 1, false}},
        {KIND_NET_STREAMS_REPLY, R"({})", NetStreamsReply{}},
        {KIND_SESSIONS_REPLY, R"({"sessions":[]})", SessionsReply{}},
        {KIND_PAIR_JOINED, R"({"ok":false})", PairJoinReply{false, {}, {}, ""}},
        {KIND_NET_STREAM_DATA, R"({"stream_id":5,"seq":0,"data_b64":""})", StreamChunk{5, 0, {}}},
        {KIND_NET_STREAM_EOF, R"({"stream_id":5,"next_seq":0})", NetStreamEof{5, 0}},
        {KIND_NET_PRESENCE_EVENT, R"({"seq":0,"kind":"up","conn_id":1,"remote_id_hex":"ab"})",
         NetPresenceEvent{0, "up", 1, "ab"}},
        {KIND_ERROR, R"({"message":"m"})", ErrorEvent{"m"}},
    };
    // One intake serves all rows: output, stream 5 and presence each get a single number 0, which
    // is valid for all three.
    EventIntake intake;
    std::vector<std::string_view> kinds;
    std::vector<std::size_t> alternatives;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        kinds.push_back(c.kind);
        auto payload = parse_json(c.payload);
        ASSERT_TRUE(payload);
        auto outcome = intake.accept(Envelope(std::string(c.kind), std::move(*payload)));
        ASSERT_TRUE(outcome && *outcome)
            << (outcome && !*outcome ? outcome->error().message() : "dropped");
        EXPECT_EQ(**outcome, c.want);
        // The event names the kind it came under.
        EXPECT_EQ(kind_of(**outcome), c.kind);
        alternatives.push_back(outcome->value().index());
    }
    // The cases cover the catalogue's list of broker records, and so every
    // alternative of BrainEvent but the keep-alive (the client's) and
    // Unrecognised, once each.
    EXPECT_TRUE(std::ranges::equal(kinds, BROKER_TO_BRAIN_KINDS));
    // Sorting puts equal indices side by side, which adjacent_find needs to notice a repeat. With
    // two fewer indices than alternatives, no repeats, and neither excluded index among them, each
    // remaining alternative must appear exactly once.
    std::ranges::sort(alternatives);
    EXPECT_EQ(alternatives.size(), std::variant_size_v<BrainEvent> - 2);
    EXPECT_EQ(std::ranges::adjacent_find(alternatives), alternatives.end());
    EXPECT_EQ(std::ranges::find(alternatives, BrainEvent(Unrecognised{}).index()),
              alternatives.end());
    EXPECT_EQ(std::ranges::find(alternatives, BrainEvent(KeepAlive{}).index()), alternatives.end());
}

// The intake on its own knows no keep-alive: the kind comes back whole, as
// any kind a brain does not know.
TEST(EventIntake, AKeepAliveIsUnrecognisedToTheIntakeAlone) {
    EventIntake intake;
    auto payload = parse_json(R"({"interval_ms":50})");
    ASSERT_TRUE(payload);
    const Envelope word(std::string(KeepAlive::KIND), *payload);
    auto outcome = intake.accept(word);
    ASSERT_TRUE(outcome && *outcome);
    // The envelope comes back with its payload unread, so the interval of 50 is still plain JSON
    // here.
    EXPECT_EQ(**outcome, BrainEvent(Unrecognised{word}));
    EXPECT_EQ(kind_of(BrainEvent(KeepAlive{50})), "keep-alive");
}

}  // namespace
}  // namespace qel::ipc
