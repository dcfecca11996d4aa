#pragma once
// What the broker counts about one brain's connection
// (BrainConnection::stats).

#include <array>
#include <cstdint>

#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/msg/catalogue.hpp>

namespace qel::ipc {

struct BrainConnectionStats {
    // Read from the brain, the Hello included (on demand or by the reader
    // thread).
    TrafficStats received;
    // Written to the brain (at once by a send, or by the writer thread).
    TrafficStats sent;
    // Requests taken by next_request or recv_envelope, by kind in the order
    // of BRAIN_TO_BROKER_KINDS, and those of any other kind.
    std::array<std::uint64_t, BRAIN_TO_BROKER_KINDS.size()> requests{};
    std::uint64_t unrecognised_requests = 0;
    // Frames refused for a body that is no envelope, or (by next_request) a
    // payload that is not its kind's record.
    std::uint64_t decode_failures = 0;
    // Keep-alives written to the brain (BrokerOptions::keepalive_interval),
    // counted among `sent` too.
    std::uint64_t keepalives_sent = 0;
    // The frames read by the reader thread and not yet taken: empty while
    // requests are read on demand (always on Linux).
    QueueStats request_queue;
    // The frames queued for the brain and not yet written, a frame that a
    // send is writing at once included.
    QueueStats write_queue;
    // How the reading of the brain's frames stands, on demand or on the
    // reader thread alike (waited_for_room: the reader thread's alone).
    ReaderStats reader;
};

}  // namespace qel::ipc
