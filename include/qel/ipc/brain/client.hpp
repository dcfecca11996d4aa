#pragma once
// The brain's connection to the broker in pump mode.
//
// A reader thread named "pump-ipc-reader" owns the read half of the
// connection and hands every frame it reads to the owner through a queue;
// the owner of the BrainClient writes requests on the write half and waits
// on the queue, each request bounded by an absolute deadline. A broker that
// stops answering therefore surfaces as TimedOut, the pump's signal for a
// supervised restart, instead of a stalled brain.
//
// The reader thread blocks every asynchronous signal for its whole life (on
// Linux; Windows has no signal masks), whatever the mask of the thread that
// called connect_pump: a signal for the process goes to a thread of the
// program, one that waits for it in sigwait or a signalfd or runs its
// handler, never to the reader.
//
// Each reader thread writes "PUMP_IPC_READER: spawned" and
// "PUMP_IPC_READER: exited" on standard error, unless a hook takes them
// (set_reader_line_hook).
//
// A broker that says why it ends the connection (a "goodbye" envelope, see
// BrokerOptions::say_goodbye on the broker's side) ends the stream with that
// reason: next_event, try_next_event and recv_envelope give
// broker_said_goodbye()'s error for it once, then reader_ended() as after
// any other end.
//
// A body that is no envelope is a read error like any other: it comes back
// once, in its place among the frames, and then reader_ended(); frames sent
// after it are never delivered, and the reader ends and lets go of the
// connection. A data frame ("output", "net-stream-data") is passed on by its
// shape and its text checked by the owner as it decodes it, so the reader
// learns of such a body from the owner: it stops reading then (its reads
// are stopped, see IpcWriteHalf::stop_reads), and the connection stays
// open for writes.
//
// A client that was moved from is empty, not broken: every fallible call on
// it gives handle_moved_from() (NotConnected "handle was moved from"), a
// query its empty value (no deadline, no timeout, 0 bytes, an intake that
// has seen nothing, zero counts), and close() does nothing.
//
// No call throws. Memory that cannot be had, on the owner's thread or on
// the reader's, comes back as out_of_memory(): kind OutOfMemory, text
// "out of memory". From the reader it is its last error, handed over once
// like a read error, and the reader ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <qel/ipc/brain/client_stats.hpp>
#include <qel/ipc/brain/event.hpp>
#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/native_handle.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>
#include <qel/ipc/transport/local_socket.hpp>

namespace qel::ipc {

// Takes a reader thread's line, without its newline. It runs on the reader
// threads, several at once when several clients run, and must not throw.
using ReaderLineHook = void (*)(std::string_view line);

// Sends every reader thread's "spawned" and "exited" line, from the next
// one on, to `hook` instead of standard error, for the whole process, and
// returns the hook it replaces. Null restores standard error. Safe to call
// while readers run; a line that a reader is writing as the hook changes
// goes to the old hook or the new one, whole.
ReaderLineHook set_reader_line_hook(ReaderLineHook hook) noexcept;

// How the reader thread hands frames over.
struct PumpOptions {
    // Absent (or 0): the queue is unbounded and the reader never waits for
    // the owner. Otherwise the reader stops reading while the frames queued
    // hold this many bytes or more (frames are never dropped), so the
    // broker's writes wait in the kernel instead of in the brain's memory.
    std::optional<std::size_t> max_queued_bytes{};
    // How long connect_pump waits for the broker to take the connection
    // (see connect in transport/local_socket.hpp): a broker that is stopped
    // or wedged, its backlog full, costs the brain this and then TimedOut
    // connect_deadline_elapsed() ("IPC connect deadline elapsed"), never
    // earlier. A broker that takes connections answers within
    // microseconds; the default leaves room for one busy with other brains.
    std::chrono::nanoseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
};

// A record the brain sends: one of BrainToBrokerRecords, or a record of the
// program's own (msg/catalogue.hpp).
template <class R>
concept BrainRecord = detail::in_record_list<R, BrainToBrokerRecords> || OwnRecord<R>;

// One brain connection. Owned by one thread at a time: every operation runs
// on the owner's thread. Movable, not copyable.
//
// Dropping the client closes its end of the queue and releases the write
// half and the thread handle. It neither joins nor wakes the reader: the reader
// stays blocked until the broker writes or closes, then fails to forward,
// writes its exited line and ends on its own, closing the connection.
// close() is the way to end it all now.
class BrainClient {
  public:
    // What readiness_handle() gives: an eventfd descriptor on Linux, a
    // manual-reset event HANDLE on Windows.
    using ReadinessHandle = NativeHandle;

