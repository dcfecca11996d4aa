// `qel-ipc proxy`: stands between a brain and its broker, passes every byte
// on as it comes, both ways, and prints one JSON line per frame that crossed.
//
// The proxy listens as a broker does and connects upstream as the brain
// does; the brain's Hello is passed on like any other frame, and the broker
// judges it. Each direction has a thread of its own that reads, writes what
// it read to the other side at once, and only then cuts frames out of those
// bytes for the log: the log never holds the bytes back, and a frame that
// does not decode costs a line, not the connection.
//
// A direction given a fault to play forwards frame by frame instead: each
// frame goes on once it is whole (held, spoilt, cut or left out as the fault
// says), so only those directions pay for it. With --keep-serving the
// listener stays bound and brains are served one after another, each with a
// connection upstream of its own.

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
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
#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "commands.hpp"
#include "event_json.hpp"
#include "json_lines.hpp"
#include "stats_json.hpp"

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
    // The proxy cut a frame on purpose and ended both connections.
    bool cut = false;
};

// The first end of either direction ends both connections, which ends the
// other direction too. The end that tells how the proxy exits is a cut the
// proxy made, else the first one met reading: a write that failed because
// the receiver had gone comes before the end of that receiver's own stream
// is read, and the stream's end says whether it closed between frames.
class Endings {
  public:
    // Whether the caller must now end both connections: after a cut or any
    // end met reading, and after a write that failed for another reason
    // than a receiver that has gone (whose own end is still to be read).
    bool add(Ending ending) {
        const std::lock_guard lock(mutex_);
        ending.after_shutdown = shut_;
        const bool shut_now = ending.cut || ending.reading || !receiver_gone(*ending.error);
        shut_ = shut_ || shut_now;
        endings_.push_back(std::move(ending));
        return shut_now;
    }

