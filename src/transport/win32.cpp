// Windows local sockets: named pipes \\.\pipe\NAME on the local machine.
// For the Linux implementation, see posix.cpp.
//
// Every handle is opened for overlapped I/O and each connection has one event
// per direction. Windows serializes synchronous I/O on a handle, so a reader
// thread blocked in a plain ReadFile would hold up the owner's WriteFile on
// the same pipe; with overlapped I/O the read and the write are in flight at
// once and each caller waits only for its own.
//
// Overlapped I/O is also what makes shutdown possible: every wait for a read
// or a write waits on the connection's shutdown event too, and cancels its
// own operation when that is set. Accept waits the same way for its
// deadline.
//
// Same-user rule: the default security of a named pipe gives write access only
// to its creator, administrators and SYSTEM (everyone else may at most open it
// for reading), so a client of another user cannot open it the way connect
// does. In the other direction, connect refuses a pipe whose server runs as
// another user (a squatter on a free name) and lets the server identify the
// client but never impersonate it.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/platform.hpp"

namespace qel::ipc::detail {

namespace {

// Owns one kernel handle (pipe or event).
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    // CreateFileW and CreateNamedPipeW fail with INVALID_HANDLE_VALUE,
    // CreateEventW with null.
    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const noexcept { return handle_; }
    void reset(HANDLE handle = nullptr) noexcept {
        if (valid())
            ::CloseHandle(handle_);
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

IoError last_os_error() {
    return os_error(static_cast<int>(::GetLastError()));
}

// Strict UTF-8 to UTF-16: with MB_ERR_INVALID_CHARS the system refuses
// overlong forms, surrogates and sequences cut short instead of replacing them.
std::optional<std::wstring> utf8_to_utf16(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int wide_length =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (wide_length <= 0)
        return std::nullopt;
    std::wstring out(static_cast<std::size_t>(wide_length), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(),
                              wide_length) != wide_length) {
        return std::nullopt;
    }
    return out;
}

// \\.\pipe\ and the name, NUL-terminated through std::wstring::c_str().
IoResult<std::wstring> pipe_path(std::string_view name) {
    auto wide = utf8_to_utf16(name);
    if (!wide) {
        return std::unexpected(socket_name_not_utf8());
    }
    return LR"(\\.\pipe\)" + *wide;
}

// Hints only: the system grows the buffers as needed.
constexpr DWORD PIPE_BUFFER_SIZE = 512;

// Duplex, byte stream, blocking semantics for the caller, local clients only,
// default security, handle not inheritable (null security attributes).
IoResult<UniqueHandle> create_instance(const std::wstring& path, bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    // The first instance claims the name: it fails if any pipe of that name
    // already exists, so a second bind of a live name fails.
    if (first)
        open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    UniqueHandle pipe(::CreateNamedPipeW(
        path.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, 0, nullptr));
    if (!pipe.valid())
        return std::unexpected(last_os_error());
    return pipe;
}

// A manual-reset event for one overlapped operation at a time.
IoResult<UniqueHandle> create_event() {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.valid())
        return std::unexpected(last_os_error());
    return event;
}

// A wait's timeout for what is left until the deadline: whole milliseconds
// rounded up, so the wait never ends before it. INFINITE itself is left out.
DWORD wait_timeout(std::chrono::steady_clock::duration left) {
    using Millis = std::chrono::milliseconds;
    const Millis::rep millis = std::chrono::ceil<Millis>(left).count();
    return static_cast<DWORD>(std::clamp<Millis::rep>(millis, 0, INFINITE - 1));
}

// What one overlapped operation came to: the bytes it moved and the Win32
// error code (ERROR_SUCCESS when it completed).
struct Outcome {
    DWORD transferred = 0;
    DWORD error = ERROR_SUCCESS;
};

// Cancels an operation still in flight and waits until the system is done
// with it, so that its OVERLAPPED and buffer may go. One that completed
// meanwhile keeps its result.
Outcome cancel_and_wait(HANDLE handle, OVERLAPPED& overlapped) {
    ::CancelIoEx(handle, &overlapped);
    Outcome outcome;
    if (!::GetOverlappedResult(handle, &overlapped, &outcome.transferred, TRUE))
        outcome.error = ::GetLastError();
    return outcome;
}

DWORD clamp_to_dword(std::size_t size) {
    constexpr DWORD MAX_CHUNK = 1u << 30;
    return size > MAX_CHUNK ? MAX_CHUNK : static_cast<DWORD>(size);
}

}  // namespace

