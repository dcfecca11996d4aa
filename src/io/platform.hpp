#pragma once
// What differs between Linux and Windows outside the transport: page
// mappings, thread names and the signals of the library's threads. The rest
// of the library calls these and holds no platform code of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <utility>

namespace qel::ipc::platform {

// Zeroed, private, read-write pages of their own; null when the system has
// none to give.
void* map_pages(std::size_t size) noexcept;
// Gives back what map_pages returned, with the same size.
void unmap_pages(void* pages, std::size_t size) noexcept;

// Linux keeps at most 15 characters of a thread's name and refuses a longer
// one outright, so the thread would keep its creator's name.
inline constexpr std::size_t MAX_THREAD_NAME = 15;

// The name of a library thread, the same on every platform: one longer
// than MAX_THREAD_NAME does not compile.
class ThreadName {
  public:
    consteval ThreadName(const char* text) : text_(text) {
        std::size_t length = 0;
        while (text[length] != '\0')
            ++length;
        if (length == 0 || length > MAX_THREAD_NAME)
            throw "a thread name has 1 to MAX_THREAD_NAME characters";
    }
    constexpr const char* c_str() const noexcept { return text_; }

  private:
    const char* text_;
};

// A thread's name as debuggers and process listings show it, best effort.
// Linux lets the creator name a thread it has just started, so the name is
// in place before the creator goes on; Windows (under mingw's winpthreads a
// std::thread has no Win32 handle) lets only the thread name itself. A
// thread that wants its name everywhere has both calls made: each does
// nothing where the other one works.
void name_started_thread(std::thread& thread, ThreadName name) noexcept;
void name_this_thread(ThreadName name) noexcept;

// Blocks every asynchronous signal in the calling thread while it lives,
// and puts back the mask it found when it goes. Left unblocked are only the
// signals a fault raises in the faulting thread itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP, SIGSYS), which cannot wait. Windows has no
// signal masks: there it does nothing.
class SignalsBlocked {
  public:
    SignalsBlocked() noexcept;
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  private:
    // The mask found, as the system keeps it (a sigset_t on Linux).
    alignas(8) std::array<std::uint8_t, 128> saved_{};
    bool restore_ = false;
};

// Every thread the library starts is started here: a std::thread running
// f(args...), which blocks every asynchronous signal for its whole life,
// so that a signal for the process goes to a thread of the program (one
// that waits for it in sigwait or a signalfd, or runs its handler). The
// mask is set in the creating thread around the creation and put back
// after it, so the new thread has it from its first instruction. Throws
// std::system_error as std::thread does.
template <class F, class... Args>
std::thread start_thread(F&& f, Args&&... args) {
    const SignalsBlocked blocked;
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace qel::ipc::platform
