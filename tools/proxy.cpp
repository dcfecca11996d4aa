// `qel-ipc proxy`: stands between a brain and its broker, passes every byte
// on as it comes, both ways, and prints one JSON line per frame that crossed.
//
// The proxy listens as a broker does and connects upstream as the brain
// does; the brain's Hello is passed on like any other frame, and the broker
// judges it. Each direction has a thread of its own that reads, writes what
// it read to the other side at once, and only then cuts frames out of those
// bytes for the log: the log never holds the bytes back, and a frame that
// does not decode costs a line, not the connection.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/broker/request.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "commands.hpp"
#include "event_json.hpp"
#include "json_lines.hpp"
#include "proxy_frames.hpp"

namespace qel::ipc::tool {

namespace {

// As much as one read takes: a frame larger than this is passed on in pieces.
constexpr std::size_t READ_SIZE = 64 * 1024;

enum class Direction { BrainToBroker, BrokerToBrain };

boost::json::string_view direction_name(Direction direction) {
    return direction == Direction::BrainToBroker ? "brain>broker" : "broker>brain";
}

// The side whose bytes a direction reads.
boost::json::string_view sender_name(Direction direction) {
    return direction == Direction::BrainToBroker ? "brain" : "broker";
}

std::int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

boost::json::string_view json_text(std::string_view text) {
    return boost::json::string_view(text.data(), text.size());
}

IoError invalid_data(std::string message) {
    return IoError(ErrorKind::InvalidData, std::move(message));
}

// A record as the other commands print it. Data is checked as the brain
// checks it; with --data-len-only its base64 gives way to the number of
// bytes it holds, in the same place.
template <class Record>
IoResult<JsonValue> printed_record(const Record& record, bool data_len_only) {
    JsonValue printed = record_json(record);
    if constexpr (requires { record.data_b64; }) {
        auto data = decode_base64(record.data_b64);
        if (!data)
            return std::unexpected(invalid_data(std::move(data.error())));
        if (data_len_only) {
            boost::json::object members;
            for (const auto& member : printed.as_object()) {
                if (member.key() == "data_b64")
                    members.emplace("data_len", data->size());
                else
                    members.emplace(member.key(), member.value());
            }
            printed = std::move(members);
        }
    }
    return printed;
}

// The lines of one direction. The brain's first frame is its Hello, its
// later ones requests; the broker's are events, whose numbered sequences
// are followed as the brain's intake follows them.
class FrameLog {
  public:
    FrameLog(Direction direction, bool data_len_only)
        : direction_(direction), data_len_only_(data_len_only) {}

    boost::json::object line(std::int64_t t_us, std::uint32_t length,
                             const IoResult<std::string_view>& body) {
        boost::json::object line{{"t_us", t_us},
                                 {"dir", direction_name(direction_)},
                                 {"len", length},
                                 {"kind", nullptr}};
        const bool first = !seen_a_frame_;
        seen_a_frame_ = true;
        if (!body) {
            line["error"] = error_json(body.error());
            return line;
        }
        auto envelope = decode_envelope(*body);
        if (!envelope) {
            line["error"] = error_json(envelope.error());
            return line;
        }
        line["kind"] = json_text(envelope->kind);
        if (direction_ == Direction::BrokerToBrain)
            describe_event(line, std::move(*envelope));
        else if (first)
            describe_hello(line, *envelope);
        else
            describe_request(line, std::move(*envelope));
        return line;
    }

  private:
    static void describe_hello(boost::json::object& line, const Envelope& envelope) {
        auto hello = check_hello(envelope, Role::Brain);
        if (hello)
            line["record"] = hello_to_json(*hello);
        else
            line["error"] = error_json(hello.error());
    }

    static void describe_request(boost::json::object& line, Envelope envelope) {
        auto request = decode_request(std::move(envelope));
        if (!request) {
            line["error"] = error_json(request.error());
            return;
        }
        std::visit(
            [&](const auto& r) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, UnrecognisedRequest>)
                    line["unrecognised"] = envelope_json(r.envelope);
                else
                    line["record"] = record_json(r);
            },
            *request);
    }

    void describe_event(boost::json::object& line, Envelope envelope) {
        std::optional<IoResult<JsonValue>> printed;
        visit_by_kind(BrokerToBrainRecords{}, envelope.kind, [&]<class Record>() {
            auto record = decode_record<Record>(envelope.payload);
            if (record)
                printed = printed_record(*record, data_len_only_);
            else
                printed = std::unexpected(invalid_data(std::move(record.error())));
        });
        if (!printed) {
            line["unrecognised"] = envelope_json(envelope);
            return;
        }
        if (*printed)
            line["record"] = std::move(**printed);
        else
            line["error"] = error_json(printed->error());
        // The intake drops a repeat without a word, and refuses the record
        // for one reason of its own besides those printed above: the
        // sequence rule.
        const auto outcome = intake_.accept(std::move(envelope));
        if (!outcome)
            line["seq"] = "repeat";
        else if (!*outcome && (*printed || (*outcome).error() != printed->error()))
            line["seq"] = "gap";
    }