// The pipe system has a limit of its own (256 characters for the whole path,
// counted in UTF-16 units rather than bytes); a longer name is left to it and
// whatever it reports is passed on.
const std::size_t MAX_NAME_LEN = std::numeric_limits<std::size_t>::max();

// One end of a pipe: a server instance handed out by accept, or a client
// handle from connect.
class Connection {
  public:
    Connection(UniqueHandle pipe, UniqueHandle read_event, UniqueHandle write_event,
               UniqueHandle shutdown_event)
        : pipe_(std::move(pipe)),
          read_event_(std::move(read_event)),
          write_event_(std::move(write_event)),
          shutdown_event_(std::move(shutdown_event)) {}

    HANDLE pipe() const noexcept { return pipe_.get(); }
    HANDLE read_event() const noexcept { return read_event_.get(); }
    HANDLE write_event() const noexcept { return write_event_.get(); }

    // The flag stops operations not yet started; the event, which stays set,
    // releases those already waiting and any that start between their check
    // of the flag and their wait.
    void shutdown() noexcept {
        shut_.store(true, std::memory_order_release);
        ::SetEvent(shutdown_event_.get());
    }
    bool is_shut() const noexcept { return shut_.load(std::memory_order_acquire); }

    // Waits for an overlapped read or write on this pipe that started (or
    // failed) with `started`, or for the shutdown, which cancels it, or for
    // the deadline, which cancels it too (ERROR_OPERATION_ABORTED while the
    // connection is not shut).
    Outcome finish(OVERLAPPED& overlapped, BOOL started, Deadline deadline = std::nullopt) const {
        if (!started) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING)
                return {0, error};
            const HANDLE events[2] = {overlapped.hEvent, shutdown_event_.get()};
            // With both set, the lower index wins: a completed operation
            // keeps its result.
            DWORD woke = WAIT_TIMEOUT;
            while (woke == WAIT_TIMEOUT) {
                DWORD timeout = INFINITE;
                if (deadline) {
                    const auto now = SteadyClock::now();
                    if (now >= *deadline)
                        return cancel_and_wait(pipe_.get(), overlapped);
                    timeout = wait_timeout(*deadline - now);
                }
                woke = ::WaitForMultipleObjects(2, events, FALSE, timeout);
            }
            if (woke != WAIT_OBJECT_0) {
                const DWORD wait_error =
                    woke == WAIT_OBJECT_0 + 1 ? ERROR_SUCCESS : ::GetLastError();
                const Outcome cancelled = cancel_and_wait(pipe_.get(), overlapped);
                return wait_error == ERROR_SUCCESS ? cancelled : Outcome{0, wait_error};
            }
        }
        Outcome outcome;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped, &outcome.transferred, TRUE))
            outcome.error = ::GetLastError();
        return outcome;
    }

  private:
    UniqueHandle pipe_;
    // One event per direction: the read half and the write half each wait on
    // their own, so neither completion is mistaken for the other.
    UniqueHandle read_event_;
    UniqueHandle write_event_;
    // Manual-reset, set once by shutdown and never reset.
    UniqueHandle shutdown_event_;
    std::atomic<bool> shut_{false};
};

namespace {

// What a write on a shut connection fails with: what a write to a pipe whose
// other end closed fails with ("The pipe is being closed").
constexpr DWORD SHUT_WRITE_ERROR = ERROR_NO_DATA;

}  // namespace

