// Event intake fed by a fuzz-driven broker.
//
// The input is cut at line feeds into envelopes, each handed to
// EventIntake::accept (the socket-free core of next_event) in order. A line
// whose first byte is below 0x80 is a kind (its index among the broker's
// kinds, or "hello" / "Output" for kinds the brain does not know) followed
// by JSON text for the payload; a line starting at 0x80 or above builds a
// well-formed sequenced event from a few bytes, so the fuzzer reaches deep
// into the sequence rules quickly:
//   byte 0: bits 0-1 output / stream data / presence, bit 2 bad base64,
//           bit 3 seq counts down from 2^64-1
//   byte 1: seq (or its distance from 2^64-1); byte 2: stream id
//
// After every envelope the counters are compared with their state before:
//   - they never move backwards, and move by exactly one (2^64-1 moves on to
//     "exhausted"), only the counter of the event's own sequence;
//   - they move only when the event is let through: returned, or refused
//     afterwards for its base64;
//   - a repeat, a gap, an undecodable payload and every other kind leave them
//     unchanged;
//   - every outcome agrees with an independent decode of the payload.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "fuzz_check.hpp"

using namespace qel::ipc;

namespace {

using Position = unsigned __int128;  // next, or 2^64 once exhausted
constexpr Position EXHAUSTED = Position{1} << 64;

Position position_of(const SequenceCounter& c) {
    return c.exhausted ? EXHAUSTED : Position{c.next};
}

struct Counters {
    Position output = 0;
    std::map<std::uint64_t, Position> streams;
    std::optional<Position> presence;

