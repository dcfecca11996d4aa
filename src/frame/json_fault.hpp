#pragma once
// What the JSON reader says about a document it refuses. The texts are ours,
// not the parser library's, so that a new Boost release cannot change what
// the protocol reports; they are in errors.cpp, with the frame layer's others.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>

namespace qel::ipc::detail {

// The text for a parse that stopped with `code` at byte `offset` of `text`.
// Boost.JSON reports most faults as one generic syntax error; for those the
// bytes before the offset tell what was expected there. A code this table
// does not know reads "invalid JSON".
std::string_view json_fault_text(const boost::system::error_code& code, std::string_view text,
                                 std::size_t offset);

}  // namespace qel::ipc::detail
