// What both ways of reading a brain share.
#include "broker/read_side.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <qel/ipc/broker/broker.hpp>

namespace qel::ipc::detail {

ReadEnding ending_of(IoError error, bool inside_frame) {
    // A frame too large, or memory the next frame cannot have: the broker
    // gives up on the brain, and says so from then on.
    if (error.kind() == ErrorKind::InvalidData || error == out_of_memory()) {
        IoError reason = reading_stopped(error);
        return {std::move(error), std::move(reason), true};
    }
    // The end of the stream between frames is a brain that left; inside
    // one, a frame cut short, given once.
    if (error.kind() == ErrorKind::UnexpectedEof && !inside_frame)
        return {brain_closed(), brain_closed(), false};
    return {std::move(error), brain_closed(), false};
}

bool ReadSide::Shared::end() noexcept {
    if (ended)
        return false;
    ended = true;
    return true;
}

IoError ReadSide::Shared::reason_now() const {
    if (found)
        return *found;
    if (const IoError* why = connection.broker_reason())
        return *why;
    return brain_closed();
}

const IoError* ReadSide::Shared::broker_reason() const noexcept {
    if (found)
        return nullptr;
    return connection.broker_reason();
}

bool ReadSide::ended() const {
    std::lock_guard lock(shared_.mutex);
    return shared_.ended;
}

const TrafficTally& ReadSide::received() const noexcept {
    return shared_.received;
}

void ReadSide::count_frame(std::size_t wire_bytes) noexcept {
    shared_.received.add_frame(wire_bytes);
}

ReaderStats ReadSide::reader_stats() const noexcept {
    ReaderStats stats = shared_.reader.get(waited_for_room());
    // Until the reading records that the broker ended the connection (on
    // demand: at the next read; on the thread: as it ends), the broker's
    // reason stands for that record.
    if (stats.state == ReaderState::Running) {
        std::lock_guard lock(shared_.mutex);
        if (const IoError* why = shared_.broker_reason()) {
            stats.state = ReaderState::Stopped;
            stats.ended_by = copy_for_record(*why);
        }
    }
    return stats;
}

}  // namespace qel::ipc::detail
