#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "broker/outbox.hpp"
#include "codec/frame_queue.hpp"
#include "codec/frame_reader.hpp"
#include "io/no_throw.hpp"
#include "io/platform.hpp"
#include "io/tally.hpp"
#include "msg/compact_frame.hpp"

namespace qel::ipc {

IoError broker_read_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "broker IPC read deadline elapsed");
}

IoError write_deadline_elapsed() {
    return IoError(ErrorKind::TimedOut, "broker IPC write deadline elapsed");
}

IoError brain_closed() {
    return IoError(ErrorKind::NotConnected, "brain closed the connection");
}

IoError closed_by_broker() {
    return IoError(ErrorKind::NotConnected, "brain connection closed by the broker");
}

IoError brain_replaced() {
    return IoError(ErrorKind::ConnectionAborted, "brain replaced by a newer one");
}

IoError brain_dropped(std::size_t bound) {
    return IoError(ErrorKind::ConnectionAborted,
                   "brain dropped: its write queue reached " + std::to_string(bound) + " bytes");
}

IoError brain_already_connected() {
    return IoError(ErrorKind::ResourceBusy, "a brain is connected already");
}

namespace {

constexpr const char* READER_THREAD_NAME = "broker-ipc-reader";
constexpr const char* WRITER_THREAD_NAME = "broker-ipc-writer";
// Frames the writer hands to one gathered write at most.
constexpr std::size_t WRITE_BATCH = 64;

#ifdef _WIN32
// A named pipe has no write that can be tried without waiting, and its reads
// stay on the reader thread.
constexpr bool READS_ON_CALLER = false;
constexpr bool WRITES_TRIED_FIRST = false;
#else
constexpr bool READS_ON_CALLER = true;
constexpr bool WRITES_TRIED_FIRST = true;
#endif

IoError thread_not_started(const char* name, const std::system_error& e) {
    return IoError(ErrorKind::Uncategorized, std::string("spawn ") + name + " thread: " + e.what());
}

}  // namespace

namespace detail {

// The number the next event of one sequence carries. The last number a u64
// holds has no successor: once it went out, the sequence is spent, as the
// brain counts it too.
struct NumberCounter {
    std::uint64_t next = 0;
    bool spent = false;

    IoResult<std::uint64_t> take(const std::string& sequence) const {
        if (spent) {
            return std::unexpected(
                IoError(ErrorKind::InvalidData,
                        sequence + " sequence exhausted after " + std::to_string(next)));
        }
        return next;
    }
    // A number went out: the next one is past it.
    void passed(std::uint64_t seq) noexcept {
        if (spent || seq < next)
            return;
        if (seq == std::numeric_limits<std::uint64_t>::max()) {
            next = seq;
            spent = true;
        } else {
            next = seq + 1;
        }
    }
};

// The brain's end as the broker reads it: the read half, with the deadline
// of the read in progress.
struct DeadlineReader {
    IpcReadHalf half;
    Deadline deadline;
    IoResult<std::size_t> read(std::span<std::byte> buffer) { return half.read(buffer, deadline); }
};

// Everything one brain connection holds, shared by the handle, its threads
// and (weakly) the listener that accepted it. The threads are always joined
// before it goes.
//
// Reading: until somebody asks for a readiness handle, the thread that asks
// for a request reads it from the connection itself, so that a request
// reaches the broker without a hand-off between threads. From then on (and
// always on Windows) the reader thread reads into `requests`, where the
// readiness handle can follow what waits, and callers take from there.
struct BrainLink {
    BrainLink(IpcReadHalf read_half, IpcWriteHalf write_half, const BrokerOptions& options)
        : writer(std::move(write_half)),
          outbox(options.max_write_queue_bytes),
          requests(options.max_request_queue_bytes),
          when_full(options.when_full),
          write_timeout(options.write_timeout),
          source(DeadlineReader{std::move(read_half), std::nullopt}) {
        frames.emplace(*source, pool);
    }

    // Moves reading to the reader thread, once; later calls do nothing.
    IoResult<void> read_on_thread();
    IoResult<void> start_writer();
    void read_frames() noexcept;
    void write_frames() noexcept;

