#pragma once
// The Windows side of subprocess.hpp: the same Subprocess over CreateProcessW
// and anonymous pipes. Anonymous pipes have no time-outs, so one thread per
// output reads it into a buffer that read_line and wait watch with their
// limits.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qel::ipc::testing {

struct Finished {
    // The exit status; 137 when the child had to be killed, as for SIGKILL.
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
        Pipe in = make_pipe(false);
        Pipe out = make_pipe(true);
        Pipe err = make_pipe(true);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in.read.get();
        startup.hStdOutput = out.write.get();
        startup.hStdError = err.write.get();
        std::wstring command_line;
        for (const auto& arg : argv) {
            if (!command_line.empty())
                command_line += L' ';
            command_line += quote(widen(arg));
        }
        const std::wstring program = widen(argv.front());
        PROCESS_INFORMATION process{};
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, nullptr, &startup, &process)) {
            throw std::runtime_error("CreateProcessW " + argv.front() + ": error " +
                                     std::to_string(::GetLastError()));
        }
        ::CloseHandle(process.hThread);
        // The child holds its ends now; ours must go, or the outputs never end.
        return Subprocess(Handle(process.hProcess), std::move(in.write), std::move(out.read),
                          std::move(err.read));
    }

    Subprocess(Subprocess&&) noexcept = default;
    Subprocess& operator=(Subprocess&&) = delete;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    ~Subprocess() {
        if (process_.get() != nullptr && !waited_) {
            ::TerminateProcess(process_.get(), KILLED_STATUS);
            ::WaitForSingleObject(process_.get(), INFINITE);
        }
        in_.reset();
        for (auto* reader : {&out_reader_, &err_reader_}) {
            if (reader->joinable())
                reader->join();
        }
    }

    // Writes all of the text; false once the child's input is closed.
    bool write_stdin(std::string_view text) {
        while (!text.empty() && in_.get() != nullptr) {
            DWORD written = 0;
            if (!::WriteFile(in_.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                             nullptr) ||
                written == 0)
                return false;
            text.remove_prefix(written);
        }
        return text.empty();
    }

    // The child then reads the end of its input.
    void close_stdin() { in_.reset(); }

    // The next line of standard output without its newline; nothing when the
    // output ends first or no whole line came within the limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit) {
        std::unique_lock lock(shared_->mutex);
        const auto has_line = [&] {
            return shared_->out.find('\n') != std::string::npos || shared_->out_done;
        };
        if (!shared_->changed.wait_for(lock, limit, has_line))
            return std::nullopt;
        const auto end = shared_->out.find('\n');
        if (end == std::string::npos)
            return std::nullopt;
        std::string line = shared_->out.substr(0, end);
        shared_->out.erase(0, end + 1);
        return line;
    }

    // Waits for the child to exit and both outputs to end, killing it at the
    // limit.
    Finished wait(std::chrono::milliseconds limit) {
        Finished finished;
        const auto ms = static_cast<DWORD>(limit.count());
        if (::WaitForSingleObject(process_.get(), ms) != WAIT_OBJECT_0) {
            ::TerminateProcess(process_.get(), KILLED_STATUS);
            ::WaitForSingleObject(process_.get(), INFINITE);
            finished.killed = true;
        }
        waited_ = true;
        DWORD code = 0;
        ::GetExitCodeProcess(process_.get(), &code);
        finished.status = static_cast<int>(code);
        // The outputs end with the child, which held their only write ends.
        for (auto* reader : {&out_reader_, &err_reader_}) {
            if (reader->joinable())
                reader->join();
        }
        const std::lock_guard lock(shared_->mutex);
        finished.out = std::exchange(shared_->out, {});
        finished.err = std::exchange(shared_->err, {});
        return finished;
    }

  private:
    static constexpr UINT KILLED_STATUS = 137;

    // Owns one kernel handle.
    class Handle {
      public:
        Handle() = default;
        explicit Handle(HANDLE handle) : handle_(handle) {}
        Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                reset();
                handle_ = std::exchange(other.handle_, nullptr);
            }
            return *this;
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { reset(); }
        HANDLE get() const noexcept { return handle_; }
        void reset() noexcept {
            if (handle_ != nullptr)
                ::CloseHandle(handle_);
            handle_ = nullptr;
        }

      private:
        HANDLE handle_ = nullptr;
    };

    struct Pipe {
        Handle read;
        Handle write;
    };

    // Both outputs as they arrive, filled by the reader threads.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::string out;
        std::string err;
        bool out_done = false;
    };

    // Only the child's end is inherited.
    static Pipe make_pipe(bool child_writes) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!::CreatePipe(&read, &write, &inherit, 0))
            throw std::runtime_error("CreatePipe: error " + std::to_string(::GetLastError()));
        Pipe pipe{Handle(read), Handle(write)};
        ::SetHandleInformation(child_writes ? read : write, HANDLE_FLAG_INHERIT, 0);
        return pipe;
    }

    static std::wstring widen(std::string_view text) {
        if (text.empty())
            return {};
        const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(size), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              size);
        return wide;
    }

    // One argument as the C runtime's command-line parser reads it back:
    // backslashes are literal except before a quote.
    static std::wstring quote(const std::wstring& arg) {
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
            return arg;
        std::wstring out = L"\"";
        for (std::size_t i = 0;; ++i) {
            std::size_t backslashes = 0;
            while (i < arg.size() && arg[i] == L'\\') {
                ++i;
                ++backslashes;
            }
            if (i == arg.size()) {
                out.append(backslashes * 2, L'\\');
                break;
            }
            if (arg[i] == L'"') {
                out.append(backslashes * 2 + 1, L'\\');
            } else {
                out.append(backslashes, L'\\');
            }
            out += arg[i];
        }
        out += L'"';
        return out;
    }

    static void read_all(HANDLE output, Shared* shared, bool is_out) {
        char chunk[4096];
        DWORD n = 0;
        while (::ReadFile(output, chunk, sizeof chunk, &n, nullptr) && n > 0) {
            const std::lock_guard lock(shared->mutex);
            (is_out ? shared->out : shared->err).append(chunk, n);
            shared->changed.notify_all();
        }
        const std::lock_guard lock(shared->mutex);
        if (is_out)
            shared->out_done = true;
        shared->changed.notify_all();
    }

    Subprocess(Handle process, Handle in, Handle out, Handle err)
        : process_(std::move(process)),
          in_(std::move(in)),
          out_(std::move(out)),
          err_(std::move(err)),
          shared_(std::make_unique<Shared>()),
          out_reader_(read_all, out_.get(), shared_.get(), true),
          err_reader_(read_all, err_.get(), shared_.get(), false) {}

    Handle process_;
    Handle in_;
    Handle out_;
    Handle err_;
    std::unique_ptr<Shared> shared_;
    std::thread out_reader_;
    std::thread err_reader_;
    bool waited_ = false;
};

}  // namespace qel::ipc::testing
