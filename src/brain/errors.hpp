#pragma once
// The brain's own texts for what only its inside reports, made in errors.cpp
// with the public ones (broker_said_goodbye and broker_ended_connection of
// <qel/ipc/brain/client.hpp>).

#include <cstdint>
#include <string>
#include <string_view>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc::detail {

// The broker's "error" reply to a request: kind Other with the broker's
// message as it came.
IoError broker_refused(std::string message);
// An event numbered after its sequence's last number: InvalidData
// "{sequence} sequence exhausted: got seq {got} after 18446744073709551615".
IoError sequence_exhausted(std::string_view sequence, std::uint64_t got);

}  // namespace qel::ipc::detail
