// The local-socket transport on real sockets, with behaviour both platforms
// share: binding and connecting by name, the handshake order, end of stream,
// writes to a gone peer and split halves on two threads. Platform details
// are in posix_transport_test.cpp and win32_transport_test.cpp.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/wine.hpp"
#include "transport/os_error.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qel::ipc {
namespace {

using testing::fresh_socket_name;

// The platform's own errors, passed through unchanged.
#ifdef _WIN32
IoError name_in_use() {
    return os_error(ERROR_ACCESS_DENIED);
}
IoError no_listener() {
    return os_error(ERROR_FILE_NOT_FOUND);
}
IoError peer_gone() {
    return os_error(ERROR_NO_DATA);
}
#else
IoError name_in_use() {
    return os_error(EADDRINUSE);
}
// The abstract namespace has no entry to find, so an unbound name is refused.
IoError no_listener() {
    return os_error(ECONNREFUSED);
}
IoError peer_gone() {
    return os_error(EPIPE);
}
#endif

const IoError END_OF_STREAM = short_read();

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

template <class R>
IoResult<std::size_t> read_one(R& reader) {
    std::byte byte{};
    return reader.read(std::span(&byte, 1));
}

// A bound listener and a client connected to it, the client not yet accepted.
struct Pair {
    std::string name = fresh_socket_name();
    IoResult<IpcListener> listener = qel::ipc::bind(name);
    IoResult<IpcStream> client =
        listener ? connect(name) : IoResult<IpcStream>(std::unexpected(listener.error()));
};

TEST(TransportTest, ClientConnectsAndSendsItsHelloBeforeAccept) {
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    ASSERT_TRUE(send_hello(*pair.client, Role::Brain));

    auto server = pair.listener->accept();
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(read_hello(*server, Role::Brain), Hello(1, Role::Brain));
}

TEST(TransportTest, ListenerServesOneClientAfterAnother) {
#ifdef _WIN32
    GTEST_SKIP() << "a named pipe offers one free instance at a time: the second connect waits "
                    "for an accept (win32_transport_test covers clients one after another)";
#endif
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto first = connect(name);
    auto second = connect(name);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(send_hello(*first, Role::Brain));
    ASSERT_TRUE(send_hello(*second, Role::Broker));

    auto a = listener->accept();
    auto b = listener->accept();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(read_hello(*a, Role::Brain), Hello(1, Role::Brain));
    EXPECT_EQ(
        read_hello(*b, Role::Brain),
        std::unexpected(IoError{ErrorKind::InvalidData, "expected peer role Brain, got Broker"}));
}

TEST(TransportTest, SecondBindFailsUntilTheListenerIsDropped) {
#ifdef _WIN32
    if (testing::running_under_wine())
        GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE; runs on Windows";
#endif
    const std::string name = fresh_socket_name();
    {
        Pair pair{name};
        ASSERT_TRUE(pair.client) << pair.client.error();
        auto server = pair.listener->accept();
        ASSERT_TRUE(server) << server.error();

        auto second = qel::ipc::bind(name);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), name_in_use());
    }
    auto again = qel::ipc::bind(name);
    EXPECT_TRUE(again) << again.error();
}

TEST(TransportTest, ConnectToAnUnboundNameFailsAtOnce) {
    auto stream = connect(fresh_socket_name());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), no_listener());

    // Nor once its listener is gone.
    const std::string name = fresh_socket_name();
    { ASSERT_TRUE(qel::ipc::bind(name)); }
    auto late = connect(name);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), no_listener());
}

TEST(TransportTest, NamesThatCannotBeExpressedAreInvalidInput) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string socket_name;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "socket name is empty"},
        {"NUL inside", "qel-test\0name"s, "socket name contains a NUL byte"},
        {"NUL at the end", "qel-test-name\0"s, "socket name contains a NUL byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IoError want{ErrorKind::InvalidInput, c.message};
        auto listener = qel::ipc::bind(c.socket_name);
        ASSERT_FALSE(listener);
        EXPECT_EQ(listener.error(), want);
        auto stream = connect(c.socket_name);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), want);
    }
}

