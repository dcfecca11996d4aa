// `qel-ipc broker`: brains accepted through the broker layer, what they send
// printed, standard input sent to the brain served at the moment.
//
// Standard input has a thread of its own that sends each line to the current
// brain. The main thread prints what that brain sends. With --keep-serving a
// third thread accepts brains and hands them to the main thread in turn;
// without it the main thread accepts one brain and the process ends with it.
// No thread is ever joined: the process ends through JsonLines::exit,
// wherever the others are blocked, and its exit closes the connections.
//
// A peer that must announce itself as a broker (--expect-role broker) is
// served through the transport instead: the layer's accept takes brains only.

#include <boost/json/object.hpp>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "commands.hpp"
#include "json_lines.hpp"
#include "stats_json.hpp"

namespace qel::ipc::tool {

namespace {

// Sends every line of standard input that holds an envelope; a line that
// does not, or a send that fails, is reported and the next line read. A gone
// peer also ends the main thread's read, whose error decides the exit
// status. With --close-on-eof the end of the input ends the process, once
// `before_exit` has seen the last lines out.
template <class Send, class BeforeExit>
void send_input_lines(JsonLines& out, bool close_on_eof, Send send, BeforeExit before_exit) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto envelope = decode_envelope(line);
        if (!envelope) {
            out.print_error(envelope.error());
            continue;
        }
        if (auto sent = send(*envelope); !sent)
            out.print_error(sent.error());
    }
    if (close_on_eof) {
        before_exit();
        out.exit(0);
    }
}

// ---- A peer announcing itself as a broker, through the transport ---------

[[noreturn]] void serve_broker_peer(const BrokerArgs& args, JsonLines& out) {
    auto listener = qel::ipc::bind(args.name);
    if (!listener) {
        out.print_error(listener.error());
        out.exit(1);
    }
    auto stream = listener->accept();
    if (!stream) {
        out.print_error(stream.error());
        out.exit(1);
    }
    auto hello = read_hello(*stream, args.expect_role);
    if (!hello) {
        out.print_error(hello.error());
        out.exit(1);
    }
    out.print("hello", hello_to_json(*hello));

    auto [reader, write_half] = split(std::move(*stream));
    // `out` outlives the thread: this function never returns.
    std::thread([&out, close_on_eof = args.close_on_eof, writer = std::move(write_half)]() mutable {
        send_input_lines(
            out, close_on_eof,
            [&](const Envelope& envelope) { return write_frame(writer, envelope); }, [] {});
    }).detach();
    for (;;) {
        auto envelope = read_frame(reader);
        if (!envelope) {
            out.print_error(envelope.error());
            out.exit(envelope.error().kind() == ErrorKind::UnexpectedEof ? 0 : 1);
        }
        out.print("envelope", envelope_json(*envelope));
    }
}

// ---- Brains, through the broker layer -------------------------------------

BrokerOptions layer_options(bool keep_serving, std::optional<std::chrono::milliseconds> keepalive) {
    BrokerOptions options;
    // Written from the main thread's wait for the brain's next frame.
    options.keepalive_interval = keepalive;
    // A brain that reads slowly holds standard input back, as a blocking
    // write would, instead of costing lines after a timeout.
    options.write_timeout = std::nullopt;
    // A brain served among others hears why the broker ended it (a newer
    // one replaced it, say); one served alone gets the frames it sent for.
    options.say_goodbye = keep_serving;
    return options;
}

IoError no_brain_connected() {
    return IoError(ErrorKind::NotConnected, "no brain is connected");
}

