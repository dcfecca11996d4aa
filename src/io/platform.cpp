#include "io/platform.hpp"

#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#endif

namespace qel::ipc::platform {

#ifdef _WIN32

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

#else

void* map_pages(std::size_t size) noexcept {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void unmap_pages(void* pages, std::size_t size) noexcept {
    munmap(pages, size);
}

void name_started_thread(std::thread& thread, ThreadName name) noexcept {
    // Fits: ThreadName holds no name longer than Linux keeps.
    pthread_setname_np(thread.native_handle(), name.c_str());
}

void name_this_thread(ThreadName) noexcept {}

static_assert(sizeof(sigset_t) <= 128, "SignalsBlocked keeps a sigset_t");

SignalsBlocked::SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&all, fault);
    sigset_t found;
    // Fails only for arguments that are not valid, which these are; the
    // threads started then keep the creator's mask.
    restore_ = ::pthread_sigmask(SIG_BLOCK, &all, &found) == 0;
    if (restore_)
        std::memcpy(saved_.data(), &found, sizeof found);
}

SignalsBlocked::~SignalsBlocked() {
    if (!restore_)
        return;
    sigset_t found;
    std::memcpy(&found, saved_.data(), sizeof found);
    ::pthread_sigmask(SIG_SETMASK, &found, nullptr);
}

#endif

}  // namespace qel::ipc::platform