    // Called once both directions have ended.
    const Ending& deciding() const {
        for (const auto& ending : endings_) {
            if (ending.cut)
                return ending;
        }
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

// What crossed one way, for --stats: moved by that direction's thread alone
// with plain stores, read by any.
struct Crossed {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};

    void add(std::uint64_t frame_bytes) noexcept {
        frames.store(frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        bytes.store(bytes.load(std::memory_order_relaxed) + frame_bytes, std::memory_order_relaxed);
    }
    JsonValue json() const {
        return traffic_json(
            {frames.load(std::memory_order_relaxed), bytes.load(std::memory_order_relaxed)});
    }
};

struct ProxyCounts {
    Crossed brain_to_broker;
    Crossed broker_to_brain;
    std::atomic<std::uint64_t> brains{0};

    Crossed& of(Direction direction) {
        return direction == Direction::BrainToBroker ? brain_to_broker : broker_to_brain;
    }
    JsonValue json() const {
        return boost::json::object{{"brain>broker", brain_to_broker.json()},
                                   {"broker>brain", broker_to_brain.json()},
                                   {"brains", brains.load(std::memory_order_relaxed)}};
    }
};

// The faults that act on one direction.
struct Faults {
    std::optional<std::chrono::milliseconds> delay;
    std::optional<std::uint64_t> stall_after;
    std::optional<std::uint64_t> cut_after;
    std::optional<std::uint64_t> corrupt_after;
    std::optional<std::string> drop_kind;
    std::optional<std::uint64_t> drop_count;

    bool any() const noexcept {
        return delay || stall_after || cut_after || corrupt_after || drop_kind;
    }
};

bool acts_on(Ways ways, Direction direction) {
    switch (ways) {
        case Ways::None:
            return false;
        case Ways::Both:
            return true;
        case Ways::BrainToBroker:
            return direction == Direction::BrainToBroker;
        case Ways::BrokerToBrain:
            return direction == Direction::BrokerToBrain;
    }
    return false;
}

Faults faults_of(const ProxyFaults& all, Direction direction) {
    Faults faults;
    if (acts_on(all.delay_ways, direction))
        faults.delay = all.delay;
    if (acts_on(all.stall_ways, direction))
        faults.stall_after = all.stall_after;
    if (acts_on(all.cut_ways, direction))
        faults.cut_after = all.cut_after;
    if (acts_on(all.corrupt_ways, direction))
        faults.corrupt_after = all.corrupt_after;
    if (acts_on(all.drop_ways, direction)) {
        faults.drop_kind = all.drop_kind;
        faults.drop_count = all.drop_count;
    }
    return faults;
}

boost::json::object fault_line(std::int64_t t_us, Direction direction, std::string_view fault) {
    return {{"t_us", t_us}, {"dir", direction_name(direction)}, {"fault", json_text(fault)}};
}

// Frames held for --delay-ms: each written by a thread of this direction's
// own once its time has come, in the order they came, while the direction
// reads on.
class Delayed {
  public:
    Delayed(IpcWriteHalf& to, std::chrono::milliseconds delay)
        : to_(to), delay_(delay), writer_([this] { write_when_due(); }) {}
    Delayed(const Delayed&) = delete;
    Delayed& operator=(const Delayed&) = delete;
    ~Delayed() { finish(); }

    // False once a write has failed: error() tells why.
    bool push(std::vector<std::byte> frame) {
        const std::lock_guard lock(mutex_);
        if (failed_)
            return false;
        frames_.push_back({std::chrono::steady_clock::now() + delay_, std::move(frame)});
        changed_.notify_one();
        return true;
    }

    // Writes what is held, each at its time, and stops the writer.
    std::optional<IoError> finish() {
        {
            const std::lock_guard lock(mutex_);
            finishing_ = true;
            changed_.notify_one();
        }
        if (writer_.joinable())
            writer_.join();
        return error_;
    }

  private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::vector<std::byte> bytes;
    };

    void write_when_due() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return finishing_ || !frames_.empty(); });
            if (frames_.empty())
                return;
            Held held = std::move(frames_.front());
            frames_.pop_front();
            lock.unlock();
            std::this_thread::sleep_until(held.due);
            auto sent = write_all(to_, std::span<const std::byte>(held.bytes));
            lock.lock();
            if (!sent) {
                error_ = std::move(sent.error());
                failed_ = true;
                frames_.clear();
                return;
            }
        }
    }

    IpcWriteHalf& to_;
    const std::chrono::milliseconds delay_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Held> frames_;
    bool finishing_ = false;
    bool failed_ = false;
    std::optional<IoError> error_;
    std::thread writer_;
};

// One direction, bytes first: what a read brought goes on at once, and
// only then are frames cut from it for the log.
Ending forward(Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log,
               JsonLines& out, Crossed& crossed) {
    FrameCutter frames;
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
            else
                crossed.add(FRAME_HEADER_LEN + length);
            out.print(log.line(t_us, length, body));
        });
    }
}

// The frame's bytes as they go on: its length, then the body.
std::vector<std::byte> frame_bytes(std::string_view body) {
    std::vector<std::byte> bytes(FRAME_HEADER_LEN + body.size());
    const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    std::copy(header.begin(), header.end(), bytes.begin());
    std::memcpy(bytes.data() + FRAME_HEADER_LEN, body.data(), body.size());
    return bytes;
}

// Flips the first and the last byte of the body: its first is then no
// JSON value's and neither byte is text, so the body decodes as nothing,
// whatever it held. An empty body is no envelope already.
void spoil(std::vector<std::byte>& frame) {
    if (frame.size() == FRAME_HEADER_LEN)
        return;
    frame[FRAME_HEADER_LEN] ^= std::byte{0xff};
    if (frame.size() > FRAME_HEADER_LEN + 1)
        frame.back() ^= std::byte{0xff};
}

