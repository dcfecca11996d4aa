// `qel-ipc check-broker NAME`: connects to the broker under NAME as a brain,
// once per case, and checks what it does with Hellos and frames.
//
// The broker under check must serve one brain after another (as
// `qel-ipc broker NAME --keep-serving` does). A broker says nothing back, so
// the script learns that a connection is served from the one thing every
// broker does with a served brain: a frame over the limit ends it. Each case
// that expects its Hello accepted ends with such a frame, and passes when the
// broker ends the connection on it (with a goodbye "frame_too_large" before,
// or without one); a broker that never read the connection keeps it open.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>

#include "check_peer.hpp"

namespace qel::ipc::tool::check {

namespace {

const std::string HELLO_BODY = envelope_text("hello", R"({"protocol_version":1,"role":"brain"})");

// A frame of a kind no broker knows whose body is exactly the limit.
std::string frame_at_limit() {
    const std::string head = R"({"protocol_version":1,"kind":"x-check-limit","payload":{"pad":")";
    const std::string tail = R"("}})";
    std::string body = head;
    body.append(MAX_FRAME_LEN - head.size() - tail.size(), 'x');
    body += tail;
    return frame_bytes(body);
}

class BrokerCheck {
  public:
    explicit BrokerCheck(const CheckArgs& args) : args_(args) {}

    std::vector<Case> script();

  private:
    Deadline settled() const { return SteadyClock::now() + args_.settle; }
    Deadline waited() const { return SteadyClock::now() + args_.timeout; }

    IoResult<Peer> connect() {
        auto stream = qel::ipc::connect(args_.name);
        if (!stream)
            return std::unexpected(std::move(stream.error()));
        return Peer(std::move(*stream));
    }

    // A connection that has sent `first`.
    std::expected<Peer, Verdict> connected_with(std::string_view first) {
        auto peer = connect();
        if (!peer)
            return std::unexpected(fail("connect: " + peer.error().message()));
        if (auto written = peer->write(first, waited()); !written)
            return std::unexpected(fail("writing the first frame: " + written.error().message()));
        return std::move(*peer);
    }

    // Watches a connection the broker should keep through the settle time.
    // What it sent meanwhile is noted; a Hello back, a goodbye, a body that
    // is no envelope or the end of the connection is a failure.
    std::optional<Verdict> stays(Peer& peer, std::string_view after, std::string& noted);
    // Ends the case with a frame over the limit, which the broker must
    // answer by ending the connection.
    Verdict served(Peer& peer, std::string before);
    // The broker must end the connection without a byte.
    Verdict refused(Peer& peer);

    Verdict accepted(std::string_view first, std::string_view what) {
        auto peer = connected_with(first);
        if (!peer)
            return peer.error();
        std::string noted;
        if (auto failed = stays(*peer, what, noted))
            return *failed;
        return served(*peer, fmt::format("{} kept, no reply{}", what, noted));
    }

    Verdict refusal(std::string_view first) {
        auto peer = connected_with(first);
        if (!peer)
            return peer.error();
        return refused(*peer);
    }

    // The Hello, then a frame the broker must take and go on.
    Verdict goes_on_after(std::string_view frame, std::string_view what) {
        auto peer = connected_with(frame_bytes(HELLO_BODY));
        if (!peer)
            return peer.error();
        std::string noted;
        if (auto failed = stays(*peer, "the Hello", noted))
            return *failed;
        if (auto written = peer->write(frame, waited()); !written)
            return fail(fmt::format("writing {}: {}", what, written.error().message()));
        if (auto failed = stays(*peer, what, noted))
            return *failed;
        return served(*peer, fmt::format("{} passed over{}", what, noted));
    }

    Verdict keep_alive(std::chrono::milliseconds interval);
    Verdict silent_peer_holds_nothing();
    Verdict newer_brain();

    const CheckArgs& args_;
};

std::optional<Verdict> BrokerCheck::stays(Peer& peer, std::string_view after, std::string& noted) {
    const Deadline until = settled();
    for (;;) {
        Seen seen = peer.next(until);
        switch (seen.what) {
            case Seen::What::Silent:
                return std::nullopt;
            case Seen::What::Closed:
                return fail(fmt::format("ended the connection after {}", after));
            case Seen::What::Fault:
                return fail(fmt::format("after {}: {}", after, seen.error->message()));
            case Seen::What::Frame:
                break;
        }
        auto envelope = decode_envelope(seen.body);
        if (!envelope || envelope->kind == HELLO_KIND || envelope->kind == Goodbye::KIND)
            return fail(fmt::format("after {} sent {}", after, describe_frame(seen.body)));
        noted += fmt::format("; sent {}", describe_frame(seen.body));
    }
}

