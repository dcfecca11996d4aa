/*
 * Turns the tool's traffic counters into JSON objects. The two public connection forms, one for
 * each end, are assembled from the same small builders for traffic, queues, readers and per-kind
 * counts, so a part they share has the same keys in both. Nothing here keeps state: each call
 * reads the stats it is given and returns a new value.
 */
#include "stats_json.hpp"

#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

#include "json_lines.hpp"

namespace qel::ipc::tool {

namespace {

// Rewraps pointer and length for Boost.JSON without copying, so the text must outlive the view.
boost::json::string_view json_text(std::string_view text) {
    return {text.data(), text.size()};
}

JsonValue queue_json(const QueueStats& queue) {
    return boost::json::object{
        {"frames", queue.frames},
        {"bytes", queue.bytes},
        {"high_water_frames", queue.high_water_frames},
        {"high_water_bytes", queue.high_water_bytes},
    };
}

std::string_view state_name(ReaderState state) {
    switch (state) {
        case ReaderState::Running:
            return "running";
        case ReaderState::Ended:
            return "ended";
        case ReaderState::Stopped:
            return "stopped";
    }
    // Reached only by a value outside the cases above; the key still gets a string.
    return "unknown";
}

JsonValue reader_json(const ReaderStats& reader) {
    // The cast drops any part of a microsecond: a wait of 1.9 us prints as 1.
    const auto waited_us =
        std::chrono::duration_cast<std::chrono::microseconds>(reader.waited_for_room).count();
    return boost::json::object{
        {"state", json_text(state_name(reader.state))},
        {"ended_by", reader.ended_by ? error_json(*reader.ended_by) : JsonValue(nullptr)},
        {"waited_for_room_us", static_cast<std::int64_t>(waited_us)},
    };
}

// {"KIND":N,...} in the order of the kind table.
template <std::size_t N>
JsonValue by_kind_json(const std::array<std::string_view, N>& kinds,
                       const std::array<std::uint64_t, N>& counts) {
    // Name and count are paired by index alone, so both arrays must keep one order; the shared N
    // makes a difference in length a compile error. emplace keeps the first entry if a name occurs
    // twice.
    boost::json::object object;
    for (std::size_t i = 0; i < N; ++i)
        object.emplace(json_text(kinds[i]), counts[i]);
    return object;
}

}  // namespace

JsonValue traffic_json(const TrafficStats& traffic) {
    return boost::json::object{{"frames", traffic.frames}, {"bytes", traffic.bytes}};
}

JsonValue client_stats_json(const ClientStats& stats) {
    return boost::json::object{
        {"received", traffic_json(stats.received)},
        {"sent", traffic_json(stats.sent)},
        {"events", by_kind_json(BROKER_TO_BRAIN_KINDS, stats.events)},
        {"unrecognised_events", stats.unrecognised_events},
        {"keepalives", stats.keepalives},
        {"repeats_skipped", stats.repeats_skipped},
        {"gaps", stats.gaps},
        {"decode_failures", stats.decode_failures},
        {"queue", queue_json(stats.queue)},
        {"reader", reader_json(stats.reader)},
    };
}

// Requests are counted against the brain-to-broker table, where the client form uses
// broker-to-brain.
JsonValue connection_stats_json(const BrainConnectionStats& stats) {
    return boost::json::object{
        {"received", traffic_json(stats.received)},
        {"sent", traffic_json(stats.sent)},
        {"requests", by_kind_json(BRAIN_TO_BROKER_KINDS, stats.requests)},
        {"unrecognised_requests", stats.unrecognised_requests},
        {"decode_failures", stats.decode_failures},
        {"keepalives_sent", stats.keepalives_sent},
        {"request_queue", queue_json(stats.request_queue)},
        {"write_queue", queue_json(stats.write_queue)},
        {"reader", reader_json(stats.reader)},
    };
}

}  // namespace qel::ipc::tool
