#pragma once
// The handle of the reader thread: joined when the client is closed, let go
// when it is only dropped. Dropping it lets the thread run on by itself
// instead of calling std::terminate.

#include <atomic>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <qel/ipc/brain/client.hpp>

namespace qel::ipc {

namespace detail {

// Where every reader thread of the process writes its two lines: the one
// piece of process-wide state that may change while readers run, so a
// single atomic pointer, read once per line. Null: standard error.
inline std::atomic<ReaderLineHook> reader_line_hook{nullptr};

// `line` ends in its newline, which the hook is not given. The default
// writes the whole line in one call, as it always has.
inline void write_reader_line(const char* line) noexcept {
    const ReaderLineHook hook = reader_line_hook.load(std::memory_order_acquire);
    if (hook == nullptr) {
        std::fputs(line, stderr);
        return;
    }
    const std::string_view text(line);
    hook(text.substr(0, text.size() - 1));
}

}  // namespace detail

class ReaderThread {
  public:
    ReaderThread() = default;
    explicit ReaderThread(std::thread thread) : thread_(std::move(thread)) {}
    ReaderThread(ReaderThread&&) noexcept = default;
    ReaderThread& operator=(ReaderThread&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~ReaderThread() { release(); }

    std::thread::id id() const noexcept { return thread_.get_id(); }

    // Waits for the thread to end; afterwards the handle holds none. Only
    // the thread itself could fail to join it, and it never holds its own
    // handle: should the system refuse anyway, the thread is let go.
    void join() noexcept {
        if (!thread_.joinable())
            return;
        try {
            thread_.join();
        } catch (const std::system_error&) {
            release();
        }
    }

  private:
    void release() noexcept {
        if (thread_.joinable())
            thread_.detach();
    }
    std::thread thread_;
};

}  // namespace qel::ipc
