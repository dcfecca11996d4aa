#pragma once
// Captures what the process writes to standard error, through a pipe the
// test owns:
//
//   StderrCapture err;
//   ASSERT_EQ(err.setup_error(), "");
//   ...                                             // code that writes lines
//   ASSERT_TRUE(err.wait_for("exited\n", 10s));     // a line as a signal
//   EXPECT_EQ(err.finish(), "spawned\nexited\n");   // all of it, fd 2 restored
//
// File descriptor 2 is pointed at the pipe while the capture lives; a thread
// drains the pipe, so a writer never blocks on a full pipe. finish() (or the
// destructor) puts the old standard error back.

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qel::ipc::testing {

class StderrCapture {
  public:
    StderrCapture() {
        int ends[2];
        std::fflush(stderr);
#ifdef _WIN32
        // The Windows C runtime buffers stderr once it is no console; lines
        // are waited for as signals, so they must arrive as written.
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        if (::_pipe(ends, 64 * 1024, _O_BINARY | _O_NOINHERIT) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        saved_ = ::_dup(STDERR);
        const bool redirected = saved_ >= 0 && ::_dup2(ends[1], STDERR) == 0;
        ::_close(ends[1]);
#else
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            error_ = std::string("pipe2: ") + std::strerror(errno);
            return;
        }
        saved_ = ::fcntl(STDERR, F_DUPFD_CLOEXEC, 0);
        const bool redirected = saved_ >= 0 && ::dup2(ends[1], STDERR) == STDERR;
        ::close(ends[1]);
#endif
        if (!redirected) {
            error_ = std::string("redirect standard error: ") + std::strerror(errno);
            close_fd(ends[0]);
            close_fd(saved_);
            return;
        }
        drainer_ = std::thread([this, from = ends[0]] { drain(from); });
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        finish();
    }

    // Empty once the capture runs; otherwise why it could not start.
    const std::string& setup_error() const {
        return error_;
    }

    // Waits until the text captured so far holds `text`. False at the limit.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] {
            return captured_.find(text) != std::string::npos || drained_;
        }) && captured_.find(text) != std::string::npos;
    }

    // Puts the old standard error back and returns everything captured.
    std::string finish() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            // Pointing fd 2 elsewhere closes the pipe's last write end: the
            // drainer reads the rest and then the end of the pipe.
#ifdef _WIN32
            ::_dup2(saved_, STDERR);
#else
            ::dup2(saved_, STDERR);
#endif
            close_fd(saved_);
        }
        if (drainer_.joinable())
            drainer_.join();
        std::lock_guard lock(mutex_);
        return captured_;
    }

  private:
    static constexpr int STDERR = 2;

    static void close_fd(int& fd) {
        if (fd >= 0) {
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
        }
        fd = -1;
    }

    void drain(int from) {
        char chunk[4096];
        for (;;) {
#ifdef _WIN32
            const int n = ::_read(from, chunk, sizeof chunk);
#else
            const auto n = ::read(from, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
#endif
            if (n <= 0)
                break;
            std::lock_guard lock(mutex_);
            captured_.append(chunk, static_cast<std::size_t>(n));
            arrived_.notify_all();
        }
        close_fd(from);
        std::lock_guard lock(mutex_);
        drained_ = true;
        arrived_.notify_all();
    }

    std::string error_;
    int saved_ = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string captured_;
    bool drained_ = false;
    // Last: it starts after everything it uses is in place.
    std::thread drainer_;
};

}  // namespace qel::ipc::testing