// The name and the instance that the next client will connect to.
class Listener {
  public:
    Listener(std::wstring path, UniqueHandle first_instance, UniqueHandle connect_event)
        : path_(std::move(path)),
          pending_(std::move(first_instance)),
          connect_event_(std::move(connect_event)) {}

    // accept is a const operation on a shared listener; it swaps the pending
    // instance under the mutex.
    IoResult<std::shared_ptr<Connection>> accept(Deadline deadline) const;

  private:
    // Waits for the pending instance's ConnectNamedPipe, started with
    // `overlapped`, until the deadline.
    Outcome wait_for_client(OVERLAPPED& overlapped, Deadline deadline) const;

    std::wstring path_;
    // Serializes concurrent accepts: each takes the pending instance and
    // leaves a fresh one behind.
    mutable std::mutex mutex_;
    // Empty only when creating the next instance failed after an accept;
    // the next accept tries again.
    mutable UniqueHandle pending_;
    UniqueHandle connect_event_;
};

namespace {

IoResult<std::shared_ptr<Connection>> make_connection(UniqueHandle pipe) {
    auto read_event = create_event();
    if (!read_event)
        return std::unexpected(std::move(read_event.error()));
    auto write_event = create_event();
    if (!write_event)
        return std::unexpected(std::move(write_event.error()));
    auto shutdown_event = create_event();
    if (!shutdown_event)
        return std::unexpected(std::move(shutdown_event.error()));
    return std::make_shared<Connection>(std::move(pipe), std::move(*read_event),
                                        std::move(*write_event), std::move(*shutdown_event));
}

// The error a timed-out wait for a client reports inside Listener: WAIT_TIMEOUT
// is no error ConnectNamedPipe itself gives.
constexpr DWORD CONNECT_DEADLINE_PASSED = WAIT_TIMEOUT;

}  // namespace

// At the deadline the pending connect is cancelled and waited for, which
// leaves the instance listening for the next accept; a client that connected
// while it was being cancelled is kept.
Outcome Listener::wait_for_client(OVERLAPPED& overlapped, Deadline deadline) const {
    for (;;) {
        DWORD timeout = INFINITE;
        if (deadline) {
            const auto now = SteadyClock::now();
            if (now >= *deadline) {
                const Outcome cancelled = cancel_and_wait(pending_.get(), overlapped);
                if (cancelled.error == ERROR_OPERATION_ABORTED)
                    return {0, CONNECT_DEADLINE_PASSED};
                return cancelled;
            }
            timeout = wait_timeout(*deadline - now);
        }
        const DWORD woke = ::WaitForSingleObject(overlapped.hEvent, timeout);
        if (woke == WAIT_OBJECT_0) {
            Outcome outcome;
            if (!::GetOverlappedResult(pending_.get(), &overlapped, &outcome.transferred, FALSE))
                outcome.error = ::GetLastError();
            return outcome;
        }
        if (woke != WAIT_TIMEOUT) {
            const DWORD error = ::GetLastError();
            cancel_and_wait(pending_.get(), overlapped);
            return {0, error};
        }
        // Timed out: the loop measures what is left, and cancels at the end.
    }
}

