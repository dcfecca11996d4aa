#pragma once
// The edge where an allocation failure stops being an exception: a call
// that runs its work through or_out_of_memory hands memory it cannot get
// back to its caller as out_of_memory(), never as std::bad_alloc.

#include <expected>
#include <new>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

template <class Call>
auto or_out_of_memory(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

}  // namespace qel::ipc
