// The pump's deadline test: a broker that never answers must make the
// brain's request fail with TimedOut once the read deadline has passed, no
// earlier and not wildly later.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <qel/ipc/brain/client.hpp>

#include "human_duration.hpp"
#include "socket_name.hpp"
#include "stub_broker.hpp"

namespace qel::pumpdeadline {
namespace {

using namespace std::chrono_literals;

// Joins the stub broker thread on every way out of the test, so an early
// failure still lets the stub run out its hold and never leaves a joinable
// thread behind.
class StubBrokerThread {
  public:
    StubBrokerThread(ipc::IpcListener listener, std::chrono::nanoseconds read_deadline) {
        std::packaged_task<std::expected<void, std::string>()> task(
            [listener = std::move(listener), read_deadline]() mutable {
                return run_stub_broker(std::move(listener), read_deadline);
            });
        outcome_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    StubBrokerThread(const StubBrokerThread&) = delete;
    StubBrokerThread& operator=(const StubBrokerThread&) = delete;
    ~StubBrokerThread() {
        if (thread_.joinable())
            thread_.join();
    }

    // Waits for the stub's end and returns its abort message, if any.
    std::expected<void, std::string> join() {
        thread_.join();
        return outcome_.get();
    }

  private:
    std::future<std::expected<void, std::string>> outcome_;
    std::thread thread_;
};

// The stub waits in accept for a brain that never came: a bare connection
// that closes at once wakes it, and it ends on the failed handshake.
void release_waiting_stub(const std::string& name) {
    (void)ipc::connect(name);
}

TEST(PumpDeadline, pump_brain_times_out_when_broker_never_replies) {
    const std::string name = make_socket_name();
    auto listener = ipc::bind(name);
    ASSERT_TRUE(listener) << "bind stub broker: " << listener.error().diagnostic();

    const std::chrono::nanoseconds read_deadline = 200ms;
    StubBrokerThread stub(std::move(*listener), read_deadline);

    std::optional<ipc::BrainClient> brain;
    if (auto connected = ipc::connect_pump(name, read_deadline)) {
        brain.emplace(std::move(*connected));
    } else {
        release_waiting_stub(name);
        FAIL() << "connect pump-mode brain: " << connected.error().diagnostic();
    }

    const auto start = std::chrono::steady_clock::now();
    auto opened = brain->open_net_stream(1, std::nullopt);
    ASSERT_FALSE(opened) << "a never-answered open must error, never block forever: " << *opened;
    const ipc::IoError error = opened.error();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);

    ASSERT_EQ(error.kind(), ipc::ErrorKind::TimedOut)
        << "the bounded read surfaces TimedOut (the pump's supervised-restart signal)";
    ASSERT_TRUE(elapsed >= read_deadline)
        << "it waited at least the deadline (" << human_duration(elapsed)
        << " >= " << human_duration(read_deadline) << ")";
    ASSERT_TRUE(elapsed < 10 * read_deadline)
        << "and not wildly past it (" << human_duration(elapsed)
        << ") — the deadline actually fired";

    // Dropping the brain neither waits for its reader nor tells the stub.
    brain.reset();

    auto stub_outcome = stub.join();
    ASSERT_TRUE(stub_outcome) << "stub broker thread: " << stub_outcome.error();
}

}  // namespace
}  // namespace qel::pumpdeadline
