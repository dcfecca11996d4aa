#pragma once
// The one declaration of each record: its name and kind, and its fields as
// (wire name, member, presence class) in declared order. The field's type is
// the member's type. The decoding engine and the encoder in
// msg/record_json.hpp work from these declarations alone. Adding a record
// means adding its struct and one RecordSchema specialization here, and
// naming it in one of the lists of msg/catalogue.hpp.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/records.hpp>

namespace qel::ipc {

// What a field does when its member is absent or null:
//              key absent        null              other value
//   Required   missing field     fails             must fit the type
//   Optional   no value          no value          must fit the type
//   Default    value-initialized fails             must fit the type
//              (false, "", 0, empty list)
//   Json       null              null              kept unchanged
enum class Presence { Required, Optional, Default, Json };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class R, class M>
struct Field {
    using Record = R;
    using Member = M;

    std::string_view name;
    M R::*member;
    Presence presence;

    // The member type has to match the class: std::optional exactly for
    // Optional, JsonValue exactly for Json.
    constexpr bool consistent() const {
        if constexpr (detail::IsOptional<M>::value)
            return presence == Presence::Optional;
        else if constexpr (std::is_same_v<M, JsonValue>)
            return presence == Presence::Json;
        else
            return presence == Presence::Required || presence == Presence::Default;
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Presence presence) {
    return Field<R, M>{name, member, presence};
}

// Primary template left undefined: a record without a declaration has no codec.
template <class R>
struct RecordSchema;

// ---- Net-stream open ------------------------------------------------------

template <>
struct RecordSchema<NetStreamOpenReq> {
    static constexpr std::string_view name = "NetStreamOpenReq";
    static constexpr std::string_view kind = KIND_NET_STREAM_OPEN;
    // The request is only written; `op_id` is left out when it has no value.
    static constexpr auto fields = std::tuple{
        field("conn_id", &NetStreamOpenReq::conn_id, Presence::Required),
        field("op_id", &NetStreamOpenReq::op_id, Presence::Optional),
    };
};

template <>
struct RecordSchema<NetStreamOpened> {
    static constexpr std::string_view name = "NetStreamOpened";
    static constexpr std::string_view kind = KIND_NET_STREAM_OPENED;
    static constexpr auto fields = std::tuple{
        field("stream_id", &NetStreamOpened::stream_id, Presence::Required),
        field("conn_id", &NetStreamOpened::conn_id, Presence::Required),
        field("op_id", &NetStreamOpened::op_id, Presence::Optional),
        field("applied_now", &NetStreamOpened::applied_now, Presence::Default),
    };
};

template <>
struct RecordSchema<ErrorEvent> {
    static constexpr std::string_view name = "ErrorEvent";
    static constexpr std::string_view kind = KIND_ERROR;
    static constexpr auto fields = std::tuple{
        field("message", &ErrorEvent::message, Presence::Required),
    };
};

// ---- Sessions and pairing -------------------------------------------------

template <>
struct RecordSchema<OutputEvent> {
    static constexpr std::string_view name = "OutputEvent";
    static constexpr std::string_view kind = KIND_OUTPUT;
    static constexpr auto fields = std::tuple{
        field("session_id", &OutputEvent::session_id, Presence::Required),
        field("seq", &OutputEvent::seq, Presence::Required),
        field("data_b64", &OutputEvent::data_b64, Presence::Required),
    };
};

template <>
struct RecordSchema<Spawned> {
    static constexpr std::string_view name = "Spawned";
    static constexpr std::string_view kind = KIND_SPAWNED;
    static constexpr auto fields = std::tuple{
        field("session_id", &Spawned::session_id, Presence::Required),
        field("pid", &Spawned::pid, Presence::Optional),
    };
};

template <>
struct RecordSchema<ExitEvent> {
    static constexpr std::string_view name = "ExitEvent";
    static constexpr std::string_view kind = KIND_EXIT;
    static constexpr auto fields = std::tuple{
        field("session_id", &ExitEvent::session_id, Presence::Required),
        field("code", &ExitEvent::code, Presence::Optional),
    };
};

template <>
struct RecordSchema<SizeEvent> {
    static constexpr std::string_view name = "SizeEvent";
    static constexpr std::string_view kind = KIND_SIZE;
    static constexpr auto fields = std::tuple{
        field("session_id", &SizeEvent::session_id, Presence::Required),
        field("rows", &SizeEvent::rows, Presence::Required),
        field("cols", &SizeEvent::cols, Presence::Required),
    };
};

template <>
struct RecordSchema<DisplacedEvent> {
    static constexpr std::string_view name = "DisplacedEvent";
    static constexpr std::string_view kind = KIND_DISPLACED;
    static constexpr auto fields = std::tuple{
        field("session_id", &DisplacedEvent::session_id, Presence::Required),
        field("by", &DisplacedEvent::by, Presence::Required),
    };
};

template <>
struct RecordSchema<ViewerEvictedEvent> {
    static constexpr std::string_view name = "ViewerEvictedEvent";
    static constexpr std::string_view kind = KIND_VIEWER_EVICTED;
    static constexpr auto fields = std::tuple{
        field("session_id", &ViewerEvictedEvent::session_id, Presence::Required),
    };
};

template <>
struct RecordSchema<AppliedEvent> {
    static constexpr std::string_view name = "AppliedEvent";
    static constexpr std::string_view kind = KIND_APPLIED;
    static constexpr auto fields = std::tuple{
        field("session_id", &AppliedEvent::session_id, Presence::Required),
        field("op_id", &AppliedEvent::op_id, Presence::Required),
        field("applied_now", &AppliedEvent::applied_now, Presence::Default),
    };
};

// SubscribedReply has a rule of its own: the outcome's members stand beside
// `session_id`. It declares no fields but its own decoder and encoder
// (msg/record_json.cpp).
template <>
struct RecordSchema<SubscribedReply> {
    static constexpr std::string_view name = "SubscribedReply";
    static constexpr std::string_view kind = KIND_SUBSCRIBED;
    static std::expected<SubscribedReply, std::string> decode(const JsonValue& value);
    static JsonValue encode(const SubscribedReply& reply);
};

// The members of a BusyControlled outcome, read from the members that stand
// beside `session_id` and `role`.
template <>
struct RecordSchema<SubscribeOutcome::BusyControlled> {
    static constexpr std::string_view name = "BusyControlled";
    static constexpr std::string_view kind = {};
    static constexpr auto fields = std::tuple{
        field("by", &SubscribeOutcome::BusyControlled::by, Presence::Required),
    };
};

template <>
struct RecordSchema<SessionInfo> {
    static constexpr std::string_view name = "SessionInfo";
    static constexpr std::string_view kind = {};
    static constexpr auto fields = std::tuple{
        field("session_id", &SessionInfo::session_id, Presence::Required),
        field("endpoint", &SessionInfo::endpoint, Presence::Default),
        field("resume_seq", &SessionInfo::resume_seq, Presence::Default),
        field("controller_by", &SessionInfo::controller_by, Presence::Optional),
    };
};

template <>
struct RecordSchema<SessionsReply> {
    static constexpr std::string_view name = "SessionsReply";
    static constexpr std::string_view kind = KIND_SESSIONS_REPLY;
    static constexpr auto fields = std::tuple{
        field("sessions", &SessionsReply::sessions, Presence::Default),
    };
};

template <>
struct RecordSchema<PairJoinReply> {
    static constexpr std::string_view name = "PairJoinReply";
    static constexpr std::string_view kind = KIND_PAIR_JOINED;
    static constexpr auto fields = std::tuple{
        field("ok", &PairJoinReply::ok, Presence::Required),
        field("class", &PairJoinReply::class_, Presence::Optional),
        field("retry_after_secs", &PairJoinReply::retry_after_secs, Presence::Optional),
        field("detail", &PairJoinReply::detail, Presence::Default),
    };
};

// ---- Network --------------------------------------------------------------

template <>
struct RecordSchema<NetDialed> {
    static constexpr std::string_view name = "NetDialed";
    static constexpr std::string_view kind = KIND_NET_DIALED;
    static constexpr auto fields = std::tuple{
        field("conn_id", &NetDialed::conn_id, Presence::Required),
        field("remote_id_hex", &NetDialed::remote_id_hex, Presence::Required),
        field("op_id", &NetDialed::op_id, Presence::Optional),
        field("applied_now", &NetDialed::applied_now, Presence::Default),
        field("remote_addr", &NetDialed::remote_addr, Presence::Json),
    };
};

template <>
struct RecordSchema<NetSent> {
    static constexpr std::string_view name = "NetSent";
    static constexpr std::string_view kind = KIND_NET_SENT;
    static constexpr auto fields = std::tuple{
        field("stream_id", &NetSent::stream_id, Presence::Required),
        field("op_id", &NetSent::op_id, Presence::Required),
        field("applied_now", &NetSent::applied_now, Presence::Default),
    };
};

template <>
struct RecordSchema<NetStreamData> {
    static constexpr std::string_view name = "NetStreamData";
    static constexpr std::string_view kind = KIND_NET_STREAM_DATA;
    static constexpr auto fields = std::tuple{
        field("stream_id", &NetStreamData::stream_id, Presence::Required),
        field("seq", &NetStreamData::seq, Presence::Required),
        field("data_b64", &NetStreamData::data_b64, Presence::Required),
    };
};

template <>
struct RecordSchema<NetStreamEof> {
    static constexpr std::string_view name = "NetStreamEof";
    static constexpr std::string_view kind = KIND_NET_STREAM_EOF;
    static constexpr auto fields = std::tuple{
        field("stream_id", &NetStreamEof::stream_id, Presence::Required),
        field("next_seq", &NetStreamEof::next_seq, Presence::Required),
    };
};

template <>
struct RecordSchema<NetStreamInfo> {
    static constexpr std::string_view name = "NetStreamInfo";
    static constexpr std::string_view kind = {};
    static constexpr auto fields = std::tuple{
        field("stream_id", &NetStreamInfo::stream_id, Presence::Required),
        field("conn_id", &NetStreamInfo::conn_id, Presence::Required),
        field("remote_id_hex", &NetStreamInfo::remote_id_hex, Presence::Required),
        field("next_seq", &NetStreamInfo::next_seq, Presence::Required),
        field("finished", &NetStreamInfo::finished, Presence::Default),
        field("initiated_locally", &NetStreamInfo::initiated_locally, Presence::Default),
    };
};

template <>
struct RecordSchema<NetStreamsReply> {
    static constexpr std::string_view name = "NetStreamsReply";
    static constexpr std::string_view kind = KIND_NET_STREAMS_REPLY;
    static constexpr auto fields = std::tuple{
        field("streams", &NetStreamsReply::streams, Presence::Default),
    };
};

template <>
struct RecordSchema<NetStatusReply> {
    static constexpr std::string_view name = "NetStatusReply";
    static constexpr std::string_view kind = KIND_NET_STATUS_REPLY;
    static constexpr auto fields = std::tuple{
        field("enabled", &NetStatusReply::enabled, Presence::Required),
        field("node_id_hex", &NetStatusReply::node_id_hex, Presence::Optional),
        field("addr", &NetStatusReply::addr, Presence::Json),
        field("conn_count", &NetStatusReply::conn_count, Presence::Default),
    };
};

template <>
struct RecordSchema<NetPresenceEvent> {
    static constexpr std::string_view name = "NetPresenceEvent";
    static constexpr std::string_view kind = KIND_NET_PRESENCE_EVENT;
    static constexpr auto fields = std::tuple{
        field("seq", &NetPresenceEvent::seq, Presence::Required),
        field("kind", &NetPresenceEvent::kind, Presence::Required),
        field("conn_id", &NetPresenceEvent::conn_id, Presence::Required),
        field("remote_id_hex", &NetPresenceEvent::remote_id_hex, Presence::Required),
    };
};

}  // namespace qel::ipc
