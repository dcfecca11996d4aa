#pragma once
// The kind strings of the message catalogue: an envelope's `kind` names the
// record its payload carries. Kinds are compared whole, byte for byte. Each
// record's schema names its kind; the table of the kinds the broker sends,
// in the order the brain compares them, is BROKER_TO_BRAIN_KINDS in
// msg/catalogue.hpp.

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

}  // namespace qel::ipc
