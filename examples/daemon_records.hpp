#pragma once
// The daemon's own requests and replies, beside the library's catalogue:
// declared once, here, the way the catalogue declares its records, and
// shared by the example broker and the example brain that uses them.
//
//   "sessions"      brain to broker, answered by the catalogue's
//                   "sessions-reply" (SessionsReply)
//   "uptime"        brain to broker, answered by "uptime-reply"
//   "uptime-reply"  broker to brain
//
// Neither end writes or reads a line of JSON for them: each sends the
// record with its typed send and receives it typed, the broker through
// next_request<DaemonRequests>, the brain through next_event<DaemonEvents>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <qel/ipc/msg/catalogue.hpp>

namespace daemon_records {

using qel::ipc::field;
using qel::ipc::Presence;

// Which sessions the broker holds.
struct SessionsRequest {
    // Whether sessions that nobody controls count too.
    bool include_idle = false;

    static constexpr std::string_view KIND = "sessions";
    static constexpr auto FIELDS = std::tuple{
        field("include_idle", &SessionsRequest::include_idle, Presence::Default),
    };
};

// How long the broker has been up, counted in its ticks.
struct UptimeRequest {
    // Comes back in the reply, when given.
    std::optional<std::uint64_t> op_id;

    static constexpr std::string_view KIND = "uptime";
    static constexpr auto FIELDS = std::tuple{
        field("op_id", &UptimeRequest::op_id, Presence::Optional),
    };
};

struct UptimeReply {
    std::optional<std::uint64_t> op_id;
    std::uint64_t ticks = 0;
    std::string broker;

    static constexpr std::string_view KIND = "uptime-reply";
    static constexpr auto FIELDS = std::tuple{
        field("op_id", &UptimeReply::op_id, Presence::Optional),
        field("ticks", &UptimeReply::ticks, Presence::Required),
        field("broker", &UptimeReply::broker, Presence::Default),
    };
};

// What the broker takes beyond the catalogue's requests, and what the brain
// receives beyond the catalogue's events.
using DaemonRequests = qel::ipc::RecordList<SessionsRequest, UptimeRequest>;
using DaemonEvents = qel::ipc::RecordList<UptimeReply>;

}  // namespace daemon_records
