// The local-socket transport on real sockets, with behaviour both platforms
// share: binding and connecting by name, the handshake order, end of stream,
// writes to a gone peer, split halves on two threads, shutdown from another
// thread and accept with a deadline. Platform details are in
// posix_transport_test.cpp and win32_transport_test.cpp.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/blocked_call.hpp"
#include "support/full_listener.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "support/wine.hpp"
#include "transport/os_error.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::BlockedCall;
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
const IoError ACCEPT_ELAPSED = accept_deadline_elapsed();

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

Deadline in(std::chrono::milliseconds from_now) {
    return SteadyClock::now() + from_now;
}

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

// ---- Shutdown ---------------------------------------------------------------

// The client's end as the test uses it: one stream, or its two halves, with
// shutdown called on one of them.
struct ShutCase {
    const char* name;
    bool split;
    enum { STREAM, READ_HALF, WRITE_HALF } shut;
};

class ClientEnd {
  public:
    ClientEnd(IpcStream stream, const ShutCase& c) : shut_(c.shut) {
        if (c.split) {
            auto [read_half, write_half] = split(std::move(stream));
            read_half_.emplace(std::move(read_half));
            write_half_.emplace(std::move(write_half));
        } else {
            stream_.emplace(std::move(stream));
        }
    }
    IoResult<std::size_t> read() { return stream_ ? read_one(*stream_) : read_one(*read_half_); }
    IoResult<std::size_t> write(std::string_view text) {
        return stream_ ? stream_->write(bytes_of(text)) : write_half_->write(bytes_of(text));
    }
    void shutdown() {
        if (shut_ == ShutCase::STREAM)
            stream_->shutdown();
        else if (shut_ == ShutCase::READ_HALF)
            read_half_->shutdown();
        else
            write_half_->shutdown();
    }
    // Every handle there is, again: none of it may change anything.
    void shutdown_everything() {
        if (stream_)
            stream_->shutdown();
        if (read_half_) {
            read_half_->shutdown();
            write_half_->shutdown();
        }
    }

  private:
    decltype(ShutCase::shut) shut_;
    std::optional<IpcStream> stream_;
    std::optional<IpcReadHalf> read_half_;
    std::optional<IpcWriteHalf> write_half_;
};

const ShutCase SHUT_CASES[] = {
    {"stream", false, ShutCase::STREAM},
    {"read half", true, ShutCase::READ_HALF},
    {"write half", true, ShutCase::WRITE_HALF},
};

// A read blocked on another thread returns the end of the stream; reads
// after it do too, writes fail as to a gone peer, and a second shutdown (or
// one on the other half) changes none of that.
TEST(TransportTest, ShutdownReleasesABlockedReadAndEndsBothDirections) {
    for (const auto& c : SHUT_CASES) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(pair.client) << pair.client.error();
        auto server = pair.listener->accept();
        ASSERT_TRUE(server) << server.error();
        ClientEnd client(std::move(*pair.client), c);

        // The connection works until then.
        ASSERT_TRUE(write_all(*server, bytes_of("a")));
        ASSERT_EQ(client.read(), 1u);
        BlockedCall blocked([&] { return client.read(); });
        ASSERT_TRUE(blocked.wait_until_blocked()) << "the read returned with nothing written";
        client.shutdown();
        EXPECT_EQ(blocked.result(), 0u);

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "after the shutdown" : "after shutting down again");
            EXPECT_EQ(client.read(), 0u);
            EXPECT_EQ(client.read(), 0u);
            EXPECT_EQ(client.write("late"), std::unexpected(peer_gone()));
            client.shutdown_everything();
        }
    }
}

