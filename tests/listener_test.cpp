// The broker's listener: connections pending until their Hello is whole, so
// that no peer, silent, slow or refused, holds up another's accept; the
// Hello's time limit and the bound on pending connections at their edges;
// try_accept and the listener's readiness handle against accept; calls on a
// moved-from listener.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/broker_side.hpp"
#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

namespace qel::ipc {
namespace {

using namespace std::chrono_literals;
using testing::fresh_socket_name;

// Limit on waiting for something the test is sure will come.
constexpr auto PATIENCE = 10s;
// How soon a genuine brain is accepted whatever the other peers do.
constexpr auto SERVED_WITHIN = 100ms;

Deadline in(std::chrono::nanoseconds span) {
    return SteadyClock::now() + span;
}

using Handle = BrokerListener::ReadinessHandle;

bool is_set(Handle handle, std::chrono::milliseconds wait = 0ms) {
#ifdef _WIN32
    return WaitForSingleObject(handle, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
#else
    pollfd polled{handle, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(wait.count())) == 1 && polled.revents == POLLIN;
#endif
}

// Whether try_accept gives nothing now: no brain, and no error.
bool gives_nothing(BrokerListener& listener) {
    auto tried = listener.try_accept();
    EXPECT_TRUE(tried) << tried.error();
    return tried && !*tried;
}

// The handle is clear now that nothing is left to give. On Windows the
// system may signal a completion that the last call took already just after
// that call (Wine does): one more try_accept then gives nothing and clears
// it. Call under ASSERT_NO_FATAL_FAILURE.
void expect_clear(Handle handle, [[maybe_unused]] BrokerListener& listener) {
#ifdef _WIN32
    if (is_set(handle)) {
        auto again = listener.try_accept();
        ASSERT_TRUE(again) << again.error();
        EXPECT_FALSE(*again);
    }
#endif
    EXPECT_FALSE(is_set(handle)) << "set with nothing left to give";
}

std::string hello_frame(std::uint64_t version, std::string_view role) {
    boost::json::object hello;
    hello["protocol_version"] = version;
    hello["role"] = role;
    std::string frame;
    auto written = append_envelope(frame, PROTOCOL_VERSION, HELLO_KIND, JsonValue(hello));
    EXPECT_TRUE(written);
    return testing::frame_bytes(frame);
}

void write_text(IpcStream& stream, std::string_view text) {
    ASSERT_TRUE(write_all(stream, std::as_bytes(std::span(text.data(), text.size()))));
}

// ---- Squatters and the brains behind them ------------------------------

// The accepting side on a thread of its own: every outcome of accept, the
// brains by the version their Hello announced, with the moment each came.
class Acceptor {
  public:
    explicit Acceptor(BrokerListener& listener)
        : thread_([this, &listener] {
              while (!stop_.load()) {
                  auto brain = listener.accept(in(20ms));
                  const auto now = SteadyClock::now();
                  std::lock_guard lock(mutex_);
                  if (brain) {
                      accepted_.push_back({brain->hello().protocol_version, now});
                      brains_.push_back(std::move(*brain));
                      changed_.notify_all();
                  } else if (brain.error() != accept_deadline_elapsed()) {
                      errors_.push_back(brain.error());
                      changed_.notify_all();
                  }
              }
          }) {}
    ~Acceptor() {
        stop_.store(true);
        thread_.join();
    }

    // When the brain announcing this version was accepted; nothing within
    // PATIENCE.
    std::optional<SteadyClock::time_point> accepted(std::uint64_t version) {
        std::unique_lock lock(mutex_);
        std::optional<SteadyClock::time_point> when;
        changed_.wait_for(lock, PATIENCE, [&] {
            for (const auto& a : accepted_) {
                if (a.version == version)
                    when = a.at;
            }
            return when.has_value();
        });
        return when;
    }
    std::vector<IoError> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    void wait_for_errors(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, PATIENCE, [&] { return errors_.size() >= count; });
    }

  private:
    struct Accepted {
        std::uint64_t version;
        SteadyClock::time_point at;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Accepted> accepted_;
    std::vector<BrainConnection> brains_;
    std::vector<IoError> errors_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A peer that connects and sends what `act` does, on a thread of its own
// when it takes its time; it stays connected until dropped.
struct Squatter {
    explicit Squatter(IpcStream connected) : stream(std::move(connected)) {}
    IpcStream stream;
    std::optional<std::thread> writer;
    ~Squatter() {
        if (writer)
            writer->join();
    }
};

TEST(ListenerSquatters, EveryGenuineBrainIsServedWhateverTheOthersDo) {
    const std::string hello = hello_frame(1, "brain");
    struct Row {
        const char* name;
        int count;
        // What a squatter sends; `slow` writes it a byte at a time.
        std::string bytes;
        bool slow = false;
        // What each squatter's end is reported as, while it stays.
        std::optional<IoError> reported;
    };
    const std::vector<Row> rows = {
        {"connected and silent", 20, "", false, std::nullopt},
        {"half a Hello", 10, hello.substr(0, hello.size() / 2), false, std::nullopt},
        {"two length bytes", 10, hello.substr(0, 2), false, std::nullopt},
        {"a Hello split over many writes", 3, hello_frame(7, "brain"), true, std::nullopt},
        {"a refused Hello", 10, hello_frame(1, "broker"), false,
         IoError(ErrorKind::InvalidData, "expected peer role Brain, got Broker")},
    };
    constexpr std::uint64_t BRAINS = 5;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = fresh_socket_name();
        auto listener =
            BrokerListener::bind(name, {.when_connected = WhenBrainConnected::KeepBoth});
        ASSERT_TRUE(listener) << listener.error();
        Acceptor acceptor(*listener);
        std::vector<std::unique_ptr<Squatter>> squatters;
        for (int i = 0; i < row.count; ++i) {
            auto stream = connect(name);
            ASSERT_TRUE(stream) << stream.error();
            auto squatter = std::make_unique<Squatter>(std::move(*stream));
            if (row.slow) {
                squatter->writer.emplace([&stream = squatter->stream, bytes = row.bytes] {
                    for (char byte : bytes) {
                        std::this_thread::sleep_for(2ms);
                        ASSERT_TRUE(write_all(stream, std::as_bytes(std::span(&byte, 1))));
                    }
                });
            } else {
                ASSERT_NO_FATAL_FAILURE(write_text(squatter->stream, row.bytes));
            }
            squatters.push_back(std::move(squatter));
        }
        for (std::uint64_t i = 0; i < BRAINS; ++i) {
            const auto start = SteadyClock::now();
            auto brain = connect(name);
            ASSERT_TRUE(brain) << brain.error();
            ASSERT_NO_FATAL_FAILURE(write_text(*brain, hello_frame(100 + i, "brain")));
            const auto accepted = acceptor.accepted(100 + i);
            ASSERT_TRUE(accepted) << "brain " << i << " never accepted";
            EXPECT_LT(*accepted - start, SERVED_WITHIN) << "brain " << i;
        }
        if (row.slow) {
            // The slow ones are brains too, in the end.
            EXPECT_TRUE(acceptor.accepted(7));
        }
        if (row.reported) {
            acceptor.wait_for_errors(static_cast<std::size_t>(row.count));
            EXPECT_EQ(acceptor.errors(),
                      std::vector<IoError>(static_cast<std::size_t>(row.count), *row.reported));
        } else {
            EXPECT_EQ(acceptor.errors(), std::vector<IoError>{});
        }
    }
}

// The Hello is read to its last byte and no further: a request sent in the
// same write, and one cut in two around the Hello's end, reach the brain's
// connection whole.
TEST(ListenerSquatters, NothingPastTheHelloIsTaken) {
    const std::string name = fresh_socket_name();
    auto listener = BrokerListener::bind(name);
    ASSERT_TRUE(listener);
    auto raw = connect(name);
    ASSERT_TRUE(raw);
    std::string request;
    ASSERT_TRUE(append_envelope(request, PROTOCOL_VERSION, "net-stream-open",
                                JsonValue(boost::json::object{{"conn_id", 42}})));
    const std::string framed = testing::frame_bytes(request);
    ASSERT_NO_FATAL_FAILURE(
        write_text(*raw, hello_frame(1, "brain") + framed + framed.substr(0, 3)));
    auto brain = listener->accept(in(PATIENCE));
    ASSERT_TRUE(brain) << brain.error();
    ASSERT_NO_FATAL_FAILURE(write_text(*raw, framed.substr(3)));
    for (int i = 0; i < 2; ++i) {
        auto got = brain->recv_envelope(in(PATIENCE));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->kind, "net-stream-open");
        EXPECT_EQ(got->payload, JsonValue(boost::json::object{{"conn_id", 42}}));
    }
}

// ---- The Hello's time and the bound on pending connections ----------------

TEST(ListenerHelloTimeout, APeerWithoutAWholeHelloIsClosedAtItsTimeNotBefore) {
    constexpr auto TIMEOUT = 200ms;
    const std::string name = fresh_socket_name();
    auto listener = BrokerListener::bind(name, {.hello_timeout = TIMEOUT});
    ASSERT_TRUE(listener) << listener.error();
    const std::string hello = hello_frame(1, "brain");

    auto silent = connect(name);
    ASSERT_TRUE(silent);
    // The accept's own deadline passes first: the peer stays pending.
    auto early = listener->accept(in(TIMEOUT / 4));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), accept_deadline_elapsed());
    EXPECT_EQ(listener->pending_hellos(), 1u);