Verdict BrokerCheck::served(Peer& peer, std::string before) {
    if (auto written = peer.write(length_only(MAX_FRAME_LEN + 1), waited()); !written)
        return fail(before + "; the frame over the limit could not be written: " +
                    written.error().message());
    std::string goodbye;
    const Deadline until = waited();
    for (;;) {
        Seen seen = peer.next(until);
        switch (seen.what) {
            case Seen::What::Closed:
                return pass(fmt::format("{}; ended the connection on a frame over the limit{}",
                                        before, goodbye));
            case Seen::What::Silent:
                return fail(fmt::format(
                    "{}; still connected {} ms after a frame over the limit: it is not read",
                    before, args_.timeout.count()));
            case Seen::What::Fault:
                return fail(fmt::format("{}; after a frame over the limit: {}", before,
                                        seen.error->message()));
            case Seen::What::Frame:
                break;
        }
        auto envelope = decode_envelope(seen.body);
        if (!envelope)
            return fail(before + "; after a frame over the limit sent " +
                        describe_frame(seen.body));
        if (envelope->kind != Goodbye::KIND)
            continue;
        auto word = decode_record<Goodbye>(envelope->payload);
        if (!word || word->reason != Goodbye::FRAME_TOO_LARGE || !goodbye.empty()) {
            return fail(before + "; after a frame over the limit sent " +
                        describe_frame(seen.body));
        }
        goodbye = ", after a goodbye \"frame_too_large\"";
    }
}

Verdict BrokerCheck::refused(Peer& peer) {
    Seen seen = peer.next(waited());
    switch (seen.what) {
        case Seen::What::Closed:
            return pass("closed the connection without a byte");
        case Seen::What::Silent:
            return fail(fmt::format("still connected {} ms later: the Hello was not refused",
                                    args_.timeout.count()));
        case Seen::What::Fault:
            return fail(seen.error->message());
        case Seen::What::Frame:
            break;
    }
    return fail("answered with " + describe_frame(seen.body));
}

Verdict BrokerCheck::keep_alive(std::chrono::milliseconds interval) {
    auto peer = connected_with(frame_bytes(HELLO_BODY));
    if (!peer)
        return peer.error();
    // Two keep-alives, the first within one interval of the Hello and the
    // second within one of the first, each with the settle time to arrive.
    std::string noted;
    for (int heard = 0; heard < 2;) {
        const Deadline until = SteadyClock::now() + interval + args_.settle;
        Seen seen = peer->next(until);
        switch (seen.what) {
            case Seen::What::Silent:
                return fail(fmt::format("{} keep-alive{} heard, then none within {} ms{}", heard,
                                        heard == 1 ? "" : "s", (interval + args_.settle).count(),
                                        noted));
            case Seen::What::Closed:
                return fail(
                    fmt::format("ended the connection after {} keep-alives{}", heard, noted));
            case Seen::What::Fault:
                return fail(seen.error->message());
            case Seen::What::Frame:
                break;
        }
        auto envelope = decode_envelope(seen.body);
        if (!envelope || envelope->kind == HELLO_KIND || envelope->kind == Goodbye::KIND)
            return fail("a silent brain got " + describe_frame(seen.body));
        if (envelope->kind != KeepAlive::KIND) {
            noted += "; sent " + describe_frame(seen.body);
            continue;
        }
        if (auto word = decode_record<KeepAlive>(envelope->payload); !word)
            return fail("a keep-alive that is not its record: " + word.error());
        ++heard;
    }
    return served(*peer, "a silent brain heard two keep-alives" + noted);
}

Verdict BrokerCheck::silent_peer_holds_nothing() {
    auto silent = connect();
    if (!silent)
        return fail("connect: " + silent.error().message());
    Verdict verdict = accepted(frame_bytes(HELLO_BODY), "a Hello beside a silent connection");
    silent->close();
    return verdict;
}

Verdict BrokerCheck::newer_brain() {
    auto older = connected_with(frame_bytes(HELLO_BODY));
    if (!older)
        return older.error();
    std::string noted;
    if (auto failed = stays(*older, "the first brain's Hello", noted))
        return *failed;
    auto newer = connected_with(frame_bytes(HELLO_BODY));
    if (!newer)
        return newer.error();
    // The first brain may stay (a broker that keeps both) or end, with at
    // most a goodbye "replaced" before.
    std::string first = "the first brain stayed";
    const Deadline until = settled();
    for (bool done = false; !done;) {
        Seen seen = older->next(until);
        switch (seen.what) {
            case Seen::What::Silent:
                done = true;
                break;
            case Seen::What::Closed:
                first = first == "the first brain heard a goodbye \"replaced\""
                            ? "the first brain was ended after a goodbye \"replaced\""
                            : "the first brain was ended";
                done = true;
                break;
            case Seen::What::Fault:
                return fail("the first brain's connection: " + seen.error->message());
            case Seen::What::Frame: {
                auto envelope = decode_envelope(seen.body);
                if (!envelope || envelope->kind == HELLO_KIND)
                    return fail("the first brain got " + describe_frame(seen.body));
                if (envelope->kind != Goodbye::KIND)
                    break;
                auto word = decode_record<Goodbye>(envelope->payload);
                if (!word || word->reason != Goodbye::REPLACED)
                    return fail("the first brain got " + describe_frame(seen.body));
                first = "the first brain heard a goodbye \"replaced\"";
                break;
            }
        }
    }
    Verdict verdict = served(*newer, first + "; the second was kept");
    older->close();
    return verdict;
}