// Bytes the peer wrote before the shutdown are never read after it: for the
// reader the stream has ended.
TEST(TransportTest, ReadsAfterShutdownReturnZeroWithBytesWaiting) {
    for (const auto& c : SHUT_CASES) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(pair.client) << pair.client.error();
        auto server = pair.listener->accept();
        ASSERT_TRUE(server) << server.error();
        ClientEnd client(std::move(*pair.client), c);
        ASSERT_TRUE(write_all(*server, bytes_of("waiting")));
        // Written is not yet arrived: one byte read makes sure the rest is
        // there on both platforms.
        ASSERT_EQ(client.read(), 1u);

        client.shutdown();
        EXPECT_EQ(client.read(), 0u);
    }
}

// The peer takes nothing, so the writer fills what the connection buffers
// and blocks; the shutdown, made from another thread on the other half,
// releases it with the error of a write to a gone peer.
TEST(TransportTest, ShutdownReleasesAWriteBlockedOnAPeerThatDoesNotRead) {
    Pair pair;
    ASSERT_TRUE(pair.client) << pair.client.error();
    auto server = pair.listener->accept();
    ASSERT_TRUE(server) << server.error();
    auto [read_half, write_half] = split(std::move(*pair.client));

    const std::string chunk(64 * 1024, 'w');
    BlockedCall writer([&]() -> IoResult<std::size_t> {
        std::size_t total = 0;
        for (;;) {
            auto written = write_half.write(bytes_of(chunk));
            if (!written)
                return std::unexpected(std::move(written.error()));
            total += *written;
        }
    });
    ASSERT_TRUE(writer.wait_until_blocked()) << "the writes failed without a shutdown";
    read_half.shutdown();
    EXPECT_EQ(writer.result(), std::unexpected(peer_gone()));
    EXPECT_EQ(write_half.write(bytes_of("late")), std::unexpected(peer_gone()));
}

// ---- Reads with a deadline, peer_closed, writes that do not wait ------------

// Split ends of one accepted connection: the broker's side as the server.
struct SplitPair {
    Pair pair;
    IoResult<IpcStream> server = pair.listener->accept();
    std::optional<std::pair<IpcReadHalf, IpcWriteHalf>> halves;
    SplitPair() {
        if (server)
            halves.emplace(split(std::move(*server)));
    }
    IpcReadHalf& reader() { return halves->first; }
    IpcWriteHalf& writer() { return halves->second; }
    IpcStream& client() { return *pair.client; }
};

TEST(TransportTest, AReadWithADeadlineTimesOutNoEarlierThanItAndTheStreamGoesOn) {
    SplitPair ends;
    ASSERT_TRUE(ends.halves);
    constexpr auto WAIT = 200ms;
    std::array<std::byte, 16> buffer{};

    const auto start = SteadyClock::now();
    const auto deadline = start + WAIT;
    auto got = ends.reader().read(buffer, deadline);
    const auto end = SteadyClock::now();
    EXPECT_EQ(got, std::unexpected(socket_read_deadline_elapsed()));
    EXPECT_GE(end, deadline);
    EXPECT_LT(end - start, 10 * WAIT);

    // What has arrived is read even with the deadline gone, and only that.
    ASSERT_TRUE(write_all(ends.client(), bytes_of("late")));
    got = ends.reader().read(buffer, SteadyClock::now() - 1s);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got), "late");
    EXPECT_EQ(ends.reader().read(buffer, SteadyClock::now() - 1s),
              std::unexpected(socket_read_deadline_elapsed()));

    // Bytes that come while it waits end the wait; absent, it is read.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(write_all(ends.client(), bytes_of("x")));
    });
    EXPECT_EQ(ends.reader().read(buffer, SteadyClock::now() + 10s), 1u);
    writer.join();
}

TEST(TransportTest, AReadWithADeadlineEndsAtTheEndOfTheStream) {
    for (const bool by_shutdown : {false, true}) {
        SCOPED_TRACE(by_shutdown ? "shut down from another thread" : "the peer closed");
        SplitPair ends;
        ASSERT_TRUE(ends.halves);
        BlockedCall blocked([&] {
            std::array<std::byte, 16> buffer{};
            return ends.reader().read(buffer, SteadyClock::now() + 10s);
        });
        ASSERT_TRUE(blocked.wait_until_blocked());
        if (by_shutdown) {
            ends.writer().shutdown();
        } else {
            auto gone = std::move(ends.pair.client);
        }
        EXPECT_EQ(blocked.result(), 0u);
    }
}

