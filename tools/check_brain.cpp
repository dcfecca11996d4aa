// `qel-ipc check-brain NAME`: listens under NAME as a broker, takes one
// connection of the brain under check per case, and checks what it does.
//
// A brain shows on the wire only its Hello, what it sends and when it ends
// its connection, so the brain under check keeps a rule that makes its
// intake visible: it ends its connection once it has taken two events (of
// any kind, unknown kinds included; a keep-alive, or a frame it refuses or
// drops, is no event), and it connects again after each end. `qel-ipc brain NAME events
// --count 2`, run again whenever it exits, keeps it. Each case sends frames
// and expects the brain to stay connected through the settle time after
// some and to end its connection after the last: a repeat it took, or a gap
// it did not refuse, ends the connection one frame early; a frame it should
// have ended on leaves it connected.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "check_peer.hpp"
#include "json_lines.hpp"

namespace qel::ipc::tool::check {

namespace {

const std::string LIBRARY_HELLO =
    envelope_text("hello", R"({"protocol_version":1,"role":"brain"})");

enum class Then { Stays, Ends };

struct Step {
    std::string bytes;
    std::string what;
    Then then;
    // Written this many bytes at a time, 20 ms apart; at once when 0.
    std::size_t piece = 0;
};

Step stays(std::string bytes, std::string what) {
    return Step{std::move(bytes), std::move(what), Then::Stays};
}
Step ends(std::string bytes, std::string what) {
    return Step{std::move(bytes), std::move(what), Then::Ends};
}

std::string output(std::uint64_t seq, std::string_view data_b64 = "aGk=") {
    return envelope_frame(
        "output", fmt::format(R"({{"session_id":1,"seq":{},"data_b64":"{}"}})", seq, data_b64));
}
std::string stream_data(std::uint64_t stream, std::uint64_t seq) {
    return envelope_frame(
        "net-stream-data",
        fmt::format(R"({{"stream_id":{},"seq":{},"data_b64":"aGk="}})", stream, seq));
}
std::string presence(std::uint64_t seq) {
    return envelope_frame(
        "net-presence-event",
        fmt::format(R"({{"seq":{},"kind":"up","conn_id":1,"remote_id_hex":"ab"}})", seq));
}
std::string spawned() {
    return envelope_frame("spawned", R"({"session_id":1,"pid":42})");
}

// An output event whose frame body is exactly the limit: the data is zero
// bytes in base64 ("AAAA"...), the session id's width making up the rest.
std::string output_at_limit() {
    for (std::uint64_t session = 1;; session *= 10) {
        const std::string head = fmt::format(
            R"({{"protocol_version":1,"kind":"output","payload":{{"session_id":{},"seq":0,"data_b64":")",
            session);
        const std::string tail = R"("}})";
        const std::size_t data = MAX_FRAME_LEN - head.size() - tail.size();
        if (data % 4 != 0)
            continue;
        return frame_bytes(head + std::string(data, 'A') + tail);
    }
}

class BrainCheck {
  public:
    BrainCheck(const CheckArgs& args, IpcListener listener)
        : args_(args), listener_(std::move(listener)) {}

    std::vector<Case> script();
    const std::optional<std::string>& stopped() const { return stopped_; }

  private:
    Deadline waited() const { return SteadyClock::now() + args_.timeout; }

    // The next brain, its Hello read and checked; `hello` says what it was.
    std::expected<Peer, Verdict> brain(std::string& hello);
    // One connection: the steps in order.
    Verdict play(const std::vector<Step>& steps);

    const CheckArgs& args_;
    IpcListener listener_;
    std::optional<std::string> stopped_;
};

std::expected<Peer, Verdict> BrainCheck::brain(std::string& hello) {
    auto stream = listener_.accept(SteadyClock::now() + args_.connect_timeout);
    if (!stream) {
        stopped_ = fmt::format("no brain connected within {} ms", args_.connect_timeout.count());
        if (stream.error().kind() != ErrorKind::TimedOut)
            stopped_ = "accept: " + stream.error().message();
        return std::unexpected(fail(*stopped_));
    }
    Peer peer(std::move(*stream));
    Seen seen = peer.next(waited());
    switch (seen.what) {
        case Seen::What::Silent:
            return std::unexpected(fail(
                fmt::format("connected and sent no Hello within {} ms", args_.timeout.count())));
        case Seen::What::Closed:
            return std::unexpected(fail("connected and closed before its Hello"));
        case Seen::What::Fault:
            return std::unexpected(fail("its Hello: " + seen.error->message()));
        case Seen::What::Frame:
            break;
    }
    auto envelope = decode_envelope(seen.body);
    if (!envelope)
        return std::unexpected(fail("its Hello is no envelope: " + envelope.error().message()));
    if (auto checked = check_hello(*envelope, Role::Brain); !checked)
        return std::unexpected(fail("its Hello was refused: " + checked.error().message()));
    hello = seen.body == LIBRARY_HELLO ? "the Hello, byte for byte the library's"
                                       : "a Hello (" + describe_frame(seen.body) + ")";
    return peer;
}

