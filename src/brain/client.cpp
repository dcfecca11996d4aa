#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/transport/handshake.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "brain/errors.hpp"
#include "brain/reader_thread.hpp"
#include "codec/frame_queue.hpp"
#include "codec/frame_reader.hpp"
#include "frame/envelope_reader.hpp"
#include "frame/json_memory.hpp"
#include "io/no_throw.hpp"
#include "io/platform.hpp"
#include "io/tally.hpp"
#include "msg/compact_frame.hpp"
#include "msg/flat_record.hpp"

namespace qel::ipc {

using detail::ReaderRecord;
using detail::Tally;
using detail::TrafficTally;

// Named, not anonymous: the client's state holds them.
namespace detail {

// What the reader thread and the client share: the reader's receive blocks
// and the queue. The blocks outlive every frame in the queue.
struct ReceiveLink {
    explicit ReceiveLink(std::optional<std::size_t> max_queued_bytes) : queue(max_queued_bytes) {}
    ReceivePool pool;
    FrameQueue queue;
    // Moved by the reader alone.
    TrafficTally received;
    Tally bodies_refused;
    ReaderRecord reader;
};

// The client's end of the link: dropping it closes the queue, which ends
// the reader at its next frame.
class LinkEnd {
  public:
    explicit LinkEnd(std::shared_ptr<ReceiveLink> link) : link_(std::move(link)) {}
    LinkEnd(const LinkEnd&) = delete;
    LinkEnd& operator=(const LinkEnd&) = delete;
    ~LinkEnd() {
        link_->queue.close();
        // The readiness handle goes with the client, even while a reader
        // left running keeps the queue.
        link_->queue.drop_readiness();
    }
    FrameQueue& queue() const noexcept { return link_->queue; }
    ReceivePool& pool() const noexcept { return link_->pool; }
    const ReceiveLink& shared() const noexcept { return *link_; }
    ReaderRecord& reader_record() const noexcept { return link_->reader; }

  private:
    std::shared_ptr<ReceiveLink> link_;
};

}  // namespace detail

namespace {

constexpr platform::ThreadName READER_THREAD_NAME = "pump-ipc-reader";

// Runs on "pump-ipc-reader". Owns its read half and the receive blocks; it
// shares only the link with the client.
// Hands the reader's last error over, once, and records how it ended: on
// that error, or stopped by a client that is gone already.
void end_reader_on(detail::ReceiveLink& link, IoError error) {
    IoError why = detail::copy_for_record(error);
    if (link.queue.push_error(std::move(error)))
        link.reader.ended(ReaderState::Ended, std::move(why));
}

void reader_loop(IpcReadHalf reader, std::shared_ptr<detail::ReceiveLink> link) {
    platform::name_this_thread(READER_THREAD_NAME);
    detail::write_reader_line("PUMP_IPC_READER: spawned\n");
    try {
        FrameReader frames(reader, link->pool);
        // A closed queue means the client was dropped.
        while (link->queue.wait_for_room()) {
            auto frame = frames.next();
            if (!frame) {
                // The first read error is handed over exactly once.
                end_reader_on(*link, std::move(frame.error()));
                break;
            }
            link->received.add_frame(FRAME_HEADER_LEN + frame->body().size());
            // Decoded by the owner where it lies. A data frame is passed on
            // by its shape alone: its text is checked by the owner's decoding
            // of it, which reads every byte anyway, and a text that turns out
            // to be no JSON ends the reading there (State::end_reading).
            // Anything else is checked here.
            // A frame that the same read brought is pushed next, at once: an
            // owner asleep is woken once for all of them, at the last.
            const bool another_follows = frames.holds_frame();
            if (compact::parse_to_end(frame->body()) || flat::has_shape(frame->body()) ||
                surely_an_envelope(frame->body())) {
                if (!link->queue.push(std::move(*frame), another_follows))
                    break;
                continue;
            }
            auto envelope = QueuedFrame::decode(*frame);
            // The block goes back on this thread, which owns it.
            frame->reset();
            if (!envelope) {
                // A body that is no envelope is a read error like any other.
                link->bodies_refused.add();
                end_reader_on(*link, std::move(envelope.error()));
                break;
            }
            if (!link->queue.push(std::move(*envelope), another_follows))
                break;
        }
    } catch (const std::bad_alloc&) {
        // Memory that cannot be had ends the reader like a read error; the
        // owner hears of it once, as it would of any other.
        end_reader_on(*link, out_of_memory());
    }
    // Any other way out: the client closed the queue or was dropped.
    link->reader.stopped();
    detail::write_reader_line("PUMP_IPC_READER: exited\n");
    // Only after the last line does the client see the reader ended.
    link->queue.finish();
}

}  // namespace

ReaderLineHook set_reader_line_hook(ReaderLineHook hook) noexcept {
    return detail::reader_line_hook.exchange(hook, std::memory_order_acq_rel);
}

namespace {

[[noreturn]] void abort_with(const char* message, const char* detail) {
    std::fprintf(stderr, "%s: %s\n", message, detail);
    std::abort();
}

}  // namespace

// Everything a client holds. What the owner's side keeps between calls
// (the frame being written, the memory a request is built in, the reader of
// envelopes that arrive undecoded) means that a request and its answer need
// no allocation.
struct BrainClient::State {
    // A request's body larger than this is not kept for the next one.
    static constexpr std::size_t KEPT_BODY = 64 * 1024;

