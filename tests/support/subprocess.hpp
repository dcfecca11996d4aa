#pragma once
// A child process with its standard input, output and error connected to the
// test, for tests that drive an executable on POSIX and Windows:
//
//   auto tool = Subprocess::start({path, "broker", name});
//   tool.write_stdin("{...}\n");
//   EXPECT_EQ(tool.read_line(5s), R"({"hello":...})");
//   auto done = tool.wait(5s);  // exit status, unread output, all of stderr
//
// Every wait has a limit: a child that hangs fails the test instead of
// hanging it, and a child still running at the end is killed.
//
// On Windows the same class lives in subprocess_win32.hpp.

#ifdef _WIN32
#include "support/subprocess_win32.hpp"
#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qel::ipc::testing {

struct Finished {
    // The exit status, or 128 plus the signal that ended the child.
    int status = -1;
    // The child was still running at the limit and has been killed.
    bool killed = false;
    // Standard output not taken by read_line, and all of standard error.
    std::string out;
    std::string err;
};

class Subprocess {
  public:
    // Throws std::runtime_error when the child cannot be started.
    static Subprocess start(const std::vector<std::string>& argv) {
        // Standard input is a socket pair, so writing to a child that is gone
        // is an error (MSG_NOSIGNAL) rather than a SIGPIPE for the test.
        int in[2];
        int out[2];
        int err[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[1]);
        ::close(out[1]);
        ::close(err[1]);
        if (spawned != 0) {
            ::close(in[0]);
            ::close(out[0]);
            ::close(err[0]);
            throw std::runtime_error("posix_spawn " + argv.front() + ": " + std::strerror(spawned));
        }
        return Subprocess(pid, in[0], out[0], err[0]);
    }

    Subprocess(Subprocess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          in_(std::exchange(other.in_, -1)),
          out_(std::exchange(other.out_, -1)),
          err_(std::exchange(other.err_, -1)),
          out_buffer_(std::move(other.out_buffer_)),
          err_buffer_(std::move(other.err_buffer_)) {}
    Subprocess& operator=(Subprocess&&) = delete;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    ~Subprocess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (int fd : {in_, out_, err_})
            close_fd(fd);
    }

    // Writes all of the text; false once the child's input is closed.
    bool write_stdin(std::string_view text) {
        while (!text.empty() && in_ >= 0) {
            const ssize_t n = ::send(in_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return text.empty();
    }

    // The child then reads the end of its input.
    void close_stdin() { close_fd(in_); }

    // The child's later writes to its standard output then fail (EPIPE), as
    // when the reader of a pipe is gone (`qel-ipc ... | head -1`).
    void close_stdout() { close_fd(out_); }

    // The running child's process id, for what the test reads about it
    // (its memory in /proc).
    pid_t pid() const noexcept { return pid_; }

    // Sends the child a signal; false once it has been waited for.
    bool signal(int number) { return pid_ > 0 && ::kill(pid_, number) == 0; }

    // The next line of standard output without its newline; nothing when the
    // output ends first or no whole line came within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = out_buffer_.find('\n'); end != std::string::npos) {
                std::string line = out_buffer_.substr(0, end);
                out_buffer_.erase(0, end + 1);
                return line;
            }
            if (out_ < 0 || !pump(deadline))
                return std::nullopt;
        }
    }

    // Waits for both outputs to end and the child to exit, killing it at the
    // limit.
    Finished wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        Finished finished;
        while (out_ >= 0 || err_ >= 0) {
            if (!pump(deadline)) {
                ::kill(pid_, SIGKILL);
                finished.killed = true;
                break;
            }
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (WIFEXITED(status))
            finished.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            finished.status = 128 + WTERMSIG(status);
        finished.out = std::exchange(out_buffer_, {});
        finished.err = std::exchange(err_buffer_, {});
        return finished;
    }

  private:
    Subprocess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {}

    static void close_fd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    // Reads whatever either output has, once; false at the deadline.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        std::array<pollfd, 2> fds{pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0)
            return errno == EINTR;
        if (ready == 0)
            return false;
        drain(fds[0], out_, out_buffer_);
        drain(fds[1], err_, err_buffer_);
        return true;
    }

    static void drain(const pollfd& polled, int& fd, std::string& buffer) {
        if (fd < 0 || polled.revents == 0)
            return;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0)
            buffer.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            close_fd(fd);
    }

    pid_t pid_;
    int in_;
    int out_;
    int err_;
    std::string out_buffer_;
    std::string err_buffer_;
};

}  // namespace qel::ipc::testing
#endif