Verdict BrainCheck::play(const std::vector<Step>& steps) {
    std::string said;
    auto peer = brain(said);
    if (!peer)
        return peer.error();
    std::string stayed;
    for (const Step& step : steps) {
        auto written = step.piece == 0
                           ? peer->write(step.bytes, waited())
                           : peer->write_in_pieces(step.bytes, step.piece,
                                                   std::chrono::milliseconds(20), waited());
        if (!written) {
            return fail(fmt::format("{}{}; ended its connection before {} ({})", said, stayed,
                                    step.what, written.error().message()));
        }
        const bool settle = step.then == Then::Stays;
        const Deadline until = SteadyClock::now() + (settle ? args_.settle : args_.timeout);
        for (bool next_step = false; !next_step;) {
            Seen seen = peer->next(until);
            switch (seen.what) {
                case Seen::What::Frame:
                    // A brain may send requests; they are neither right nor wrong here.
                    continue;
                case Seen::What::Silent:
                    if (!settle) {
                        return fail(fmt::format("{}{}; still connected {} ms after {}", said,
                                                stayed, args_.timeout.count(), step.what));
                    }
                    stayed += fmt::format("; stayed after {}", step.what);
                    next_step = true;
                    break;
                case Seen::What::Closed:
                    if (settle) {
                        return fail(fmt::format("{}{}; ended its connection after {}", said, stayed,
                                                step.what));
                    }
                    return pass(fmt::format("{}{}; ended its connection after {}", said, stayed,
                                            step.what));
                case Seen::What::Fault:
                    return fail(fmt::format("{}{}; after {}: {}", said, stayed, step.what,
                                            seen.error->message()));
            }
        }
    }
    return fail(said + stayed + "; the script ended with the brain still connected");
}

