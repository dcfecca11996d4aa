#include "io/readiness.hpp"

#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#endif

namespace qel::ipc {

#ifdef _WIN32

namespace {
constexpr Readiness::Native NONE = nullptr;
}  // namespace

IoResult<Readiness> Readiness::create() {
    // Manual reset: it stays signalled for every wait until cleared, as a
    // level-triggered descriptor stays readable.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD code = GetLastError();
        if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY)
            return std::unexpected(out_of_memory());
        return std::unexpected(
            IoError(ErrorKind::Uncategorized,
                    "CreateEvent for a readiness handle failed with error " + std::to_string(code),
                    static_cast<int>(code)));
    }
    return Readiness(event);
}

void Readiness::set() noexcept {
    SetEvent(native_);
}

void Readiness::clear() noexcept {
    ResetEvent(native_);
}

void Readiness::release() noexcept {
    if (native_ != NONE)
        CloseHandle(native_);
}

#else

namespace {
constexpr Readiness::Native NONE = -1;
}  // namespace

IoResult<Readiness> Readiness::create() {
    // Non-blocking, so that clearing a counter that is already 0 returns at
    // once instead of waiting.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        const int code = errno;
        if (code == ENOMEM)
            return std::unexpected(out_of_memory());
        return std::unexpected(IoError(
            ErrorKind::Uncategorized,
            "eventfd for a readiness handle: " + std::system_category().message(code), code));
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

#endif

Readiness::Readiness(Readiness&& other) noexcept : native_(std::exchange(other.native_, NONE)) {}

Readiness& Readiness::operator=(Readiness&& other) noexcept {
    if (this != &other) {
        release();
        native_ = std::exchange(other.native_, NONE);
    }
    return *this;
}

Readiness::~Readiness() {
    release();
}

}  // namespace qel::ipc