    BrainClient(BrainClient&&) noexcept;
    BrainClient& operator=(BrainClient&&) noexcept;
    BrainClient(const BrainClient&) = delete;
    BrainClient& operator=(const BrainClient&) = delete;
    ~BrainClient();

    // Writes one envelope of this kind on the write half, on the caller's
    // thread. Ignores deadlines and whether the reader still runs.
    IoResult<void> send_envelope(std::string_view kind, JsonValue payload);

    // Writes the record under its own kind, R::KIND: NetStreamOpenReq or a
    // record of the program's own (see msg/catalogue.hpp), encoded by the
    // catalogue's engine. As send_envelope, a record whose envelope no
    // reader would take back (a text that is not UTF-8, a frame too large)
    // is refused with InvalidData and nothing is written. A record of the
    // program's own whose kind is the catalogue's does not compile.
    template <BrainRecord R>
    IoResult<void> send(const R& record);

    // Now plus the read timeout, or no deadline without a timeout. A sum that
    // the clock cannot represent also counts as no deadline.
    Deadline read_deadline() const;

    // The next frame the reader forwarded, waiting at most until the
    // deadline. A queued frame is delivered even when the deadline has
    // passed. A read error the reader forwarded comes back unchanged, once;
    // after that, and whenever the reader has ended with nothing queued,
    // UnexpectedEof "brain IPC reader thread ended (conn closed)". Nothing
    // by the deadline: TimedOut "brain IPC read deadline elapsed".
    //
    // What a wait costs: the thread sleeps in the kernel until the deadline
    // and wakes once, using no CPU meanwhile. The time-out never comes
    // before the deadline; it typically comes late by the kernel's timer
    // slack (about 50 µs on Linux) plus the time the scheduler takes to run
    // the thread again. A frame arriving during the wait wakes it at once.
    // Only after a burst, while receive blocks it left mapped are still
    // kept, does the wait wake once a second to give them back (two or
    // three times, until none is kept); then it sleeps on.
    IoResult<Envelope> recv_envelope(Deadline deadline);

    // The next event, all receives bounded by the same deadline. Repeated
    // sequence numbers are skipped; gaps, undecodable payloads and bad
    // base64 are InvalidData; unknown kinds come back as Unrecognised. A
    // broker's keep-alive comes back as a KeepAlive event: the broker is
    // still serving this brain, and a loop that takes a new deadline for
    // each event goes on waiting (one whose payload does not decode is
    // InvalidData, and the next call goes on with the next frame). Waits as
    // recv_envelope does, at the same cost.
    //
    // A gap is told from the others by its error's sequence_gap(), which
    // says which sequence and which numbers. It is not one lost event: that
    // sequence refuses every later event until the number it waits for
    // comes, and a broker never sends a number twice, so on this connection
    // it is over. Only a new connection starts the numbers again:
    //   if (!event && event.error().sequence_gap()) { brain.close(); /* reconnect */ }
    IoResult<BrainEvent> next_event(Deadline deadline);
    // The same with the program's own records, those of the list Own,
    // decoded by the catalogue's engine beside the catalogue's:
    //   auto event = brain.next_event<DaemonEvents>(brain.read_deadline());
    // A payload that does not fit its record is InvalidData with the texts
    // a catalogue record gets, and the next call goes on with the next
    // frame. stats() counts these events among unrecognised_events, and
    // their refused payloads among decode_failures.
    template <class Own>
    IoResult<BrainEventWith<Own>> next_event(Deadline deadline);

