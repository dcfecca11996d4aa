#pragma once
// The kind strings of the message catalogue under their older names. An
// envelope's `kind` names the record its payload carries; each record
// declares its own (R::KIND, msg/records.hpp), and these only repeat it. The
// table of the kinds the broker sends, in the order the brain compares
// them, is BROKER_TO_BRAIN_KINDS in msg/catalogue.hpp.

#include <string_view>

#include <qel/ipc/msg/records.hpp>

namespace qel::ipc {

// Broker to brain.
inline constexpr std::string_view KIND_OUTPUT = OutputEvent::KIND;
inline constexpr std::string_view KIND_SPAWNED = Spawned::KIND;
inline constexpr std::string_view KIND_EXIT = ExitEvent::KIND;
inline constexpr std::string_view KIND_SUBSCRIBED = SubscribedReply::KIND;
inline constexpr std::string_view KIND_SIZE = SizeEvent::KIND;
inline constexpr std::string_view KIND_DISPLACED = DisplacedEvent::KIND;
inline constexpr std::string_view KIND_VIEWER_EVICTED = ViewerEvictedEvent::KIND;
inline constexpr std::string_view KIND_APPLIED = AppliedEvent::KIND;
inline constexpr std::string_view KIND_NET_STATUS_REPLY = NetStatusReply::KIND;
inline constexpr std::string_view KIND_NET_DIALED = NetDialed::KIND;
inline constexpr std::string_view KIND_NET_STREAM_OPENED = NetStreamOpened::KIND;
inline constexpr std::string_view KIND_NET_SENT = NetSent::KIND;
inline constexpr std::string_view KIND_NET_STREAMS_REPLY = NetStreamsReply::KIND;
inline constexpr std::string_view KIND_SESSIONS_REPLY = SessionsReply::KIND;
inline constexpr std::string_view KIND_PAIR_JOINED = PairJoinReply::KIND;
inline constexpr std::string_view KIND_NET_STREAM_DATA = NetStreamData::KIND;
inline constexpr std::string_view KIND_NET_STREAM_EOF = NetStreamEof::KIND;
inline constexpr std::string_view KIND_NET_PRESENCE_EVENT = NetPresenceEvent::KIND;
inline constexpr std::string_view KIND_ERROR = ErrorEvent::KIND;

// Brain to broker.
inline constexpr std::string_view KIND_NET_STREAM_OPEN = NetStreamOpenReq::KIND;

}  // namespace qel::ipc
