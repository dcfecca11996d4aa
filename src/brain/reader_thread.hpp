#pragma once
// The handle of the reader thread: joined when the client is closed, let go
// when it is only dropped. Dropping it lets the thread run on by itself
// instead of calling std::terminate.

#include <system_error>
#include <thread>
#include <utility>

namespace qel::ipc {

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