TEST(TransportTest, PeerClosedTellsAGonePeerEvenWithItsBytesUnread) {
    SplitPair ends;
    ASSERT_TRUE(ends.halves);
    EXPECT_FALSE(ends.reader().peer_closed());
    EXPECT_FALSE(ends.writer().peer_closed());
    ASSERT_TRUE(write_all(ends.client(), bytes_of("unread")));
    { auto gone = std::move(ends.pair.client); }
    std::array<std::byte, 16> buffer{};
#ifdef _WIN32
    // A pipe tells that its client left once what it sent is read.
    EXPECT_EQ(ends.reader().read(buffer), 6u);
#endif
    for (int i = 0; i < 500 && !ends.reader().peer_closed(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ends.reader().peer_closed());
    EXPECT_TRUE(ends.writer().peer_closed());
#ifndef _WIN32
    EXPECT_EQ(ends.reader().read(buffer), 6u);
#endif

    // Our own shutdown counts too.
    SplitPair shut;
    ASSERT_TRUE(shut.halves);
    shut.writer().shutdown();
    EXPECT_TRUE(shut.reader().peer_closed());
}

// Stopping the reads from the write half releases a read blocked on the
// read half (with and without a deadline), and every later read returns
// zero even with bytes waiting; the writes go on both ways the peer can see,
// and the peer is not taken for gone. On Linux the peer's writes fail then.
TEST(TransportTest, StoppingTheReadsEndsThemAloneAndWritesGoOn) {
    for (const bool with_deadline : {false, true}) {
        SCOPED_TRACE(with_deadline ? "a read with a deadline" : "a read without one");
        SplitPair ends;
        ASSERT_TRUE(ends.halves);
        ASSERT_TRUE(write_all(ends.client(), bytes_of("a")));
        ASSERT_EQ(read_one(ends.reader()), 1u);
        BlockedCall blocked([&]() -> IoResult<std::size_t> {
            std::array<std::byte, 16> buffer{};
            if (with_deadline)
                return ends.reader().read(buffer, SteadyClock::now() + 10s);
            return ends.reader().read(buffer);
        });
        ASSERT_TRUE(blocked.wait_until_blocked()) << "the read returned with nothing written";
        ends.writer().stop_reads();
        EXPECT_EQ(blocked.result(), 0u);

        EXPECT_EQ(read_one(ends.reader()), 0u);
        EXPECT_FALSE(ends.writer().peer_closed());

        ASSERT_TRUE(write_all(ends.writer(), bytes_of("still")));
        std::array<std::byte, 5> got{};
        ASSERT_TRUE(read_exact(ends.client(), std::span(got)));
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(got.data()), got.size()), "still");
#ifndef _WIN32
        EXPECT_EQ(write_all(ends.client(), bytes_of("late")), std::unexpected(peer_gone()));
        // The peer's close is still seen (a pipe tells it only once what the
        // peer sent is read, which it never is now).
        { auto gone = std::move(ends.pair.client); }
        for (int i = 0; i < 500 && !ends.writer().peer_closed(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ends.writer().peer_closed());
#endif
    }

    // Bytes the peer wrote before the stop are never read after it.
    SplitPair waiting;
    ASSERT_TRUE(waiting.halves);
    ASSERT_TRUE(write_all(waiting.client(), bytes_of("waiting")));
    ASSERT_EQ(read_one(waiting.reader()), 1u);
    waiting.writer().stop_reads();
    EXPECT_EQ(read_one(waiting.reader()), 0u);
}