    // A Hello all but whole by then is not taken; the last byte would have
    // made it a brain.
    auto nearly = connect(name);
    ASSERT_TRUE(nearly);
    ASSERT_NO_FATAL_FAILURE(write_text(*nearly, hello.substr(0, hello.size() - 1)));
    const auto start = SteadyClock::now();
    auto timed_out = listener->accept(in(PATIENCE));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), hello_timed_out(TIMEOUT));
    EXPECT_EQ(timed_out.error(),
              IoError(ErrorKind::ConnectionAborted, "no whole Hello within 200 ms"));
    // The first peer's time ran from its connection, before `start`; the
    // second one's comes after.
    auto second = listener->accept(in(PATIENCE));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), hello_timed_out(TIMEOUT));
    EXPECT_GE(SteadyClock::now() - start, TIMEOUT);
    EXPECT_EQ(listener->pending_hellos(), 0u);
    // Both are closed.
    EXPECT_EQ(read_frame(*silent).error(), short_read());
    EXPECT_EQ(read_frame(*nearly).error(), short_read());

    // A Hello whole in time is a brain, however late in its time.
    auto late = connect(name);
    ASSERT_TRUE(late);
    ASSERT_NO_FATAL_FAILURE(write_text(*late, hello.substr(0, 3)));
    EXPECT_EQ(listener->accept(in(TIMEOUT / 2)).error(), accept_deadline_elapsed());
    ASSERT_NO_FATAL_FAILURE(write_text(*late, hello.substr(3)));
    EXPECT_TRUE(listener->accept(in(PATIENCE)));
}

