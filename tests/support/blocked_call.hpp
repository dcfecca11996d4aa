#pragma once
// A call run on a thread of its own, so that a test can act while it blocks:
//
//   BlockedCall read([&] { return read_one(half); });
//   ASSERT_TRUE(read.wait_until_blocked());
//   half.shutdown();
//   EXPECT_EQ(read.result(), 0u);
//
// On Linux wait_until_blocked waits until the kernel shows the thread asleep
// (inside the call: it does nothing else); Windows shows no such state as
// simply, so there it gives the thread a moment. False when the call has
// returned instead.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#ifndef _WIN32
#include <fstream>
#include <string>

#include "support/threads.hpp"
#endif

namespace qel::ipc::testing {

template <class Result>
class BlockedCall {
  public:
    template <class Call>
    explicit BlockedCall(Call call)
        : thread_([this, call = std::move(call)]() mutable {
#ifndef _WIN32
              thread_id_ = current_thread_id();
#endif
              result_.emplace(call());
              returned_ = true;
          }) {
    }
    BlockedCall(const BlockedCall&) = delete;
    BlockedCall& operator=(const BlockedCall&) = delete;
    ~BlockedCall() {
        if (thread_.joinable())
            thread_.join();
    }

    // True once the thread is blocked inside the call; false when the call
    // returned first or the limit passed.
    bool wait_until_blocked(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
#ifdef _WIN32
        (void)limit;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return !returned_;
#else
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (thread_id_ == 0 && !returned_)
            std::this_thread::yield();
        const std::string path = "/proc/self/task/" + std::to_string(thread_id_.load()) + "/stat";
        for (;;) {
            if (returned_)
                return false;
            std::ifstream stat(path);
            std::string line;
            std::getline(stat, line);
            // "tid (comm) S ...": the state follows the last ')'.
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S')
                return !returned_;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
#endif
    }

    bool returned() const {
        return returned_;
    }

    // Waits for the call to return and gives its result.
    Result result() {
        if (thread_.joinable())
            thread_.join();
        return std::move(*result_);
    }

  private:
    std::optional<Result> result_;
    std::atomic<bool> returned_{false};
#ifndef _WIN32
    std::atomic<pid_t> thread_id_{0};
#endif
    // Last: it starts after everything it uses is in place.
    std::thread thread_;
};

template <class Call>
BlockedCall(Call) -> BlockedCall<std::invoke_result_t<Call&>>;

}  // namespace qel::ipc::testing
