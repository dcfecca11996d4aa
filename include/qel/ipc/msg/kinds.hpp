#pragma once
// The kind strings of the message catalogue: an envelope's `kind` names the
// record its payload carries. Kinds are compared whole, byte for byte.

#include <array>
#include <string_view>

namespace qel::ipc {

// Broker to brain.
inline constexpr std::string_view KIND_OUTPUT = "output";
inline constexpr std::string_view KIND_SPAWNED = "spawned";
inline constexpr std::string_view KIND_EXIT = "exit";
inline constexpr std::string_view KIND_SUBSCRIBED = "subscribed";
inline constexpr std::string_view KIND_SIZE = "size";
inline constexpr std::string_view KIND_DISPLACED = "displaced";
// The one kind written with an underscore.
inline constexpr std::string_view KIND_VIEWER_EVICTED = "viewer_evicted";
inline constexpr std::string_view KIND_APPLIED = "applied";
inline constexpr std::string_view KIND_NET_STATUS_REPLY = "net-status-reply";
inline constexpr std::string_view KIND_NET_DIALED = "net-dialed";
inline constexpr std::string_view KIND_NET_STREAM_OPENED = "net-stream-opened";
inline constexpr std::string_view KIND_NET_SENT = "net-sent";
inline constexpr std::string_view KIND_NET_STREAMS_REPLY = "net-streams-reply";
inline constexpr std::string_view KIND_SESSIONS_REPLY = "sessions-reply";
inline constexpr std::string_view KIND_PAIR_JOINED = "pair-joined";
inline constexpr std::string_view KIND_NET_STREAM_DATA = "net-stream-data";
inline constexpr std::string_view KIND_NET_STREAM_EOF = "net-stream-eof";
inline constexpr std::string_view KIND_NET_PRESENCE_EVENT = "net-presence-event";
inline constexpr std::string_view KIND_ERROR = "error";

// Brain to broker.
inline constexpr std::string_view KIND_NET_STREAM_OPEN = "net-stream-open";

// Every kind the broker sends, in the order the brain's dispatch compares them.
inline constexpr std::array<std::string_view, 19> BROKER_TO_BRAIN_KINDS = {
    KIND_OUTPUT,
    KIND_SPAWNED,
    KIND_EXIT,
    KIND_SUBSCRIBED,
    KIND_SIZE,
    KIND_DISPLACED,
    KIND_VIEWER_EVICTED,
    KIND_APPLIED,
    KIND_NET_STATUS_REPLY,
    KIND_NET_DIALED,
    KIND_NET_STREAM_OPENED,
    KIND_NET_SENT,
    KIND_NET_STREAMS_REPLY,
    KIND_SESSIONS_REPLY,
    KIND_PAIR_JOINED,
    KIND_NET_STREAM_DATA,
    KIND_NET_STREAM_EOF,
    KIND_NET_PRESENCE_EVENT,
    KIND_ERROR,
};

}  // namespace qel::ipc