    State(std::shared_ptr<detail::ReceiveLink> shared, IpcWriteHalf write_half,
          std::optional<std::chrono::nanoseconds> timeout)
        : link(std::move(shared)), writer(std::move(write_half)), read_timeout(timeout) {}

    // The next frame the reader queued, or why there is none.
    IoResult<QueuedFrame> recv_frame(Deadline deadline);
    IoResult<BrainEvent> next_event(Deadline deadline);
    // The frame queued now, if any; never waits.
    IoResult<std::optional<QueuedFrame>> try_recv_frame();
    IoResult<std::optional<BrainEvent>> try_next_event();
    // The event a frame carries; nothing for a repeated sequence number.
    std::optional<IoResult<BrainEvent>> take_event(QueuedFrame& frame);
    // Sends the frame whose body `append(body)` writes into the kept body.
    template <class Append>
    IoResult<void> send_body(Append&& append);
    void close() noexcept;
    // Counts what the intake made of one frame.
    void count(const std::optional<IoResult<BrainEvent>>& outcome) noexcept;
    // A frame passed on unchecked is no envelope: the reading ends there,
    // as if the reader had found it. Gives the error back.
    IoError end_reading(IoError why) noexcept;
    // The envelope a frame passed on as its bytes holds, where it lies.
    IoResult<EnvelopeView> read_envelope(std::string_view body);

    detail::LinkEnd link;
    // The broker said goodbye: that was the reader's last word, whatever
    // the reader reads after it.
    bool goodbye_heard = false;
    // Empty once closed; every send then fails with closed_error.
    std::optional<IpcWriteHalf> writer;
    std::optional<IoError> closed_error;
    // Declared after the link: on a drop the thread is let go before the
    // queue closes.
    ReaderThread reader_thread;
    std::optional<std::chrono::nanoseconds> read_timeout;
    EventIntake intake;
    std::string request_body;
    // A request's record is built here; one larger than the first block
    // takes memory that goes back after a few requests.
    detail::KeptArena request_memory{1024};
    EnvelopeReader envelopes;