// The time limit judges what the peer did, not when the broker looked: a
// Hello whole well inside its time is a brain even when the listener reads
// it only after the time has run out.
TEST(ListenerHelloTimeout, AHelloWholeInTimeIsTakenHoweverLateTheListenerLooks) {
    constexpr auto TIMEOUT = 300ms;
    const std::string name = fresh_socket_name();
    auto listener = BrokerListener::bind(name, {.hello_timeout = TIMEOUT});
    ASSERT_TRUE(listener) << listener.error();
    auto peer = connect(name);
    ASSERT_TRUE(peer);
    // Taken from the name: its time runs from here.
    EXPECT_EQ(listener->accept(in(10ms)).error(), accept_deadline_elapsed());
    ASSERT_EQ(listener->pending_hellos(), 1u);
    const auto taken = SteadyClock::now();
    ASSERT_NO_FATAL_FAILURE(write_text(*peer, hello_frame(1, "brain")));
    // Nobody looks until the peer's time is long past.
    std::this_thread::sleep_until(taken + TIMEOUT + 100ms);
    auto brain = listener->accept(in(PATIENCE));
    ASSERT_TRUE(brain) << brain.error();
    EXPECT_EQ(listener->pending_hellos(), 0u);
}

// Making room for a newer connection closes the oldest peer whose Hello is
// not whole; one whose whole Hello waits unread is a brain, not the one to
// go, even when the newcomer is seen first.
TEST(ListenerPendingBound, APeerWhoseWholeHelloWaitsUnreadIsNotEvicted) {
    const std::string name = fresh_socket_name();
    auto listener = BrokerListener::bind(name, {.max_pending_hellos = 1});
    ASSERT_TRUE(listener) << listener.error();
    auto older = connect(name);
    ASSERT_TRUE(older);
    EXPECT_EQ(listener->accept(in(10ms)).error(), accept_deadline_elapsed());
    ASSERT_EQ(listener->pending_hellos(), 1u);
    // The newcomer connects before the older's Hello arrives.
    auto newer = connect(name);
    ASSERT_TRUE(newer);
    ASSERT_NO_FATAL_FAILURE(write_text(*older, hello_frame(7, "brain")));
    auto brain = listener->accept(in(PATIENCE));
    ASSERT_TRUE(brain) << brain.error();
    EXPECT_EQ(brain->hello().protocol_version, 7u);
    // The newcomer is still heard.
    ASSERT_NO_FATAL_FAILURE(write_text(*newer, hello_frame(1, "brain")));
    auto second = listener->accept(in(PATIENCE));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->hello().protocol_version, 1u);
}

