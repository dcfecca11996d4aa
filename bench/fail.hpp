// A figure that cannot run says why and ends the program: a figure quietly
// skipped would read as a figure measured.
#pragma once

#include <string_view>
#include <utility>

#include <qel/ipc/io/error.hpp>

namespace bench {

[[noreturn]] void die(std::string_view what, std::string_view detail);

template <class T>
T must(qel::ipc::IoResult<T> result, std::string_view what) {
    if (!result)
        die(what, result.error().message());
    return std::move(*result);
}

void must(qel::ipc::IoResult<void> result, std::string_view what);

}  // namespace bench