std::vector<Case> BrokerCheck::script() {
    std::vector<Case> cases;
    const auto add = [&](std::string name, std::function<Verdict()> run) {
        cases.push_back(Case{std::move(name), std::move(run)});
    };
    // Accepted Hellos.
    add("hello", [this] { return accepted(frame_bytes(HELLO_BODY), "the Hello"); });
    add("hello-in-pieces", [this] {
        auto peer = connect();
        if (!peer)
            return fail("connect: " + peer.error().message());
        if (auto written = peer->write_in_pieces(frame_bytes(HELLO_BODY), 1,
                                                 std::chrono::milliseconds(1), waited());
            !written) {
            return fail("writing the Hello: " + written.error().message());
        }
        std::string noted;
        if (auto failed = stays(*peer, "a Hello sent a byte at a time", noted))
            return *failed;
        return served(*peer, "a Hello sent a byte at a time kept" + noted);
    });
    add("hello-array-form", [this] {
        return accepted(frame_bytes(R"([1,"hello",[1,"brain"]])"), "a Hello in the array form");
    });
    add("hello-members-in-any-order", [this] {
        return accepted(frame_bytes(R"({"payload":{"role":"brain","extra":[1,{"x":null}],)"
                                    R"("protocol_version":1},"extra":"skipped","kind":"hello",)"
                                    R"("protocol_version":1})"),
                        "a Hello with its members reordered and unknown ones");
    });
    add("hello-newer-version", [this] {
        return accepted(frame_bytes(R"({"protocol_version":7,"kind":"hello",)"
                                    R"("payload":{"protocol_version":7,"role":"brain"}})"),
                        "a Hello of version 7");
    });
    // Refused first frames: the broker closes the connection, silent.
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"refuse-kind-case", envelope_frame("Hello", R"({"protocol_version":1,"role":"brain"})")},
        {"refuse-role-broker",
         envelope_frame("hello", R"({"protocol_version":1,"role":"broker"})")},
        {"refuse-role-case", envelope_frame("hello", R"({"protocol_version":1,"role":"Brain"})")},
        {"refuse-version-0", envelope_frame("hello", R"({"protocol_version":0,"role":"brain"})")},
        {"refuse-missing-role", envelope_frame("hello", R"({"protocol_version":1})")},
        {"refuse-null-payload", frame_bytes(R"({"protocol_version":1,"kind":"hello"})")},
        {"refuse-not-json", frame_bytes("hello")},
        {"refuse-duplicate-member",
         frame_bytes(R"({"protocol_version":1,"kind":"hello","kind":"hello",)"
                     R"("payload":{"protocol_version":1,"role":"brain"}})")},
        {"refuse-empty-frame", frame_bytes("")},
        {"refuse-frame-over-limit", length_only(MAX_FRAME_LEN + 1)},
        {"refuse-request-first", envelope_frame("net-stream-open", R"({"conn_id":1})")},
    };
    for (const auto& [name, first] : refusals)
        add(name, [this, first] { return refusal(first); });
    // A served brain's frames.
    add("silent-peer-holds-nothing", [this] { return silent_peer_holds_nothing(); });
    add("frame-at-limit",
        [this] { return goes_on_after(frame_at_limit(), "a frame of exactly 16777216 bytes"); });
    add("frames-back-to-back", [this] {
        const std::string frame = envelope_frame("x-check", "null");
        return goes_on_after(frame + frame + frame, "three frames in one write");
    });
    const std::vector<std::tuple<std::string, std::string, std::string>> passed_over = {
        {"after-hello-not-json", frame_bytes("{\"protocol_version\":1,"), "a body that is no JSON"},
        {"after-hello-duplicate-member",
         frame_bytes(R"({"protocol_version":1,"kind":"x-check","kind":"x-check"})"),
         "an envelope with a member twice"},
        {"after-hello-empty-frame", frame_bytes(""), "an empty frame"},
        {"after-hello-bad-payload", envelope_frame("net-stream-open", R"({"conn_id":"1"})"),
         "a request whose payload is not its record"},
        {"after-hello-unknown-kind", envelope_frame("x-check-unknown", R"({"a":[1,2]})"),
         "a frame of a kind no broker knows"},
        {"after-hello-second-hello",
         envelope_frame("hello", R"({"protocol_version":1,"role":"brain"})"), "a second Hello"},
        {"after-hello-array-form", frame_bytes(R"([1,"net-stream-open",[1]])"),
         "a request in the array form"},
    };
    for (const auto& [name, frame, what] : passed_over)
        add(name, [this, frame, what] { return goes_on_after(frame, what); });
    add("newer-brain", [this] { return newer_brain(); });
    if (args_.keepalive) {
        const auto interval = *args_.keepalive;
        add("keep-alive", [this, interval] { return keep_alive(interval); });
    }
    return cases;
}

}  // namespace

[[noreturn]] void run_check_broker(const CheckArgs& args) {
    BrokerCheck check(args);
    run_script("check-broker", check.script(), args, [] { return std::optional<std::string>(); });
}

}  // namespace qel::ipc::tool::check
