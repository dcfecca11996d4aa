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
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>

#include "codec/first_frame.hpp"
#include "transport/pending_peers.hpp"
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
               UniqueHandle shutdown_event, UniqueHandle reads_stopped_event)
        : pipe_(std::move(pipe)),
          read_event_(std::move(read_event)),
          write_event_(std::move(write_event)),
          shutdown_event_(std::move(shutdown_event)),
          reads_stopped_event_(std::move(reads_stopped_event)) {}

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

    // The reading direction alone, in the same way: a pipe has no half-close,
    // so the peer's writes go on until the pipe is full.
    void stop_reads() noexcept {
        reads_stopped_.store(true, std::memory_order_release);
        ::SetEvent(reads_stopped_event_.get());
    }
    bool reads_over() const noexcept {
        return is_shut() || reads_stopped_.load(std::memory_order_acquire);
    }

    // Waits for an overlapped read or write on this pipe that started (or
    // failed) with `started`, or for the shutdown (and, for a read, the stop
    // of reads), which cancels it, or for the deadline, which cancels it too
    // (ERROR_OPERATION_ABORTED while the connection is not shut).
    Outcome finish(OVERLAPPED& overlapped, BOOL started, bool reading,
                   Deadline deadline = std::nullopt) const {
        if (!started) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING)
                return {0, error};
            const HANDLE events[3] = {overlapped.hEvent, shutdown_event_.get(),
                                      reads_stopped_event_.get()};
            const DWORD count = reading ? 3 : 2;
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
                woke = ::WaitForMultipleObjects(count, events, FALSE, timeout);
            }
            if (woke != WAIT_OBJECT_0) {
                const DWORD wait_error = woke == WAIT_OBJECT_0 + 1 || woke == WAIT_OBJECT_0 + 2
                                             ? ERROR_SUCCESS
                                             : ::GetLastError();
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
    // The same for stop_reads.
    UniqueHandle reads_stopped_event_;
    std::atomic<bool> shut_{false};
    std::atomic<bool> reads_stopped_{false};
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

    // For connections awaiting their first frame, which connect the pending
    // instance themselves: that instance, made first if it is missing.
    IoResult<HANDLE> instance() const {
        const std::lock_guard lock(mutex_);
        if (!pending_.valid()) {
            auto made = create_instance(path_, false);
            if (!made)
                return std::unexpected(std::move(made.error()));
            pending_ = std::move(*made);
        }
        return pending_.get();
    }
    // The pending instance, connected now, handed over; the next one is
    // made at once so further clients can connect (or by instance() later).
    UniqueHandle take_instance() const {
        const std::lock_guard lock(mutex_);
        UniqueHandle taken = std::move(pending_);
        if (auto next = create_instance(path_, false))
            pending_ = std::move(*next);
        return taken;
    }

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
    auto reads_stopped_event = create_event();
    if (!reads_stopped_event)
        return std::unexpected(std::move(reads_stopped_event.error()));
    return std::make_shared<Connection>(std::move(pipe), std::move(*read_event),
                                        std::move(*write_event), std::move(*shutdown_event),
                                        std::move(*reads_stopped_event));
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
        if (connection.reads_over())
            return 0;
        OVERLAPPED overlapped{};
        overlapped.hEvent = connection.read_event();
        const BOOL started = ::ReadFile(connection.pipe(), buffer.data(),
                                        clamp_to_dword(buffer.size()), nullptr, &overlapped);
        const auto [transferred, error] = connection.finish(overlapped, started, true, deadline);
        // The peer has closed, or we shut the connection (or its reads) down:
        // the end of the stream, not an error.
        if (error == ERROR_BROKEN_PIPE ||
            (error == ERROR_OPERATION_ABORTED && connection.reads_over())) {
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
    auto [transferred, error] = connection.finish(overlapped, started, false);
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

void stop_reads(Connection& connection) noexcept {
    connection.stop_reads();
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
    return std::unexpected(socket_name_held_by_another_user(name));
}

IoResult<std::shared_ptr<Connection>> connect_to(std::string_view name,
                                                 SteadyClock::time_point deadline) {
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
        // one, no later than the deadline, then open again. Another client
        // may win the race for it, hence the loop. A listener that went away
        // meanwhile shows up as not found on the next open. The wait is in
        // whole milliseconds, rounded up, and may still end before the
        // deadline (a wait cut short by the system's clock): the loop
        // measures again.
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero())
            return std::unexpected(connect_deadline_elapsed());
        // NMPWAIT_WAIT_FOREVER is the largest DWORD, and 0 the pipe's own
        // default: neither may stand for a time left.
        const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const DWORD wait = static_cast<DWORD>(std::clamp<std::int64_t>(millis, 1, 0x7fffffff));
        if (!::WaitNamedPipeW(path->c_str(), wait)) {
            const DWORD waited = ::GetLastError();
            if (waited != ERROR_FILE_NOT_FOUND && waited != ERROR_SEM_TIMEOUT)
                return std::unexpected(os_error(static_cast<int>(waited)));
        }
    }
}