// One direction with faults: frame by frame, each frame going on once it
// is whole, as the faults say.
Ending forward_with_faults(Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log,
                           JsonLines& out, Crossed& crossed, const Faults& faults) {
    FrameCutter frames;
    std::vector<std::byte> buffer(READ_SIZE);
    std::optional<Delayed> delayed;
    if (faults.delay)
        delayed.emplace(to, *faults.delay);
    // Every frame read so far, passed on or not.
    std::uint64_t seen = 0;
    std::uint64_t dropped = 0;
    bool stalled = false;
    std::optional<Ending> ending;
    // Held frames go out before the direction's end is told.
    const auto end = [&](Ending e) -> Ending {
        if (delayed) {
            if (auto failed = delayed->finish(); failed && !e.cut)
                return {direction, false, std::move(*failed)};
        }
        return e;
    };
    const auto on_frame = [&](std::uint32_t length, const IoResult<std::string_view>& body) {
        if (ending)
            return;
        // Lines tell what crossed: a frame held back by a stall or left
        // out has its fault's line instead of its own.
        const std::int64_t t_us = monotonic_us();
        if (!body) {
            // Nothing after a length above the limit can be cut: the
            // receiver would end here too.
            out.print(log.line(t_us, length, body));
            ending = Ending{direction, true, body.error()};
            return;
        }
        const std::uint64_t index = seen++;
        if (stalled)
            return;
        if (faults.stall_after && index >= *faults.stall_after) {
            stalled = true;
            auto line = fault_line(t_us, direction, "stall");
            line["after"] = *faults.stall_after;
            out.print(line);
            return;
        }
        if (faults.drop_kind && (!faults.drop_count || dropped < *faults.drop_count)) {
            if (auto envelope = decode_envelope(*body);
                envelope && envelope->kind == *faults.drop_kind) {
                ++dropped;
                auto line = fault_line(t_us, direction, "drop");
                line["kind"] = json_text(envelope->kind);
                line["len"] = length;
                out.print(line);
                return;
            }
        }
        out.print(log.line(t_us, length, body));
        std::vector<std::byte> bytes = frame_bytes(*body);
        if (faults.cut_after && index >= *faults.cut_after) {
            const std::size_t half = bytes.size() / 2;
            auto line = fault_line(t_us, direction, "cut");
            line["after"] = *faults.cut_after;
            line["len"] = length;
            line["passed"] = half;
            if (delayed)
                delayed->push(std::vector<std::byte>(
                    bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(half)));
            else
                (void)write_all(to, std::span<const std::byte>(bytes).first(half));
            out.print(line);
            ending = Ending{direction, false, std::nullopt, false, true};
            return;
        }
        if (faults.corrupt_after && index == *faults.corrupt_after) {
            spoil(bytes);
            auto line = fault_line(t_us, direction, "corrupt");
            line["after"] = *faults.corrupt_after;
            line["len"] = length;
            out.print(line);
        }
        crossed.add(bytes.size());
        if (delayed) {
            auto line = fault_line(t_us, direction, "delay");
            line["ms"] = faults.delay->count();
            out.print(line);
            if (!delayed->push(std::move(bytes)))
                ending = Ending{direction, false, delayed->finish()};
            return;
        }
        if (auto sent = write_all(to, std::span<const std::byte>(bytes)); !sent)
            ending = Ending{direction, false, std::move(sent.error())};
    };
    for (;;) {
        auto got = from.read(std::span(buffer));
        if (!got && got.error().kind() == ErrorKind::Interrupted)
            continue;
        if (!got)
            return end({direction, true, std::move(got.error())});
        if (*got == 0) {
            if (frames.between_frames())
                return end({direction, true, std::nullopt});
            return end({direction, true, short_read()});
        }
        frames.feed(std::span<const std::byte>(buffer).first(*got), on_frame);
        if (ending)
            return end(std::move(*ending));
    }
}

