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
// says), so only those directions pay for it. Whatever a fault holds is
// bounded: a stall stops reading, so its sender meets the back-pressure of
// a receiver that stopped reading, and a delay holds at most
// MAX_DELAYED_BYTES before it stops reading too. With --keep-serving the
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
#include <random>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/io/stream.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "capture.hpp"
#include "commands.hpp"
#include "frame_log.hpp"
#include "json_lines.hpp"
#include "stats_json.hpp"

namespace qel::ipc::tool {

namespace {

using Clock = std::chrono::steady_clock;

// As much as one read takes: a frame larger than this is passed on in pieces.
constexpr std::size_t READ_SIZE = 64 * 1024;

// The most a delay holds for one direction, frames with their lengths: past
// it the direction stops reading until the oldest has gone on, so a sender
// that outruns the delay meets back-pressure. A frame larger than the bound
// is held alone.
constexpr std::size_t MAX_DELAYED_BYTES = 4 * 1024 * 1024;

// What a cut passes to a receiver that was between two frames: the start of
// a length, so that it too reads a frame cut short rather than a close.
constexpr std::size_t CUT_LENGTH_BYTES = 2;

// How long a cut leaves the other direction to pass its part and end on its
// own before both connections are shut under it: it may be blocked writing
// to a peer that does not read.
constexpr auto CUT_GRACE = std::chrono::milliseconds(500);

// The side whose bytes a direction reads.
boost::json::string_view sender_name(Direction direction) {
    return direction == Direction::BrainToBroker ? "brain" : "broker";
}

std::int64_t monotonic_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

// How one direction ended: met reading (its sender closed, or the read
// failed) or writing (the receiver could not take the bytes), and the error
// unless its sender closed between two frames.
struct Ending {
    Direction direction;
    bool reading;
    std::optional<IoError> error;
    // The proxy had already ended the connections: this end may be its echo.
    bool after_shutdown = false;
    // The proxy cut the connection on purpose.
    bool cut = false;
};

Ending cut_ending(Direction direction) {
    return {direction, false, std::nullopt, false, true};
}

// What the two directions of one brain's connection share: how each ended,
// and whether the connection is being cut. The first end of either
// direction ends both connections, which ends the other direction too.
//
//   state     | reads          | a stalled direction | next
//   ----------+----------------+---------------------+-----------------------
//   open      | go on          | waits               | ended (an end met reading,
//             |                |                     | or a write that failed for
//             |                |                     | another reason than a gone
//             |                |                     | receiver), or cutting
//   cutting   | return zero    | wakes, passes the   | ended, once both have
//             | (reads stopped)| start of a length   | ended or CUT_GRACE passed
//   ended     | return zero    | wakes and ends      | -
//             | (shut down)    |                     |
//
// The end that tells how the proxy exits is a cut the proxy made, else the
// first one met reading: a write that failed because the receiver had gone
// comes before the end of that receiver's own stream is read, and the
// stream's end says whether it closed between frames.
class Turn {
  public:
    Turn(IpcWriteHalf& to_brain, IpcWriteHalf& to_broker)
        : to_brain_(to_brain), to_broker_(to_broker) {}

    // Whether the caller must now end both connections: after a cut or any
    // end met reading, and after a write that failed for another reason
    // than a receiver that has gone (whose own end is still to be read).
    bool add(Ending ending) {
        const std::lock_guard lock(mutex_);
        ending.after_shutdown = ended_;
        const bool end_now = ending.cut || ending.reading || !receiver_gone(*ending.error);
        ended_ = ended_ || end_now;
        endings_.push_back(std::move(ending));
        changed_.notify_all();
        return end_now;
    }

    // Asks both directions to end in a cut: each one's read returns zero,
    // it passes its receiver the start of a length if that receiver was
    // between frames, and ends. Once is enough; later calls do nothing.
    void cut() {
        {
            const std::lock_guard lock(mutex_);
            if (cutting_)
                return;
            cutting_ = true;
            changed_.notify_all();
        }
        to_brain_.stop_reads();
        to_broker_.stop_reads();
    }

    bool cutting() const {
        const std::lock_guard lock(mutex_);
        return cutting_;
    }

