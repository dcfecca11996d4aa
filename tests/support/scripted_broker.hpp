#pragma once
// A broker on a thread of its own that plays a fixed script against one brain:
//
//   ScriptedBroker broker({read_request(), send(opened_envelope), hold(300ms)});
//   auto brain = connect_pump(broker.name(), 200ms);
//
// It binds a fresh name at construction (so the brain can connect at once),
// accepts one client, reads its Hello (as role Brain), then runs the steps in
// order. When the script ends the connection is closed. The destructor waits
// for the thread; failures of the broker itself are reported by failures().

#include <chrono>
#include <mutex>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "socket_names.hpp"

namespace qel::ipc::testing {

struct SendEnvelope {
    Envelope envelope;
};
struct SendRaw {
    std::string bytes;
};
struct Hold {
    std::chrono::milliseconds duration;
};
// Reads one frame from the brain and keeps it for requests().
struct ReadRequest {};

using BrokerStep = std::variant<SendEnvelope, SendRaw, Hold, ReadRequest>;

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

class ScriptedBroker {
  public:
    explicit ScriptedBroker(std::vector<BrokerStep> steps) : name_(fresh_socket_name()) {
        auto listener = qel::ipc::bind(name_);
        if (!listener) {
            failures_.push_back("bind: " + listener.error().diagnostic());
            return;
        }
        thread_ = std::thread([this, listener = std::move(*listener),
                               steps = std::move(steps)]() mutable { run(listener, steps); });
    }
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;
    ~ScriptedBroker() { wait(); }

    const std::string& name() const { return name_; }

    // Waits for the script to end (and the connection to close).
    void wait() {
        if (thread_.joinable())
            thread_.join();
    }

    // The frames read by ReadRequest steps. Call after wait().
    const std::vector<Envelope>& requests() const { return requests_; }
    // What went wrong on the broker's side. Call after wait().
    const std::vector<std::string>& failures() const { return failures_; }

  private:
    void run(IpcListener& listener, std::vector<BrokerStep>& steps) {
        auto stream = listener.accept();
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
            }
        }
    }

    std::string name_;
    std::vector<Envelope> requests_;
    std::vector<std::string> failures_;
    std::thread thread_;
};

}  // namespace qel::ipc::testing