// It takes what the connection holds and then nothing, never waiting; what
// it took reaches the peer in order. A named pipe has no such write.
TEST(TransportTest, AWriteThatDoesNotWaitTakesAPrefixAndThenNothing) {
    SplitPair ends;
    ASSERT_TRUE(ends.halves);
    std::string sent;
    std::size_t last = 1;
    for (std::uint32_t round = 0; round < 100000 && last != 0; ++round) {
        const std::string chunk(4096, static_cast<char>('a' + round % 26));
        const std::string_view whole(chunk);
        const std::array pieces{bytes_of(whole.substr(0, 100)), bytes_of(whole.substr(100))};
        auto written = ends.writer().write_vectored_now(pieces);
        ASSERT_TRUE(written) << written.error();
        last = *written;
        sent += chunk.substr(0, last);
    }
    EXPECT_EQ(last, 0u);
#ifdef _WIN32
    EXPECT_TRUE(sent.empty());
#else
    ASSERT_FALSE(sent.empty());
    std::string received(sent.size(), '\0');
    ASSERT_TRUE(read_exact(ends.client(), std::as_writable_bytes(std::span(received))));
    EXPECT_TRUE(received == sent) << "the bytes taken are not what arrived";

    // A gone peer is an error, as for write.
    { auto gone = std::move(ends.pair.client); }
    EXPECT_EQ(ends.writer().write_vectored_now(std::array{bytes_of("late")}),
              std::unexpected(peer_gone()));
#endif
}

// ---- Connect with a timeout -------------------------------------------------

// A listener with no room (nobody accepts): the connect waits its timeout,
// never less, and gives TimedOut in words of its own; one that may not wait
// gives it at once. The listener and the connections it holds are
// untouched.
TEST(TransportTest, ConnectToAFullListenerTimesOutNoEarlierThanItsTimeoutAndWellBeforeTen) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<IpcStream> waiting;
    ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));
    constexpr auto TIMEOUT = 200ms;

    const auto start = SteadyClock::now();
    auto client = connect(name, TIMEOUT);
    const auto end = SteadyClock::now();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), connect_deadline_elapsed());
    EXPECT_EQ(client.error(), IoError(ErrorKind::TimedOut, "IPC connect deadline elapsed"));
    EXPECT_GE(end - start, TIMEOUT);
    EXPECT_LT(end - start, 10 * TIMEOUT);
    for (const std::chrono::nanoseconds none : {0ns, -1000000000ns})
        EXPECT_EQ(connect(name, none).error(), connect_deadline_elapsed());

    // The first that waited is accepted as ever, its Hello intact.
    ASSERT_TRUE(send_hello(waiting.front(), Role::Brain));
    auto server = listener->accept(in(10s));
    ASSERT_TRUE(server) << server.error();
    EXPECT_EQ(read_hello(*server, Role::Brain), Hello(1, Role::Brain));
}

// A connect waiting for room goes through as soon as the listener accepts
// one of those before it, well before its timeout.
TEST(TransportTest, ConnectWaitingOnAFullListenerGoesThroughWhenTheListenerAccepts) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    std::vector<IpcStream> waiting;
    ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));

    BlockedCall connecting([&] { return connect(name, 60s); });
    ASSERT_TRUE(connecting.wait_until_blocked()) << "connect returned on a full listener";
    auto server = listener->accept(in(10s));
    ASSERT_TRUE(server) << server.error();
    auto client = connecting.result();
    ASSERT_TRUE(client) << client.error();
    // Its bytes go through: it waits behind the others, in order.
    ASSERT_TRUE(send_hello(*client, Role::Brain));
    waiting.erase(waiting.begin());
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        auto before = listener->accept(in(10s));
        ASSERT_TRUE(before) << before.error() << " at " << i;
    }
    auto last = listener->accept(in(10s));
    ASSERT_TRUE(last) << last.error();
    EXPECT_EQ(read_hello(*last, Role::Brain), Hello(1, Role::Brain));
}

// ---- Accept with a deadline -------------------------------------------------