IoResult<std::shared_ptr<Connection>> Listener::accept(Deadline deadline) const {
    const std::lock_guard lock(mutex_);
    if (!pending_.valid()) {
        auto instance = create_instance(path_, false);
        if (!instance)
            return std::unexpected(std::move(instance.error()));
        pending_ = std::move(*instance);
    }
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = connect_event_.get();
        const BOOL started = ::ConnectNamedPipe(pending_.get(), &overlapped);
        DWORD error = ERROR_SUCCESS;
        if (!started) {
            error = ::GetLastError();
            if (error == ERROR_IO_PENDING)
                error = wait_for_client(overlapped, deadline).error;
        }
        // ERROR_PIPE_CONNECTED: the client came before this call.
        if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED)
            break;
        // ERROR_NO_DATA: the client connected and already closed again. Free
        // the instance for the next client and go on waiting.
        if (error == ERROR_NO_DATA) {
            if (!::DisconnectNamedPipe(pending_.get()))
                return std::unexpected(last_os_error());
            continue;
        }
        if (error == CONNECT_DEADLINE_PASSED)
            return std::unexpected(accept_deadline_elapsed());
        return std::unexpected(os_error(static_cast<int>(error)));
    }
    UniqueHandle accepted = std::move(pending_);
    // The next instance lets further clients connect before the next accept.
    // Should this fail, the next accept tries again; the accepted instance
    // keeps the name claimed meanwhile.
    if (auto next = create_instance(path_, false))
        pending_ = std::move(*next);
    return make_connection(std::move(accepted));
}

void ListenerDeleter::operator()(Listener* listener) const noexcept {
    delete listener;
}

namespace {

// A read that waits until the deadline at most (without limit when absent).
IoResult<std::size_t> read_by(Connection& connection, std::span<std::byte> buffer,
                              Deadline deadline) {
    if (buffer.empty())
        return 0;
    for (;;) {
        if (connection.is_shut())
            return 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = connection.read_event();
        const BOOL started = ::ReadFile(connection.pipe(), buffer.data(),
                                        clamp_to_dword(buffer.size()), nullptr, &overlapped);
        const auto [transferred, error] = connection.finish(overlapped, started, deadline);
        // The peer has closed, or we shut the connection down: the end of
        // the stream, not an error.
        if (error == ERROR_BROKEN_PIPE ||
            (error == ERROR_OPERATION_ABORTED && connection.is_shut())) {
            return 0;
        }
        // Cancelled at the deadline with nothing read.
        if (error == ERROR_OPERATION_ABORTED && deadline)
            return std::unexpected(socket_read_deadline_elapsed());
        if (error != ERROR_SUCCESS)
            return std::unexpected(os_error(static_cast<int>(error)));
        // A zero-byte write by the peer completes a read with nothing in it;
        // that is not the end of the stream (that is ERROR_BROKEN_PIPE).
        if (transferred != 0)
            return static_cast<std::size_t>(transferred);
    }
}

}  // namespace

IoResult<std::size_t> read_some(Connection& connection, std::span<std::byte> buffer) {
    return read_by(connection, buffer, std::nullopt);
}

IoResult<std::size_t> read_some_until(Connection& connection, std::span<std::byte> buffer,
                                      SteadyClock::time_point deadline) {
    return read_by(connection, buffer, deadline);
}

bool peer_has_closed(const Connection& connection) noexcept {
    if (connection.is_shut())
        return true;
    DWORD available = 0;
    return !::PeekNamedPipe(connection.pipe(), nullptr, 0, nullptr, &available, nullptr) &&
           ::GetLastError() == ERROR_BROKEN_PIPE;
}

IoResult<std::size_t> write_some(Connection& connection, std::span<const std::byte> bytes) {
    if (connection.is_shut())
        return std::unexpected(os_error(static_cast<int>(SHUT_WRITE_ERROR)));
    // A zero-byte WriteFile would reach the peer as an empty read.
    if (bytes.empty())
        return 0;
    OVERLAPPED overlapped{};
    overlapped.hEvent = connection.write_event();
    const BOOL started = ::WriteFile(connection.pipe(), bytes.data(), clamp_to_dword(bytes.size()),
                                     nullptr, &overlapped);
    auto [transferred, error] = connection.finish(overlapped, started);
    // Cut short by the shutdown: whatever part went out, the connection is
    // over, and the caller hears so as from any later write.
    if (error == ERROR_OPERATION_ABORTED && connection.is_shut())
        error = SHUT_WRITE_ERROR;
    if (error != ERROR_SUCCESS)
        return std::unexpected(os_error(static_cast<int>(error)));
    return static_cast<std::size_t>(transferred);
}

