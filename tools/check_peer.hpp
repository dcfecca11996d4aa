#pragma once
// `qel-ipc check-broker` and `qel-ipc check-brain`: the tool plays the other
// end of a connection through a script of cases and says, one JSON line per
// case, what the peer under check did. What they share: the arguments, the
// raw connection every case is played on, frames as bytes, the report.
//
// A case sees only what crosses the connection: frames, the end of the
// stream and silence. Silence is judged over a settle time: a peer that
// ends its connection later than that after a frame is taken to have stayed,
// so a slow peer can pass a case it should fail (a longer --settle-ms
// narrows that), but a sound peer never fails one for being slow.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/transport/local_socket.hpp>

namespace qel::ipc::tool::check {

struct CheckArgs {
    std::string name;
    // How long a peer must stay silent and connected after a frame for the
    // case to count it as having stayed.
    std::chrono::milliseconds settle{250};
    // How long a peer may take to do what a case waits for: end its
    // connection, send its Hello, take a frame.
    std::chrono::milliseconds timeout{5000};
    // check-brain: how long to wait for the brain under check to connect,
    // for each case.
    std::chrono::milliseconds connect_timeout{10000};
    // check-broker: the interval of the broker's keep-alives, when it sends
    // them; the script then has a case that waits for two.
    std::optional<std::chrono::milliseconds> keepalive;
    // Only the cases of these names, in the script's order; all when empty.
    std::vector<std::string> cases;
};

// Both end the process: 0 when every case passed, 1 otherwise.
[[noreturn]] void run_check_broker(const CheckArgs& args);
[[noreturn]] void run_check_brain(const CheckArgs& args);

// ---- Frames as bytes -------------------------------------------------------

// The four length bytes and the body.
std::string frame_bytes(std::string_view body);
// Only the four length bytes, for a length no body follows.
std::string length_only(std::uint32_t length);
// {"protocol_version":1,"kind":KIND,"payload":PAYLOAD}, PAYLOAD as JSON text.
std::string envelope_text(std::string_view kind, std::string_view payload_json);
// The frame of such an envelope.
std::string envelope_frame(std::string_view kind, std::string_view payload_json);

// ---- The connection a case is played on -------------------------------------

// What the peer did, as seen from here.
struct Seen {
    enum class What {
        // A whole frame: `body`.
        Frame,
        // The stream ended between two frames (or was reset).
        Closed,
        // Nothing by the deadline; the peer is still connected.
        Silent,
        // A frame over the limit, a frame cut short or a read error: `error`.
        Fault,
    };
    What what = What::Silent;
    std::string body;
    std::optional<IoError> error;
};

class Peer {
  public:
    explicit Peer(IpcStream stream);

    // Writes all the bytes, giving up at the deadline: a peer that stops
    // reading gets its connection shut then, and the write fails with
    // TimedOut. A peer gone fails it with the system's error.
    IoResult<void> write(std::string_view bytes, Deadline deadline);
    // The bytes in pieces of `piece` bytes, `pause` between two.
    IoResult<void> write_in_pieces(std::string_view bytes, std::size_t piece,
                                   std::chrono::milliseconds pause, Deadline deadline);
    // The next thing the peer did, by the deadline at most.
    Seen next(Deadline deadline);
    // Ends the connection in both directions.
    void close() noexcept;

  private:
    explicit Peer(std::pair<IpcReadHalf, IpcWriteHalf> halves);

    IpcReadHalf read_;
    IpcWriteHalf write_;
    std::string buffer_;
    bool ended_ = false;
};

// "frame of kind \"goodbye\" ({...})", "a body that is no envelope (...)":
// a frame as a case reports it.
std::string describe_frame(std::string_view body);

// ---- The report --------------------------------------------------------------

struct Verdict {
    bool pass = false;
    // What the peer did, in a few words.
    std::string seen;
};

inline Verdict pass(std::string seen) {
    return Verdict{true, std::move(seen)};
}
inline Verdict fail(std::string seen) {
    return Verdict{false, std::move(seen)};
}

struct Case {
    std::string name;
    std::function<Verdict()> run;
};

// Runs the cases that args.cases names (all when it names none), printing
// {"case":NAME,"result":"pass"|"fail","seen":TEXT} for each and then
// {"summary":{"cases":N,"passed":P,"failed":F}}, and ends the process: 0
// when every case passed, 1 otherwise, 2 when args.cases names a case the
// script does not have. `stop_after` is asked after each case: when it
// gives a text, the cases left are failed with it, unrun.
[[noreturn]] void run_script(std::string_view command, const std::vector<Case>& script,
                             const CheckArgs& args,
                             const std::function<std::optional<std::string>()>& stop_after);

}  // namespace qel::ipc::tool::check