// ---- Connections awaiting their first frame --------------------------------
//
// Every overlapped operation of the intake (the listener's connect and each
// pending pipe's read) signals one manual-reset event, which is the
// readiness handle; a thread-pool timer signals it too when the oldest
// peer's time runs out. A round clears the event first and then looks at
// every operation, so a completion after the clearing sets it again and
// none is missed.

namespace {

struct WinPeer {
    std::shared_ptr<Connection> connection;
    SteadyClock::time_point expiry;
    OVERLAPPED overlapped{};
    bool reading = false;
    FirstFrameReader first;
};

VOID CALLBACK signal_event(PTP_CALLBACK_INSTANCE, PVOID event, PTP_TIMER) {
    ::SetEvent(static_cast<HANDLE>(event));
}

}  // namespace

struct PendingPeers::State {
    IpcListener listener;
    PendingLimits limits;
    UniqueHandle event;
    PTP_TIMER timer = nullptr;
    std::optional<SteadyClock::time_point> armed;
    // The listener's connect in flight, on the instance it was started on.
    OVERLAPPED connect{};
    HANDLE connecting = nullptr;
    // A client connected before its connect was started, not taken yet.
    bool client_waiting = false;
    // Oldest first, which is also the order their time runs out in. By
    // pointer: the system writes into each one's OVERLAPPED.
    std::deque<std::unique_ptr<WinPeer>> peers;

