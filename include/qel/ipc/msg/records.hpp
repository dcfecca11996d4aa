#pragma once
// The payload records of the message catalogue, one per kind, plus the
// records that travel only inside others (SessionInfo, NetStreamInfo,
// SubscribeOutcome::BusyControlled). Each is declared once, here: its
// members, its kind and its fields' wire names and presence classes (see
// msg/record_schema.hpp). Fields stand in declared order, which is also the
// order of the array form and of encoding. Adding a record means declaring
// it here and naming it in one of the lists of msg/catalogue.hpp.
//
// Field types: u64 -> std::uint64_t, optional -> std::optional, list ->
// std::vector, any JSON value -> JsonValue (kept as received, member order
// included).

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_schema.hpp>

namespace qel::ipc {

// ---- Net-stream open ------------------------------------------------------

// The brain's request to open a stream on a connection ("net-stream-open").
struct NetStreamOpenReq {
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;

    static constexpr std::string_view KIND = "net-stream-open";
    // The request is only written; `op_id` is left out when it has no value.
    static constexpr auto FIELDS = std::tuple{
        field("conn_id", &NetStreamOpenReq::conn_id, Presence::Required),
        field("op_id", &NetStreamOpenReq::op_id, Presence::Optional),
    };

    friend bool operator==(const NetStreamOpenReq&, const NetStreamOpenReq&) = default;
};

// The broker's answer that a stream is open ("net-stream-opened").
struct NetStreamOpened {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;

    static constexpr std::string_view KIND = "net-stream-opened";
    static constexpr auto FIELDS = std::tuple{
        field("stream_id", &NetStreamOpened::stream_id, Presence::Required),
        field("conn_id", &NetStreamOpened::conn_id, Presence::Required),
        field("op_id", &NetStreamOpened::op_id, Presence::Optional),
        field("applied_now", &NetStreamOpened::applied_now, Presence::Default),
    };

    friend bool operator==(const NetStreamOpened&, const NetStreamOpened&) = default;
};

// One line: NetStreamOpened { stream_id: 5, conn_id: 1, op_id: None, applied_now: false }
std::string to_string(const NetStreamOpened& opened);
std::ostream& operator<<(std::ostream& os, const NetStreamOpened& opened);

// The broker's failure report ("error").
struct ErrorEvent {
    std::string message;

    static constexpr std::string_view KIND = "error";
    static constexpr auto FIELDS = std::tuple{
        field("message", &ErrorEvent::message, Presence::Required),
    };

    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// ---- Sessions and pairing -------------------------------------------------

struct OutputEvent {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    // Base64 text; checked by the brain, not by the catalogue.
    std::string data_b64;

    static constexpr std::string_view KIND = "output";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &OutputEvent::session_id, Presence::Required),
        field("seq", &OutputEvent::seq, Presence::Required),
        field("data_b64", &OutputEvent::data_b64, Presence::Required),
    };

    friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

struct Spawned {
    std::uint64_t session_id = 0;
    std::optional<std::uint32_t> pid;

    static constexpr std::string_view KIND = "spawned";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &Spawned::session_id, Presence::Required),
        field("pid", &Spawned::pid, Presence::Optional),
    };

    friend bool operator==(const Spawned&, const Spawned&) = default;
};

struct ExitEvent {
    std::uint64_t session_id = 0;
    std::optional<std::int32_t> code;

    static constexpr std::string_view KIND = "exit";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &ExitEvent::session_id, Presence::Required),
        field("code", &ExitEvent::code, Presence::Optional),
    };

    friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};

struct SizeEvent {
    std::uint64_t session_id = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;

    static constexpr std::string_view KIND = "size";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &SizeEvent::session_id, Presence::Required),
        field("rows", &SizeEvent::rows, Presence::Required),
        field("cols", &SizeEvent::cols, Presence::Required),
    };

    friend bool operator==(const SizeEvent&, const SizeEvent&) = default;
};

struct DisplacedEvent {
    std::uint64_t session_id = 0;
    std::string by;

    static constexpr std::string_view KIND = "displaced";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &DisplacedEvent::session_id, Presence::Required),
        field("by", &DisplacedEvent::by, Presence::Required),
    };

    friend bool operator==(const DisplacedEvent&, const DisplacedEvent&) = default;
};

struct ViewerEvictedEvent {
    std::uint64_t session_id = 0;

    // The one kind written with an underscore.
    static constexpr std::string_view KIND = "viewer_evicted";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &ViewerEvictedEvent::session_id, Presence::Required),
    };

    friend bool operator==(const ViewerEvictedEvent&, const ViewerEvictedEvent&) = default;
};

struct AppliedEvent {
    std::uint64_t session_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;

    static constexpr std::string_view KIND = "applied";
    static constexpr auto FIELDS = std::tuple{
        field("session_id", &AppliedEvent::session_id, Presence::Required),
        field("op_id", &AppliedEvent::op_id, Presence::Required),
        field("applied_now", &AppliedEvent::applied_now, Presence::Default),
    };

