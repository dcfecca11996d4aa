// Every text of the brain's end.
#include "brain/errors.hpp"

#include <fmt/format.h>

#include <limits>

#include <qel/ipc/brain/client.hpp>

namespace qel::ipc {

IoError broker_said_goodbye(const Goodbye& goodbye) {
    std::string why;
    if (goodbye.reason == Goodbye::REPLACED) {
        why = "a newer brain replaced this one";
    } else if (goodbye.reason == Goodbye::DROPPED) {
        why = "this brain fell behind";
        if (goodbye.write_queue_bytes) {
            why += " and its write queue reached " + std::to_string(*goodbye.write_queue_bytes) +
                   " bytes";
        }
    } else if (goodbye.reason == Goodbye::CLOSED) {
        why = "the broker closed it";
    } else if (goodbye.reason == Goodbye::FRAME_TOO_LARGE) {
        why = "this brain sent a frame too large";
    } else {
        why = goodbye.reason;
    }
    return IoError(ErrorKind::ConnectionAborted, "broker ended the connection: " + why);
}

IoError broker_ended_connection() {
    return IoError(ErrorKind::ConnectionAborted, "broker ended the connection");
}

namespace detail {

IoError broker_refused(std::string message) {
    return IoError(ErrorKind::Other, std::move(message));
}

IoError sequence_exhausted(std::string_view sequence, std::uint64_t got) {
    return invalid_data(fmt::format("{} sequence exhausted: got seq {} after {}", sequence, got,
                                    std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace detail

}  // namespace qel::ipc
