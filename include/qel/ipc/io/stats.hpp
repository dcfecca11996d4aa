#pragma once
// What each end of a connection counts about it, as plain values: a copy
// taken when asked, from any thread. The parts both ends share are here;
// each end's whole record is beside its client or connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// Frames in one direction, and their bytes as they crossed the socket: the
// four bytes of each frame's length included.
struct TrafficStats {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const TrafficStats&, const TrafficStats&) = default;
};

// A queue of frames between two threads: what it holds now and the most it
// ever held, in frames and in the bytes its bound counts.
struct QueueStats {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::size_t high_water_frames = 0;
    std::size_t high_water_bytes = 0;
    friend bool operator==(const QueueStats&, const QueueStats&) = default;
};

enum class ReaderState {
    Running,
    // It ended on its own: the peer closed the connection, a read failed or
    // memory ran out. ended_by says which, in the words the owner hears.
    Ended,
    // Its owner ended the connection (closed it, or dropped the handle).
    // ended_by is the owner's reason where it gave one.
    Stopped,
};

// The thread that reads the connection.
struct ReaderStats {
    ReaderState state = ReaderState::Running;
    // Absent while it runs. Its text is empty in the rare case that the copy
    // taken for the record could not get memory.
    std::optional<IoError> ended_by;
    // The time it spent waiting for room in a bounded queue, not reading.
    std::chrono::nanoseconds waited_for_room{0};
};

}  // namespace qel::ipc