    // Waits until the connection is ending (ended or cutting) or the
    // deadline (none: without limit) has passed; true when it is ending.
    bool wait_for_end(std::optional<Clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        const auto ending = [&] { return ended_ || cutting_; };
        if (!deadline) {
            changed_.wait(lock, ending);
            return true;
        }
        return changed_.wait_until(lock, *deadline, ending);
    }

    // Waits until both directions have ended, or the deadline.
    void wait_for_both(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return endings_.size() >= 2; });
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

    IpcWriteHalf& to_brain_;
    IpcWriteHalf& to_broker_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool cutting_ = false;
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
    std::chrono::milliseconds jitter{0};
    std::optional<std::uint64_t> stall_after;
    std::optional<std::chrono::milliseconds> stall_after_time;
    std::optional<std::chrono::milliseconds> stall_for;
    std::optional<std::uint64_t> swallow_after;
    std::optional<std::uint64_t> cut_after;
    std::optional<std::uint64_t> corrupt_after;
    std::optional<std::string> drop_kind;
    std::optional<std::uint64_t> drop_count;

    bool any() const noexcept {
        return delay || stall_after || stall_after_time || swallow_after || cut_after ||
               corrupt_after || drop_kind;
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
    if (acts_on(all.delay_ways, direction)) {
        faults.delay = all.delay;
        faults.jitter = all.jitter;
    }
    if (acts_on(all.stall_ways, direction)) {
        faults.stall_after = all.stall_after;
        faults.stall_after_time = all.stall_after_time;
        faults.stall_for = all.stall_for;
    }
    if (acts_on(all.swallow_ways, direction))
        faults.swallow_after = all.swallow_after;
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
// reads on, MAX_DELAYED_BYTES at most.
class Delayed {
  public:
    Delayed(IpcWriteHalf& to, std::chrono::milliseconds delay, Direction direction,
            Capture* capture)
        : to_(to), delay_(delay), direction_(direction), capture_(capture), writer_([this] {
              write_when_due();
          }) {}
    Delayed(const Delayed&) = delete;
    Delayed& operator=(const Delayed&) = delete;
    ~Delayed() { finish(); }

    // Waits while the frame would take the held bytes past the bound; the
    // frame is due `delay` from now (the delay's own when absent), or when
    // the one before it is, if that is later: order is kept. False once a
    // write has failed (finish() tells why) or the frames were dropped.
    bool push(std::vector<std::byte> frame,
              std::optional<std::chrono::milliseconds> delay = std::nullopt) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] {
            return failed_ || dropped_ || held_bytes_ == 0 ||
                   held_bytes_ + frame.size() <= MAX_DELAYED_BYTES;
        });
        if (failed_ || dropped_)
            return false;
        held_bytes_ += frame.size();
        last_due_ = std::max(last_due_, Clock::now() + delay.value_or(delay_));
        frames_.push_back({last_due_, std::move(frame)});
        changed_.notify_one();
        return true;
    }

    // Writes what is held, each at its time, and stops the writer.
    std::optional<IoError> finish() {
        stop(false);
        return error_;
    }

    // Stops the writer once the write under way is done, dropping what is
    // held: the receiver is then between frames.
    void drop() { stop(true); }

  private:
    struct Held {
        Clock::time_point due;
        std::vector<std::byte> bytes;
    };

    void stop(bool drop) {
        {
            const std::lock_guard lock(mutex_);
            finishing_ = true;
            if (drop) {
                dropped_ = true;
                frames_.clear();
                held_bytes_ = 0;
                room_.notify_all();
            }
            changed_.notify_one();
        }
        if (writer_.joinable())
            writer_.join();
    }

