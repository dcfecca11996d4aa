#pragma once
// The tool's commands, each run with its parsed arguments. A command ends the
// process itself: status 0 when it did what it was asked, 1 when it stopped
// on an IoError (printed as a JSON line first).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/frame/json.hpp>

namespace qel::ipc::tool {

struct BrokerArgs {
    std::string name;
    Role expect_role = Role::Brain;
    bool close_on_eof = false;
    // Brains only: a peer that must be a broker is served once.
    bool keep_serving = false;
    // Brains only: the last brain's counts as the last line.
    bool stats = false;
};

struct BrainArgs {
    std::string name;
    std::optional<std::chrono::milliseconds> timeout;
    // Bound on the bytes of frames queued between the reader and the
    // command; absent for none.
    std::optional<std::size_t> max_queued_bytes;
    // The client's counts as the last line.
    bool stats = false;
};

struct ProxyArgs {
    // Where brains connect, and the broker's name they are passed on to.
    std::string listen;
    std::string upstream;
    // Data records show how many bytes they carry instead of the bytes.
    bool data_len_only = false;
};

[[noreturn]] void run_broker(const BrokerArgs& args);

[[noreturn]] void run_proxy(const ProxyArgs& args);

[[noreturn]] void run_brain_open(const BrainArgs& args, std::uint64_t conn_id,
                                 std::optional<std::uint64_t> op_id);
[[noreturn]] void run_brain_send(const BrainArgs& args, const std::string& kind, JsonValue payload);
[[noreturn]] void run_brain_events(const BrainArgs& args, std::optional<std::uint64_t> count);

}  // namespace qel::ipc::tool