    // The next frame as an envelope, or why there is none.
    IoResult<Envelope> next_envelope(Deadline deadline);
    // The same without waiting: nothing when nothing has arrived.
    IoResult<std::optional<Envelope>> try_next_envelope();
    // What a frame taken from the queue gives next_envelope.
    IoResult<Envelope> envelope_of(std::expected<IoResult<QueuedFrame>, RecvError> item);
    // The next frame read on this thread, under read_mutex, waiting until
    // the deadline at most: nothing when the deadline passed first.
    IoResult<std::optional<Envelope>> read_here(Deadline deadline);
    // Lets go of the frame reader and the read half. Under read_mutex.
    void drop_reading() noexcept {
        frames.reset();
        source.reset();
    }

    // Builds one frame in a buffer of the outbox (`build` appends the body
    // after the length's room) and writes it at once when nothing else waits
    // to be written and the connection takes it, else queues it (or what
    // did not go out of it), all under the send lock; `mark` moves its
    // sequence on once the frame is written or queued.
    template <class Build>
    IoResult<void> queue_frame(Build&& build, SequenceMark mark);
    void count(SequenceMark mark);

    // Ends the connection for a reason of the broker's: no frame goes in or
    // out any more, and both threads are let go. The first reason stays.
    void end(IoError reason) noexcept;
    std::optional<IoError> end_reason() const;
    // Why no frame can be sent: the broker's reason for ending, which goes
    // before the write error that ending may have caused, or the writer's
    // first write error.
    std::optional<IoError> send_failure() const {
        if (auto why = end_reason())
            return why;
        return outbox.ended();
    }
    bool connected() const noexcept {
        if (reader_done.load(std::memory_order_acquire) || ended.load(std::memory_order_acquire))
            return false;
        // The reader thread hears the brain close as it happens; read on
        // demand, the connection is asked.
        if (on_thread.load(std::memory_order_acquire))
            return true;
        std::lock_guard lock(writer_mutex);
        return writer && !writer->peer_closed();
    }
    void join() noexcept;
    // The reading has ended (under read_mutex): the reason given once, and
    // the read half let go.
    void reading_ended(IoError why, ReaderState state);

    Hello hello{Role::Brain};
    // The write half, used by the writer thread alone, and shut by end()
    // from any thread. Once no frame will go out it is dropped (by the
    // writer thread as it ends, or by close() if there never was one), so
    // that the connection closes as soon as the reader has ended too, even
    // while the handle is kept: a named pipe's peer sees the end only then.
    std::optional<IpcWriteHalf> writer;
    mutable std::mutex writer_mutex;
    void shut_writer() noexcept {
        std::lock_guard lock(writer_mutex);
        if (writer)
            writer->shutdown();
    }
    void drop_writer() noexcept {
        std::lock_guard lock(writer_mutex);
        writer.reset();
    }
    Outbox outbox;
    ReceivePool pool;
    FrameQueue requests;
    const WhenWritesBackUp when_full;
    const std::optional<std::chrono::nanoseconds> write_timeout;

    // Taken by every send, so frames go out in the order their numbers say.
    mutable std::mutex send_mutex;
    NumberCounter next_output;
    NumberCounter next_presence;
    std::unordered_map<std::uint64_t, NumberCounter> next_stream;

    mutable std::mutex end_mutex;
    std::optional<IoError> reason;
    std::atomic<bool> ended{false};
    std::atomic<bool> reader_done{false};

    std::mutex join_mutex;
    std::thread reader_thread;
    std::thread writer_thread;

    // Reading, on demand or on the reader thread: the frames are cut from
    // the source into blocks of `pool`. The source and the frame reader go
    // once the reading has ended.
    std::mutex read_mutex;
    std::optional<DeadlineReader> source;
    std::optional<FrameReader<DeadlineReader>> frames;
    // Whether reads go through the reader thread: set once, and from then
    // on callers take from `requests`.
    std::atomic<bool> on_thread{false};
    // The reader thread has taken over from readers on demand. Under
    // read_mutex.
    bool thread_reads = false;
    // Read on demand, the reading ended and its error was given. Under
    // read_mutex.
    bool read_over = false;