// Filling the bound closes nobody; one more closes the oldest, which is
// reported, and the others stay pending and are served when their Hello
// comes.
TEST(ListenerPendingBound, OneMoreThanTheBoundClosesTheOldest) {
    for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        SCOPED_TRACE(bound);
        const std::string name = fresh_socket_name();
        BrokerOptions options;
        options.when_connected = WhenBrainConnected::KeepBoth;
        if (bound != 64)
            options.max_pending_hellos = bound;
        auto listener = BrokerListener::bind(name, options);
        ASSERT_TRUE(listener) << listener.error();
        std::vector<IpcStream> peers;
        for (std::size_t i = 0; i < bound; ++i) {
            auto peer = connect(name);
            ASSERT_TRUE(peer);
            peers.push_back(std::move(*peer));
            EXPECT_EQ(listener->accept(in(10ms)).error(), accept_deadline_elapsed());
        }
        EXPECT_EQ(listener->pending_hellos(), bound);

        // The flood's last: the oldest goes.
        auto one_more = connect(name);
        ASSERT_TRUE(one_more);
        auto evicted = listener->accept(in(PATIENCE));
        ASSERT_FALSE(evicted);
        EXPECT_EQ(evicted.error(), pending_peer_evicted(bound));
        EXPECT_EQ(listener->pending_hellos(), bound);
        EXPECT_EQ(read_frame(peers.front()).error(), short_read());

        // Everyone left is still heard: the newest and the next oldest.
        ASSERT_NO_FATAL_FAILURE(write_text(*one_more, hello_frame(1, "brain")));
        EXPECT_TRUE(listener->accept(in(SERVED_WITHIN)));
        if (bound > 1) {
            ASSERT_NO_FATAL_FAILURE(write_text(peers[1], hello_frame(1, "brain")));
            EXPECT_TRUE(listener->accept(in(SERVED_WITHIN)));
        }
        EXPECT_EQ(listener->pending_hellos(), bound > 1 ? bound - 2 : 0u);
    }
}

// ---- try_accept and the readiness handle ---------------------------------

