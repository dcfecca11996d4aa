#pragma once
// What the broker counts about one brain's connection
// (BrainConnection::stats).

#include <array>
#include <cstdint>

#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/msg/catalogue.hpp>

namespace qel::ipc {

struct BrainConnectionStats {
    // Read by the reader thread, the brain's Hello included.
    TrafficStats received;
    // Written to the brain by the writer thread.
    TrafficStats sent;
    // Requests taken by next_request or recv_envelope, by kind in the order
    // of BRAIN_TO_BROKER_KINDS, and those of any other kind.
    std::array<std::uint64_t, BRAIN_TO_BROKER_KINDS.size()> requests{};
    std::uint64_t unrecognised_requests = 0;
    // Frames refused for a body that is no envelope, or (by next_request) a
    // payload that is not its kind's record.
    std::uint64_t decode_failures = 0;
    // The frames read and not yet taken.
    QueueStats request_queue;
    // The frames queued for the brain and not yet written.
    QueueStats write_queue;
    ReaderStats reader;
};

}  // namespace qel::ipc