    // ---- In an event loop, beside the loop's other sources

    // A handle to wait on with the loop's other sources: on Linux an eventfd
    // (poll, epoll, an asio stream_descriptor: wait for it to be readable,
    // never read it), on Windows a manual-reset event (WaitForMultipleObjects
    // and the like: wait for it to be signalled, never reset it). It is
    // level-triggered: set exactly while try_next_event has something to
    // give at once, that is while an event or the reader's error is queued,
    // and, once the reader has ended and everything it sent has been taken,
    // or the client was closed, for good (every call then gives
    // reader_ended() at once, so a loop that waits on the handle hears the
    // end too). Not set while the reader runs and nothing is queued.
    //
    // Made at the first call (later calls give the same handle); a client
    // that never asks for it pays nothing for it, its next_event no system
    // call. The client owns it: never close it. It stays valid while the
    // client lives, through moves and after close(), and is closed when the
    // client is destroyed (or assigned to): take it out of the loop first.
    // Fails only when the system has no descriptor or handle to give.
    IoResult<ReadinessHandle> readiness_handle();

    // next_event without waiting: the next event already queued, nullopt
    // when nothing is queued now (never TimedOut), or the error next_event
    // would give: InvalidData for a gap or a payload that does not decode
    // (the next call goes on with the next frame; after a gap, as with
    // next_event, that sequence on this connection is over), the reader's
    // error once, then reader_ended(). Frames with a repeated sequence
    // number are skipped: the call goes on to the next frame queued, so a
    // handle set by repeats alone gives nullopt. Mixing it with next_event
    // loses nothing: both take from the same queue in order.
    //
    // Receive blocks that a burst left mapped go back at a call that finds
    // nothing (where a waiting next_event gives them back while it waits),
    // so a loop that has been idle long frees them at its next call.
    IoResult<std::optional<BrainEvent>> try_next_event();
    // The same with the program's own records: try_next_event<DaemonEvents>().
    template <class Own>
    IoResult<std::optional<BrainEventWith<Own>>> try_next_event();

    // Asks the broker to open a network stream on a connection and waits,
    // bounded by a deadline taken after the request is written, for the
    // first "net-stream-opened" (the answer, whatever its ids) or "error"
    // (an Other error carrying the broker's text). Everything else that
    // arrives meanwhile is consumed.
    IoResult<NetStreamOpened> open_net_stream(std::uint64_t conn_id,
                                              std::optional<std::uint64_t> op_id);

    // Ends the connection now, on the caller's thread: shuts it down in both
    // directions (the broker sees it end), closes the queue, dropping what it
    // holds, and waits for the reader, which wakes wherever it waits (in a
    // read or for room in a bounded queue), writes its exited line and ends.
    // When close returns, the thread has ended and the connection's
    // descriptor or handle is released; dropping the client instead leaves
    // the reader blocked until the broker writes or closes.
    //
    // Afterwards the client stays valid but every call fails:
    // send_envelope (and so open_net_stream) with the error a write on the
    // shut connection gives (BrokenPipe: EPIPE on Linux, ERROR_NO_DATA on
    // Windows), recv_envelope and next_event at once, whatever the deadline,
    // with reader_ended(), try_next_event too; queued_bytes() is 0; the
    // readiness handle stays open and set. Calling it again, or on a
    // moved-from client, does nothing.
    void close() noexcept;

    std::optional<std::chrono::nanoseconds> read_timeout() const noexcept;
    // What the frames queued now and not yet taken hold: their bytes, the
    // memory of what the reader decoded from them and the queue's own cost.
    std::size_t queued_bytes() const noexcept;
    // The sequence state, for inspection.
    const EventIntake& intake() const noexcept;
    // A copy of the client's counts, cheap enough to take at any time and
    // safe to take from any thread while the client lives. Counting costs
    // the data path a few plain stores per frame.
    ClientStats stats() const noexcept;