// The brain standard input goes to: the one being served, none between two.
class CurrentBrain {
  public:
    void set(std::shared_ptr<BrainConnection> brain) {
        const std::lock_guard lock(mutex_);
        brain_ = std::move(brain);
    }
    std::shared_ptr<BrainConnection> get() const {
        const std::lock_guard lock(mutex_);
        return brain_;
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<BrainConnection> brain_;
};

// `current` and `out` outlive the thread: its callers never return.
void start_input(CurrentBrain& current, JsonLines& out, bool close_on_eof) {
    std::thread([&current, &out, close_on_eof] {
        send_input_lines(
            out, close_on_eof,
            // As the line has it, its protocol version included.
            [&](const Envelope& envelope) -> IoResult<void> {
                const auto brain = current.get();
                if (!brain)
                    return std::unexpected(no_brain_connected());
                return brain->send_envelope(envelope);
            },
            [&] {
                // Sends only queue: the lines are written before the exit
                // closes the connection.
                if (const auto brain = current.get()) {
                    if (auto drained = brain->drain(std::nullopt); !drained)
                        out.print_error(drained.error());
                }
            });
    }).detach();
}

// Whether the error is the brain's last: every error is but one frame's
// that is no envelope. An oversized frame is InvalidData too, yet ends the
// reading; the layer tells it by its words alone, frame_too_large's.
bool ends_reading(const IoError& error) {
    if (error.kind() != ErrorKind::InvalidData)
        return true;
    static const std::string too_large = [] {
        const std::string words = frame_too_large(0).message();
        return words.substr(0, words.find(':') + 1);
    }();
    return error.message().starts_with(too_large);
}

// A call that was waiting when the broker ended the connection (a newer
// brain took its place) may hear the reader's end of the stream rather than
// the broker's reason. The next call tells that reason, and does not wait
// once the reading has ended; an allocation that failed may not have ended
// it, so that error stands as it is.
IoError why_it_ended(BrainConnection& brain, IoError error) {
    if (error.kind() == ErrorKind::OutOfMemory)
        return error;
    auto again = brain.recv_envelope(std::nullopt);
    // A frame too large stopped the reading: the next call only says so.
    if (!again && again.error() != brain_closed() && again.error() != reading_stopped(error))
        return std::move(again.error());
    return error;
}

// Prints what the brain sends, as it sent it, until it is gone, and says
// why it is. Envelopes are taken undecoded: a request whose payload is not
// its kind's record is shown like any other.
IoError print_envelopes(BrainConnection& brain, JsonLines& out) {
    for (;;) {
        auto envelope = brain.recv_envelope(std::nullopt);
        if (envelope)
            out.print("envelope", envelope_json(*envelope));
        else if (ends_reading(envelope.error()))
            return why_it_ended(brain, std::move(envelope.error()));
        else
            out.print_error(envelope.error());
    }
}

[[noreturn]] void serve_one_brain(BrokerListener& listener, JsonLines& out, bool close_on_eof,
                                  bool stats) {
    auto accepted = listener.accept();
    if (!accepted) {
        out.print_error(accepted.error());
        out.exit(1);
    }
    const auto brain = std::make_shared<BrainConnection>(std::move(*accepted));
    if (stats)
        out.print_at_exit("stats", [brain] { return connection_stats_json(brain->stats()); });
    out.print("hello", hello_to_json(brain->hello()));
    CurrentBrain current;
    current.set(brain);
    start_input(current, out, close_on_eof);
    const IoError why = print_envelopes(*brain, out);
    // A brain that closed between frames is the end of a session, status 0,
    // in the layer's words for it: brain_closed(). Anything else, a frame
    // cut short included (UnexpectedEof "failed to fill whole buffer"),
    // stopped it on an error.
    out.print_error(why);
    out.exit(why == brain_closed() ? 0 : 1);
}

// Brains accepted and not yet served, oldest first.
class Arrivals {
  public:
    void push(BrainConnection brain) {
        const std::lock_guard lock(mutex_);
        brains_.push_back(std::move(brain));
        arrived_.notify_one();
    }
    BrainConnection pop() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [&] { return !brains_.empty(); });
        BrainConnection brain = std::move(brains_.front());
        brains_.pop_front();
        return brain;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<BrainConnection> brains_;
};

// A failed accept that is one peer's doing (its Hello refused, or the peer
// gone before its Hello was whole) leaves the listener serving; any other is
// the listener's own.
bool peers_own_fault(const IoError& error) {
    switch (error.kind()) {
        case ErrorKind::InvalidData:
        case ErrorKind::UnexpectedEof:
        case ErrorKind::ConnectionReset:
        case ErrorKind::ConnectionAborted:
        case ErrorKind::BrokenPipe:
            return true;
        default:
            return false;
    }
}

// Each accepted brain ends the one before it if that one is still
// connected (the layer's ReplaceOlder): the main thread then hears
// brain_replaced() from the older and goes on to the newer.
void accept_brains(BrokerListener& listener, Arrivals& arrivals, JsonLines& out) {
    for (;;) {
        auto brain = listener.accept();
        if (brain) {
            arrivals.push(std::move(*brain));
            continue;
        }
        if (!peers_own_fault(brain.error())) {
            out.print_error(brain.error());
            out.exit(1);
        }
        out.print(boost::json::object{{"brain", "refused"}, {"error", error_json(brain.error())}});
    }
}

boost::json::object left_json(const IoError& why) {
    if (why == brain_closed())
        return {{"brain", "left"}, {"reason", "closed"}};
    if (why == brain_replaced())
        return {{"brain", "left"}, {"reason", "replaced"}};
    return {{"brain", "left"}, {"reason", "error"}, {"error", error_json(why)}};
}

[[noreturn]] void keep_serving(BrokerListener listener, JsonLines& out, bool close_on_eof,
                               bool stats) {
    CurrentBrain current;
    // The brain served last, kept after it left for its counts.
    CurrentBrain latest;
    if (stats) {
        out.print_at_exit("stats", [&latest] {
            const auto brain = latest.get();
            return brain ? connection_stats_json(brain->stats()) : JsonValue(nullptr);
        });
    }
    Arrivals arrivals;
    start_input(current, out, close_on_eof);
    std::thread([&] { accept_brains(listener, arrivals, out); }).detach();
    for (;;) {
        const auto brain = std::make_shared<BrainConnection>(arrivals.pop());
        current.set(brain);
        latest.set(brain);
        out.print(
            boost::json::object{{"brain", "connected"}, {"hello", hello_to_json(brain->hello())}});
        const IoError why = print_envelopes(*brain, out);
        current.set(nullptr);
        brain->close();
        out.print(left_json(why));
    }
}

}  // namespace

void run_broker(const BrokerArgs& args) {
    JsonLines out;
    if (args.stats_every)
        out.print_every(*args.stats_every);
    if (args.expect_role != Role::Brain)
        serve_broker_peer(args, out);
    auto listener =
        BrokerListener::bind(args.name, layer_options(args.keep_serving, args.keepalive));
    if (!listener) {
        out.print_error(listener.error());
        out.exit(1);
    }
    if (args.keep_serving)
        keep_serving(std::move(*listener), out, args.close_on_eof, args.stats);
    serve_one_brain(*listener, out, args.close_on_eof, args.stats);
}

}  // namespace qel::ipc::tool
