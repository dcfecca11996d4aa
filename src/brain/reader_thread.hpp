#pragma once
// The handle of a thread that is never joined: dropping it lets the thread run
// on by itself instead of calling std::terminate.

#include <thread>
#include <utility>

namespace qel::ipc {

class DetachedThread {
  public:
    DetachedThread() = default;
    explicit DetachedThread(std::thread thread) : thread_(std::move(thread)) {}
    DetachedThread(DetachedThread&&) noexcept = default;
    DetachedThread& operator=(DetachedThread&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    ~DetachedThread() { release(); }

    std::thread::id id() const noexcept { return thread_.get_id(); }

  private:
    void release() noexcept {
        if (thread_.joinable())
            thread_.detach();
    }
    std::thread thread_;
};

}  // namespace qel::ipc