  private:
    friend IoResult<BrainClient> connect_pump(std::string_view name,
                                              std::optional<std::chrono::nanoseconds> read_timeout,
                                              PumpOptions options);
    struct State;
    explicit BrainClient(std::unique_ptr<State> state);
    // A catalogue event as it is, or an Unrecognised one of an own kind
    // decoded as its record.
    template <class Own>
    IoResult<BrainEventWith<Own>> widen(BrainEvent&& event);
    // Counts a payload of the program's own that did not decode.
    void count_decode_failure() noexcept;
    // send() of a catalogue record, written as open_net_stream writes its
    // request. Defined in the library for each of BrainToBrokerRecords.
    template <class R>
    IoResult<void> send_catalogue(const R& record);

    std::unique_ptr<State> state_;
};

// What a broker's goodbye ends the stream with, by its reason, all
// ConnectionAborted: "broker ended the connection: " and "a newer brain
// replaced this one", "this brain fell behind and its write queue reached N
// bytes", "the broker closed it", "this brain sent a frame too large", or
// for a reason this library does not know, the reason as sent.
IoError broker_said_goodbye(const Goodbye& goodbye);
// A goodbye whose payload does not decode still ends the stream, without a
// reason: ConnectionAborted "broker ended the connection".
IoError broker_ended_connection();

// Connects to the broker's socket name, waiting options.connect_timeout at
// most for the broker to take the connection, sends the brain's Hello
// (waiting for no reply), splits the connection and starts the reader
// thread. A failed connect or Hello is returned unchanged and starts no
// thread. Aborts the
// process with "spawn pump-ipc-reader thread" if the thread cannot start.
//
// The reader makes sure that every body is an envelope, and passes it on
// undecoded when it can tell so without building the document (a data frame
// in the exact compact shape whose text is JSON as it stands, or an
// envelope object whose top level it checked); the owner's thread then
// reads it where it lies. Other envelopes it decodes itself. A body that is
// no envelope is read_frame's InvalidData error: delivered once, and the
// reader ends at once.
IoResult<BrainClient> connect_pump(std::string_view name,
                                   std::optional<std::chrono::nanoseconds> read_timeout,
                                   PumpOptions options = {});

template <BrainRecord R>
IoResult<void> BrainClient::send(const R& record) {
    if constexpr (detail::in_record_list<R, BrainToBrokerRecords>) {
        return send_catalogue(record);
    } else {
        static_assert(detail::OwnRecordsCheck<RecordList<R>>::value);
        try {
            return send_envelope(R::KIND, encode_record(record));
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory());
        }
    }
}

template <class Own>
IoResult<BrainEventWith<Own>> BrainClient::widen(BrainEvent&& event) {
    static_assert(detail::OwnRecordsCheck<Own>::value);
    using Event = BrainEventWith<Own>;
    try {
        if (const auto* unknown = std::get_if<Unrecognised>(&event)) {
            auto decoded =
                decode_by_kind<Event>(Own{}, unknown->envelope.kind, unknown->envelope.payload);
            if (decoded && *decoded)
                return std::move(**decoded);
            if (decoded) {
                count_decode_failure();
                return std::unexpected(invalid_data(std::move(decoded->error())));
            }
        }
        return std::visit(
            []<class E>(E&& alternative) {
                return Event(std::in_place_type<std::remove_cvref_t<E>>, std::move(alternative));
            },
            std::move(event));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

template <class Own>
IoResult<BrainEventWith<Own>> BrainClient::next_event(Deadline deadline) {
    auto event = next_event(deadline);
    if (!event)
        return std::unexpected(std::move(event.error()));
    return widen<Own>(std::move(*event));
}

template <class Own>
IoResult<std::optional<BrainEventWith<Own>>> BrainClient::try_next_event() {
    auto event = try_next_event();
    if (!event)
        return std::unexpected(std::move(event.error()));
    if (!*event)
        return std::nullopt;
    auto widened = widen<Own>(std::move(**event));
    if (!widened)
        return std::unexpected(std::move(widened.error()));
    return std::move(*widened);
}

}  // namespace qel::ipc