    // Moved by one reader at a time: on demand under read_mutex, or the
    // reader thread.
    TrafficTally received;
    ReaderRecord reader;
    // Moved by one writer at a time: a send writing at once (the outbox
    // holds the writer thread off meanwhile), or the writer thread.
    TrafficTally sent;
    // Moved by whoever takes requests, one thread at a time or not.
    std::array<Tally, BRAIN_TO_BROKER_KINDS.size() + 1> requests_taken;
    Tally decode_failures;
    // Counts a request of this kind taken.
    void count_request(std::string_view kind) noexcept;
};

void BrainLink::count_request(std::string_view kind) noexcept {
    // The last place stands for kinds nobody knows.
    std::size_t place = BRAIN_TO_BROKER_KINDS.size();
    for (std::size_t i = 0; i < BRAIN_TO_BROKER_KINDS.size(); ++i) {
        if (BRAIN_TO_BROKER_KINDS[i] == kind)
            place = i;
    }
    requests_taken[place].add_shared();
}

IoResult<void> BrainLink::read_on_thread() {
    std::lock_guard lock(join_mutex);
    if (reader_thread.joinable() || on_thread.load(std::memory_order_relaxed))
        return {};
    // Before the thread starts: a caller that reads from now on goes to the
    // queue once the thread has taken over.
    on_thread.store(true, std::memory_order_release);
    try {
        reader_thread = std::thread([this]() noexcept { read_frames(); });
    } catch (const std::system_error& e) {
        on_thread.store(false, std::memory_order_release);
        return std::unexpected(thread_not_started(READER_THREAD_NAME, e));
    }
    platform::name_started_thread(reader_thread, READER_THREAD_NAME);
    return {};
}

IoResult<void> BrainLink::start_writer() {
    try {
        writer_thread = std::thread([this]() noexcept { write_frames(); });
    } catch (const std::system_error& e) {
        return std::unexpected(thread_not_started(WRITER_THREAD_NAME, e));
    }
    platform::name_started_thread(writer_thread, WRITER_THREAD_NAME);
    return {};
}

void BrainLink::read_frames() noexcept {
    platform::name_this_thread(READER_THREAD_NAME);
    {
        // Waits for a read on demand in progress: what it leaves in the
        // frame reader comes next, through the queue.
        std::lock_guard lock(read_mutex);
        thread_reads = true;
        if (read_over || !frames) {
            // The reading ended before the thread took over, and its error
            // was given: the queue has only the end to tell.
            requests.finish();
            return;
        }
    }
    try {
        // A closed queue means the broker ended the connection.
        while (requests.wait_for_room()) {
            auto frame = frames->next();
            if (!frame) {
                // The broker's own end shuts the connection under the reader.
                if (ended.load(std::memory_order_acquire))
                    break;
                // The end of the stream between frames is a brain that left;
                // inside one, a frame cut short.
                const bool left =
                    frame.error().kind() == ErrorKind::UnexpectedEof && !frames->inside_frame();
                IoError why = left ? brain_closed() : std::move(frame.error());
                IoError recorded = copy_for_record(why);
                if (requests.push_error(std::move(why)))
                    reader.ended(ReaderState::Ended, std::move(recorded));
                break;
            }
            received.add_frame(FRAME_HEADER_LEN + frame->body().size());
            if (!requests.push(QueuedFrame(std::move(*frame))))
                break;
        }
    } catch (const std::bad_alloc&) {
        if (requests.push_error(out_of_memory()))
            reader.ended(ReaderState::Ended, out_of_memory());
    }
    // Any other way out: the broker ended the connection.
    if (auto why = end_reason())
        reader.ended(ReaderState::Stopped, std::move(*why));
    reader.stopped();
    {
        // The read half goes now, not with the handle: a named pipe's peer
        // sees the end only once both halves are gone.
        std::lock_guard lock(read_mutex);
        drop_reading();
    }
    reader_done.store(true, std::memory_order_release);
    requests.finish();
}

void BrainLink::write_frames() noexcept {
    platform::name_this_thread(WRITER_THREAD_NAME);
    try {
        std::vector<std::string> batch;
        std::vector<std::span<const std::byte>> pieces;
        batch.reserve(WRITE_BATCH);
        pieces.reserve(WRITE_BATCH);
        std::size_t skip = 0;
        while (outbox.take(batch, WRITE_BATCH, skip)) {
            pieces.clear();
            for (const auto& frame : batch)
                pieces.push_back(std::as_bytes(std::span(frame.data(), frame.size())));
            pieces.front() = pieces.front().subspan(skip);
            auto wrote = write_all_vectored(*writer, std::span(pieces));
            if (wrote)
                wrote = writer->flush();
            if (wrote) {
                for (const auto& frame : batch)
                    sent.add_frame(frame.size());
            }
            outbox.written(batch);
            if (!wrote) {
                // The connection broke: later sends hear why, and the reader
                // is woken to end too.
                outbox.end(std::move(wrote.error()));
                shut_writer();
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        outbox.end(out_of_memory());
        shut_writer();
    }
    drop_writer();
}

IoResult<Envelope> BrainLink::next_envelope(Deadline deadline) {
    if (auto why = end_reason())
        return std::unexpected(std::move(*why));
    if (!on_thread.load(std::memory_order_acquire)) {
        std::lock_guard lock(read_mutex);
        if (!thread_reads) {
            auto envelope = read_here(deadline);
            if (!envelope)
                return std::unexpected(std::move(envelope.error()));
            if (!*envelope)
                return std::unexpected(broker_read_deadline_elapsed());
            return std::move(**envelope);
        }
    }
    const IdleCall trim_blocks{
        ReceivePool::DEFAULT_WINDOW,
        [](void* blocks) noexcept { static_cast<ReceivePool*>(blocks)->trim(); }, &pool};
    return envelope_of(requests.recv(deadline, trim_blocks));
}

IoResult<std::optional<Envelope>> BrainLink::try_next_envelope() {
    if (auto why = end_reason())
        return std::unexpected(std::move(*why));
    if (!on_thread.load(std::memory_order_acquire)) {
        // Another thread reading on demand may be waiting for the brain:
        // this call does not wait for it, and has nothing now.
        std::unique_lock lock(read_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        if (!thread_reads) {
            auto envelope = read_here(SteadyClock::now());
            if (envelope && !*envelope)
                pool.trim();
            return envelope;
        }
    }
    auto item = requests.try_recv();
    if (!item && item.error() == RecvError::Timeout) {
        // Nothing arriving: the moment a waiting owner would give back the
        // receive blocks a burst left mapped.
        pool.trim();
        return std::nullopt;
    }
    return envelope_of(std::move(item));
}

IoResult<std::optional<Envelope>> BrainLink::read_here(Deadline deadline) {
    if (read_over || !frames)
        return std::unexpected(end_reason().value_or(brain_closed()));
    source->deadline = deadline;
    auto frame = frames->next();
    if (!frame) {
        // The broker's own end shuts the connection under the read.
        if (auto why = end_reason()) {
            reading_ended(*why, ReaderState::Stopped);
            return std::unexpected(std::move(*why));
        }
        // Only the deadline times a read out, and the frame reader goes on
        // from where it stood.
        if (frame.error().kind() == ErrorKind::TimedOut)
            return std::nullopt;
        const bool left =
            frame.error().kind() == ErrorKind::UnexpectedEof && !frames->inside_frame();
        IoError why = left ? brain_closed() : std::move(frame.error());
        reading_ended(why, ReaderState::Ended);
        return std::unexpected(std::move(why));
    }
    received.add_frame(FRAME_HEADER_LEN + frame->body().size());
    auto envelope = decode_envelope(frame->body());
    if (!envelope) {
        decode_failures.add_shared();
        return std::unexpected(std::move(envelope.error()));
    }
    return std::move(*envelope);
}

void BrainLink::reading_ended(IoError why, ReaderState state) {
    reader.ended(state, copy_for_record(why));
    read_over = true;
    drop_reading();
    reader_done.store(true, std::memory_order_release);
}

IoResult<Envelope> BrainLink::envelope_of(std::expected<IoResult<QueuedFrame>, RecvError> item) {
    if (!item) {
        if (item.error() == RecvError::Timeout)
            return std::unexpected(broker_read_deadline_elapsed());
        if (auto why = end_reason())
            return std::unexpected(std::move(*why));
        return std::unexpected(brain_closed());
    }
    if (!*item) {
        // The reader's last word may be the end that the broker's own
        // shutdown caused: the broker's reason goes first.
        if (auto why = end_reason())
            return std::unexpected(std::move(*why));
        return std::unexpected(std::move(item->error()));
    }
    auto envelope = decode_envelope(std::get<FrameBytes>((*item)->content).body());
    if (!envelope)
        decode_failures.add_shared();
    return envelope;
}

template <class Build>
IoResult<void> BrainLink::queue_frame(Build&& build, SequenceMark mark) {
    std::lock_guard lock(send_mutex);
    if (auto why = send_failure())
        return std::unexpected(std::move(*why));
    std::string frame = outbox.take_buffer();
    frame.resize(FRAME_HEADER_LEN);
    if (auto built = build(frame, mark); !built) {
        outbox.give_back(std::move(frame));
        return built;
    }
    const std::size_t body_length = frame.size() - FRAME_HEADER_LEN;
    if (body_length > MAX_FRAME_LEN) {
        outbox.give_back(std::move(frame));
        return std::unexpected(frame_too_large(body_length));
    }
    const auto header = encode_frame_length(static_cast<std::uint32_t>(body_length));
    std::memcpy(frame.data(), header.data(), FRAME_HEADER_LEN);

    if (WRITES_TRIED_FIRST && outbox.begin_direct(frame)) {
        std::size_t written = 0;
        IoResult<std::size_t> wrote = 0;
        {
            // The lock keeps the write half from going (the writer thread
            // drops it as it ends) while this thread writes.
            std::lock_guard writing(writer_mutex);
            if (writer) {
                const auto piece = std::as_bytes(std::span(frame.data(), frame.size()));
                wrote = writer->write_vectored_now(std::span(&piece, 1));
                if (wrote)
                    written = *wrote;
            }
        }
        if (written == frame.size())
            sent.add_frame(frame.size());
        if (!wrote) {
            // The connection broke, as the writer thread would have found.
            outbox.end(std::move(wrote.error()));
            shut_writer();
        }
        outbox.end_direct(std::move(frame), written);
        if (!wrote)
            return std::unexpected(send_failure().value_or(closed_by_broker()));
        count(mark);
        return {};
    }

    Deadline room_until = SteadyClock::now();
    if (when_full == WhenWritesBackUp::Wait) {
        room_until = write_timeout ? Deadline(SteadyClock::now() + *write_timeout) : std::nullopt;
    }
    switch (outbox.push(std::move(frame), room_until)) {
        case Outbox::Pushed::Queued:
            count(mark);
            return {};
        case Outbox::Pushed::NoRoom:
            if (when_full == WhenWritesBackUp::Wait)
                return std::unexpected(write_deadline_elapsed());
            end(brain_dropped(outbox.bound()));
            break;
        case Outbox::Pushed::Ended:
            break;
    }
    return std::unexpected(send_failure().value_or(closed_by_broker()));
}

void BrainLink::count(SequenceMark mark) {
    switch (mark.counter) {
        case SequenceMark::Counter::None:
            break;
        case SequenceMark::Counter::Output:
            next_output.passed(mark.seq);
            break;
        case SequenceMark::Counter::Stream:
            next_stream[mark.stream_id].passed(mark.seq);
            break;
        case SequenceMark::Counter::Presence:
            next_presence.passed(mark.seq);
            break;
    }
}

void BrainLink::end(IoError why) noexcept {
    {
        std::lock_guard lock(end_mutex);
        if (ended.load(std::memory_order_relaxed))
            return;
        reason.emplace(why);
        ended.store(true, std::memory_order_release);
    }
    // Wakes the reader blocked on the brain and the writer blocked on a
    // brain that does not read. Before the outbox ends: that lets the writer
    // go, and it drops the write half as it leaves.
    shut_writer();
    outbox.end(std::move(why));
    requests.close();
}

std::optional<IoError> BrainLink::end_reason() const {
    if (!ended.load(std::memory_order_acquire))
        return std::nullopt;
    std::lock_guard lock(end_mutex);
    return reason;
}

void BrainLink::join() noexcept {
    std::lock_guard lock(join_mutex);
    if (reader_thread.joinable())
        reader_thread.join();
    if (writer_thread.joinable())
        writer_thread.join();
    drop_writer();
}

}  // namespace detail

// ---- BrainConnection -------------------------------------------------------

BrainConnection::BrainConnection(std::shared_ptr<detail::BrainLink> link)
    : link_(std::move(link)) {}
BrainConnection::BrainConnection(BrainConnection&&) noexcept = default;
BrainConnection& BrainConnection::operator=(BrainConnection&& other) noexcept {
    if (this != &other) {
        close();
        drop_readiness();
        link_ = std::move(other.link_);
    }
    return *this;
}
BrainConnection::~BrainConnection() {
    close();
    drop_readiness();
}

void BrainConnection::drop_readiness() noexcept {
    // The readiness handle goes with the handle, even while the listener
    // still holds the link for a moment.
    if (link_)
        link_->requests.drop_readiness();
}

const Hello& BrainConnection::hello() const noexcept {
    return link_->hello;
}

IoResult<void> BrainConnection::send_payload(std::string_view kind, const JsonValue& payload,
                                             detail::SequenceMark mark) {
    return or_out_of_memory([&] {
        return link_->queue_frame(
            [&](std::string& frame, detail::SequenceMark&) {
                return append_envelope(frame, PROTOCOL_VERSION, kind, payload);
            },
            mark);
    });
}

void BrainConnection::count_decode_failure() noexcept {
    if (link_)
        link_->decode_failures.add_shared();
}

IoResult<void> BrainConnection::send_envelope(const Envelope& envelope) {
    return or_out_of_memory([&] {
        return link_->queue_frame(
            [&](std::string& frame, detail::SequenceMark&) {
                return append_envelope(frame, envelope.protocol_version, envelope.kind,
                                       envelope.payload);
            },
            {});
    });
}

IoResult<void> BrainConnection::send_envelope(std::string_view kind, const JsonValue& payload) {
    return send_payload(kind, payload, {});
}

namespace {

// The body of a data frame, numbered by the counter `next` read under the
// send lock.
IoResult<void> append_data(std::string& frame, bool output, std::uint64_t id, std::uint64_t seq,
                           std::span<const std::uint8_t> bytes) {
    compact::append_data_body(frame, output, id, seq, base64_encoded_length(bytes.size()),
                              [&](std::span<char> out) { encode_base64_into(bytes, out); });
    return {};
}

}  // namespace

IoResult<void> BrainConnection::send_output(std::uint64_t session_id,
                                            std::span<const std::uint8_t> bytes) {
    using Counter = detail::SequenceMark::Counter;
    auto& link = *link_;
    return or_out_of_memory([&] {
        return link.queue_frame(
            [&](std::string& frame, detail::SequenceMark& mark) {
                auto seq = link.next_output.take("output");
                if (!seq)
                    return IoResult<void>(std::unexpected(std::move(seq.error())));
                mark.seq = *seq;
                return append_data(frame, true, session_id, mark.seq, bytes);
            },
            detail::SequenceMark{Counter::Output, 0, 0});
    });
}

IoResult<void> BrainConnection::send_stream_data(std::uint64_t stream_id,
                                                 std::span<const std::uint8_t> bytes) {
    using Counter = detail::SequenceMark::Counter;
    auto& link = *link_;
    return or_out_of_memory([&] {
        return link.queue_frame(
            [&](std::string& frame, detail::SequenceMark& mark) {
                const auto found = link.next_stream.find(stream_id);
                if (found != link.next_stream.end()) {
                    auto seq = found->second.take("stream " + std::to_string(stream_id));
                    if (!seq)
                        return IoResult<void>(std::unexpected(std::move(seq.error())));
                    mark.seq = *seq;
                }
                return append_data(frame, false, stream_id, mark.seq, bytes);
            },
            detail::SequenceMark{Counter::Stream, stream_id, 0});
    });
}

IoResult<void> BrainConnection::send_stream_eof(std::uint64_t stream_id) {
    auto& link = *link_;
    return or_out_of_memory([&] {
        return link.queue_frame(
            [&](std::string& frame, detail::SequenceMark&) {
                const auto found = link.next_stream.find(stream_id);
                const std::uint64_t next = found == link.next_stream.end() ? 0 : found->second.next;
                return append_envelope(frame, PROTOCOL_VERSION, NetStreamEof::KIND,
                                       encode_record(NetStreamEof{stream_id, next}));
            },
            {});
    });
}

IoResult<void> BrainConnection::send_presence(std::string_view kind, std::uint64_t conn_id,
                                              std::string_view remote_id_hex) {
    using Counter = detail::SequenceMark::Counter;
    auto& link = *link_;
    return or_out_of_memory([&] {
        return link.queue_frame(
            [&](std::string& frame, detail::SequenceMark& mark) {
                auto seq = link.next_presence.take("presence");
                if (!seq)
                    return IoResult<void>(std::unexpected(std::move(seq.error())));
                mark.seq = *seq;
                const NetPresenceEvent event{mark.seq, std::string(kind), conn_id,
                                             std::string(remote_id_hex)};
                return append_envelope(frame, PROTOCOL_VERSION, NetPresenceEvent::KIND,
                                       encode_record(event));
            },
            detail::SequenceMark{Counter::Presence, 0, 0});
    });
}

std::uint64_t BrainConnection::next_output_seq() const noexcept {
    std::lock_guard lock(link_->send_mutex);
    return link_->next_output.next;
}

std::uint64_t BrainConnection::next_stream_seq(std::uint64_t stream_id) const noexcept {
    std::lock_guard lock(link_->send_mutex);
    const auto found = link_->next_stream.find(stream_id);
    return found == link_->next_stream.end() ? 0 : found->second.next;
}

std::uint64_t BrainConnection::next_presence_seq() const noexcept {
    std::lock_guard lock(link_->send_mutex);
    return link_->next_presence.next;
}

IoResult<void> BrainConnection::drain(Deadline deadline) {
    auto drained = link_->outbox.drain(deadline);
    if (!drained && drained.error().kind() != ErrorKind::TimedOut) {
        if (auto why = link_->send_failure())
            return std::unexpected(std::move(*why));
    }
    return drained;
}

std::size_t BrainConnection::queued_bytes() const noexcept {
    return link_->outbox.queued_bytes();
}

IoResult<BrainRequest> BrainConnection::next_request(Deadline deadline) {
    return or_out_of_memory([&]() -> IoResult<BrainRequest> {
        auto envelope = link_->next_envelope(deadline);
        if (!envelope)
            return std::unexpected(std::move(envelope.error()));
        link_->count_request(envelope->kind);
        auto request = decode_request(std::move(*envelope));
        if (!request)
            link_->decode_failures.add_shared();
        return request;
    });
}

IoResult<Envelope> BrainConnection::recv_envelope(Deadline deadline) {
    return or_out_of_memory([&]() -> IoResult<Envelope> {
        auto envelope = link_->next_envelope(deadline);
        if (envelope)
            link_->count_request(envelope->kind);
        return envelope;
    });
}

BrainConnectionStats BrainConnection::stats() const noexcept {
    BrainConnectionStats stats;
    if (!link_)
        return stats;
    const detail::BrainLink& link = *link_;
    stats.received = link.received.get();
    stats.sent = link.sent.get();
    for (std::size_t i = 0; i < stats.requests.size(); ++i)
        stats.requests[i] = link.requests_taken[i].get();
    stats.unrecognised_requests = link.requests_taken.back().get();
    stats.decode_failures = link.decode_failures.get();
    stats.request_queue = link.requests.stats();
    stats.write_queue = link.outbox.stats();
    stats.reader = link.reader.get(link.requests.waited_for_room());
    // Read on demand, nobody records that the broker ended the connection
    // until the next read: its reason stands for that record.
    if (stats.reader.state == ReaderState::Running) {
        if (auto why = link.end_reason()) {
            stats.reader.state = ReaderState::Stopped;
            stats.reader.ended_by = detail::copy_for_record(*why);
        }
    }
    return stats;
}

IoResult<std::optional<BrainRequest>> BrainConnection::try_next_request() {
    return or_out_of_memory([&]() -> IoResult<std::optional<BrainRequest>> {
        auto envelope = link_->try_next_envelope();
        if (!envelope)
            return std::unexpected(std::move(envelope.error()));
        if (!*envelope)
            return std::nullopt;
        link_->count_request((*envelope)->kind);
        auto request = decode_request(std::move(**envelope));
        if (!request) {
            link_->decode_failures.add_shared();
            return std::unexpected(std::move(request.error()));
        }
        return std::move(*request);
    });
}

IoResult<std::optional<Envelope>> BrainConnection::try_recv_envelope() {
    return or_out_of_memory([&]() -> IoResult<std::optional<Envelope>> {
        auto envelope = link_->try_next_envelope();
        if (envelope && *envelope)
            link_->count_request((*envelope)->kind);
        return envelope;
    });
}

IoResult<BrainConnection::ReadinessHandle> BrainConnection::readiness_handle() {
    return or_out_of_memory([&]() -> IoResult<ReadinessHandle> {
        auto handle = link_->requests.readiness();
        if (!handle)
            return handle;
        // The handle follows the queue, so the reader thread fills it from
        // now on.
        if (auto started = link_->read_on_thread(); !started)
            return std::unexpected(std::move(started.error()));
        return handle;
    });
}

bool BrainConnection::connected() const noexcept {
    return link_ && link_->connected();
}

void BrainConnection::close() noexcept {
    if (!link_)
        return;
    link_->end(closed_by_broker());
    link_->join();
    // A read on demand that the end woke has let go of the lock by now.
    std::lock_guard lock(link_->read_mutex);
    link_->drop_reading();
}

// ---- BrokerListener --------------------------------------------------------

BrokerListener::BrokerListener(IpcListener listener, BrokerOptions options)
    : listener_(std::move(listener)), options_(options) {}
BrokerListener::BrokerListener(BrokerListener&&) noexcept = default;
BrokerListener& BrokerListener::operator=(BrokerListener&&) noexcept = default;
BrokerListener::~BrokerListener() = default;

IoResult<BrokerListener> BrokerListener::bind(std::string_view name, BrokerOptions options) {
    auto listener = qel::ipc::bind(name);
    if (!listener)
        return std::unexpected(std::move(listener.error()));
    return BrokerListener(std::move(*listener), options);
}

IoResult<BrainConnection> BrokerListener::accept(Deadline deadline) {
    return or_out_of_memory([&]() -> IoResult<BrainConnection> {
        auto stream = listener_.accept(deadline);
        if (!stream)
            return std::unexpected(std::move(stream.error()));
        auto [read_half, write_half] = split(std::move(*stream));
        auto link = std::make_shared<detail::BrainLink>(std::move(read_half), std::move(write_half),
                                                        options_);
        // The handle joins the threads and ends the connection on any
        // failure below.
        BrainConnection brain(link);
        if (!READS_ON_CALLER) {
            if (auto started = link->read_on_thread(); !started)
                return std::unexpected(std::move(started.error()));
        }

        auto first = link->next_envelope(deadline);
        if (!first) {
            if (first.error().kind() == ErrorKind::TimedOut)
                return std::unexpected(accept_deadline_elapsed());
            // A brain gone before its Hello was whole: the end of the stream
            // that read_hello would have met.
            if (first.error() == brain_closed())
                return std::unexpected(short_read());
            return std::unexpected(std::move(first.error()));
        }
        auto hello = check_hello(*first, Role::Brain);
        if (!hello)
            return std::unexpected(std::move(hello.error()));
        link->hello = *hello;

        if (auto older = last_.lock(); older && older->connected()) {
            switch (options_.when_connected) {
                case WhenBrainConnected::ReplaceOlder:
                    older->end(brain_replaced());
                    break;
                case WhenBrainConnected::KeepBoth:
                    break;
                case WhenBrainConnected::RefuseNewer:
                    return std::unexpected(brain_already_connected());
            }
        }
        if (auto started = link->start_writer(); !started)
            return std::unexpected(std::move(started.error()));
        last_ = link;
        return brain;
    });
}

}  // namespace qel::ipc