    static Counters of(const EventIntake& intake) {
        Counters c;
        c.output = position_of(intake.next_output_seq());
        for (const auto& [id, counter] : intake.stream_next_seq())
            c.streams[id] = position_of(counter);
        if (intake.presence_next_seq())
            c.presence = position_of(*intake.presence_next_seq());
        return c;
    }
    bool operator==(const Counters&) const = default;
};

enum class Sequence { None, Output, Stream, Presence };

Sequence sequence_of(std::string_view kind) {
    if (kind == KIND_OUTPUT)
        return Sequence::Output;
    if (kind == KIND_NET_STREAM_DATA)
        return Sequence::Stream;
    if (kind == KIND_NET_PRESENCE_EVENT)
        return Sequence::Presence;
    return Sequence::None;
}

// What the payload of a sequenced kind says, decoded independently.
struct Numbered {
    std::uint64_t seq = 0;
    std::uint64_t stream = 0;
    std::optional<std::string> data_b64;
};

std::expected<Numbered, std::string> numbered(Sequence sequence, const JsonValue& payload) {
    switch (sequence) {
        case Sequence::Output: {
            auto r = decode_record<OutputEvent>(payload);
            if (!r)
                return std::unexpected(r.error());
            return Numbered{r->seq, 0, r->data_b64};
        }
        case Sequence::Stream: {
            auto r = decode_record<NetStreamData>(payload);
            if (!r)
                return std::unexpected(r.error());
            return Numbered{r->seq, r->stream_id, r->data_b64};
        }
        case Sequence::Presence: {
            auto r = decode_record<NetPresenceEvent>(payload);
            if (!r)
                return std::unexpected(r.error());
            return Numbered{r->seq, 0, std::nullopt};
        }
        case Sequence::None:
            break;
    }
    return std::unexpected("not sequenced");
}

// The counter an event of this sequence uses, before and after; absent when
// it does not exist.
std::optional<Position> counter_in(const Counters& c, Sequence sequence, std::uint64_t stream) {
    switch (sequence) {
        case Sequence::Output:
            return c.output;
        case Sequence::Stream:
            if (auto it = c.streams.find(stream); it != c.streams.end())
                return it->second;
            return std::nullopt;
        case Sequence::Presence:
            return c.presence;
        case Sequence::None:
            break;
    }
    return std::nullopt;
}

// The counters with the one of this sequence removed, to compare the rest.
Counters without(Counters c, Sequence sequence, std::uint64_t stream) {
    if (sequence == Sequence::Output)
        c.output = 0;
    if (sequence == Sequence::Stream)
        c.streams.erase(stream);
    if (sequence == Sequence::Presence)
        c.presence.reset();
    return c;
}

Envelope envelope_of(std::string_view line) {
    const auto first = static_cast<std::uint8_t>(line[0]);
    if (first < 0x80) {
        const std::size_t index = first % (BROKER_TO_BRAIN_KINDS.size() + 2);
        std::string kind = index < BROKER_TO_BRAIN_KINDS.size()
                               ? std::string(BROKER_TO_BRAIN_KINDS[index])
                               : (index == BROKER_TO_BRAIN_KINDS.size() ? "hello" : "Output");
        auto payload = parse_json(line.substr(1));
        // Text that is no JSON still makes a payload: a string the decoders refuse.
        JsonValue value =
            payload ? std::move(*payload)
                    : JsonValue(boost::json::string_view(line.data() + 1, line.size() - 1));
        return Envelope(std::move(kind), std::move(value));
    }
    auto byte = [&](std::size_t i) -> std::uint64_t {
        return i < line.size() ? static_cast<std::uint8_t>(line[i]) : 0;
    };
    const std::uint64_t seq =
        (first & 8) ? std::numeric_limits<std::uint64_t>::max() - byte(1) : byte(1);
    const char* data = (first & 4) ? "aGk" : "aGk=";
    switch (first % 4) {
        case 0:
            return Envelope(
                std::string(KIND_OUTPUT),
                boost::json::object{{"session_id", 1}, {"seq", seq}, {"data_b64", data}});
        case 1:
            return Envelope(
                std::string(KIND_NET_STREAM_DATA),
                boost::json::object{{"stream_id", byte(2) % 4}, {"seq", seq}, {"data_b64", data}});
        default:
            return Envelope(
                std::string(KIND_NET_PRESENCE_EVENT),
                boost::json::object{
                    {"seq", seq}, {"kind", "up"}, {"conn_id", byte(2)}, {"remote_id_hex", "ab"}});
    }
}

void check_one(EventIntake& intake, Envelope envelope) {
    const Counters before = Counters::of(intake);
    const std::string kind = envelope.kind;
    const JsonValue payload = envelope.payload;
    auto outcome = intake.accept(std::move(envelope));
    const Counters after = Counters::of(intake);

    const Sequence sequence = sequence_of(kind);
    if (sequence == Sequence::None) {
        FUZZ_CHECK(after == before, "a kind without a sequence moved a counter", kind);
        FUZZ_CHECK(outcome.has_value(), "a kind without a sequence was dropped", kind);
        if (!*outcome) {
            FUZZ_CHECK(outcome->error().kind() == ErrorKind::InvalidData,
                       outcome->error().diagnostic());
        }
        // A broker kind gives its record's own decode of the payload.
        const bool known = visit_by_kind(BrokerToBrainRecords{}, kind, [&]<class R>() {
            if constexpr (std::is_same_v<typename BrainEventOf<R>::type, R>) {
                auto record = decode_record<R>(payload);
                if (!record) {
                    FUZZ_CHECK(!*outcome && outcome->error() ==
                                                IoError(ErrorKind::InvalidData, record.error()),
                               "an undecodable payload was not refused with the decoder's text",
                               kind);
                    return;
                }
                const auto* event = *outcome ? std::get_if<R>(&**outcome) : nullptr;
                FUZZ_CHECK(event != nullptr && *event == *record,
                           "the event differs from its payload's record", kind);
            }
        });
        if (!*outcome)
            return;
        const auto* unknown = std::get_if<Unrecognised>(&**outcome);
        FUZZ_CHECK(known == (unknown == nullptr), "Unrecognised for a wrong kind", kind);
        if (unknown) {
            FUZZ_CHECK(unknown->envelope.kind == kind && unknown->envelope.payload == payload,
                       "an unrecognised envelope came back changed", kind);
        }
        return;
    }

    auto record = numbered(sequence, payload);
    if (!record) {
        FUZZ_CHECK(after == before, "an undecodable payload moved a counter");
        FUZZ_CHECK(outcome && !*outcome &&
                       outcome->error() == IoError(ErrorKind::InvalidData, record.error()),
                   "an undecodable payload was not refused with the decoder's text");
        return;
    }

    const std::uint64_t stream = record->stream;
    FUZZ_CHECK(without(after, sequence, stream) == without(before, sequence, stream),
               "an event moved another sequence's counter", kind);
    const auto old = counter_in(before, sequence, stream);
    const auto now = counter_in(after, sequence, stream);
    // A stream or presence counter starts at the first event's own number.
    const Position expected = old.value_or(Position{record->seq});
    const bool let_through = expected == Position{record->seq};

    if (!let_through) {
        FUZZ_CHECK(now == old, "a repeat or a gap moved the counter", kind);
        if (expected == EXHAUSTED) {
            // Nothing follows 2^64-1: refused rather than passed off as a repeat.
            FUZZ_CHECK(outcome && !*outcome && outcome->error().kind() == ErrorKind::InvalidData,
                       "an exhausted sequence let an event pass", kind);
        } else if (Position{record->seq} < expected) {
            FUZZ_CHECK(!outcome.has_value(), "a repeated number was not dropped", kind);
        } else {
            FUZZ_CHECK(outcome && !*outcome && outcome->error().kind() == ErrorKind::InvalidData,
                       "a gap was not refused", kind);
        }
        return;
    }

    FUZZ_CHECK(now.has_value() && *now == expected + 1, "a let-through did not move by one", kind);
    FUZZ_CHECK(outcome.has_value(), "an event let through was dropped", kind);
    std::optional<std::vector<std::uint8_t>> bytes;
    if (record->data_b64) {
        auto decoded = decode_base64(*record->data_b64);
        if (!decoded) {
            FUZZ_CHECK(
                !*outcome && outcome->error() == IoError(ErrorKind::InvalidData, decoded.error()),
                "bad base64 was not refused with the decoder's text");
            return;
        }
        bytes = std::move(*decoded);
    }
    FUZZ_CHECK(outcome->has_value(), outcome->error().diagnostic());
    const BrainEvent& event = **outcome;
    switch (sequence) {
        case Sequence::Output: {
            const auto* chunk = std::get_if<OutputChunk>(&event);
            FUZZ_CHECK(chunk && chunk->seq == record->seq && chunk->data == *bytes,
                       "the output chunk differs from its payload");
            break;
        }
        case Sequence::Stream: {
            const auto* chunk = std::get_if<StreamChunk>(&event);
            FUZZ_CHECK(chunk && chunk->stream_id == stream && chunk->seq == record->seq &&
                           chunk->data == *bytes,
                       "the stream chunk differs from its payload");
            break;
        }
        case Sequence::Presence: {
            const auto* presence = std::get_if<NetPresenceEvent>(&event);
            FUZZ_CHECK(presence && presence->seq == record->seq,
                       "the presence event differs from its payload");
            break;
        }
        case Sequence::None:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    EventIntake intake;
    while (!rest.empty()) {
        const std::size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (!line.empty())
            check_one(intake, envelope_of(line));
    }
    return 0;
}