// Each row puts peers in a state, then: whether the handle is set, what
// try_accept gives, and whether the handle is clear after it. accept gives
// the same from the same state.
TEST(ListenerReadiness, TryAcceptAndTheHandleAgreeWithAccept) {
    const std::string hello = hello_frame(1, "brain");
    struct Row {
        const char* name;
        std::string bytes;
        bool connects = true;
        // What try_accept gives: a brain, nothing, or this error.
        enum class Gives { Brain, Nothing, Error } gives;
        std::optional<IoError> error;
    };
    const std::vector<Row> rows = {
        {"nobody", "", false, Row::Gives::Nothing, std::nullopt},
        {"a whole Hello", hello, true, Row::Gives::Brain, std::nullopt},
        {"half a Hello", hello.substr(0, 5), true, Row::Gives::Nothing, std::nullopt},
        {"a refused Hello", hello_frame(0, "brain"), true, Row::Gives::Error,
         IoError(ErrorKind::InvalidData, "peer protocol version 0 below minimum supported 1")},
        {"a frame too large", testing::length_bytes(MAX_FRAME_LEN + 1), true, Row::Gives::Error,
         frame_too_large(MAX_FRAME_LEN + 1)},
    };
    for (const bool waiting : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (waiting ? ", by accept" : ", by try_accept"));
            const std::string name = fresh_socket_name();
            auto listener = BrokerListener::bind(name);
            ASSERT_TRUE(listener) << listener.error();
            auto handle = listener->readiness_handle();
            ASSERT_TRUE(handle) << handle.error();
            EXPECT_FALSE(is_set(*handle));
            std::optional<IpcStream> peer;
            if (row.connects) {
                peer.emplace(testing::set_up(connect(name), "connecting to " + name));
                ASSERT_NO_FATAL_FAILURE(write_text(*peer, row.bytes));
                EXPECT_TRUE(is_set(*handle, PATIENCE));
            }
            if (waiting) {
                auto brain = listener->accept(in(50ms));
                switch (row.gives) {
                    case Row::Gives::Brain:
                        EXPECT_TRUE(brain) << brain.error();
                        break;
                    case Row::Gives::Nothing:
                        EXPECT_EQ(brain.error(), accept_deadline_elapsed());
                        break;
                    case Row::Gives::Error:
                        EXPECT_EQ(brain.error(), *row.error);
                        break;
                }
            } else {
                auto brain = listener->try_accept();
                switch (row.gives) {
                    case Row::Gives::Brain:
                        ASSERT_TRUE(brain) << brain.error();
                        EXPECT_TRUE(*brain);
                        break;
                    case Row::Gives::Nothing:
                        ASSERT_TRUE(brain) << brain.error();
                        EXPECT_FALSE(*brain);
                        break;
                    case Row::Gives::Error:
                        EXPECT_EQ(brain.error(), *row.error);
                        break;
                }
            }
            ASSERT_NO_FATAL_FAILURE(expect_clear(*handle, *listener));
            EXPECT_TRUE(gives_nothing(*listener));
        }
    }
}

// A peer's time running out sets the handle by itself, so a loop hears it
// without anything else arriving.
TEST(ListenerReadiness, AHelloTimeOutSetsTheHandle) {
    const std::string name = fresh_socket_name();
    auto listener = BrokerListener::bind(name, {.hello_timeout = 100ms});
    ASSERT_TRUE(listener);
    const Handle handle =
        testing::set_up(listener->readiness_handle(), "the listener's readiness handle");
    auto silent = connect(name);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(is_set(handle, PATIENCE));
    EXPECT_TRUE(gives_nothing(*listener));
    std::optional<IoResult<std::optional<BrainConnection>>> outcome;
    const auto limit = SteadyClock::now() + PATIENCE;
    while (SteadyClock::now() < limit) {
        ASSERT_TRUE(is_set(handle, PATIENCE));
        auto tried = listener->try_accept();
        if (!tried || *tried) {
            outcome.emplace(std::move(tried));
            break;
        }
    }
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), hello_timed_out(100ms));
    ASSERT_NO_FATAL_FAILURE(expect_clear(handle, *listener));
}

