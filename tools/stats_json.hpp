#pragma once
// The JSON forms --stats prints: every count under a fixed key, every kind
// of the catalogue listed even at 0, so a script can rely on the keys.

#include <qel/ipc/brain/client_stats.hpp>
#include <qel/ipc/broker/connection_stats.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/stats.hpp>

namespace qel::ipc::tool {

JsonValue traffic_json(const TrafficStats& traffic);
JsonValue client_stats_json(const ClientStats& stats);
JsonValue connection_stats_json(const BrainConnectionStats& stats);

}  // namespace qel::ipc::tool
