/*
 * Prints one line to stderr and ends the process with status 1, which is where a failed result
 * handed to must lands.
 */
#include "fail.hpp"

#include <cstdio>
#include <cstdlib>

namespace bench {

void die(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "qel_bench: %.*s: %.*s\n", int(what.size()), what.data(),
                 int(detail.size()), detail.data());
    std::exit(1);
}

void must(qel::ipc::IoResult<void> result, std::string_view what) {
    if (!result)
        die(what, result.error().message());
}

}  // namespace bench