// One brain and its connection upstream, until either side ends. The end
// that decides is returned.
Ending serve(IpcStream brain, IpcStream broker, const ProxyArgs& args, JsonLines& out,
             ProxyCounts& counts) {
    auto [from_brain, to_brain] = split(std::move(brain));
    auto [from_broker, to_broker] = split(std::move(broker));
    FrameLog brain_lines(Direction::BrainToBroker, args.data_len_only);
    FrameLog broker_lines(Direction::BrokerToBrain, args.data_len_only);
    Endings endings;
    const auto run = [&](Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log) {
        const Faults faults = faults_of(args.faults, direction);
        Crossed& crossed = counts.of(direction);
        Ending ending = faults.any()
                            ? forward_with_faults(direction, from, to, log, out, crossed, faults)
                            : forward(direction, from, to, log, out, crossed);
        if (endings.add(std::move(ending))) {
            from.shutdown();
            to.shutdown();
        }
    };
    {
        std::jthread upstream(
            [&] { run(Direction::BrokerToBrain, from_broker, to_brain, broker_lines); });
        run(Direction::BrainToBroker, from_brain, to_broker, brain_lines);
    }
    return endings.deciding();
}

[[noreturn]] void stop_on(JsonLines& out, const IoError& error) {
    out.print_error(error);
    out.exit(1);
}

// The line that tells how a brain left a proxy that keeps serving.
boost::json::object left_json(const Ending& ending) {
    if (ending.cut)
        return {{"brain", "left"}, {"reason", "cut"}};
    if (ending.error)
        return {{"brain", "left"}, {"reason", "error"}, {"error", error_json(*ending.error)}};
    if (ending.direction == Direction::BrainToBroker)
        return {{"brain", "left"}, {"reason", "closed"}};
    return {{"brain", "left"}, {"reason", "broker_closed"}};
}

[[noreturn]] void keep_serving(IpcListener listener, const ProxyArgs& args, JsonLines& out,
                               ProxyCounts& counts) {
    for (;;) {
        auto brain = listener.accept();
        if (!brain)
            stop_on(out, brain.error());
        auto broker = qel::ipc::connect(args.upstream);
        if (!broker) {
            // This brain cannot be served; the next may be, once the
            // broker is back.
            out.print(
                boost::json::object{{"brain", "refused"}, {"error", error_json(broker.error())}});
            continue;
        }
        counts.brains.fetch_add(1, std::memory_order_relaxed);
        out.print(boost::json::object{{"brain", "connected"}});
        out.print(left_json(serve(std::move(*brain), std::move(*broker), args, out, counts)));
    }
}

}  // namespace

void run_proxy(const ProxyArgs& args) {
    JsonLines out;
    ProxyCounts counts;
    if (args.stats_every)
        out.print_every(*args.stats_every);
    if (args.stats || args.stats_every)
        out.print_at_exit("stats", [&counts] { return counts.json(); });
    auto listener = qel::ipc::bind(args.listen);
    if (!listener)
        stop_on(out, listener.error());
    if (args.keep_serving)
        keep_serving(std::move(*listener), args, out, counts);
    std::optional<IpcStream> brain;
    {
        // One brain: the name is given up once it is taken, so a second one
        // is refused rather than left waiting.
        IpcListener once = std::move(*listener);
        auto accepted = once.accept();
        if (!accepted)
            stop_on(out, accepted.error());
        brain.emplace(std::move(*accepted));
    }
    auto broker = qel::ipc::connect(args.upstream);
    if (!broker)
        stop_on(out, broker.error());
    counts.brains.fetch_add(1, std::memory_order_relaxed);
    const Ending ending = serve(std::move(*brain), std::move(*broker), args, out, counts);
    if (ending.cut) {
        out.print("closed", "proxy");
        out.exit(0);
    }
    if (ending.error)
        stop_on(out, *ending.error);
    out.print("closed", sender_name(ending.direction));
    out.exit(0);
}

}  // namespace qel::ipc::tool