    // Moved by the owner alone, read by stats() from anywhere.
    TrafficTally sent;
    std::array<Tally, BROKER_TO_BRAIN_KINDS.size() + 1> events;
    Tally repeats_skipped;
    Tally gaps;
    Tally payloads_refused;
    // Payloads of the program's own records that did not decode.
    Tally own_payloads_refused;
    Tally bodies_refused;
    Tally keepalives;
    // Keep-alives whose payload did not decode.
    Tally keepalives_refused;
};

void BrainClient::State::count(const std::optional<IoResult<BrainEvent>>& outcome) noexcept {
    // The last place stands for kinds nobody knows (Unrecognised).
    if (outcome && *outcome) {
        if (std::holds_alternative<KeepAlive>(**outcome))
            keepalives.add();
        else if (std::holds_alternative<Unrecognised>(**outcome))
            events.back().add();
        else
            events[(*outcome)->index()].add();
    }
    const EventIntake::Counts& counts = intake.counts();
    repeats_skipped.set(counts.repeats_skipped);
    gaps.set(counts.gaps);
    payloads_refused.set(counts.decode_failures);
}

IoError BrainClient::State::end_reading(IoError why) noexcept {
    bodies_refused.add();
    link.reader_record().ended(ReaderState::Ended, detail::copy_for_record(why));
    // What the reader read after it is dropped, a reader waiting for room is
    // let go, and a later receive finds the reader ended...
    link.queue().close();
    // ...and a reader blocked in a read returns from it, ends and lets go of
    // the connection, as it would have at the frame itself.
    if (writer)
        writer->stop_reads();
    return why;
}

IoResult<EnvelopeView> BrainClient::State::read_envelope(std::string_view body) {
    auto view = envelopes.read(body);
    if (!view && view.error().kind() != ErrorKind::OutOfMemory)
        return std::unexpected(end_reading(std::move(view.error())));
    if (!view)
        bodies_refused.add();
    return view;
}

namespace {

// Counts what the Hello puts on the wire.
struct CountedWriter {
    IpcStream& stream;
    std::uint64_t bytes = 0;
    IoResult<std::size_t> write(std::span<const std::byte> data) {
        auto written = stream.write(data);
        if (written)
            bytes += *written;
        return written;
    }
    IoResult<void> flush() { return stream.flush(); }
};

}  // namespace

BrainClient::BrainClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
BrainClient::BrainClient(BrainClient&&) noexcept = default;
BrainClient& BrainClient::operator=(BrainClient&&) noexcept = default;
BrainClient::~BrainClient() = default;

IoResult<BrainClient> connect_pump(std::string_view name,
                                   std::optional<std::chrono::nanoseconds> read_timeout,
                                   PumpOptions options) {
    return or_out_of_memory([&]() -> IoResult<BrainClient> {
        auto stream = connect(name, options.connect_timeout);
        if (!stream)
            return std::unexpected(std::move(stream.error()));
        CountedWriter hello_writer{*stream};
        if (auto hello = send_hello(hello_writer, Role::Brain); !hello)
            return std::unexpected(std::move(hello.error()));
        auto [read_half, write_half] = split(std::move(*stream));
        auto link = std::make_shared<detail::ReceiveLink>(options.max_queued_bytes);
        auto state =
            std::make_unique<BrainClient::State>(link, std::move(write_half), read_timeout);
        state->sent.add_frame(hello_writer.bytes);
        try {
            std::thread thread =
                platform::start_thread(reader_loop, std::move(read_half), std::move(link));
            // Named by its creator where it can be, so the name is in place
            // before connect_pump returns.
            platform::name_started_thread(thread, READER_THREAD_NAME);
            state->reader_thread = ReaderThread(std::move(thread));
        } catch (const std::system_error& e) {
            abort_with("spawn pump-ipc-reader thread", e.what());
        }
        return BrainClient(std::move(state));
    });
}

template <class Append>
IoResult<void> BrainClient::State::send_body(Append&& append) {
    if (!writer)
        return or_out_of_memory([&] { return IoResult<void>(std::unexpect, *closed_error); });
    std::string& body = request_body;
    auto result = or_out_of_memory([&] {
        body.clear();
        IoResult<void> appended = append(body);
        auto written = appended ? write_encoded_frame(*writer, body) : appended;
        if (written)
            sent.add_frame(FRAME_HEADER_LEN + body.size());
        return written;
    });
    if (body.capacity() > KEPT_BODY)
        std::string().swap(body);
    return result;
}

template <class R>
IoResult<void> BrainClient::send_catalogue(const R& record) {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] {
        return state_->send_body([&](std::string& body) -> IoResult<void> {
            // Written straight from the record when it has only plain
            // members, else built as a JSON value in kept memory.
            if (flat::append_envelope(body, record))
                return {};
            state_->request_memory.release();
            return append_envelope(
                body, PROTOCOL_VERSION, R::KIND,
                encode_record(record, boost::json::storage_ptr(&state_->request_memory)));
        });
    });
}

// One for each of BrainToBrokerRecords.
template IoResult<void> BrainClient::send_catalogue(const NetStreamOpenReq&);

IoResult<void> BrainClient::send_envelope(std::string_view kind, JsonValue payload) {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return state_->send_body(
        [&](std::string& body) { return append_envelope(body, PROTOCOL_VERSION, kind, payload); });
}

void BrainClient::count_decode_failure() noexcept {
    if (state_)
        state_->own_payloads_refused.add();
}

void BrainClient::close() noexcept {
    if (state_)
        state_->close();
}

