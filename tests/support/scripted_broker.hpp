#pragma once
// A broker on a thread of its own that plays a fixed script against one brain:
//
//   ScriptedBroker broker({read_request(), send(opened_envelope), until_resumed()});
//   auto brain = connect_pump(broker.name(), 200ms);
//
// It binds a fresh name at construction (so the brain can connect at once),
// accepts one client, reads its Hello (as role Brain), then runs the steps in
// order. When the script ends the connection is closed.
//
// The test and the script meet at explicit points rather than by sleeping:
// an until_resumed() step waits until the test calls resume(), and a
// signal_test() step wakes the test's await_signal(). finish() releases
// every step still waiting for resume() and waits for the script's end.
//
// Whatever went wrong on the broker's side (no client, a refused Hello, a
// failed send) fails the test that owns the broker: the destructor reports
// each failure at the line that constructed the broker.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "socket_names.hpp"

namespace qel::ipc::testing {

struct SendEnvelope {
    Envelope envelope;
};
struct SendRaw {
    std::string bytes;
};
// Sleeps: for scripts whose timing is itself the behaviour under test.
struct Hold {
    std::chrono::milliseconds duration;
};
// Reads one frame from the brain and keeps it for requests().
struct ReadRequest {};
// Waits for the test's resume() (or finish()).
struct Pause {};
// Wakes the test's await_signal().
struct Signal {};

using BrokerStep = std::variant<SendEnvelope, SendRaw, Hold, ReadRequest, Pause, Signal>;

inline BrokerStep send(std::string kind, JsonValue payload) {
    return SendEnvelope{Envelope(std::move(kind), std::move(payload))};
}
inline BrokerStep send_raw(std::string bytes) {
    return SendRaw{std::move(bytes)};
}
inline BrokerStep hold(std::chrono::milliseconds duration) {
    return Hold{duration};
}
inline BrokerStep read_request() {
    return ReadRequest{};
}
inline BrokerStep until_resumed() {
    return Pause{};
}
inline BrokerStep signal_test() {
    return Signal{};
}

class ScriptedBroker {
  public:
    explicit ScriptedBroker(std::vector<BrokerStep> steps,
                            std::source_location owner = std::source_location::current())
        : name_(fresh_socket_name()), owner_(owner) {
        auto listener = qel::ipc::bind(name_);
        if (!listener) {
            failures_.push_back("bind: " + listener.error().diagnostic());
            ended_ = true;
            return;
        }
        thread_ = std::thread(
            [this, listener = std::move(*listener), steps = std::move(steps)]() mutable {
                run(listener, steps);
                std::lock_guard lock(mutex_);
                ended_ = true;
                changed_.notify_all();
            });
    }
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;
    ~ScriptedBroker() {
        finish();
        for (const auto& failure : failures_) {
            ADD_FAILURE_AT(owner_.file_name(), static_cast<int>(owner_.line()))
                << "scripted broker: " << failure;
        }
    }

    const std::string& name() const { return name_; }

    // Lets the next until_resumed() step go on.
    void resume() {
        std::lock_guard lock(mutex_);
        ++resumes_;
        changed_.notify_all();
    }

    // Waits for the next signal_test() step. False when the script ended without
    // reaching it or the limit passed first.
    bool await_signal(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        const bool reached = changed_.wait_for(lock, limit, [&] { return signals_ > 0 || ended_; });
        if (!reached || signals_ == 0)
            return false;
        --signals_;
        return true;
    }

    // Releases every until_resumed() step and waits for the script to end (and the
    // connection to close). A broker still waiting for its client gets a
    // bare connection that wakes it, so a test that stopped early cannot
    // leave it blocked in accept.
    void finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
            changed_.notify_all();
        }
        if (!thread_.joinable())
            return;
        if (!accepted_.load())
            (void)qel::ipc::connect(name_);
        thread_.join();
    }

    // The frames read by ReadRequest steps. Call after finish().
    const std::vector<Envelope>& requests() const { return requests_; }
    // What went wrong on the broker's side. Call after finish().
    const std::vector<std::string>& failures() const { return failures_; }

  private:
    void run(IpcListener& listener, std::vector<BrokerStep>& steps) {
        auto stream = listener.accept();
        accepted_ = true;
        if (!stream) {
            failures_.push_back("accept: " + stream.error().diagnostic());
            return;
        }
        if (auto hello = read_hello(*stream, Role::Brain); !hello) {
            failures_.push_back("hello: " + hello.error().diagnostic());
            return;
        }
        for (auto& step : steps) {
            if (auto* s = std::get_if<SendEnvelope>(&step)) {
                if (auto r = write_frame(*stream, s->envelope); !r) {
                    failures_.push_back("send: " + r.error().diagnostic());
                }
            } else if (auto* raw = std::get_if<SendRaw>(&step)) {
                if (auto r = write_all(*stream, std::as_bytes(std::span(raw->bytes))); !r) {
                    failures_.push_back("send raw: " + r.error().diagnostic());
                }
            } else if (auto* h = std::get_if<Hold>(&step)) {
                std::this_thread::sleep_for(h->duration);
            } else if (std::holds_alternative<ReadRequest>(step)) {
                auto request = read_frame(*stream);
                if (!request) {
                    failures_.push_back("read request: " + request.error().diagnostic());
                    return;
                }
                requests_.push_back(std::move(*request));
            } else if (std::holds_alternative<Pause>(step)) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return resumes_ > 0 || finishing_; });
                if (resumes_ > 0)
                    --resumes_;
            } else if (std::holds_alternative<Signal>(step)) {
                std::lock_guard lock(mutex_);
                ++signals_;
                changed_.notify_all();
            }
        }
    }

    std::string name_;
    std::source_location owner_;
    // Written by the broker's thread only, read after it ended.
    std::vector<Envelope> requests_;
    std::vector<std::string> failures_;

    std::atomic<bool> accepted_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int resumes_ = 0;
    int signals_ = 0;
    bool finishing_ = false;
    bool ended_ = false;
    // Last: it starts after everything it uses is in place.
    std::thread thread_;
};

}  // namespace qel::ipc::testing