// A pipe has no gathered write: the first piece that holds bytes goes out
// alone, which the caller sees as a partial write and follows with the rest.
IoResult<std::size_t> write_some_gathered(Connection& connection,
                                          std::span<const std::span<const std::byte>> pieces) {
    for (const auto piece : pieces) {
        if (!piece.empty())
            return write_some(connection, piece);
    }
    return 0;
}

// A named pipe's write cannot be tried and taken back: nothing goes out
// here, and the caller writes as usual.
IoResult<std::size_t> write_gathered_now(Connection&, std::span<const std::span<const std::byte>>) {
    return 0;
}

IoResult<ListenerPtr> bind_listener(std::string_view name) {
    auto path = pipe_path(name);
    if (!path)
        return std::unexpected(std::move(path.error()));
    auto instance = create_instance(*path, true);
    if (!instance)
        return std::unexpected(std::move(instance.error()));
    auto event = create_event();
    if (!event)
        return std::unexpected(std::move(event.error()));
    return ListenerPtr(new Listener(std::move(*path), std::move(*instance), std::move(*event)));
}

void shutdown_connection(Connection& connection) noexcept {
    connection.shutdown();
}

IoResult<std::shared_ptr<Connection>> accept_connection(const Listener& listener,
                                                        Deadline deadline) {
    return listener.accept(deadline);
}

// The user a token belongs to, as a SID copied out of the token.
IoResult<std::vector<unsigned char>> token_user(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0)
        return std::unexpected(last_os_error());
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return std::unexpected(last_os_error());
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD sid_length = ::GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(sid, sid + sid_length);
}

IoResult<std::vector<unsigned char>> process_user(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token))
        return std::unexpected(last_os_error());
    UniqueHandle token(raw_token);
    return token_user(token.get());
}

// Anybody may create a pipe under a free name; a client that connected to
// another user's pipe would hand that user its requests. Like the Linux side,
// accept only a server run by our own user or by SYSTEM.
IoResult<void> check_server_user(HANDLE pipe, std::string_view name) {
    ULONG server_pid = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &server_pid))
        return std::unexpected(last_os_error());
    UniqueHandle server(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, server_pid));
    if (!server.valid())
        return std::unexpected(last_os_error());
    auto server_user = process_user(server.get());
    if (!server_user)
        return std::unexpected(std::move(server_user.error()));
    auto own_user = process_user(::GetCurrentProcess());
    if (!own_user)
        return std::unexpected(std::move(own_user.error()));
    if (*server_user == *own_user ||
        ::IsWellKnownSid(reinterpret_cast<PSID>(server_user->data()), WinLocalSystemSid)) {
        return {};
    }
    return std::unexpected(IoError(ErrorKind::PermissionDenied,
                                   "socket name " + quoted(name) + " is held by another user"));
}

IoResult<std::shared_ptr<Connection>> connect_to(std::string_view name) {
    auto path = pipe_path(name);
    if (!path)
        return std::unexpected(std::move(path.error()));
    for (;;) {
        UniqueHandle pipe(::CreateFileW(
            path->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.valid()) {
            // SECURITY_IDENTIFICATION: the server may learn who we are but
            // cannot act as us.
            if (auto trusted = check_server_user(pipe.get(), name); !trusted)
                return std::unexpected(std::move(trusted.error()));
            return make_connection(std::move(pipe));
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_PIPE_BUSY)
            return std::unexpected(os_error(static_cast<int>(error)));
        // Every instance is taken: wait until the listener offers the next
        // one, then open again. Another client may win the race for it, hence
        // the loop. A listener that went away meanwhile shows up as not found
        // on the next open.
        if (!::WaitNamedPipeW(path->c_str(), NMPWAIT_WAIT_FOREVER) &&
            ::GetLastError() != ERROR_FILE_NOT_FOUND) {
            return std::unexpected(last_os_error());
        }
    }
}

}  // namespace qel::ipc::detail