    void write_when_due() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return finishing_ || !frames_.empty(); });
            if (frames_.empty())
                return;
            const auto due = frames_.front().due;
            // A drop while waiting for the time lets go at once.
            if (changed_.wait_until(lock, due, [&] { return dropped_; }))
                return;
            Held held = std::move(frames_.front());
            frames_.pop_front();
            lock.unlock();
            auto sent = write_all(to_, std::span<const std::byte>(held.bytes));
            if (sent && capture_ != nullptr)
                capture_->passed(direction_, monotonic_us(), held.bytes);
            lock.lock();
            held_bytes_ -= held.bytes.size();
            room_.notify_all();
            if (!sent) {
                error_ = std::move(sent.error());
                failed_ = true;
                frames_.clear();
                held_bytes_ = 0;
                room_.notify_all();
                return;
            }
        }
    }

    IpcWriteHalf& to_;
    const std::chrono::milliseconds delay_;
    const Direction direction_;
    Capture* const capture_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable room_;
    std::deque<Held> frames_;
    std::size_t held_bytes_ = 0;
    Clock::time_point last_due_{};
    bool finishing_ = false;
    bool failed_ = false;
    bool dropped_ = false;
    std::optional<IoError> error_;
    std::thread writer_;
};

// The part of a cut that falls to one direction, once its reads have
// stopped: a receiver between frames gets the start of a length, so that it
// reads a frame cut short; one inside a frame has one cut short already.
Ending end_in_cut(Direction direction, IpcWriteHalf& to, bool between_frames, JsonLines& out,
                  Capture* capture) {
    auto line = fault_line(monotonic_us(), direction, "cut");
    std::size_t passed = 0;
    if (between_frames) {
        const std::byte start[CUT_LENGTH_BYTES] = {};
        if (write_all(to, std::span<const std::byte>(start))) {
            passed = CUT_LENGTH_BYTES;
            if (capture != nullptr)
                capture->passed(direction, monotonic_us(), start);
        }
    }
    line["passed"] = passed;
    out.print(line);
    return cut_ending(direction);
}

