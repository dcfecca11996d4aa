// The readiness handle on Windows: a manual-reset event. For Linux, see
// readiness_posix.cpp.
#include <windows.h>

#include "io/errors.hpp"
#include "io/readiness.hpp"

namespace qel::ipc {

const Readiness::Native Readiness::NONE = nullptr;

IoResult<Readiness> Readiness::create() {
    // Manual reset: it stays signalled for every wait until cleared, as a
    // level-triggered descriptor stays readable.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD code = GetLastError();
        if (code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY)
            return std::unexpected(out_of_memory());
        return std::unexpected(detail::readiness_failed("CreateEvent", static_cast<int>(code)));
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

}  // namespace qel::ipc