TEST(TransportTest, AcceptWithADeadlineTimesOutNoEarlierThanItAndWellBeforeTen) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    constexpr auto WAIT = 200ms;

    const auto start = SteadyClock::now();
    const auto deadline = start + WAIT;
    auto accepted = listener->accept(deadline);
    const auto end = SteadyClock::now();
    EXPECT_EQ(accepted.error(), ACCEPT_ELAPSED);
    EXPECT_GE(end, deadline);
    EXPECT_LT(end - start, 10 * WAIT);

    // A deadline already gone, with nobody waiting, does not wait at all.
    EXPECT_EQ(listener->accept(SteadyClock::now() - 1s).error(), ACCEPT_ELAPSED);
}

// Whether the client came before the call or while it waited, and even when
// the deadline has gone by already, accept returns it.
TEST(TransportTest, AcceptWithADeadlineReturnsAClientThatConnectedBeforeOrDuringTheWait) {
    struct Case {
        const char* name;
        bool connect_during_the_wait;
        std::chrono::milliseconds deadline_from_now;
    };
    const Case cases[] = {
        {"before, deadline ahead", false, 10s},
        {"before, deadline gone by", false, -1s},
        {"during the wait", true, 10s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fresh_socket_name();
        auto listener = qel::ipc::bind(name);
        ASSERT_TRUE(listener) << listener.error();
        auto client_hello = [&]() -> IoResult<IpcStream> {
            auto client = connect(name);
            if (!client)
                return client;
            if (auto hello = send_hello(*client, Role::Brain); !hello)
                return std::unexpected(std::move(hello.error()));
            return client;
        };

        std::optional<IoResult<IpcStream>> client;
        if (!c.connect_during_the_wait)
            client = client_hello();
        BlockedCall accepting([&] { return listener->accept(in(c.deadline_from_now)); });
        if (c.connect_during_the_wait) {
            ASSERT_TRUE(accepting.wait_until_blocked()) << "accept returned without a client";
            client = client_hello();
        }
        auto server = accepting.result();
        ASSERT_TRUE(*client) << client->error();
        ASSERT_TRUE(server) << server.error();
        EXPECT_EQ(read_hello(*server, Role::Brain), Hello(1, Role::Brain));
    }
}

// A timed-out accept leaves the listener as it was: a client that connects
// afterwards, before or during the next accept, with or without a deadline,
// is accepted.
TEST(TransportTest, ListenerAcceptsNormallyAfterTimedOutAccepts) {
    const std::string name = fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(listener->accept(in(20ms)).error(), ACCEPT_ELAPSED) << "round " << i;

    using Accept = std::function<IoResult<IpcStream>()>;
    const std::pair<const char*, Accept> accepts[] = {
        {"with a deadline", [&] { return listener->accept(in(10s)); }},
        {"without one", [&] { return listener->accept(); }},
    };
    for (const auto& [label, accept_one] : accepts) {
        SCOPED_TRACE(label);
        // Connected before the call.
        auto early = connect(name);
        ASSERT_TRUE(early) << early.error();
        ASSERT_TRUE(write_all(*early, bytes_of("e")));
        auto early_server = accept_one();
        ASSERT_TRUE(early_server) << early_server.error();
        EXPECT_EQ(read_one(*early_server), 1u);

        // Connected while it waits.
        BlockedCall accepting([&] { return accept_one(); });
        ASSERT_TRUE(accepting.wait_until_blocked()) << "accept returned without a client";
        auto late = connect(name);
        ASSERT_TRUE(late) << late.error();
        ASSERT_TRUE(write_all(*late, bytes_of("l")));
        auto late_server = accepting.result();
        ASSERT_TRUE(late_server) << late_server.error();
        EXPECT_EQ(read_one(*late_server), 1u);

        // And it times out again when nobody comes.
        EXPECT_EQ(listener->accept(in(20ms)).error(), ACCEPT_ELAPSED);
    }
}

// The system's own texts for faults both platforms can meet, provoked on
// real connections and compared whole with the words written out here: a
// platform file that said one of them in words of its own, or kept an OS
// code with it, fails on that platform alone (the suite runs on Linux and
// under Wine). The platform's own errors (a refused connect, a gone peer)
// keep the system's description and are not in this table.
TEST(TransportTest, EachFaultOfTheSystemIsSaidInTheSameWordsOnEveryPlatform) {
    struct Case {
        const char* name;
        std::function<IoResult<void>()> provoke;
        IoError want;
    };
    const auto refused_hello = [](const Envelope& first) -> IoResult<void> {
        Pair pair;
        if (!pair.client)
            return std::unexpected(pair.client.error());
        if (auto written = write_frame(*pair.client, first); !written)
            return written;
        auto server = pair.listener->accept(in(5s));
        if (!server)
            return std::unexpected(server.error());
        auto hello = read_hello(*server, Role::Brain);
        if (!hello)
            return std::unexpected(hello.error());
        return {};
    };
    const Case cases[] = {
        {"nobody connects by the accept deadline",
         [] {
             auto listener = qel::ipc::bind(fresh_socket_name());
             if (!listener)
                 return IoResult<void>(std::unexpected(listener.error()));
             auto accepted = listener->accept(SteadyClock::now() - 1s);
             return accepted ? IoResult<void>() : std::unexpected(accepted.error());
         },
         IoError(ErrorKind::TimedOut, "IPC accept deadline elapsed")},
        {"nothing arrives by the read deadline",
         [] {
             SplitPair ends;
             if (!ends.halves)
                 return IoResult<void>(std::unexpected(ends.server.error()));
             std::array<std::byte, 4> buffer{};
             auto got = ends.reader().read(buffer, SteadyClock::now() - 1s);
             return got ? IoResult<void>() : std::unexpected(got.error());
         },
         IoError(ErrorKind::TimedOut, "IPC read deadline elapsed")},
        {"the peer is not a brain",
         [&] { return refused_hello(Envelope("hello", hello_to_json(Hello(Role::Broker)))); },
         IoError(ErrorKind::InvalidData, "expected peer role Brain, got Broker")},
        {"the peer's protocol is too old",
         [&] {
             return refused_hello(Envelope(
                 "hello", boost::json::object{{"protocol_version", 0}, {"role", "brain"}}));
         },
         IoError(ErrorKind::InvalidData, "peer protocol version 0 below minimum supported 1")},
        {"the first frame is no Hello",
         [&] {
             return refused_hello(
                 Envelope("net-stream-open", boost::json::object{{"conn_id", 1u}}));
         },
         IoError(ErrorKind::InvalidData, "expected hello frame, got kind \"net-stream-open\"")},
        {"the peer closes inside a frame",
         [] {
             Pair pair;
             if (!pair.client)
                 return IoResult<void>(std::unexpected(pair.client.error()));
             auto server = pair.listener->accept(in(5s));
             if (!server)
                 return IoResult<void>(std::unexpected(server.error()));
             const std::array<std::byte, 2> half_a_length{};
             if (auto written = write_all(*pair.client, half_a_length); !written)
                 return written;
             { auto closing = std::move(*pair.client); }
             auto frame = read_frame(*server);
             return frame ? IoResult<void>() : std::unexpected(frame.error());
         },
         IoError(ErrorKind::UnexpectedEof, "failed to fill whole buffer")},
        {"a stream that was moved from",
         [] {
             Pair pair;
             if (!pair.client)
                 return IoResult<void>(std::unexpected(pair.client.error()));
             auto moved_to = std::move(*pair.client);
             std::array<std::byte, 1> buffer{};
             auto got = pair.client->read(buffer);
             return got ? IoResult<void>() : std::unexpected(got.error());
         },
         IoError(ErrorKind::NotConnected, "handle was moved from")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const IoResult<void> got = c.provoke();
        ASSERT_FALSE(got) << "the fault did not happen";
        EXPECT_EQ(got.error(), c.want);
    }
}

}  // namespace
}  // namespace qel::ipc
