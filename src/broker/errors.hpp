#pragma once
// The broker's own texts for what only its inside reports, made in errors.cpp
// with the public ones of <qel/ipc/broker/broker.hpp>.

#include <cstdint>
#include <string_view>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc::detail {

// A numbered send after its sequence gave out its last number: InvalidData
// "{sequence} sequence exhausted after {last}".
IoError send_sequence_exhausted(std::string_view sequence, std::uint64_t last);

}  // namespace qel::ipc::detail
