// Page mappings, thread names and signal masks on Linux. For Windows, see
// platform_win32.cpp.
#include "io/platform.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <iterator>

namespace qel::ipc::platform {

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

}  // namespace qel::ipc::platform