// One direction, bytes first: what a read brought goes on at once, and
// only then are frames cut from it for the log.
Ending forward(Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log,
               JsonLines& out, Crossed& crossed, Turn& turn, Capture* capture) {
    FrameCutter frames;
    std::optional<IoError> too_large;
    std::vector<std::byte> buffer(READ_SIZE);
    for (;;) {
        auto got = from.read(std::span(buffer));
        if (!got && got.error().kind() == ErrorKind::Interrupted)
            continue;
        if ((!got || *got == 0) && turn.cutting())
            return end_in_cut(direction, to, frames.between_frames(), out, capture);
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
        if (capture != nullptr)
            capture->passed(direction, t_us, piece);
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
// The cutter cut the body, so its length is within the bound.
std::vector<std::byte> frame_bytes(std::string_view body) {
    std::vector<std::byte> bytes(FRAME_HEADER_LEN + body.size());
    std::ranges::copy(std::as_bytes(std::span(body)), bytes.begin() + FRAME_HEADER_LEN);
    [[maybe_unused]] const auto sealed = seal_frame(bytes);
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
class FaultedForward {
  public:
    FaultedForward(Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log,
                   JsonLines& out, Crossed& crossed, Turn& turn, const Faults& faults,
                   Clock::time_point started, Capture* capture)
        : started_(started),
          capture_(capture),
          direction_(direction),
          from_(from),
          to_(to),
          log_(log),
          out_(out),
          crossed_(crossed),
          turn_(turn),
          faults_(faults) {
        if (faults_.delay)
            delayed_.emplace(to_, *faults_.delay, direction_, capture_);
    }

    Ending run() {
        std::vector<std::byte> buffer(READ_SIZE);
        for (;;) {
            if (stalled_) {
                // Nothing more is read: the sender meets back-pressure, as
                // from a receiver that stopped reading, until the stall's
                // time is over or the connection ends.
                std::optional<Clock::time_point> until;
                if (faults_.stall_for)
                    until = stall_began_ + *faults_.stall_for;
                if (turn_.wait_for_end(until)) {
                    if (turn_.cutting())
                        return end_in_cut_now();
                    return end({direction_, true, std::nullopt});
                }
                resume();
                if (ending_)
                    return end(std::move(*ending_));
                continue;
            }
            // A stall by time comes while the direction waits to read.
            std::optional<Clock::time_point> stall_at;
            if (faults_.stall_after_time && !stall_done_)
                stall_at = started_ + *faults_.stall_after_time;
            auto got = from_.read(std::span(buffer), stall_at);
            if (!got && got.error() == socket_read_deadline_elapsed()) {
                auto line = fault_line(monotonic_us(), direction_, "stall");
                line["after_ms"] = faults_.stall_after_time->count();
                begin_stall(line);
                continue;
            }
            if (!got && got.error().kind() == ErrorKind::Interrupted)
                continue;
            if ((!got || *got == 0) && turn_.cutting())
                return end_in_cut_now();
            if (!got)
                return end({direction_, true, std::move(got.error())});
            if (*got == 0) {
                if (frames_.between_frames())
                    return end({direction_, true, std::nullopt});
                return end({direction_, true, short_read()});
            }
            frames_.feed(std::span<const std::byte>(buffer).first(*got),
                         [&](std::uint32_t length, const IoResult<std::string_view>& body) {
                             on_frame(length, body);
                         });
            if (ending_)
                return end(std::move(*ending_));
        }
    }

  private:
    // Held frames go out before the direction's end is told.
    Ending end(Ending e) {
        if (delayed_) {
            if (auto failed = delayed_->finish(); failed && !e.cut)
                return {direction_, false, std::move(*failed)};
        }
        return e;
    }

    // The connection is cut under this direction: what a delay holds is
    // lost with it, and the receiver, between frames, gets the start of a
    // length.
    Ending end_in_cut_now() {
        if (delayed_)
            delayed_->drop();
        return end_in_cut(direction_, to_, true, out_, capture_);
    }

    void on_frame(std::uint32_t length, const IoResult<std::string_view>& body) {
        if (ending_)
            return;
        // Lines tell what crossed: a frame held back by a stall or left
        // out has its fault's line instead of its own.
        const std::int64_t t_us = monotonic_us();
        if (!body) {
            // Nothing after a length above the limit can be cut: the
            // receiver would end here too.
            out_.print(log_.line(t_us, length, body));
            ending_ = Ending{direction_, true, body.error()};
            return;
        }
        const std::uint64_t index = seen_++;
        if (!stalled_ && !stall_done_ && faults_.stall_after && index >= *faults_.stall_after) {
            // This frame and what came with it are not passed on, and
            // nothing more is read.
            auto line = fault_line(t_us, direction_, "stall");
            line["after"] = *faults_.stall_after;
            begin_stall(line);
        }
        if (stalled_) {
            // Held for the stall's end: what one read brought, at most.
            held_.push_back({length, std::string(*body), index});
            return;
        }
        pass_frame(t_us, length, *body, index);
    }

    void begin_stall(boost::json::object& line) {
        stalled_ = true;
        stall_done_ = true;
        stall_began_ = Clock::now();
        out_.print(line);
    }

    // The stall's time is over: the frames it held go on, each with its
    // line, and reading goes on.
    void resume() {
        stalled_ = false;
        auto line = fault_line(monotonic_us(), direction_, "resume");
        line["held"] = held_.size();
        out_.print(line);
        while (!held_.empty() && !ending_) {
            const Held frame = std::move(held_.front());
            held_.pop_front();
            pass_frame(monotonic_us(), frame.length, frame.body, frame.index);
        }
        held_.clear();
    }

    // A whole frame past the stall, as the other faults say.
    void pass_frame(std::int64_t t_us, std::uint32_t length, std::string_view body_text,
                    std::uint64_t index) {
        const IoResult<std::string_view> body(body_text);
        if (swallowing_)
            return;
        if (faults_.swallow_after && index >= *faults_.swallow_after) {
            swallowing_ = true;
            auto line = fault_line(t_us, direction_, "swallow");
            line["after"] = *faults_.swallow_after;
            out_.print(line);
            return;
        }
        if (faults_.drop_kind && (!faults_.drop_count || dropped_ < *faults_.drop_count)) {
            if (auto envelope = decode_envelope(*body);
                envelope && envelope->kind == *faults_.drop_kind) {
                ++dropped_;
                auto line = fault_line(t_us, direction_, "drop");
                line["kind"] = json_text(envelope->kind);
                line["len"] = length;
                out_.print(line);
                return;
            }
        }
        out_.print(log_.line(t_us, length, body));
        std::vector<std::byte> bytes = frame_bytes(*body);
        if (faults_.cut_after && index >= *faults_.cut_after) {
            const std::size_t half = bytes.size() / 2;
            auto line = fault_line(t_us, direction_, "cut");
            line["after"] = *faults_.cut_after;
            line["len"] = length;
            line["passed"] = half;
            bytes.resize(half);
            if (delayed_)
                delayed_->push(std::move(bytes));
            else
                (void)pass(bytes);
            out_.print(line);
            ending_ = cut_ending(direction_);
            return;
        }
        if (faults_.corrupt_after && index == *faults_.corrupt_after) {
            spoil(bytes);
            auto line = fault_line(t_us, direction_, "corrupt");
            line["after"] = *faults_.corrupt_after;
            line["len"] = length;
            out_.print(line);
        }
        crossed_.add(bytes.size());
        if (delayed_) {
            // With --jitter-ms, each frame's own delay.
            const auto delay = *faults_.delay + std::chrono::milliseconds(
                                                    std::uniform_int_distribution<std::int64_t>(
                                                        0, faults_.jitter.count())(random_));
            auto line = fault_line(t_us, direction_, "delay");
            line["ms"] = delay.count();
            out_.print(line);
            if (!delayed_->push(std::move(bytes), delay))
                ending_ = Ending{direction_, false, delayed_->finish()};
            return;
        }
        if (auto sent = pass(bytes); !sent)
            ending_ = Ending{direction_, false, std::move(sent.error())};
    }

    // The bytes to the receiver, and to the capture once they are its.
    IoResult<void> pass(std::span<const std::byte> bytes) {
        auto sent = write_all(to_, bytes);
        if (sent && capture_ != nullptr)
            capture_->passed(direction_, monotonic_us(), bytes);
        return sent;
    }

    // A frame a stall holds.
    struct Held {
        std::uint32_t length;
        std::string body;
        std::uint64_t index;
    };

    // When the brain's turn began, which times count from.
    const Clock::time_point started_;
    Capture* const capture_;
    Direction direction_;
    IpcReadHalf& from_;
    IpcWriteHalf& to_;
    FrameLog& log_;
    JsonLines& out_;
    Crossed& crossed_;
    Turn& turn_;
    const Faults& faults_;
    FrameCutter frames_;
    std::deque<Held> held_;
    std::minstd_rand random_{std::random_device{}()};
    Clock::time_point stall_began_;
    // A brain's turn has one stall at most.
    bool stall_done_ = false;
    std::optional<Delayed> delayed_;
    // Every frame read so far, passed on or not.
    std::uint64_t seen_ = 0;
    std::uint64_t dropped_ = 0;
    bool stalled_ = false;
    bool swallowing_ = false;
    std::optional<Ending> ending_;
};

// One brain and its connection upstream, until either side ends. The end
// that decides is returned.
Ending serve(IpcStream brain, IpcStream broker, const ProxyArgs& args, bool faulted, JsonLines& out,
             ProxyCounts& counts, Capture* capture) {
    const auto started = Clock::now();
    if (capture != nullptr)
        capture->connected(monotonic_us());
    auto [from_brain, to_brain] = split(std::move(brain));
    auto [from_broker, to_broker] = split(std::move(broker));
    FrameLog brain_lines(Direction::BrainToBroker, args.data_len_only);
    FrameLog broker_lines(Direction::BrokerToBrain, args.data_len_only);
    Turn turn(to_brain, to_broker);
    const auto run = [&](Direction direction, IpcReadHalf& from, IpcWriteHalf& to, FrameLog& log) {
        const Faults faults = faulted ? faults_of(args.faults, direction) : Faults{};
        Crossed& crossed = counts.of(direction);
        Ending ending = faults.any()
                            ? FaultedForward(direction, from, to, log, out, crossed, turn, faults,
                                             started, capture)
                                  .run()
                            : forward(direction, from, to, log, out, crossed, turn, capture);
        const bool cut = ending.cut;
        if (turn.add(std::move(ending))) {
            if (cut) {
                // The other direction passes its part of the cut before the
                // connections are shut.
                turn.cut();
                turn.wait_for_both(Clock::now() + CUT_GRACE);
            }
            from.shutdown();
            to.shutdown();
        }
    };
    {
        std::jthread upstream(
            [&] { run(Direction::BrokerToBrain, from_broker, to_brain, broker_lines); });
        run(Direction::BrainToBroker, from_brain, to_broker, brain_lines);
    }
    return turn.deciding();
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

// How long a brain sent away is given to hear why and close.
constexpr auto SEND_AWAY_LINGER = std::chrono::seconds(1);

// A brain the proxy cannot serve, for the broker cannot be reached, is told
// so as a broker ends a connection itself: a "goodbye" with the reason,
// which the brain library makes the end of the stream, ConnectionAborted
// "broker ended the connection: the proxy could not reach its broker: ...",
// where a bare close would read as the broker closing between frames. What
// the brain sends meanwhile is read and thrown away, so that its writes
// succeed and its next read is the goodbye, until it closes or
// SEND_AWAY_LINGER has passed.
void send_away(IpcStream brain, const IoError& why) {
    const Goodbye goodbye{.reason = "the proxy could not reach its broker: " + why.message(),
                          .write_queue_bytes = std::nullopt};
    // A fresh connection takes so small a frame at once.
    if (!write_frame(brain, Envelope(std::string(Goodbye::KIND), encode_record(goodbye))))
        return;
    auto [reader, writer] = split(std::move(brain));
    const auto deadline = Clock::now() + SEND_AWAY_LINGER;
    std::vector<std::byte> buffer(READ_SIZE);
    for (;;) {
        auto got = reader.read(std::span(buffer), deadline);
        if (!got && got.error().kind() == ErrorKind::Interrupted)
            continue;
        if (!got || *got == 0)
            return;
    }
}

// Whether the faults act on the brain with this number, counted from 1.
bool faulted(const ProxyArgs& args, std::uint64_t brain) {
    return !args.fault_every || brain % *args.fault_every == 0;
}

[[noreturn]] void keep_serving(IpcListener bound, const ProxyArgs& args, JsonLines& out,
                               ProxyCounts& counts, Capture* capture) {
    std::optional<IpcListener> listener(std::move(bound));
    for (;;) {
        auto brain = listener->accept();
        if (!brain)
            stop_on(out, brain.error());
        auto broker = qel::ipc::connect(args.upstream);
        if (!broker) {
            // This brain cannot be served; the next may be, once the
            // broker is back.
            send_away(std::move(*brain), broker.error());
            out.print(
                boost::json::object{{"brain", "refused"}, {"error", error_json(broker.error())}});
            continue;
        }
        const std::uint64_t number = counts.brains.fetch_add(1, std::memory_order_relaxed) + 1;
        const bool faults = faulted(args, number);
        out.print(boost::json::object{{"brain", "connected"}});
        out.print(left_json(
            serve(std::move(*brain), std::move(*broker), args, faults, out, counts, capture)));
        if (faults && args.down_for) {
            // As a broker that restarts: brains that connect meanwhile are
            // refused, as when nobody holds the name.
            listener.reset();
            out.print(boost::json::object{{"proxy", "down"}, {"ms", args.down_for->count()}});
            std::this_thread::sleep_for(*args.down_for);
            auto again = qel::ipc::bind(args.listen);
            if (!again)
                stop_on(out, again.error());
            listener.emplace(std::move(*again));
            out.print(boost::json::object{{"proxy", "up"}});
        }
    }
}

}  // namespace

void run_proxy(const ProxyArgs& args) {
    // The lines only tell what crosses: a reader of them that has gone
    // stops the lines, never the forwarding.
    JsonLines out(OnOutputClosed::KeepGoing);
    ProxyCounts counts;
    if (args.stats_every)
        out.print_every(*args.stats_every);
    if (args.stats || args.stats_every)
        out.print_at_exit("stats", [&counts] { return counts.json(); });
    Capture* capture = nullptr;
    if (args.capture) {
        auto opened = Capture::open(*args.capture);
        if (!opened)
            stop_on(out, opened.error());
        capture = *opened;
    }
    auto listener = qel::ipc::bind(args.listen);
    if (!listener)
        stop_on(out, listener.error());
    if (args.keep_serving)
        keep_serving(std::move(*listener), args, out, counts, capture);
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
    if (!broker) {
        send_away(std::move(*brain), broker.error());
        stop_on(out, broker.error());
    }
    counts.brains.fetch_add(1, std::memory_order_relaxed);
    const Ending ending =
        serve(std::move(*brain), std::move(*broker), args, faulted(args, 1), out, counts, capture);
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
