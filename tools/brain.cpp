// `qel-ipc brain`: a pump-mode brain for one request, one envelope or a run
// of events.

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "commands.hpp"
#include "event_json.hpp"
#include "json_lines.hpp"
#include "stats_json.hpp"

namespace qel::ipc::tool {

namespace {

std::optional<std::chrono::nanoseconds> read_timeout(const BrainArgs& args) {
    if (!args.timeout)
        return std::nullopt;
    return std::chrono::nanoseconds(*args.timeout);
}

// --timeout-ms bounds the connect as well as each read: a broker that never
// takes the connection ends the command as one that never answers does.
PumpOptions pump_options(const BrainArgs& args) {
    PumpOptions options{args.max_queued_bytes};
    if (args.timeout)
        options.connect_timeout = *args.timeout;
    return options;
}

// With --stats, the client's counts as the last line, however the command
// ends; with --stats-every, every period as well (the client's counts may be
// taken from any thread).
void print_stats_at_exit(const BrainArgs& args, JsonLines& out, const BrainClient& client) {
    if (args.stats_every)
        out.print_every(*args.stats_every);
    if (args.stats)
        out.print_at_exit("stats", [&client] { return client_stats_json(client.stats()); });
}

// With --stats, counts of nothing until the client exists: a command stopped
// or failing while it connects still ends with its counts.
void print_no_stats_yet(const BrainArgs& args, JsonLines& out) {
    if (args.stats)
        out.print_at_exit_for_now("stats", [] { return client_stats_json(ClientStats{}); });
}

// How long send gives the broker, once its envelope has gone out, to turn
// it down before it counts as delivered.
constexpr auto SEND_SETTLE = std::chrono::milliseconds(100);

// The connection ended right after send wrote: whether the broker took the
// envelope first cannot be told (the transport reads a reset as the end).
IoError ended_after_send() {
    return IoError(ErrorKind::UnexpectedEof,
                   "the broker ended the connection right after the envelope, which may be lost");
}

// The broker's word on what send wrote, read for SEND_SETTLE. A broker
// keeps a brain connected: one that ends the connection in that time has
// turned the envelope down or lost it, and a goodbye (from the broker, or
// from a proxy whose broker cannot be reached) says why. Frames of other
// kinds are passed over.
IoResult<void> kept_through_settle(IpcReadHalf& reader) {
    const auto deadline = std::chrono::steady_clock::now() + SEND_SETTLE;
    FrameCutter frames;
    std::optional<IoError> goodbye;
    std::vector<std::byte> buffer(4096);
    for (;;) {
        auto got = reader.read(std::span(buffer), deadline);
        if (!got && got.error() == socket_read_deadline_elapsed())
            return {};
        if (!got)
            return std::unexpected(std::move(got.error()));
        if (*got == 0)
            return std::unexpected(ended_after_send());
        frames.feed(std::span<const std::byte>(buffer).first(*got),
                    [&](std::uint32_t, const IoResult<std::string_view>& body) {
                        if (goodbye || !body)
                            return;
                        auto envelope = decode_envelope(*body);
                        if (!envelope || envelope->kind != Goodbye::KIND)
                            return;
                        auto said = decode_record<Goodbye>(envelope->payload);
                        goodbye = said ? broker_said_goodbye(*said) : broker_ended_connection();
                    });
        if (goodbye)
            return std::unexpected(std::move(*goodbye));
    }
}

}  // namespace

// Every brain command leaves through JsonLines::exit: the client's reader
// thread is never joined and may still be blocked on the socket.

[[noreturn]] void run_brain_open(const BrainArgs& args, std::uint64_t conn_id,
                                 std::optional<std::uint64_t> op_id) {
    JsonLines out;
    print_no_stats_yet(args, out);
    auto client = connect_pump(args.name, read_timeout(args), pump_options(args));
    if (!client) {
        out.print_error(client.error());
        out.exit(1);
    }
    print_stats_at_exit(args, out, *client);
    auto opened = client->open_net_stream(conn_id, op_id);
    if (!opened) {
        out.print_error(opened.error());
        out.exit(1);
    }
    out.print("opened", record_json(*opened));
    out.exit(0);
}

// No reader thread is started: connect, the Hello, one frame, and the
// broker's word on them for SEND_SETTLE. An envelope the encoder refuses (a
// kind that is not UTF-8) is reported before connecting, so the broker sees
// nothing at all.
[[noreturn]] void run_brain_send(const BrainArgs& args, const std::string& kind,
                                 JsonValue payload) {
    JsonLines out;
    const Envelope envelope(kind, std::move(payload));
    if (auto encoded = encode_envelope(envelope); !encoded) {
        out.print_error(encoded.error());
        out.exit(1);
    }
    auto stream = qel::ipc::connect(args.name, pump_options(args).connect_timeout);
    if (!stream) {
        out.print_error(stream.error());
        out.exit(1);
    }
    if (auto sent = send_hello(*stream, Role::Brain); !sent) {
        out.print_error(sent.error());
        out.exit(1);
    }
    if (auto sent = write_frame(*stream, envelope); !sent) {
        out.print_error(sent.error());
        out.exit(1);
    }
    auto [reader, writer] = split(std::move(*stream));
    if (auto refused = kept_through_settle(reader); !refused) {
        out.print_error(refused.error());
        out.exit(1);
    }
    if (args.stats) {
        // No client, so only what was sent: the Hello and the envelope.
        const Envelope hello(std::string(HELLO_KIND), hello_to_json(Hello(Role::Brain)));
        const std::uint64_t bytes = 2 * FRAME_HEADER_LEN + encode_envelope(hello)->size() +
                                    encode_envelope(envelope)->size();
        out.print("stats", boost::json::object{{"sent", traffic_json({2, bytes})}});
    }
    out.exit(0);
}

// Intake errors (undecodable payloads, sequence gaps, bad base64) are
// InvalidData and spoil only their own event, so the loop goes on as a pump
// would; anything else means the connection is no use any more.
[[noreturn]] void run_brain_events(const BrainArgs& args, std::optional<std::uint64_t> count) {
    JsonLines out;
    print_no_stats_yet(args, out);
    auto client = connect_pump(args.name, read_timeout(args), pump_options(args));
    if (!client) {
        out.print_error(client.error());
        out.exit(1);
    }
    print_stats_at_exit(args, out, *client);
    for (std::uint64_t printed = 0; !count || printed < *count;) {
        auto event = client->next_event(client->read_deadline());
        if (!event) {
            out.print_error(event.error());
            if (event.error().kind() == ErrorKind::InvalidData)
                continue;
            out.exit(1);
        }
        // The broker saying it still serves this brain: counted in the
        // stats, not printed, and no event of the count.
        if (std::holds_alternative<KeepAlive>(*event))
            continue;
        out.print("event", event_json(*event, args.data_len_only));
        ++printed;
    }
    out.exit(0);
}

}  // namespace qel::ipc::tool