void BrainClient::State::close() noexcept {
    if (!writer)
        return;
    // The queue first, so that the reader finds nobody to hand anything to
    // and records that it was stopped: it wakes from its wait for room...
    link.queue().close();
    // ...or from a read, with the end of the stream.
    writer->shutdown();
    reader_thread.join();
    // Later sends fail as a write on the shut connection does. That error
    // is taken here, by a write that the shutdown keeps from going out,
    // because the descriptor goes with the write half now.
    try {
        static constexpr std::byte NOTHING_SENT{};
        auto written = writer->write(std::span(&NOTHING_SENT, 1));
        closed_error = written ? short_write() : std::move(written.error());
    } catch (const std::bad_alloc&) {
        closed_error = out_of_memory();
    }
    writer.reset();
}

std::optional<std::chrono::nanoseconds> BrainClient::read_timeout() const noexcept {
    if (!state_)
        return std::nullopt;
    return state_->read_timeout;
}

std::size_t BrainClient::queued_bytes() const noexcept {
    if (!state_)
        return 0;
    return state_->link.queue().queued_bytes();
}

const EventIntake& BrainClient::intake() const noexcept {
    static const EventIntake nothing_seen;
    if (!state_)
        return nothing_seen;
    return state_->intake;
}

ClientStats BrainClient::stats() const noexcept {
    ClientStats stats;
    if (!state_)
        return stats;
    const State& s = *state_;
    const detail::ReceiveLink& shared = s.link.shared();
    stats.received = shared.received.get();
    stats.sent = s.sent.get();
    for (std::size_t i = 0; i < stats.events.size(); ++i)
        stats.events[i] = s.events[i].get();
    stats.unrecognised_events = s.events.back().get();
    stats.keepalives = s.keepalives.get();
    stats.repeats_skipped = s.repeats_skipped.get();
    stats.gaps = s.gaps.get();
    stats.decode_failures = s.payloads_refused.get() + s.own_payloads_refused.get() +
                            s.keepalives_refused.get() + s.bodies_refused.get() +
                            shared.bodies_refused.get();
    stats.queue = shared.queue.stats();
    stats.reader = shared.reader.get(shared.queue.waited_for_room());
    return stats;
}

Deadline BrainClient::read_deadline() const {
    if (!state_)
        return std::nullopt;
    const auto& read_timeout = state_->read_timeout;
    if (!read_timeout)
        return std::nullopt;
    const auto now = SteadyClock::now();
    const auto timeout = std::chrono::duration_cast<SteadyClock::duration>(*read_timeout);
    // An instant past the clock's range cannot be waited for; treat it as
    // no limit rather than overflow into the past.
    if (timeout > SteadyClock::time_point::max() - now)
        return std::nullopt;
    return now + timeout;
}

namespace {

// The end a goodbye envelope stands for; one whose payload does not decode
// still ends the stream.
IoError goodbye_of(const Envelope& envelope) {
    auto goodbye = decode_record<Goodbye>(envelope.payload);
    if (!goodbye)
        return broker_ended_connection();
    return broker_said_goodbye(*goodbye);
}

}  // namespace

IoResult<QueuedFrame> BrainClient::State::recv_frame(Deadline deadline) {
    if (goodbye_heard)
        return std::unexpected(reader_ended());
    // An owner that waits with nothing arriving gives back, once a window,
    // the receive blocks that a burst left mapped.
    auto item = link.queue().recv(deadline, trim_while_kept(link.pool()));
    if (item)
        return std::move(*item);
    if (item.error() == RecvError::Timeout)
        return std::unexpected(read_deadline_elapsed());
    return std::unexpected(reader_ended());
}

IoResult<Envelope> BrainClient::recv_envelope(Deadline deadline) {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<Envelope> {
        auto frame = state_->recv_frame(deadline);
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        IoResult<Envelope> envelope =
            std::holds_alternative<Envelope>(frame->content)
                ? std::move(std::get<Envelope>(frame->content))
                : decode_envelope(std::get<FrameBytes>(frame->content).body());
        // A data frame the reader passed on by its shape may be no JSON.
        if (!envelope && envelope.error().kind() != ErrorKind::OutOfMemory)
            return std::unexpected(state_->end_reading(std::move(envelope.error())));
        if (envelope && envelope->kind == Goodbye::KIND) {
            state_->goodbye_heard = true;
            return std::unexpected(goodbye_of(*envelope));
        }
        if (envelope && envelope->kind == KeepAlive::KIND)
            state_->keepalives.add();
        return envelope;
    });
}