// Brains taken by both kinds of call, in turn: each one once, none lost.
TEST(ListenerReadiness, MixingTryAcceptAndAcceptLosesNothing) {
    const std::string name = fresh_socket_name();
    auto listener = BrokerListener::bind(name, {.when_connected = WhenBrainConnected::KeepBoth});
    ASSERT_TRUE(listener);
    const Handle handle =
        testing::set_up(listener->readiness_handle(), "the listener's readiness handle");
    constexpr std::uint64_t BRAINS = 6;
    // Two at a time: a named pipe lets the next client connect only once the
    // listener has taken the last one.
    std::vector<IpcStream> brains;
    std::vector<std::uint64_t> versions;
    std::vector<BrainConnection> taken;
    for (std::uint64_t pair = 0; pair < BRAINS / 2; ++pair) {
        for (std::uint64_t i = 2 * pair; i < 2 * pair + 2; ++i) {
            auto brain = connect(name);
            ASSERT_TRUE(brain) << brain.error();
            ASSERT_NO_FATAL_FAILURE(write_text(*brain, hello_frame(10 + i, "brain")));
            brains.push_back(std::move(*brain));
            if (i % 2 == 1)
                break;
            // The first of the pair by try_accept once the handle says so,
            // the second by accept.
            std::optional<BrainConnection> tried;
            while (!tried) {
                ASSERT_TRUE(is_set(handle, PATIENCE));
                auto brain_now = listener->try_accept();
                ASSERT_TRUE(brain_now) << brain_now.error();
                if (*brain_now)
                    tried.emplace(std::move(**brain_now));
            }
            versions.push_back(tried->hello().protocol_version);
            taken.push_back(std::move(*tried));
        }
        auto brain = listener->accept(in(PATIENCE));
        ASSERT_TRUE(brain) << brain.error();
        versions.push_back(brain->hello().protocol_version);
        taken.push_back(std::move(*brain));
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::uint64_t>{10, 11, 12, 13, 14, 15}));
    ASSERT_NO_FATAL_FAILURE(expect_clear(handle, *listener));
    EXPECT_TRUE(gives_nothing(*listener));
}

// ---- A moved-from listener ------------------------------------------------

TEST(ListenerMovedFrom, EveryCallIsDefined) {
    const std::string name = fresh_socket_name();
    auto bound = BrokerListener::bind(name, {.max_pending_hellos = 9});
    ASSERT_TRUE(bound);
    const Handle handle =
        testing::set_up(bound->readiness_handle(), "the listener's readiness handle");
    BrokerListener listener = std::move(*bound);
    const IoError moved = IoError(ErrorKind::NotConnected, "handle was moved from");
    EXPECT_EQ(handle_moved_from(), moved);
    EXPECT_EQ(bound->accept(in(0ms)).error(), moved);
    EXPECT_EQ(bound->try_accept().error(), moved);
    EXPECT_EQ(bound->readiness_handle().error(), moved);
    EXPECT_EQ(bound->pending_hellos(), 0u);
    EXPECT_EQ(bound->options().max_pending_hellos, BrokerOptions{}.max_pending_hellos);
    // The handle moved with the listener, which still serves.
    auto moved_handle = listener.readiness_handle();
    ASSERT_TRUE(moved_handle) << moved_handle.error();
    EXPECT_EQ(*moved_handle, handle);
    EXPECT_EQ(listener.options().max_pending_hellos, 9u);
    auto brain = connect(name);
    ASSERT_TRUE(brain);
    ASSERT_NO_FATAL_FAILURE(write_text(*brain, hello_frame(1, "brain")));
    EXPECT_TRUE(listener.accept(in(PATIENCE)));
    // Assigned over, the moved-from one takes the other's place.
    *bound = std::move(listener);
    EXPECT_EQ(listener.accept(in(0ms)).error(), moved);
    EXPECT_EQ(*bound->readiness_handle(), handle);
}

}  // namespace
}  // namespace qel::ipc