// Bytes written before a close still arrive; after them the reader sees the
// end of the stream, which the codec reports as UnexpectedEof.
TEST(TransportTest, PeerCloseIsEndOfStreamAfterItsBytes) {
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    auto server = pair.listener->accept();
    ASSERT_TRUE(server) << server.error();

    const Envelope last("net-stream-open", boost::json::object{{"conn_id", 1u}});
    ASSERT_TRUE(write_frame(*server, last));
    { auto closing = std::move(*server); }

    EXPECT_EQ(read_frame(*pair.client), last);
    EXPECT_EQ(read_one(*pair.client), 0u);
    EXPECT_EQ(read_frame(*pair.client), std::unexpected(END_OF_STREAM));
}

TEST(TransportTest, PeerThatClosesWithoutAHelloIsUnexpectedEof) {
#ifdef _WIN32
    GTEST_SKIP() << "accept drops a pipe client that closed before it and waits for the next "
                    "(win32_transport_test covers that)";
#endif
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    { auto closing = std::move(*pair.client); }
    auto server = pair.listener->accept();
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(read_hello(*server, Role::Brain), std::unexpected(END_OF_STREAM));
}

// The test process is still alive afterwards: no signal killed it.
TEST(TransportTest, WriteToAClosedPeerFailsWithThePlatformError) {
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    { auto server = pair.listener->accept(); }

    auto written = pair.client->write(bytes_of("late"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), peer_gone());
    EXPECT_EQ(send_hello(*pair.client, Role::Brain), std::unexpected(peer_gone()));
}

// Each side writes more than the connection buffers while the other side
// is also writing: this finishes only if a read half and a write half of the
// same connection make progress at the same time on two threads.
TEST(TransportTest, SplitHalvesWorkOnTwoThreadsAtOnce) {
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    auto server = pair.listener->accept();
    ASSERT_TRUE(server) << server.error();
    auto [client_read, client_write] = split(std::move(*pair.client));
    auto [server_read, server_write] = split(std::move(*server));

    constexpr int FRAMES = 4;
    const std::string filler(1 << 20, 'x');
    auto frame = [&](int i) {
        return Envelope("chunk", boost::json::array{i, boost::json::string_view(filler)});
    };

    std::vector<IoResult<Envelope>> client_got, server_got;
    IoResult<void> client_sent, server_sent;
    {
        std::jthread client_reader([&] {
            for (int i = 0; i < FRAMES; ++i)
                client_got.push_back(read_frame(client_read));
        });
        std::jthread server_writer([&] {
            for (int i = 0; i < FRAMES && server_sent; ++i)
                server_sent = write_frame(server_write, frame(100 + i));
        });
        std::jthread server_reader([&] {
            for (int i = 0; i < FRAMES; ++i)
                server_got.push_back(read_frame(server_read));
        });
        for (int i = 0; i < FRAMES && client_sent; ++i)
            client_sent = write_frame(client_write, frame(i));
    }
    EXPECT_TRUE(client_sent) << client_sent.error();
    EXPECT_TRUE(server_sent) << server_sent.error();
    ASSERT_EQ(client_got.size(), std::size_t{FRAMES});
    ASSERT_EQ(server_got.size(), std::size_t{FRAMES});
    for (int i = 0; i < FRAMES; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(server_got[std::size_t(i)], frame(i));
        EXPECT_EQ(client_got[std::size_t(i)], frame(100 + i));
    }
}

TEST(TransportTest, ConnectionClosesWhenBothHalvesAreDropped) {
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    auto server = pair.listener->accept();
    ASSERT_TRUE(server) << server.error();
    auto halves = split(std::move(*pair.client));

    { auto dropped = std::move(halves.first); }
    ASSERT_TRUE(send_hello(halves.second, Role::Brain)) << "the write half still works";
    EXPECT_EQ(read_hello(*server, Role::Brain), Hello(1, Role::Brain));

    { auto dropped = std::move(halves.second); }
    EXPECT_EQ(read_one(*server), 0u);
}

}  // namespace
}  // namespace qel::ipc