    State(IpcListener bound, PendingLimits given) : listener(std::move(bound)), limits(given) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (connecting)
            wait_cancelled(connecting, connect);
        while (!peers.empty())
            close_front();
        if (timer) {
            ::SetThreadpoolTimer(timer, nullptr, 0, 0);
            ::WaitForThreadpoolTimerCallbacks(timer, TRUE);
            ::CloseThreadpoolTimer(timer);
        }
    }

    const Listener& bound() const noexcept { return *listener.impl_; }

    // Cancels an operation of the intake and waits until the system is done
    // with it. Other completions may signal the shared event meanwhile: it
    // is set again at the end so that none of them is lost.
    void wait_cancelled(HANDLE handle, OVERLAPPED& overlapped) noexcept {
        ::CancelIoEx(handle, &overlapped);
        while (!HasOverlappedIoCompleted(&overlapped)) {
            ::ResetEvent(event.get());
            if (HasOverlappedIoCompleted(&overlapped))
                break;
            ::WaitForSingleObject(event.get(), INFINITE);
        }
        ::SetEvent(event.get());
    }

    void close_front() noexcept {
        WinPeer& peer = *peers.front();
        if (peer.reading)
            wait_cancelled(peer.connection->pipe(), peer.overlapped);
        peers.pop_front();
    }

    // The timer follows the oldest peer.
    void rearm() noexcept {
        std::optional<SteadyClock::time_point> want;
        if (!peers.empty())
            want = peers.front()->expiry;
        if (want == armed)
            return;
        armed = want;
        if (!want) {
            ::SetThreadpoolTimer(timer, nullptr, 0, 0);
            return;
        }
        const auto left = *want - SteadyClock::now();
        const auto ticks =
            std::chrono::ceil<std::chrono::duration<long long, std::ratio<1, 10'000'000>>>(left)
                .count();
        if (ticks <= 0) {
            ::SetEvent(event.get());
            return;
        }
        // Negative: relative to now, in 100 ns units.
        ULARGE_INTEGER due;
        due.QuadPart = static_cast<ULONGLONG>(-ticks);
        FILETIME when;
        when.dwLowDateTime = due.LowPart;
        when.dwHighDateTime = due.HighPart;
        ::SetThreadpoolTimer(timer, &when, 0, 0);
    }

    PeerOutcome drop(std::size_t index, IoError why) {
        WinPeer& peer = *peers[index];
        if (peer.reading)
            wait_cancelled(peer.connection->pipe(), peer.overlapped);
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
        rearm();
        return std::unexpected(std::move(why));
    }

    // Starts the next read of what is missing, or hands the peer over when
    // nothing is; then takes whatever completed, until a read is left in
    // flight. Nothing while the frame is not whole.
    std::optional<PeerOutcome> read_peer(std::size_t index) {
        WinPeer& peer = *peers[index];
        const HANDLE pipe = peer.connection->pipe();
        for (;;) {
            if (peer.reading) {
                if (!HasOverlappedIoCompleted(&peer.overlapped))
                    return std::nullopt;
                peer.reading = false;
                DWORD got = 0;
                if (!::GetOverlappedResult(pipe, &peer.overlapped, &got, FALSE)) {
                    const DWORD error = ::GetLastError();
                    if (error == ERROR_BROKEN_PIPE)
                        return drop(index, short_read());
                    return drop(index, os_error(static_cast<int>(error)));
                }
                if (auto taken = peer.first.took(got); !taken)
                    return drop(index, std::move(taken.error()));
            }
            if (peer.first.whole()) {
                FirstFrame frame{IpcStream(std::move(peer.connection)), peer.first.take_body()};
                peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(index));
                rearm();
                return frame;
            }
            const std::span<std::byte> into = peer.first.want();
            peer.overlapped = OVERLAPPED{};
            peer.overlapped.hEvent = event.get();
            // Exactly what is missing, so nothing past the frame is taken. A
            // read that completes at once is taken on the next turn.
            if (!::ReadFile(pipe, into.data(), clamp_to_dword(into.size()), nullptr,
                            &peer.overlapped)) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_BROKEN_PIPE)
                    return drop(index, short_read());
                if (error != ERROR_IO_PENDING)
                    return drop(index, os_error(static_cast<int>(error)));
            }
            peer.reading = true;
        }
    }

    // Keeps a connect in flight on the listener's pending instance. A client
    // there already is taken at once: its instance is handed over and the
    // outcome is whatever taking it gives.
    IoResult<std::optional<PeerOutcome>> listen() {
        for (;;) {
            if (std::exchange(client_waiting, false))
                return take_new();
            if (connecting) {
                if (!HasOverlappedIoCompleted(&connect))
                    return std::nullopt;
                DWORD ignored = 0;
                const HANDLE instance = std::exchange(connecting, nullptr);
                if (!::GetOverlappedResult(instance, &connect, &ignored, FALSE)) {
                    const DWORD error = ::GetLastError();
                    // The client connected and already closed again.
                    if (error == ERROR_NO_DATA) {
                        if (!::DisconnectNamedPipe(instance))
                            return std::unexpected(last_os_error());
                        continue;
                    }
                    return std::unexpected(os_error(static_cast<int>(error)));
                }
                return take_new();
            }
            auto instance = bound().instance();
            if (!instance)
                return std::unexpected(std::move(instance.error()));
            connect = OVERLAPPED{};
            connect.hEvent = event.get();
            if (!::ConnectNamedPipe(*instance, &connect)) {
                const DWORD error = ::GetLastError();
                if (error == ERROR_PIPE_CONNECTED)
                    return take_new();
                if (error == ERROR_NO_DATA) {
                    if (!::DisconnectNamedPipe(*instance))
                        return std::unexpected(last_os_error());
                    continue;
                }
                if (error != ERROR_IO_PENDING)
                    return std::unexpected(os_error(static_cast<int>(error)));
            }
            connecting = *instance;
        }
    }

    // Frees a slot for a newcomer: a peer whose first frame has arrived
    // whole (or that is gone) frees its own, oldest first, however long
    // its bytes waited untaken; only when none does is the oldest closed.
    PeerOutcome make_room() {
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (auto outcome = read_peer(i))
                return std::move(*outcome);
        }
        return drop(0, pending_peer_evicted(limits.max_peers));
    }

    // The oldest peer at the end of its time: what it sent by then is taken
    // first, so a first frame that arrived whole is taken however late the
    // listener looks. Nothing when its time has not run out.
    std::optional<PeerOutcome> expire_oldest() {
        if (peers.empty() || peers.front()->expiry > SteadyClock::now())
            return std::nullopt;
        if (auto outcome = read_peer(0))
            return outcome;
        return drop(0, hello_timed_out(limits.timeout));
    }

    // The instance a client connected to becomes a pending peer. Making room
    // for it closes the oldest, whose outcome comes first.
    IoResult<std::optional<PeerOutcome>> take_new() {
        auto connection = make_connection(bound().take_instance());
        if (!connection)
            return PeerOutcome(std::unexpected(std::move(connection.error())));
        std::optional<PeerOutcome> evicted;
        if (peers.size() >= limits.max_peers)
            evicted = make_room();
        auto peer = std::make_unique<WinPeer>();
        peer->connection = std::move(*connection);
        peer->expiry = SteadyClock::now() + limits.timeout;
        peers.push_back(std::move(peer));
        rearm();
        // The newcomer's bytes wait for the next round when the oldest's
        // outcome is this one's.
        if (evicted) {
            ::SetEvent(event.get());
            return evicted;
        }
        return read_peer(peers.size() - 1);
    }

    // After a round that took a client, the next connect goes in flight at
    // once, so the next client can connect while the caller is busy; one
    // already there waits for the next round.
    void keep_listening() noexcept {
        if (connecting || client_waiting)
            return;
        auto instance = bound().instance();
        if (!instance)
            return;
        connect = OVERLAPPED{};
        connect.hEvent = event.get();
        if (::ConnectNamedPipe(*instance, &connect) || ::GetLastError() == ERROR_IO_PENDING) {
            connecting = *instance;
            return;
        }
        // Anything else, failures included, is met again by the next round.
        client_waiting = ::GetLastError() == ERROR_PIPE_CONNECTED;
    }

    bool anything_ready() const noexcept {
        if (client_waiting || (connecting && HasOverlappedIoCompleted(&connect)))
            return true;
        if (!peers.empty() && peers.front()->expiry <= SteadyClock::now())
            return true;
        // A peer with no read in flight has one to start.
        for (const auto& peer : peers) {
            if (!peer->reading || HasOverlappedIoCompleted(&peer->overlapped))
                return true;
        }
        return false;
    }

    // One look at everything, stopping at the first outcome.
    IoResult<std::optional<PeerOutcome>> round() {
        ::ResetEvent(event.get());
        auto outcome = look();
        keep_listening();
        // Reads that completed at once set the event on the way: cleared
        // again, it is set only while something is left to do.
        ::ResetEvent(event.get());
        if (anything_ready())
            ::SetEvent(event.get());
        return outcome;
    }

    IoResult<std::optional<PeerOutcome>> look() {
        if (auto expired = expire_oldest())
            return std::move(*expired);
        // The peers already pending first, oldest first, then a newcomer.
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (peers[i]->reading && !HasOverlappedIoCompleted(&peers[i]->overlapped))
                continue;
            if (auto outcome = read_peer(i))
                return outcome;
        }
        return listen();
    }
};

