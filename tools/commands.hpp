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
    // And as a line this often while the tool runs.
    std::optional<std::chrono::milliseconds> stats_every;
    // Brains only: a keep-alive after this long with nothing written.
    std::optional<std::chrono::milliseconds> keepalive;
};

struct BrainArgs {
    std::string name;
    std::optional<std::chrono::milliseconds> timeout;
    // Bound on the bytes of frames queued between the reader and the
    // command; absent for none.
    std::optional<std::size_t> max_queued_bytes;
    // The client's counts as the last line.
    bool stats = false;
    // And as a line this often while the command runs.
    std::optional<std::chrono::milliseconds> stats_every;
    // Events: output and stream data show how many bytes they carry instead
    // of the bytes.
    bool data_len_only = false;
};

// Which way a fault acts: on frames the brain sends, on those the broker
// sends, or on both.
enum class Ways { None, BrainToBroker, BrokerToBrain, Both };

struct ProxyFaults {
    // Hold each frame this long before it goes on, order kept.
    std::optional<std::chrono::milliseconds> delay;
    // Each frame's delay is the delay and up to this much more, at random.
    std::chrono::milliseconds jitter{0};
    Ways delay_ways = Ways::None;
    // After this many frames, pass nothing more on and read nothing more,
    // both connections open: the sender meets back-pressure.
    std::optional<std::uint64_t> stall_after;
    // Or this long after the brain's turn began.
    std::optional<std::chrono::milliseconds> stall_after_time;
    // A stall that ends after this long: the frames it held go on.
    std::optional<std::chrono::milliseconds> stall_for;
    Ways stall_ways = Ways::None;
    // After this many frames, read on and throw every frame away.
    std::optional<std::uint64_t> swallow_after;
    Ways swallow_ways = Ways::None;
    // After this many frames, pass half of the next on and cut the
    // connection: the other way, a receiver between frames gets the start
    // of a length, so both ends read a frame cut short.
    std::optional<std::uint64_t> cut_after;
    Ways cut_ways = Ways::None;
    // After this many frames, spoil the next one's JSON, its length kept.
    std::optional<std::uint64_t> corrupt_after;
    Ways corrupt_ways = Ways::None;
    // Pass on every frame but those of this kind, or but the first
    // drop_count of them.
    std::optional<std::string> drop_kind;
    std::optional<std::uint64_t> drop_count;
    Ways drop_ways = Ways::None;
};

struct ProxyArgs {
    // Where brains connect, and the broker's name they are passed on to.
    std::string listen;
    std::string upstream;
    // Data records show how many bytes they carry instead of the bytes.
    bool data_len_only = false;
    // After a brain leaves, accept the next and connect upstream again.
    bool keep_serving = false;
    // The proxy's counts as the last line, and this often while it runs.
    bool stats = false;
    std::optional<std::chrono::milliseconds> stats_every;
    // Faults, each for one direction or both.
    ProxyFaults faults;
    // The faults act on every this-many-th brain only (counted from 1).
    std::optional<std::uint64_t> fault_every;
    // With keep_serving: after a brain the faults acted on, the listening
    // name is given up this long.
    std::optional<std::chrono::milliseconds> down_for;
    // What is passed on, both ways, written to this file (see capture.hpp).
    std::optional<std::string> capture;
};

[[noreturn]] void run_broker(const BrokerArgs& args);

[[noreturn]] void run_proxy(const ProxyArgs& args);

[[noreturn]] void run_brain_open(const BrainArgs& args, std::uint64_t conn_id,
                                 std::optional<std::uint64_t> op_id);
[[noreturn]] void run_brain_send(const BrainArgs& args, const std::string& kind, JsonValue payload);
[[noreturn]] void run_brain_events(const BrainArgs& args, std::optional<std::uint64_t> count);

}  // namespace qel::ipc::tool