    friend bool operator==(const AppliedEvent&, const AppliedEvent&) = default;
};

// The role a subscriber obtained. On the wire a member `role` names the
// variant ("controller", "viewer", "busy_controlled", "took_control") and the
// variant's own members stand beside it.
struct SubscribeOutcome {
    struct Controller {
        friend bool operator==(const Controller&, const Controller&) = default;
    };
    struct Viewer {
        friend bool operator==(const Viewer&, const Viewer&) = default;
    };
    // Somebody else controls the session.
    struct BusyControlled {
        std::string by;

        static constexpr auto FIELDS = std::tuple{
            field("by", &BusyControlled::by, Presence::Required),
        };

        friend bool operator==(const BusyControlled&, const BusyControlled&) = default;
    };
    struct TookControl {
        friend bool operator==(const TookControl&, const TookControl&) = default;
    };

    // Alternatives in the order of their variant index (0 to 3).
    std::variant<Controller, Viewer, BusyControlled, TookControl> value;

    friend bool operator==(const SubscribeOutcome&, const SubscribeOutcome&) = default;
};

// The spelling of `role` for an outcome: "controller", "viewer", ...
std::string_view role_spelling(const SubscribeOutcome& outcome) noexcept;

// The answer to a subscription ("subscribed"). The outcome has no member of
// its own: `role` (and `by`) stand beside `session_id`.
struct SubscribedReply {
    std::uint64_t session_id = 0;
    SubscribeOutcome outcome;

    static constexpr std::string_view KIND = "subscribed";
    // A rule of its own rather than FIELDS (msg/record_json.cpp): members
    // `session_id`, `role` and, beside them, the outcome's own (`by`).
    static std::expected<SubscribedReply, std::string> decode(const JsonValue& value);
    static JsonValue encode(const SubscribedReply& reply);

    friend bool operator==(const SubscribedReply&, const SubscribedReply&) = default;
};

// One session inside SessionsReply; no kind of its own.
struct SessionInfo {
    std::uint64_t session_id = 0;
    std::string endpoint;
    std::uint64_t resume_seq = 0;
    std::optional<std::string> controller_by;

    static constexpr auto FIELDS = std::tuple{
        field("session_id", &SessionInfo::session_id, Presence::Required),
        field("endpoint", &SessionInfo::endpoint, Presence::Default),
        field("resume_seq", &SessionInfo::resume_seq, Presence::Default),
        field("controller_by", &SessionInfo::controller_by, Presence::Optional),
    };

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionsReply {
    std::vector<SessionInfo> sessions;

    static constexpr std::string_view KIND = "sessions-reply";
    static constexpr auto FIELDS = std::tuple{
        field("sessions", &SessionsReply::sessions, Presence::Default),
    };

    friend bool operator==(const SessionsReply&, const SessionsReply&) = default;
};

struct PairJoinReply {
    bool ok = false;
    // `class` on the wire.
    std::optional<std::string> class_;
    std::optional<std::uint64_t> retry_after_secs;
    std::string detail;

    static constexpr std::string_view KIND = "pair-joined";
    static constexpr auto FIELDS = std::tuple{
        field("ok", &PairJoinReply::ok, Presence::Required),
        field("class", &PairJoinReply::class_, Presence::Optional),
        field("retry_after_secs", &PairJoinReply::retry_after_secs, Presence::Optional),
        field("detail", &PairJoinReply::detail, Presence::Default),
    };

    friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
};

// ---- Network --------------------------------------------------------------

struct NetDialed {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;
    JsonValue remote_addr;

    static constexpr std::string_view KIND = "net-dialed";
    static constexpr auto FIELDS = std::tuple{
        field("conn_id", &NetDialed::conn_id, Presence::Required),
        field("remote_id_hex", &NetDialed::remote_id_hex, Presence::Required),
        field("op_id", &NetDialed::op_id, Presence::Optional),
        field("applied_now", &NetDialed::applied_now, Presence::Default),
        field("remote_addr", &NetDialed::remote_addr, Presence::Json),
    };

    friend bool operator==(const NetDialed&, const NetDialed&) = default;
};

struct NetSent {
    std::uint64_t stream_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;

    static constexpr std::string_view KIND = "net-sent";
    static constexpr auto FIELDS = std::tuple{
        field("stream_id", &NetSent::stream_id, Presence::Required),
        field("op_id", &NetSent::op_id, Presence::Required),
        field("applied_now", &NetSent::applied_now, Presence::Default),
    };

    friend bool operator==(const NetSent&, const NetSent&) = default;
};

struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    // Base64 text; checked by the brain, not by the catalogue.
    std::string data_b64;

    static constexpr std::string_view KIND = "net-stream-data";
    static constexpr auto FIELDS = std::tuple{
        field("stream_id", &NetStreamData::stream_id, Presence::Required),
        field("seq", &NetStreamData::seq, Presence::Required),
        field("data_b64", &NetStreamData::data_b64, Presence::Required),
    };

    friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
};

struct NetStreamEof {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;

    static constexpr std::string_view KIND = "net-stream-eof";
    static constexpr auto FIELDS = std::tuple{
        field("stream_id", &NetStreamEof::stream_id, Presence::Required),
        field("next_seq", &NetStreamEof::next_seq, Presence::Required),
    };

    friend bool operator==(const NetStreamEof&, const NetStreamEof&) = default;
};

// One stream inside NetStreamsReply; no kind of its own.
struct NetStreamInfo {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::uint64_t next_seq = 0;
    bool finished = false;
    bool initiated_locally = false;

    static constexpr auto FIELDS = std::tuple{
        field("stream_id", &NetStreamInfo::stream_id, Presence::Required),
        field("conn_id", &NetStreamInfo::conn_id, Presence::Required),
        field("remote_id_hex", &NetStreamInfo::remote_id_hex, Presence::Required),
        field("next_seq", &NetStreamInfo::next_seq, Presence::Required),
        field("finished", &NetStreamInfo::finished, Presence::Default),
        field("initiated_locally", &NetStreamInfo::initiated_locally, Presence::Default),
    };

    friend bool operator==(const NetStreamInfo&, const NetStreamInfo&) = default;
};

struct NetStreamsReply {
    std::vector<NetStreamInfo> streams;

    static constexpr std::string_view KIND = "net-streams-reply";
    static constexpr auto FIELDS = std::tuple{
        field("streams", &NetStreamsReply::streams, Presence::Default),
    };

    friend bool operator==(const NetStreamsReply&, const NetStreamsReply&) = default;
};

struct NetStatusReply {
    bool enabled = false;
    std::optional<std::string> node_id_hex;
    JsonValue addr;
    std::uint64_t conn_count = 0;

    static constexpr std::string_view KIND = "net-status-reply";
    static constexpr auto FIELDS = std::tuple{
        field("enabled", &NetStatusReply::enabled, Presence::Required),
        field("node_id_hex", &NetStatusReply::node_id_hex, Presence::Optional),
        field("addr", &NetStatusReply::addr, Presence::Json),
        field("conn_count", &NetStatusReply::conn_count, Presence::Default),
    };

    friend bool operator==(const NetStatusReply&, const NetStatusReply&) = default;
};

struct NetPresenceEvent {
    std::uint64_t seq = 0;
    // Free text inside the payload; unrelated to the envelope's kind.
    std::string kind;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;

    static constexpr std::string_view KIND = "net-presence-event";
    static constexpr auto FIELDS = std::tuple{
        field("seq", &NetPresenceEvent::seq, Presence::Required),
        field("kind", &NetPresenceEvent::kind, Presence::Required),
        field("conn_id", &NetPresenceEvent::conn_id, Presence::Required),
        field("remote_id_hex", &NetPresenceEvent::remote_id_hex, Presence::Required),
    };

    friend bool operator==(const NetPresenceEvent&, const NetPresenceEvent&) = default;
};

// ---- The connection itself ----------------------------------------------

// The broker's last word before it ends a connection itself ("goodbye"),
// sent only where the broker was asked to (BrokerOptions::say_goodbye). The
// brain library turns it into the end of the stream with its reason; a
// brain that does not know the kind sees it as any unrecognised kind.
struct Goodbye {
    // One of the spellings below.
    std::string reason;
    // For "dropped": the bound the brain's write queue reached.
    std::optional<std::uint64_t> write_queue_bytes;

    static constexpr std::string_view REPLACED = "replaced";
    static constexpr std::string_view DROPPED = "dropped";
    static constexpr std::string_view CLOSED = "closed";
    static constexpr std::string_view FRAME_TOO_LARGE = "frame_too_large";

    static constexpr std::string_view KIND = "goodbye";
    static constexpr auto FIELDS = std::tuple{
        field("reason", &Goodbye::reason, Presence::Required),
        field("write_queue_bytes", &Goodbye::write_queue_bytes, Presence::Optional),
    };

    friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

// The broker's word that it is still serving this brain ("keep-alive"),
// sent only where the broker was asked to (BrokerOptions::keepalive_interval)
// and only after it has written nothing else to the brain for that long.
// The brain library takes it as the broker speaking: a new read deadline
// for a loop that waits for whatever comes, and nothing for a wait for an
// answer. A brain that does not know the kind sees it as any unrecognised
// kind.
struct KeepAlive {
    // The broker's interval, in milliseconds: a brain whose read timeout is
    // not longer than this times out between two keep-alives.
    std::optional<std::uint64_t> interval_ms;

    static constexpr std::string_view KIND = "keep-alive";
    static constexpr auto FIELDS = std::tuple{
        field("interval_ms", &KeepAlive::interval_ms, Presence::Optional),
    };

    friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
};

}  // namespace qel::ipc
