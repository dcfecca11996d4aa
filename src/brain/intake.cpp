#include "brain/intake.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "brain/base64.hpp"
#include "msg/codec.hpp"
#include "msg/kinds.hpp"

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
// messages: "output", "stream 9", "presence".
std::expected<Verdict, std::string> sequence_rule(SequenceCounter& counter, std::uint64_t seq,
                                                  std::string_view sequence) {
    if (counter.exhausted) {
        return std::unexpected(
            fmt::format("{} sequence exhausted: got seq {} after {}", sequence, seq, LAST_SEQ));
    }
    if (seq < counter.next)
        return Verdict::Duplicate;
    if (seq > counter.next) {
        return std::unexpected(
            fmt::format("{} gap: got seq {} want {}", sequence, seq, counter.next));
    }
    if (seq == LAST_SEQ) {
        counter.exhausted = true;
    } else {
        counter.next = seq + 1;
    }
    return Verdict::Pass;
}

template <class Record>
std::expected<Record, std::string> decode_payload(const Envelope& envelope) {
    return decode_record<Record>(envelope.payload);
}

}  // namespace

std::optional<IoResult<BrainEvent>> EventIntake::accept(Envelope envelope) {
    // Records without a sequence rule pass straight through.
    auto plain = [&]<class Record>() -> Outcome {
        auto record = decode_payload<Record>(envelope);
        if (!record)
            return fail(std::move(record.error()));
        return IoResult<BrainEvent>(std::move(*record));
    };

    const std::string_view kind = envelope.kind;
    if (kind == KIND_OUTPUT) {
        auto record = decode_payload<OutputEvent>(envelope);
        if (!record)
            return fail(std::move(record.error()));
        auto verdict = sequence_rule(next_output_seq_, record->seq, "output");
        if (!verdict)
            return fail(std::move(verdict.error()));
        if (*verdict == Verdict::Duplicate)
            return std::nullopt;
        auto data = decode_base64(record->data_b64);
        if (!data)
            return fail(std::move(data.error()));
        return IoResult<BrainEvent>(OutputChunk{record->session_id, record->seq, std::move(*data)});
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
        auto record = decode_payload<NetStreamData>(envelope);
        if (!record)
            return fail(std::move(record.error()));
        // A stream's first data event starts its counter at its own number.
        auto [entry, _] =
            stream_next_seq_.try_emplace(record->stream_id, SequenceCounter{record->seq, false});
        auto verdict =
            sequence_rule(entry->second, record->seq, fmt::format("stream {}", record->stream_id));
        if (!verdict)
            return fail(std::move(verdict.error()));
        if (*verdict == Verdict::Duplicate)
            return std::nullopt;
        auto data = decode_base64(record->data_b64);
        if (!data)
            return fail(std::move(data.error()));
        return IoResult<BrainEvent>(StreamChunk{record->stream_id, record->seq, std::move(*data)});
    }
    if (kind == KIND_NET_STREAM_EOF)
        return plain.template operator()<NetStreamEof>();
    if (kind == KIND_NET_PRESENCE_EVENT) {
        auto record = decode_payload<NetPresenceEvent>(envelope);
        if (!record)
            return fail(std::move(record.error()));
        if (!presence_next_seq_)
            presence_next_seq_ = SequenceCounter{record->seq, false};
        auto verdict = sequence_rule(*presence_next_seq_, record->seq, "presence");
        if (!verdict)
            return fail(std::move(verdict.error()));
        if (*verdict == Verdict::Duplicate)
            return std::nullopt;
        return IoResult<BrainEvent>(std::move(*record));
    }
    if (kind == KIND_ERROR)
        return plain.template operator()<ErrorEvent>();
    return IoResult<BrainEvent>(Unrecognised{std::move(envelope)});
}

}  // namespace qel::ipc
