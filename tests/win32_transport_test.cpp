// Named-pipe specifics of the Windows transport: how a socket name becomes a
// pipe, instance handling in bind, accept and connect, the two halves working
// at once, and the Win32 error mapping. The portable behaviour is covered by
// transport_test.cpp on both platforms.

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/wine.hpp"
#include "transport/os_error.hpp"

namespace qel::ipc {
namespace {

using testing::fresh_socket_name;
using testing::running_under_wine;

// Wine (8.0) creates another instance where Windows refuses the first-instance
// flag, so a second bind of a live name succeeds there.
constexpr const char* WINE_FIRST_INSTANCE =
    "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE; runs on Windows";

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

template <class W>
void send_text(W& writer, std::string_view text) {
    const auto sent = write_all(writer, bytes_of(text));
    ASSERT_TRUE(sent) << sent.error();
}

template <class R>
std::string receive_text(R& reader, std::size_t size) {
    std::string text(size, '\0');
    const auto got = read_exact(reader, std::as_writable_bytes(std::span(text)));
    EXPECT_TRUE(got) << got.error();
    return text;
}

template <class R>
void expect_end_of_stream(R& reader) {
    std::byte byte{};
    const auto got = reader.read(std::span(&byte, 1));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, 0u);
}

std::wstring pipe_path_of(std::string_view ascii_name) {
    return LR"(\\.\pipe\)" + std::wstring(ascii_name.begin(), ascii_name.end());
}

// Owns a handle opened by the test itself with the raw API.
struct RawHandle {
    HANDLE handle;
    explicit RawHandle(HANDLE h) : handle(h) {}
    RawHandle(const RawHandle&) = delete;
    RawHandle& operator=(const RawHandle&) = delete;
    ~RawHandle() {
        if (handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};

TEST(Win32ErrorTest, CodesMapToTheKindsAWindowsProgrammerExpects) {
    struct Case {
        const char* name;
        DWORD code;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"ERROR_FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, ErrorKind::NotFound},
        {"ERROR_PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, ErrorKind::NotFound},
        {"ERROR_ACCESS_DENIED", ERROR_ACCESS_DENIED, ErrorKind::PermissionDenied},
        {"ERROR_PIPE_BUSY", ERROR_PIPE_BUSY, ErrorKind::ResourceBusy},
        {"ERROR_BROKEN_PIPE", ERROR_BROKEN_PIPE, ErrorKind::BrokenPipe},
        {"ERROR_NO_DATA", ERROR_NO_DATA, ErrorKind::BrokenPipe},
        {"ERROR_PIPE_NOT_CONNECTED", ERROR_PIPE_NOT_CONNECTED, ErrorKind::BrokenPipe},
        {"ERROR_INVALID_NAME", ERROR_INVALID_NAME, ErrorKind::InvalidInput},
        {"ERROR_BAD_PATHNAME", ERROR_BAD_PATHNAME, ErrorKind::InvalidInput},
        {"ERROR_INVALID_PARAMETER", ERROR_INVALID_PARAMETER, ErrorKind::InvalidInput},
        {"ERROR_FILENAME_EXCED_RANGE", ERROR_FILENAME_EXCED_RANGE, ErrorKind::InvalidInput},
        {"ERROR_SEM_TIMEOUT", ERROR_SEM_TIMEOUT, ErrorKind::TimedOut},
        {"ERROR_OPERATION_ABORTED", ERROR_OPERATION_ABORTED, ErrorKind::Interrupted},
        {"ERROR_ALREADY_EXISTS", ERROR_ALREADY_EXISTS, ErrorKind::AlreadyExists},
        {"ERROR_FILE_EXISTS", ERROR_FILE_EXISTS, ErrorKind::AlreadyExists},
        {"ERROR_NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, ErrorKind::OutOfMemory},
        {"ERROR_OUTOFMEMORY", ERROR_OUTOFMEMORY, ErrorKind::OutOfMemory},
        {"ERROR_NOT_SUPPORTED", ERROR_NOT_SUPPORTED, ErrorKind::Unsupported},
        {"ERROR_INVALID_FUNCTION", ERROR_INVALID_FUNCTION, ErrorKind::Uncategorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = static_cast<int>(c.code);
        EXPECT_EQ(kind_from_os_error(code), c.kind);
        const IoError error = os_error(code);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.raw_os_error(), code);
        EXPECT_EQ(error.message(),
                  os_error_text(code) + " (os error " + std::to_string(code) + ")");
    }
}

TEST(Win32ErrorTest, TextIsTheSystemDescriptionOnOneLine) {
    const std::string text = os_error_text(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), ' ') << text;
    // A code the system has no description for.
    EXPECT_EQ(os_error_text(0x2ABCDEF0), "unknown Win32 error");
}

TEST(Win32TransportTest, NamesThatCannotBecomeAPipeNameAreInvalidInput) {
    struct Case {
        const char* name;
        std::string socket_name;
        const char* message;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"empty", "", "socket name is empty"},
        {"NUL inside", "qel-test\0name"s, "socket name contains a NUL byte"},
        {"lone continuation byte", "qel-\x80", "socket name is not valid UTF-8"},
        {"overlong slash", "qel-\xC0\xAF", "socket name is not valid UTF-8"},
        {"UTF-16 surrogate", "qel-\xED\xA0\x80", "socket name is not valid UTF-8"},
        {"cut short", "qel-\xE2\x82", "socket name is not valid UTF-8"},
        {"past U+10FFFF", "qel-\xF4\x90\x80\x80", "socket name is not valid UTF-8"},
        {"byte 0xFF", "qel-\xFF", "socket name is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IoError want(ErrorKind::InvalidInput, c.message);
        const auto listener = ipc::bind(c.socket_name);
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error(), want);
        const auto stream = ipc::connect(c.socket_name);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), want);
    }
}

// The name travels as UTF-16, astral characters as surrogate pairs: a raw
// client that opens the expected path reaches the listener.
TEST(Win32TransportTest, NameBecomesThePipePathInUtf16) {
    const std::string ascii = fresh_socket_name();
    const std::string name = ascii + "-\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80.sock";
    const std::wstring path = pipe_path_of(ascii) + L"-\u00FC\u20AC\U0001F600.sock";
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();

    RawHandle client(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(client.handle, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(client.handle, "hi", 2, &written, nullptr)) << ::GetLastError();

    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(receive_text(*server, 2), "hi");
}

// What a client can see of the pipe: byte type, the 512-byte buffer hints,
// no instance limit, and one handle carrying both directions.
TEST(Win32TransportTest, PipeIsADuplexBytePipeWithUnlimitedInstances) {
    const std::string name = fresh_socket_name();
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    RawHandle client(::CreateFileW(pipe_path_of(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(client.handle, INVALID_HANDLE_VALUE) << ::GetLastError();

    DWORD flags = 0, out_size = 0, in_size = 0, max_instances = 0;
    ASSERT_TRUE(::GetNamedPipeInfo(client.handle, &flags, &out_size, &in_size, &max_instances))
        << ::GetLastError();
    EXPECT_EQ(flags & PIPE_TYPE_MESSAGE, 0u);
    EXPECT_EQ(flags & PIPE_SERVER_END, 0u);
    EXPECT_EQ(in_size, 512u);
    EXPECT_EQ(out_size, 512u);
    // Wine reports "unlimited" in the kernel's form, all bits set.
    if (running_under_wine())
        EXPECT_EQ(max_instances, 0xFFFFFFFFu);
    else
        EXPECT_EQ(max_instances, static_cast<DWORD>(PIPE_UNLIMITED_INSTANCES));

    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();
    send_text(*server, "to client");
    char buffer[9] = {};
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(client.handle, buffer, sizeof buffer, &got, nullptr))
        << ::GetLastError();
    EXPECT_EQ(std::string_view(buffer, got), "to client");
}

TEST(Win32TransportTest, ConnectToAnUnboundNameIsNotFound) {
    const auto stream = ipc::connect(fresh_socket_name());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), os_error(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(stream.error().kind(), ErrorKind::NotFound);
}

// bind claims the name with the first-instance flag: it fails even when the
// existing pipe would accept another instance of the same shape.
TEST(Win32TransportTest, BindFailsWhenAnyPipeOfThatNameExists) {
    if (running_under_wine())
        GTEST_SKIP() << WINE_FIRST_INSTANCE;
    const std::string name = fresh_socket_name();
    RawHandle foreign(::CreateNamedPipeW(
        pipe_path_of(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
    ASSERT_NE(foreign.handle, INVALID_HANDLE_VALUE) << ::GetLastError();

    const auto listener = ipc::bind(name);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error(), os_error(ERROR_ACCESS_DENIED));
}

TEST(Win32TransportTest, SecondBindOfALiveNameFailsWithTheRawError) {
    if (running_under_wine())
        GTEST_SKIP() << WINE_FIRST_INSTANCE;
    const std::string name = fresh_socket_name();
    {
        auto first = ipc::bind(name);
        ASSERT_TRUE(first) << first.error();
        const auto second = ipc::bind(name);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), os_error(ERROR_ACCESS_DENIED));
        EXPECT_EQ(second.error().raw_os_error(), static_cast<int>(ERROR_ACCESS_DENIED));
    }
    EXPECT_TRUE(ipc::bind(name)) << "the name is free again once the listener is gone";
}

// One instance per client: after an accept the next instance is there at once;
// a client that finds every instance taken waits for the next accept.
TEST(Win32TransportTest, ClientWaitsWhileEveryInstanceIsBusy) {
    const std::string name = fresh_socket_name();
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();

    auto a = ipc::connect(name);  // takes the instance made by bind
    ASSERT_TRUE(a) << a.error();
    send_text(*a, "a");
    auto server_a = listener->accept();  // leaves a fresh instance behind
    ASSERT_TRUE(server_a) << server_a.error();
    EXPECT_EQ(receive_text(*server_a, 1), "a");

    auto b = ipc::connect(name);  // takes it without an accept running
    ASSERT_TRUE(b) << b.error();
    send_text(*b, "b");

    std::atomic<bool> c_connected{false};
    IoResult<IpcStream> c = std::unexpected(IoError(ErrorKind::Other, "not run"));
    std::thread c_thread([&] {
        c = ipc::connect(name);  // every instance is busy now
        c_connected = true;
        if (c)
            send_text(*c, "c");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(c_connected) << "connect returned while every instance was busy";

    auto server_b = listener->accept();
    ASSERT_TRUE(server_b) << server_b.error();
    EXPECT_EQ(receive_text(*server_b, 1), "b");
    auto server_c = listener->accept();
    c_thread.join();
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(server_c) << server_c.error();
    EXPECT_EQ(receive_text(*server_c, 1), "c");
}

// A client that connected and closed before accept is dropped; accept returns
// the next client instead.
TEST(Win32TransportTest, AcceptSkipsAClientThatAlreadyClosed) {
    const std::string name = fresh_socket_name();
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    {
        auto gone = ipc::connect(name);
        ASSERT_TRUE(gone) << gone.error();
        send_text(*gone, "gone");
    }

    IoResult<IpcStream> next = std::unexpected(IoError(ErrorKind::Other, "not run"));
    std::thread next_thread([&] {
        // Busy until accept has disconnected the closed client's instance.
        next = ipc::connect(name);
        if (next)
            send_text(*next, "next");
    });
    auto server = listener->accept();
    next_thread.join();
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(receive_text(*server, 4), "next");
    send_text(*server, "back");
    EXPECT_EQ(receive_text(*next, 4), "back");
}

// A read blocked on one thread must not hold up a write on the same
// connection from another: the request has to go out for the answer to come.
// Wine (8.0) runs synchronous reads and writes on one handle side by side
// where Windows serializes them, so there this only shows that the two
// overlapped operations complete independently.
TEST(Win32TransportTest, WriteCompletesWhileAReadIsBlockedOnTheSameConnection) {
    const std::string name = fresh_socket_name();
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = ipc::connect(name);
    ASSERT_TRUE(client) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();
    auto [read_half, write_half] = split(std::move(*client));

    std::atomic<bool> reading{false};
    std::string answer;
    std::thread reader([&] {
        reading = true;
        answer = receive_text(read_half, 4);
    });
    while (!reading)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Far more than the pipe buffers: the write stays pending until the
    // server has read it, with the client's read pending all the while.
    const std::string request(256 * 1024, 'r');
    std::thread server_thread([&] {
        EXPECT_EQ(receive_text(*server, request.size()), request);
        send_text(*server, "done");
    });
    send_text(write_half, request);
    server_thread.join();
    reader.join();
    EXPECT_EQ(answer, "done");
}

// Dropping an end still delivers what it wrote; after that the reader sees
// the end of the stream (the broken pipe), again and again.
TEST(Win32TransportTest, BytesWrittenBeforeCloseArriveThenEndOfStream) {
    for (const bool client_closes : {true, false}) {
        SCOPED_TRACE(client_closes ? "client closes" : "server closes");
        const std::string name = fresh_socket_name();
        auto listener = ipc::bind(name);
        ASSERT_TRUE(listener) << listener.error();
        auto client = ipc::connect(name);
        ASSERT_TRUE(client) << client.error();
        auto server = listener->accept();
        ASSERT_TRUE(server) << server.error();

        IpcStream closing = std::move(client_closes ? *client : *server);
        IpcStream& staying = client_closes ? *server : *client;
        send_text(closing, "last words");
        { const IpcStream dropped = std::move(closing); }
        EXPECT_EQ(receive_text(staying, 10), "last words");
        expect_end_of_stream(staying);
        expect_end_of_stream(staying);
    }
}

TEST(Win32TransportTest, WriteAfterThePeerClosedIsBrokenPipe) {
    const std::string name = fresh_socket_name();
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = ipc::connect(name);
    ASSERT_TRUE(client) << client.error();
    { auto server = listener->accept(); }

    const auto written = client->write(bytes_of("late"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), os_error(ERROR_NO_DATA));
}

}  // namespace
}  // namespace qel::ipc
