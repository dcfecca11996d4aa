// The readiness handle on Linux: an eventfd. For Windows, see
// readiness_win32.cpp.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "io/errors.hpp"
#include "io/readiness.hpp"

namespace qel::ipc {

const Readiness::Native Readiness::NONE = -1;

IoResult<Readiness> Readiness::create() {
    // Non-blocking, so that clearing a counter that is already 0 returns at
    // once instead of waiting.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOMEM)
            return std::unexpected(out_of_memory());
        return std::unexpected(detail::readiness_failed("eventfd", code));
    }
    return Readiness(fd);
}

void Readiness::set() noexcept {
    // Adds 1 to the counter: readable while it is above 0. Set only while
    // clear, it never nears the counter's limit, so the write cannot fail.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(native_, &one, sizeof one);
}

void Readiness::clear() noexcept {
    // Reading takes the counter back to 0.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read = ::read(native_, &count, sizeof count);
}

void Readiness::release() noexcept {
    if (native_ != NONE)
        ::close(native_);
}

}  // namespace qel::ipc
