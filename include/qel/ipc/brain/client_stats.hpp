#pragma once
// What a brain's client counts about its connection (BrainClient::stats).

#include <array>
#include <cstdint>

#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/msg/catalogue.hpp>

namespace qel::ipc {

struct ClientStats {
    // Read by the reader thread, every frame it read.
    TrafficStats received;
    // Written by the client, its Hello included.
    TrafficStats sent;
    // Events next_event delivered (open_net_stream's included), by kind in
    // the order of BROKER_TO_BRAIN_KINDS, and those of any other kind.
    std::array<std::uint64_t, BROKER_TO_BRAIN_KINDS.size()> events{};
    std::uint64_t unrecognised_events = 0;
    // The broker's keep-alives taken, by next_event, try_next_event or
    // recv_envelope (not among `events`).
    std::uint64_t keepalives = 0;
    // Events dropped for repeating a sequence number.
    std::uint64_t repeats_skipped = 0;
    // Events refused for a number that does not follow.
    std::uint64_t gaps = 0;
    // Frames refused for a body that is no envelope, a payload that is not
    // its kind's record, or data that is not base64.
    std::uint64_t decode_failures = 0;
    // The frames read and not yet taken.
    QueueStats queue;
    ReaderStats reader;
};

}  // namespace qel::ipc
