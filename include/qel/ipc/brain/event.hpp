#pragma once
// What the brain's event intake hands to its caller: one alternative per
// kind that the broker sends, and Unrecognised for any other kind.

#include <cstdint>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/records.hpp>
#include <variant>
#include <vector>

namespace qel::ipc {

// A chunk of a session's output, its data decoded from base64.
struct OutputChunk {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

// A chunk of data that arrived on a network stream, decoded from base64.
struct StreamChunk {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// An envelope of a kind the brain does not know, kept whole.
struct Unrecognised {
    Envelope envelope;
    friend bool operator==(const Unrecognised&, const Unrecognised&) = default;
};

using BrainEvent =
    std::variant<OutputChunk, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
                 ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened,
                 NetSent, NetStreamsReply, SessionsReply, PairJoinReply, StreamChunk, NetStreamEof,
                 NetPresenceEvent, ErrorEvent, Unrecognised>;

}  // namespace qel::ipc