std::vector<Case> BrainCheck::script() {
    std::vector<Case> cases;
    const auto add = [&](std::string name, std::vector<Step> steps) {
        cases.push_back(
            Case{std::move(name), [this, steps = std::move(steps)] { return play(steps); }});
    };
    add("hello", {stays(spawned(), "a first event"),
                  ends(envelope_frame("exit", R"({"session_id":1,"code":0})"), "a second event")});
    {
        Step first = stays(spawned(), "an event written in pieces of 7 bytes");
        first.piece = 7;
        add("frames-in-pieces", {first, ends(spawned(), "a second event")});
    }
    add("frames-back-to-back", {ends(spawned() + spawned(), "two events in one write")});
    add("output-starts-at-0", {stays(output(1), "output seq 1 (a gap: want 0)"),
                               stays(output(0), "output seq 0"), ends(output(1), "output seq 1")});
    add("output-repeat-dropped",
        {stays(output(0), "output seq 0"), stays(output(0), "output seq 0 again (a repeat)"),
         ends(output(1), "output seq 1")});
    add("output-gap-refused",
        {stays(output(0), "output seq 0"), stays(output(5), "output seq 5 (a gap: want 1)"),
         stays(output(6), "output seq 6 (still a gap)"), ends(output(1), "output seq 1")});
    add("stream-starts-anywhere",
        {stays(stream_data(9, 7), "stream 9 seq 7"), ends(stream_data(9, 8), "stream 9 seq 8")});
    add("stream-repeat-dropped",
        {stays(stream_data(9, 7), "stream 9 seq 7"),
         stays(stream_data(9, 7), "stream 9 seq 7 again (a repeat)"),
         ends(stream_data(10, 100), "stream 10 seq 100 (its own counter)")});
    add("stream-gap-refused", {stays(stream_data(9, 7), "stream 9 seq 7"),
                               stays(stream_data(9, 9), "stream 9 seq 9 (a gap: want 8)"),
                               ends(stream_data(9, 8), "stream 9 seq 8")});
    add("presence-repeat-and-gap", {stays(presence(5), "presence seq 5"),
                                    stays(presence(5), "presence seq 5 again (a repeat)"),
                                    stays(presence(7), "presence seq 7 (a gap: want 6)"),
                                    ends(presence(6), "presence seq 6")});
    {
        // Each bad text is refused and uses up its number.
        std::vector<Step> steps;
        const std::vector<std::string> bad = {
            "QQ", "QR==", "QUJ=", "Q===", "QQ==QUJD", "QU JD", "-_=="};
        for (std::size_t i = 0; i < bad.size(); ++i) {
            steps.push_back(stays(output(i, bad[i]), fmt::format("output seq {} with data_b64 {}",
                                                                 i, quoted(bad[i]))));
        }
        steps.push_back(stays(output(0, "QQ=="), "output seq 0 again (a repeat)"));
        steps.push_back(stays(output(bad.size(), ""),
                              fmt::format("output seq {} with data_b64 \"\"", bad.size())));
        steps.push_back(ends(output(bad.size() + 1, "QUJD"),
                             fmt::format("output seq {} with data_b64 \"QUJD\"", bad.size() + 1)));
        add("base64-strict", std::move(steps));
    }
    add("bad-payload-moves-nothing",
        {stays(envelope_frame("output", R"({"session_id":1,"seq":0})"),
               "output seq 0 without data_b64"),
         stays(envelope_frame("size", R"({"session_id":1,"rows":65536,"cols":80})"),
               "a size with rows 65536"),
         stays(output(0), "output seq 0"), ends(output(1), "output seq 1")});
    add("unknown-kinds-are-events",
        {stays(envelope_frame("x-check-unknown", R"({"a":[1,2]})"), "a frame of an unknown kind"),
         ends(envelope_frame("Output", "null"), "a frame of kind \"Output\"")});
    add("envelope-forms",
        {stays(frame_bytes(R"([1,"spawned",{"session_id":1}])"), "an envelope in the array form"),
         ends(frame_bytes(R"( {"extra":[1],"kind":"x-check","protocol_version":7} )"),
              "an envelope without payload, members reordered, an unknown one, white space "
              "around")});
    add("payload-array-form",
        {stays(envelope_frame("spawned", "[1]"), "a spawned payload [1]"),
         ends(envelope_frame("size", "[1,24,80]"), "a size payload [1,24,80]")});
    add("frame-at-limit", {stays(output_at_limit(), "output seq 0 of exactly 16777216 bytes"),
                           ends(output(1), "output seq 1")});
    add("keep-alive-is-no-event",
        {stays(envelope_frame("keep-alive", R"({"interval_ms":1000})"), "a keep-alive"),
         stays(envelope_frame("keep-alive", "{}"), "a keep-alive without interval_ms"),
         stays(envelope_frame("keep-alive", R"({"interval_ms":"1000"})"),
               "a keep-alive whose interval_ms is a string"),
         stays(spawned(), "a first event"), ends(spawned(), "a second event")});
    // Frames a brain ends its connection on, each sent first, so that one
    // it took as an event would leave it connected.
    add("ends-on-frame-over-limit",
        {ends(length_only(MAX_FRAME_LEN + 1), "a frame of 16777217 bytes announced")});
    add("ends-on-empty-frame", {ends(frame_bytes(""), "an empty frame")});
    add("ends-on-not-json",
        {ends(frame_bytes("{\"protocol_version\":1,"), "a body that is no JSON")});
    add("ends-on-duplicate-member",
        {ends(frame_bytes(R"({"protocol_version":1,"kind":"spawned","kind":"spawned",)"
                          R"("payload":{"session_id":1}})"),
              "an envelope with kind twice")});
    add("ends-on-goodbye",
        {ends(envelope_frame("goodbye", R"({"reason":"closed"})"), "a goodbye \"closed\"")});
    return cases;
}

}  // namespace

[[noreturn]] void run_check_brain(const CheckArgs& args) {
    auto listener = qel::ipc::bind(args.name);
    if (!listener) {
        JsonLines out;
        out.print_error(listener.error());
        out.exit(1);
    }
    BrainCheck check(args, std::move(*listener));
    run_script("check-brain", check.script(), args, [&check] { return check.stopped(); });
}

}  // namespace qel::ipc::tool::check
