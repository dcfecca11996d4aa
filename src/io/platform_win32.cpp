// Page mappings, thread names and signal masks on Windows. For Linux, see
// platform_posix.cpp.
#include <windows.h>

#include <iterator>

#include "io/platform.hpp"

namespace qel::ipc::platform {

void* map_pages(std::size_t size) noexcept {
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, std::size_t) noexcept {
    VirtualFree(pages, 0, MEM_RELEASE);
}

void name_started_thread(std::thread&, ThreadName) noexcept {}

SignalsBlocked::SignalsBlocked() noexcept {}
SignalsBlocked::~SignalsBlocked() = default;

void name_this_thread(ThreadName name) noexcept {
    // Thread names are plain ASCII, so each byte widens as it is.
    const char* text = name.c_str();
    wchar_t wide[MAX_THREAD_NAME + 1] = {};
    for (std::size_t i = 0; i < MAX_THREAD_NAME && text[i] != '\0'; ++i)
        wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
    // Older Windows lacks thread descriptions: looked up, not linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (auto set = reinterpret_cast<SetDescription>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))) {
            set(GetCurrentThread(), wide);
        }
    }
}

}  // namespace qel::ipc::platform
