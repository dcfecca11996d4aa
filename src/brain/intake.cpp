#include <fmt/format.h>

#include <limits>
#include <qel/ipc/brain/base64.hpp>
#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <string_view>

namespace qel::ipc {

namespace {

using Outcome = std::optional<IoResult<BrainEvent>>;

constexpr std::uint64_t LAST_SEQ = std::numeric_limits<std::uint64_t>::max();

Outcome fail(std::string message) {
    return IoResult<BrainEvent>(
        std::unexpected(IoError(ErrorKind::InvalidData, std::move(message))));
}

enum class Verdict { Pass, Duplicate };

// Applies the sequence rule to one event. `sequence` names the sequence in
// messages ("output", "stream 9", "presence"); it is only called to build one.
template <class NameSequence>
std::expected<Verdict, std::string> sequence_rule(SequenceCounter& counter, std::uint64_t seq,
                                                  NameSequence sequence) {
    if (counter.exhausted) {
        return std::unexpected(
            fmt::format("{} sequence exhausted: got seq {} after {}", sequence(), seq, LAST_SEQ));
    }
    if (seq < counter.next)
        return Verdict::Duplicate;
    if (seq > counter.next) {
        return std::unexpected(
            fmt::format("{} gap: got seq {} want {}", sequence(), seq, counter.next));
    }
    if (seq == LAST_SEQ) {
        counter.exhausted = true;
    } else {
        counter.next = seq + 1;
    }
    return Verdict::Pass;
}

// A sequenced event: decode the payload (before any counter moves), apply the
// sequence rule to the counter that counter_of picks, then build the event.
// A repeat gives no outcome at all.
template <class Record, class CounterOf, class NameSequence, class MakeEvent>
Outcome sequenced(const Envelope& envelope, CounterOf counter_of, NameSequence sequence,
                  MakeEvent make_event) {
    auto record = decode_record<Record>(envelope.payload);
    if (!record)
        return fail(std::move(record.error()));
    auto verdict =
        sequence_rule(counter_of(*record), record->seq, [&] { return sequence(*record); });
    if (!verdict)
        return fail(std::move(verdict.error()));
    if (*verdict == Verdict::Duplicate)
        return std::nullopt;
    return make_event(std::move(*record));
}

// Output and stream data carry bytes as base64, decoded only after the
// sequence rule: a malformed text still uses up its number.
template <class Chunk>
Outcome chunk_event(std::uint64_t id, std::uint64_t seq, const std::string& data_b64) {
    auto data = decode_base64(data_b64);
    if (!data)
        return fail(std::move(data.error()));
    return IoResult<BrainEvent>(Chunk{id, seq, std::move(*data)});
}

}  // namespace

std::optional<IoResult<BrainEvent>> EventIntake::accept(Envelope envelope) {
    // Records without a sequence rule pass straight through.
    auto plain = [&]<class Record>() -> Outcome {
        auto record = decode_record<Record>(envelope.payload);
        if (!record)
            return fail(std::move(record.error()));
        return IoResult<BrainEvent>(std::move(*record));
    };

    const std::string_view kind = envelope.kind;
    if (kind == KIND_OUTPUT) {
        return sequenced<OutputEvent>(
            envelope, [&](const OutputEvent&) -> SequenceCounter& { return next_output_seq_; },
            [](const OutputEvent&) { return std::string("output"); },
            [](OutputEvent&& e) {
                return chunk_event<OutputChunk>(e.session_id, e.seq, e.data_b64);
            });
    }
    if (kind == KIND_SPAWNED)
        return plain.template operator()<Spawned>();
    if (kind == KIND_EXIT)
        return plain.template operator()<ExitEvent>();
    if (kind == KIND_SUBSCRIBED)
        return plain.template operator()<SubscribedReply>();
    if (kind == KIND_SIZE)
        return plain.template operator()<SizeEvent>();
    if (kind == KIND_DISPLACED)
        return plain.template operator()<DisplacedEvent>();
    if (kind == KIND_VIEWER_EVICTED)
        return plain.template operator()<ViewerEvictedEvent>();
    if (kind == KIND_APPLIED)
        return plain.template operator()<AppliedEvent>();
    if (kind == KIND_NET_STATUS_REPLY)
        return plain.template operator()<NetStatusReply>();
    if (kind == KIND_NET_DIALED)
        return plain.template operator()<NetDialed>();
    if (kind == KIND_NET_STREAM_OPENED)
        return plain.template operator()<NetStreamOpened>();
    if (kind == KIND_NET_SENT)
        return plain.template operator()<NetSent>();
    if (kind == KIND_NET_STREAMS_REPLY)
        return plain.template operator()<NetStreamsReply>();
    if (kind == KIND_SESSIONS_REPLY)
        return plain.template operator()<SessionsReply>();
    if (kind == KIND_PAIR_JOINED)
        return plain.template operator()<PairJoinReply>();
    if (kind == KIND_NET_STREAM_DATA) {
        return sequenced<NetStreamData>(
            envelope,
            // A stream's first data event starts its counter at its own number.
            [&](const NetStreamData& e) -> SequenceCounter& {
                return stream_next_seq_.try_emplace(e.stream_id, SequenceCounter{e.seq, false})
                    .first->second;
            },
            [](const NetStreamData& e) { return fmt::format("stream {}", e.stream_id); },
            [](NetStreamData&& e) {
                return chunk_event<StreamChunk>(e.stream_id, e.seq, e.data_b64);
            });
    }
    if (kind == KIND_NET_STREAM_EOF)
        return plain.template operator()<NetStreamEof>();
    if (kind == KIND_NET_PRESENCE_EVENT) {
        return sequenced<NetPresenceEvent>(
            envelope,
            // The first presence event starts the counter at its own number.
            [&](const NetPresenceEvent& e) -> SequenceCounter& {
                if (!presence_next_seq_)
                    presence_next_seq_ = SequenceCounter{e.seq, false};
                return *presence_next_seq_;
            },
            [](const NetPresenceEvent&) { return std::string("presence"); },
            [](NetPresenceEvent&& e) { return Outcome(IoResult<BrainEvent>(std::move(e))); });
    }
    if (kind == KIND_ERROR)
        return plain.template operator()<ErrorEvent>();
    return IoResult<BrainEvent>(Unrecognised{std::move(envelope)});
}

}  // namespace qel::ipc
