#pragma once
// The payload records of the message catalogue, one per kind, plus the
// records that travel only inside others (SessionInfo, NetStreamInfo,
// SubscribeOutcome). Fields stand in declared order, which is also the order
// of the array form and of encoding; their wire names and presence classes
// are declared once in msg/record_schema.hpp.
//
// Field types: u64 -> std::uint64_t, optional -> std::optional, list ->
// std::vector, any JSON value -> JsonValue (kept as received, member order
// included).

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <qel/ipc/frame/json.hpp>

namespace qel::ipc {

// ---- Net-stream open ------------------------------------------------------

// The brain's request to open a stream on a connection ("net-stream-open").
struct NetStreamOpenReq {
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;

    friend bool operator==(const NetStreamOpenReq&, const NetStreamOpenReq&) = default;
};

// The broker's answer that a stream is open ("net-stream-opened").
struct NetStreamOpened {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;

    friend bool operator==(const NetStreamOpened&, const NetStreamOpened&) = default;
};

// One line: NetStreamOpened { stream_id: 5, conn_id: 1, op_id: None, applied_now: false }
std::string to_string(const NetStreamOpened& opened);
std::ostream& operator<<(std::ostream& os, const NetStreamOpened& opened);

// The broker's failure report ("error").
struct ErrorEvent {
    std::string message;

    friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

// ---- Sessions and pairing -------------------------------------------------

struct OutputEvent {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    // Base64 text; checked by the brain, not by the catalogue.
    std::string data_b64;

    friend bool operator==(const OutputEvent&, const OutputEvent&) = default;
};

struct Spawned {
    std::uint64_t session_id = 0;
    std::optional<std::uint32_t> pid;

    friend bool operator==(const Spawned&, const Spawned&) = default;
};

struct ExitEvent {
    std::uint64_t session_id = 0;
    std::optional<std::int32_t> code;

    friend bool operator==(const ExitEvent&, const ExitEvent&) = default;
};

struct SizeEvent {
    std::uint64_t session_id = 0;
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;

    friend bool operator==(const SizeEvent&, const SizeEvent&) = default;
};

struct DisplacedEvent {
    std::uint64_t session_id = 0;
    std::string by;

    friend bool operator==(const DisplacedEvent&, const DisplacedEvent&) = default;
};

struct ViewerEvictedEvent {
    std::uint64_t session_id = 0;

    friend bool operator==(const ViewerEvictedEvent&, const ViewerEvictedEvent&) = default;
};

struct AppliedEvent {
    std::uint64_t session_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;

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

    friend bool operator==(const SubscribedReply&, const SubscribedReply&) = default;
};

// One session inside SessionsReply; no kind of its own.
struct SessionInfo {
    std::uint64_t session_id = 0;
    std::string endpoint;
    std::uint64_t resume_seq = 0;
    std::optional<std::string> controller_by;

    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

struct SessionsReply {
    std::vector<SessionInfo> sessions;

    friend bool operator==(const SessionsReply&, const SessionsReply&) = default;
};

struct PairJoinReply {
    bool ok = false;
    // `class` on the wire.
    std::optional<std::string> class_;
    std::optional<std::uint64_t> retry_after_secs;
    std::string detail;

    friend bool operator==(const PairJoinReply&, const PairJoinReply&) = default;
};

// ---- Network --------------------------------------------------------------

struct NetDialed {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::optional<std::uint64_t> op_id;
    bool applied_now = false;
    JsonValue remote_addr;

    friend bool operator==(const NetDialed&, const NetDialed&) = default;
};

struct NetSent {
    std::uint64_t stream_id = 0;
    std::uint64_t op_id = 0;
    bool applied_now = false;

    friend bool operator==(const NetSent&, const NetSent&) = default;
};

struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    // Base64 text; checked by the brain, not by the catalogue.
    std::string data_b64;

    friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
};

struct NetStreamEof {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;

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

    friend bool operator==(const NetStreamInfo&, const NetStreamInfo&) = default;
};

struct NetStreamsReply {
    std::vector<NetStreamInfo> streams;

    friend bool operator==(const NetStreamsReply&, const NetStreamsReply&) = default;
};

struct NetStatusReply {
    bool enabled = false;
    std::optional<std::string> node_id_hex;
    JsonValue addr;
    std::uint64_t conn_count = 0;

    friend bool operator==(const NetStatusReply&, const NetStatusReply&) = default;
};

struct NetPresenceEvent {
    std::uint64_t seq = 0;
    // Free text inside the payload; unrelated to the envelope's kind.
    std::string kind;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;

    friend bool operator==(const NetPresenceEvent&, const NetPresenceEvent&) = default;
};

}  // namespace qel::ipc