PendingPeers::PendingPeers(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingPeers::PendingPeers(PendingPeers&&) noexcept = default;
PendingPeers& PendingPeers::operator=(PendingPeers&&) noexcept = default;
PendingPeers::~PendingPeers() = default;

IoResult<PendingPeers> PendingPeers::create(IpcListener listener, PendingLimits limits) {
    limits.max_peers = std::max<std::size_t>(limits.max_peers, 1);
    auto state = std::make_unique<State>(std::move(listener), limits);
    auto event = create_event();
    if (!event)
        return std::unexpected(std::move(event.error()));
    state->event = std::move(*event);
    state->timer = ::CreateThreadpoolTimer(signal_event, state->event.get(), nullptr);
    if (state->timer == nullptr)
        return std::unexpected(last_os_error());
    // The first connect goes in flight now, so a client can connect before
    // anyone asks. Only that: a client that connected (and wrote its Hello)
    // already is taken by the first round, not here, where its frame would
    // have nobody to go to.
    state->keep_listening();
    if (state->anything_ready())
        ::SetEvent(state->event.get());
    return PendingPeers(std::move(state));
}

IoResult<PeerOutcome> PendingPeers::next(Deadline deadline) {
    for (;;) {
        auto outcome = state_->round();
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        if (*outcome)
            return std::move(**outcome);
        DWORD timeout = INFINITE;
        if (deadline) {
            const auto now = SteadyClock::now();
            if (now >= *deadline)
                return std::unexpected(accept_deadline_elapsed());
            timeout = wait_timeout(*deadline - now);
        }
        const DWORD woke = ::WaitForSingleObject(state_->event.get(), timeout);
        if (woke == WAIT_FAILED)
            return std::unexpected(last_os_error());
    }
}

IoResult<std::optional<PeerOutcome>> PendingPeers::try_next() {
    return state_->round();
}

PendingPeers::Native PendingPeers::readiness() const noexcept {
    return state_->event.get();
}

std::size_t PendingPeers::pending() const noexcept {
    return state_->peers.size();
}

}  // namespace qel::ipc::detail