IoResult<BrainEvent> BrainClient::next_event(Deadline deadline) {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] { return state_->next_event(deadline); });
}

IoResult<BrainEvent> BrainClient::State::next_event(Deadline deadline) {
    for (;;) {
        auto frame = recv_frame(deadline);
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        if (auto outcome = take_event(*frame))
            return std::move(*outcome);
        // A repeated sequence number: on to the next frame, same deadline.
    }
}

std::optional<IoResult<BrainEvent>> BrainClient::State::take_event(QueuedFrame& frame) {
    std::optional<IoResult<BrainEvent>> outcome;
    if (auto* envelope = std::get_if<Envelope>(&frame.content)) {
        outcome = intake.accept(std::move(*envelope));
    } else {
        const std::string_view body = std::get<FrameBytes>(frame.content).body();
        if (auto compact = intake.accept_compact(body)) {
            outcome = std::move(*compact);
        } else {
            auto view = read_envelope(body);
            if (!view)
                return IoResult<BrainEvent>(std::unexpect, std::move(view.error()));
            outcome = intake.accept(*view);
            // The event owns what it took from the document.
            envelopes.clear();
        }
    }
    if (outcome && *outcome) {
        if (const auto* other = std::get_if<Unrecognised>(&**outcome);
            other != nullptr && other->envelope.kind == KeepAlive::KIND) {
            // The broker speaking: an event of its own, or, with a payload
            // that is no keep-alive's, InvalidData, and the next call goes
            // on.
            auto word = decode_record<KeepAlive>(other->envelope.payload);
            if (word) {
                outcome.emplace(std::in_place, *word);
            } else {
                keepalives_refused.add();
                outcome.emplace(std::unexpect, ErrorKind::InvalidData, std::move(word.error()));
            }
        }
    }
    count(outcome);
    if (outcome && *outcome) {
        if (const auto* other = std::get_if<Unrecognised>(&**outcome);
            other != nullptr && other->envelope.kind == Goodbye::KIND) {
            goodbye_heard = true;
            return IoResult<BrainEvent>(std::unexpect, goodbye_of(other->envelope));
        }
    }
    return outcome;
}

IoResult<std::optional<QueuedFrame>> BrainClient::State::try_recv_frame() {
    if (goodbye_heard)
        return std::unexpected(reader_ended());
    auto item = link.queue().try_recv();
    if (item)
        return std::move(*item);
    if (item.error() == RecvError::Timeout) {
        // Nothing arriving: the moment an owner that waits would give back
        // the receive blocks a burst left mapped.
        link.pool().trim();
        return std::nullopt;
    }
    return std::unexpected(reader_ended());
}

IoResult<std::optional<BrainEvent>> BrainClient::State::try_next_event() {
    for (;;) {
        auto frame = try_recv_frame();
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        if (!*frame)
            return std::nullopt;
        if (auto outcome = take_event(**frame)) {
            if (!*outcome)
                return std::unexpected(std::move(outcome->error()));
            return std::move(**outcome);
        }
        // A repeated sequence number: on to the next frame queued.
    }
}

IoResult<std::optional<BrainEvent>> BrainClient::try_next_event() {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] { return state_->try_next_event(); });
}

IoResult<BrainClient::ReadinessHandle> BrainClient::readiness_handle() {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] { return state_->link.queue().readiness(); });
}

IoResult<NetStreamOpened> BrainClient::open_net_stream(std::uint64_t conn_id,
                                                       std::optional<std::uint64_t> op_id) {
    if (!state_)
        return std::unexpected(handle_moved_from());
    auto sent = send_catalogue(NetStreamOpenReq{conn_id, op_id});
    if (!sent)
        return std::unexpected(std::move(sent.error()));
    // Taken only now, so the whole timeout counts from the end of the write.
    const Deadline deadline = read_deadline();
    for (;;) {
        auto event = next_event(deadline);
        if (!event)
            return std::unexpected(std::move(event.error()));
        if (auto* opened = std::get_if<NetStreamOpened>(&*event))
            return std::move(*opened);
        if (auto* error = std::get_if<ErrorEvent>(&*event)) {
            return std::unexpected(detail::broker_refused(std::move(error->message)));
        }
    }
}

}  // namespace qel::ipc