    Direction direction_;
    bool data_len_only_;
    bool seen_a_frame_ = false;
    EventIntake intake_;
};

// How one direction ended: met reading (its sender closed, or the read
// failed) or writing (the receiver could not take the bytes), and the error
// unless its sender closed between two frames.
struct Ending {
    Direction direction;
    bool reading;
    std::optional<IoError> error;
    // The proxy had already ended the connections: this end may be its echo.
    bool after_shutdown = false;
};

// The first end of either direction ends both connections, which ends the
// other direction too. The end that tells how the proxy exits is the first
// one met reading: a write that failed because the receiver had gone comes
// before the end of that receiver's own stream is read, and the stream's end
// says whether it closed between frames.
class Endings {
  public:
    // Whether the caller must now end both connections: after any end met
    // reading, and after a write that failed for another reason than a
    // receiver that has gone (whose own end is still to be read).
    bool add(Ending ending) {
        const std::lock_guard lock(mutex_);
        ending.after_shutdown = shut_;
        const bool shut_now = ending.reading || !receiver_gone(*ending.error);
        shut_ = shut_ || shut_now;
        endings_.push_back(std::move(ending));
        return shut_now;
    }

    // Called once both directions have ended.
    const Ending& deciding() const {
        for (const auto& ending : endings_) {
            if (ending.reading && !ending.after_shutdown)
                return ending;
        }
        return endings_.front();
    }

  private:
    static bool receiver_gone(const IoError& error) {
        switch (error.kind()) {
            case ErrorKind::BrokenPipe:
            case ErrorKind::ConnectionReset:
            case ErrorKind::ConnectionAborted:
                return true;
            default:
                return false;
        }
    }

    std::mutex mutex_;
    bool shut_ = false;
    std::vector<Ending> endings_;
};

Ending forward(Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log,
               JsonLines& out) {
    FrameSplitter frames;
    std::optional<IoError> too_large;
    std::vector<std::byte> buffer(READ_SIZE);
    for (;;) {
        auto got = from.read(std::span(buffer));
        if (!got && got.error().kind() == ErrorKind::Interrupted)
            continue;
        if (!got)
            return {direction, true, std::move(got.error())};
        if (*got == 0) {
            if (frames.between_frames())
                return {direction, true, std::nullopt};
            return {direction, true, frames.lost() ? *too_large : short_read()};
        }
        const std::int64_t t_us = monotonic_us();
        const auto piece = std::span<const std::byte>(buffer).first(*got);
        if (auto sent = write_all(to, piece); !sent)
            return {direction, false, std::move(sent.error())};
        frames.feed(piece, [&](std::uint32_t length, const IoResult<std::string_view>& body) {
            if (!body)
                too_large = body.error();
            out.print(log.line(t_us, length, body));
        });
    }
}

[[noreturn]] void stop_on(JsonLines& out, const IoError& error) {
    out.print_error(error);
    out.exit(1);
}

}  // namespace

void run_proxy(const ProxyArgs& args) {
    JsonLines out;
    std::optional<IpcStream> brain;
    {
        // One brain: the name is given up once it is taken, so a second one
        // is refused rather than left waiting.
        auto listener = qel::ipc::bind(args.listen);
        if (!listener)
            stop_on(out, listener.error());
        auto accepted = listener->accept();
        if (!accepted)
            stop_on(out, accepted.error());
        brain.emplace(std::move(*accepted));
    }
    auto broker = qel::ipc::connect(args.upstream);
    if (!broker)
        stop_on(out, broker.error());

    auto [from_brain, to_brain] = split(std::move(*brain));
    auto [from_broker, to_broker] = split(std::move(*broker));
    FrameLog brain_lines(Direction::BrainToBroker, args.data_len_only);
    FrameLog broker_lines(Direction::BrokerToBrain, args.data_len_only);
    Endings endings;
    const auto run = [&](Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log) {
        if (endings.add(forward(direction, from, to, log, out))) {
            from.shutdown();
            to.shutdown();
        }
    };
    {
        std::jthread upstream(
            [&] { run(Direction::BrokerToBrain, from_broker, to_brain, broker_lines); });
        run(Direction::BrainToBroker, from_brain, to_broker, brain_lines);
    }
    const Ending& ending = endings.deciding();
    if (ending.error)
        stop_on(out, *ending.error);
    out.print("closed", sender_name(ending.direction));
    out.exit(0);
}

}  // namespace qel::ipc::tool
