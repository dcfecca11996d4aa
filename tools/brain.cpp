// `qel-ipc brain`: a pump-mode brain for one request, one envelope or a run
// of events.

#include <utility>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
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

}  // namespace

// Every brain command leaves through JsonLines::exit: the client's reader
// thread is never joined and may still be blocked on the socket.

[[noreturn]] void run_brain_open(const BrainArgs& args, std::uint64_t conn_id,
                                 std::optional<std::uint64_t> op_id) {
    JsonLines out;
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

// Nothing is read back, so no reader thread is started: connect, the Hello,
// one frame. An envelope the encoder refuses (a kind that is not UTF-8) is
// reported before connecting, so the broker sees nothing at all.
[[noreturn]] void run_brain_send(const BrainArgs& args, const std::string& kind,
                                 JsonValue payload) {
    JsonLines out;
    const Envelope envelope(kind, std::move(payload));
    if (auto encoded = encode_envelope(envelope); !encoded) {
        out.print_error(encoded.error());
        out.exit(1);
    }
    auto stream = qel::ipc::connect(args.name);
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
        out.print("event", event_json(*event, args.data_len_only));
        ++printed;
    }
    out.exit(0);
}

}  // namespace qel::ipc::tool
