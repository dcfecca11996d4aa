// The broker's end reports these in its own words; every text is here.
#include "broker/errors.hpp"

#include <string>

#include <qel/ipc/broker/broker.hpp>

namespace qel::ipc {

// Link::next_frame() compares a failed read with this value: an equal error means only that the
// wait ran out, so it loops to the next keep-alive, and any other goes to the caller.
IoError broker_read_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "broker IPC read deadline elapsed");
}

IoError write_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "broker IPC write deadline elapsed");
}

IoError brain_closed() {
    return IoError(ErrorKind::NotConnected, "brain closed the connection");
}

// The reason close() records, and what room_for_send() falls back on when the writing has no
// failure to give.
IoError closed_by_broker() {
    return IoError(ErrorKind::NotConnected, "brain connection closed by the broker");
}

IoError brain_replaced() {
    return IoError(ErrorKind::ConnectionAborted, "brain replaced by a newer one");
}

IoError brain_dropped(std::size_t bound) {
    return IoError(ErrorKind::ConnectionAborted,
                   "brain dropped: its write queue reached " + std::to_string(bound) + " bytes");
}

// Given under Refuse without ending the connection, unlike brain_dropped().
IoError write_queue_full() {
    return IoError(ErrorKind::WouldBlock, "brain write queue full");
}

IoError brain_already_connected() {
    return IoError(ErrorKind::ResourceBusy, "a brain is connected already");
}

IoError reading_stopped(const IoError& cause) {
    // Only the cause's message is carried over; its kind gives way to ConnectionAborted.
    return IoError(ErrorKind::ConnectionAborted,
                   "broker stopped reading the brain: " + cause.message());
}

IoError detail::send_sequence_exhausted(std::string_view sequence, std::uint64_t last) {
    return invalid_data(std::string(sequence) + " sequence exhausted after " +
                        std::to_string(last));
}

}  // namespace qel::ipc
