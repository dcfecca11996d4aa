#include <fmt/format.h>

#include <limits>
#include <string_view>
#include <type_traits>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "brain/errors.hpp"
#include "msg/compact_frame.hpp"
#include "msg/flat_record.hpp"

namespace qel::ipc {

namespace {

using Outcome = std::optional<IoResult<BrainEvent>>;

constexpr std::uint64_t LAST_SEQ = std::numeric_limits<std::uint64_t>::max();

Outcome fail(std::string message) {
    return IoResult<BrainEvent>(std::unexpected(invalid_data(std::move(message))));
}

enum class Verdict { Pass, Duplicate };

// Applies the sequence rule to one event. `sequence` names the sequence in
// messages ("output", "stream 9", "presence"); it is only called to build one.
// A gap is the one refusal that says which sequence and which numbers, so
// that the caller can ask the error (IoError::sequence_gap) rather than
// read its text.
template <class NameSequence>
IoResult<Verdict> sequence_rule(SequenceCounter& counter, std::uint64_t seq,
                                NameSequence sequence) {
    if (counter.exhausted) {
        return std::unexpected(detail::sequence_exhausted(sequence(), seq));
    }
    if (seq < counter.next)
        return Verdict::Duplicate;
    if (seq > counter.next)
        return std::unexpected(sequence_gap_error(sequence(), seq, counter.next));
    if (seq == LAST_SEQ) {
        counter.exhausted = true;
    } else {
        counter.next = seq + 1;
    }
    return Verdict::Pass;
}

// A sequenced event, given what its payload decoded to (before any counter
// moves): apply the sequence rule to the counter that counter_of picks, then
// build the event. A repeat gives no outcome at all.
template <class Record, class CounterOf, class NameSequence, class MakeEvent>
Outcome sequenced(std::expected<Record, std::string>&& record, EventIntake::Counts& counts,
                  CounterOf counter_of, NameSequence sequence, MakeEvent make_event) {
    if (!record) {
        ++counts.decode_failures;
        return fail(std::move(record.error()));
    }
    auto verdict =
        sequence_rule(counter_of(*record), record->seq, [&] { return sequence(*record); });
    if (!verdict) {
        ++counts.gaps;
        return IoResult<BrainEvent>(std::unexpect, std::move(verdict.error()));
    }
    if (*verdict == Verdict::Duplicate) {
        ++counts.repeats_skipped;
        return std::nullopt;
    }
    return make_event(std::move(*record));
}

// Output and stream data carry bytes as base64, decoded only after the
// sequence rule: a malformed text still uses up its number.
template <class Chunk>
Outcome chunk_event(std::uint64_t id, std::uint64_t seq, std::string_view data_b64,
                    EventIntake::Counts& counts) {
    auto data = decode_base64(data_b64);
    if (!data) {
        ++counts.decode_failures;
        return fail(std::move(data.error()));
    }
    return IoResult<BrainEvent>(Chunk{id, seq, std::move(*data)});
}

// A record without a sequence rule passes straight through.
template <class Record>
Outcome plain(std::expected<Record, std::string>&& record, EventIntake::Counts& counts) {
    if (!record) {
        ++counts.decode_failures;
        return fail(std::move(record.error()));
    }
    return IoResult<BrainEvent>(std::move(*record));
}

}  // namespace

template <class Record>
std::optional<IoResult<BrainEvent>> EventIntake::take(std::expected<Record, std::string>&& record) {
    if constexpr (std::is_same_v<Record, OutputEvent>) {
        return sequenced<OutputEvent>(
            std::move(record), counts_,
            [&](const OutputEvent&) -> SequenceCounter& { return next_output_seq_; },
            [](const OutputEvent&) { return std::string("output"); },
            [&](OutputEvent&& e) {
                return chunk_event<OutputChunk>(e.session_id, e.seq, e.data_b64, counts_);
            });
    } else if constexpr (std::is_same_v<Record, NetStreamData>) {
        return sequenced<NetStreamData>(
            std::move(record), counts_,
            // A stream's first data event starts its counter at its own number.
            [&](const NetStreamData& e) -> SequenceCounter& {
                return stream_next_seq_.try_emplace(e.stream_id, SequenceCounter{e.seq, false})
                    .first->second;
            },
            [](const NetStreamData& e) { return fmt::format("stream {}", e.stream_id); },
            [&](NetStreamData&& e) {
                return chunk_event<StreamChunk>(e.stream_id, e.seq, e.data_b64, counts_);
            });
    } else if constexpr (std::is_same_v<Record, NetPresenceEvent>) {
        return sequenced<NetPresenceEvent>(
            std::move(record), counts_,
            // The first presence event starts the counter at its own number.
            [&](const NetPresenceEvent& e) -> SequenceCounter& {
                if (!presence_next_seq_)
                    presence_next_seq_ = SequenceCounter{e.seq, false};
                return *presence_next_seq_;
            },
            [](const NetPresenceEvent&) { return std::string("presence"); },
            [](NetPresenceEvent&& e) { return Outcome(IoResult<BrainEvent>(std::move(e))); });
    } else {
        // Every other record, "error" included, is an event of its own type.
        static_assert(std::is_same_v<typename BrainEventOf<Record>::type, Record>,
                      "a record that becomes another alternative needs its own handling here");
        return plain<Record>(std::move(record), counts_);
    }
}

std::optional<std::optional<IoResult<BrainEvent>>> EventIntake::accept_compact(
    std::string_view body) {
    // Decoded first: text that decodes is base64 alphabet only, so the body
    // is JSON as it stands. Text that does not is still this shape when it
    // holds nothing JSON would read differently; otherwise the JSON reader
    // decides. Decoding is pure, so doing it before the sequence rule
    // changes nothing but the work spent on a repeat.
    auto chunk = compact::parse_to_end(body);
    if (!chunk)
        return accept_flat(body);
    auto data = decode_base64(chunk->data_b64);
    if (!data) {
        // Not base64 to the end: the shape read exactly, to its first quote.
        chunk = compact::parse(body);
        if (!chunk)
            return std::nullopt;
        data = decode_base64(chunk->data_b64);
        if (!data && !compact::literal_in_json(chunk->data_b64))
            return std::nullopt;
    }
    SequenceCounter& counter =
        chunk->output ? next_output_seq_
                      : stream_next_seq_.try_emplace(chunk->id, SequenceCounter{chunk->seq, false})
                            .first->second;
    auto verdict = sequence_rule(counter, chunk->seq, [&] {
        return chunk->output ? std::string("output") : fmt::format("stream {}", chunk->id);
    });
    if (!verdict) {
        ++counts_.gaps;
        return IoResult<BrainEvent>(std::unexpect, std::move(verdict.error()));
    }
    if (*verdict == Verdict::Duplicate) {
        ++counts_.repeats_skipped;
        return Outcome();
    }
    if (!data) {
        ++counts_.decode_failures;
        return fail(std::move(data.error()));
    }
    if (chunk->output)
        return IoResult<BrainEvent>(OutputChunk{chunk->id, chunk->seq, std::move(*data)});
    return IoResult<BrainEvent>(StreamChunk{chunk->id, chunk->seq, std::move(*data)});
}

std::optional<std::optional<IoResult<BrainEvent>>> EventIntake::take_known(
    std::string_view kind, const JsonValue& payload) {
    Outcome outcome;
    const bool known = visit_by_kind(BrokerToBrainRecords{}, kind, [&]<class Record>() {
        auto record = decode_record<Record>(payload);
        outcome = take<Record>(std::move(record));
    });
    if (!known)
        return std::nullopt;
    return outcome;
}

std::optional<std::optional<IoResult<BrainEvent>>> EventIntake::accept_flat(std::string_view body) {
    flat::Body flat_body;
    if (!flat::parse(body, flat_body))
        return std::nullopt;
    std::optional<Outcome> outcome;
    visit_by_kind(BrokerToBrainRecords{}, flat_body.kind, [&]<class Record>() {
        if (auto read = flat::read_record<Record>(flat_body.payload())) {
            std::expected<Record, std::string> record(std::move(*read));
            outcome = take<Record>(std::move(record));
        }
    });
    return outcome;
}

std::optional<IoResult<BrainEvent>> EventIntake::accept(Envelope envelope) {
    if (auto outcome = take_known(envelope.kind, envelope.payload))
        return std::move(*outcome);
    return IoResult<BrainEvent>(Unrecognised{std::move(envelope)});
}

std::optional<IoResult<BrainEvent>> EventIntake::accept(const EnvelopeView& envelope) {
    if (auto outcome = take_known(envelope.kind, envelope.payload))
        return std::move(*outcome);
    return IoResult<BrainEvent>(Unrecognised{envelope.to_envelope()});
}

}  // namespace qel::ipc
