#pragma once
// The broker's end under test, as scripted_broker.hpp is the brain's: a
// broker listening on a fresh name, and a brain written by hand from the
// transport that sends what the test says and reads only when asked.
//
//   testing::BrokerUnderTest broker({.when_connected = WhenBrainConnected::KeepBoth});
//   testing::RawBrain raw(broker.name);  // connected, its Hello said
//   BrainConnection brain = broker.accept();
//   raw.write(R"({"protocol_version":1,"kind":"net-stream-open",...})");
//
// A set-up that fails (the bind, the connect, the Hello, an accept) fails
// the test at the line that asked for it and ends the test there: the
// fixture throws SetUpFailed, which GoogleTest reports as a failure, so no
// test goes on with a listener, a stream or a connection that is not there.
// Make them on the test's own thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "socket_names.hpp"

namespace qel::ipc::testing {

// Thrown by a fixture whose set-up failed, after the failure is reported.
struct SetUpFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a set-up made, or a failed test: the failure is reported at `where`.
template <class T>
T set_up(IoResult<T> made, std::string_view what,
         std::source_location where = std::source_location::current()) {
    if (!made) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << what << " failed: " << made.error();
        throw SetUpFailed(std::string(what));
    }
    return std::move(*made);
}

// A brain written by hand from the transport.
class RawBrain {
  public:
    enum class Hello { Say, Hold };

    // Connected to the broker at `name`; with Hello::Say it says its Hello
    // as a brain at once, with Hello::Hold only when hello() is called.
    explicit RawBrain(const std::string& name, Hello first = Hello::Say,
                      std::source_location where = std::source_location::current())
        : stream(set_up(connect(name), "connecting to " + name, where)) {
        if (first == Hello::Say && !send_hello(stream, Role::Brain)) {
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "the raw brain's Hello was not sent";
            throw SetUpFailed("the raw brain's Hello");
        }
    }

    void hello() { EXPECT_TRUE(send_hello(stream, Role::Brain)); }
    // A net-stream-open request for `conn_id`.
    void request(std::uint64_t conn_id) {
        EXPECT_TRUE(write_frame(stream, Envelope(std::string(NetStreamOpenReq::KIND),
                                                 encode_record(NetStreamOpenReq{conn_id, {}}))));
    }
    // One frame of this body, as it is.
    void write(std::string_view body) {
        EXPECT_TRUE(write_encoded_frame(stream, std::string(body)));
    }
    // Bytes as they are, frame or not.
    void bytes(std::string_view text) {
        EXPECT_TRUE(write_all(stream, std::as_bytes(std::span(text.data(), text.size()))));
    }

    IpcStream stream;
};

// A broker bound to a fresh name.
class BrokerUnderTest {
  public:
    static constexpr std::chrono::seconds PATIENCE{10};

    explicit BrokerUnderTest(BrokerOptions options = {},
                             std::source_location where = std::source_location::current())
        : name(fresh_socket_name()),
          listener(set_up(BrokerListener::bind(name, options), "binding " + name, where)) {}

    // The next brain, within `patience`; none fails the test and ends it.
    BrainConnection accept(std::chrono::nanoseconds patience = PATIENCE,
                           std::source_location where = std::source_location::current()) {
        return accept_by(SteadyClock::now() + patience, where);
    }
    // The same by a deadline the test chose.
    BrainConnection accept_by(SteadyClock::time_point deadline,
                              std::source_location where = std::source_location::current()) {
        return set_up(listener.accept(deadline), "accepting a brain", where);
    }

    std::string name;
    BrokerListener listener;
};

}  // namespace qel::ipc::testing
