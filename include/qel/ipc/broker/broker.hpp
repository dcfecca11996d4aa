#pragma once
// The broker's end of the connection: a listener that takes brains, and one
// handle per brain for what the broker sends it and what it asks.
//
// Writing: a send writes its frame at once, on its own thread, when nothing
// else waits to be written and the connection takes it without waiting;
// otherwise (and always on Windows, whose named pipes have no such write)
// the frame, or what did not go out of it, joins the brain's write queue,
// which a thread of the connection, "broker-ipc-writer", started the first
// time it is needed, writes. A send therefore never waits on the brain,
// only, when the brain has stopped reading and its queue is full, for room
// (see WhenWritesBackUp), and it waits for room before it takes its turn
// among the senders, so that it holds up no other sender meanwhile.
//
// Reading: next_request reads the brain's next frame from the connection
// itself, on the caller's thread, so that a request reaches the broker
// without a hand-off between threads; an event loop waits on the socket
// itself (readiness_handle). On Windows, whose named pipes cannot be waited
// on that way, a thread of the connection, "broker-ipc-reader", reads the
// brain's frames into a bounded queue from the start, and the calls take
// from there.
//
// The handle owns these threads and joins them. Neither writes anything on
// standard error. Both block every asynchronous signal for their whole life
// (on Linux; Windows has no signal masks), whatever the mask of the thread
// whose call started them: a signal for the process goes to a thread of the
// program, one that waits for it in sigwait or a signalfd or runs its
// handler, never to these.
//
// Waiting with a deadline (next_request, recv_envelope, drain, a send waiting
// for room, accept) sleeps in the kernel until the deadline and wakes once,
// using no CPU meanwhile: the time-out never comes before the deadline, and
// typically late by the kernel's timer slack (about 50 µs on Linux) plus the
// time the scheduler takes to run the thread again. What it waits for
// arriving meanwhile wakes it at once.
//
// A handle that was moved from is empty, not broken: every fallible call on
// it gives handle_moved_from() (NotConnected "handle was moved from"), a
// query its empty value (connected() false, zero counts, a default Hello),
// and close() does nothing.
//
// No call throws. Memory that cannot be had comes back as out_of_memory().

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include <qel/ipc/broker/connection_stats.hpp>
#include <qel/ipc/broker/request.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/native_handle.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>
#include <qel/ipc/transport/local_socket.hpp>

namespace qel::ipc {

// What accept does with a brain whose Hello it accepted while the last brain
// it accepted is still connected. A brain counts as connected until its
// connection ends: it closed, its handle was closed or dropped, or it was
// replaced or dropped.
enum class WhenBrainConnected {
    // The newer brain is taken and the older one ended: its connection is
    // shut, what was queued for it dropped, and every later call on its
    // handle fails with brain_replaced(). The daemon's case: a brain that
    // timed out is restarted by its supervisor and comes back before the
    // broker has noticed that the old one is gone. Not for two brains that
    // run at once, each under a supervisor: each one's connect ends the
    // other, for ever. Those need KeepBoth (or a name each).
    ReplaceOlder,
    // Both are served, each through its own handle. The listener keeps no
    // track of them.
    KeepBoth,
    // The newer brain is sent away (its connection closed at once) and
    // accept fails with brain_already_connected().
    RefuseNewer,
};

// What a send does when the brain's write queue holds max_write_queue_bytes
// or more because the brain stopped reading.
enum class WhenWritesBackUp {
    // Waits for room for write_timeout at most (without limit when absent),
    // then fails with write_deadline_elapsed(). The frame is not queued and
    // no sequence number is used up; the brain stays connected. The frame is
    // lost unless the caller sends it again (or ends the brain, so that the
    // brain hears of it): nothing tells the brain that it is missing.
    Wait,
    // Ends the brain at once: its connection is shut, what was queued
    // dropped, and this send and every later call fail with
    // brain_dropped().
    DropBrain,
    // Returns at once with write_queue_full(): the frame is not queued, no
    // sequence number is used up and the brain stays connected. For a
    // broker in an event loop, which keeps the frame, waits on room_handle()
    // and sends it again; the library never writes a refused frame later.
    Refuse,
};

struct BrokerOptions {
    WhenBrainConnected when_connected = WhenBrainConnected::ReplaceOlder;
    // The bound on what waits to be written to one brain, counted as the
    // brain's own queue counts it: each frame's bytes with its length, and
    // the queue's cost per frame. (A frame built in a kept buffer larger
    // than it is charged its own bytes; the buffers kept for reuse hold
    // 2 MiB at most per connection.) A send is refused only while the queue
    // holds this much or more, so the bound is passed by at most the last
    // frame queued.
    std::size_t max_write_queue_bytes = 16 * 1024 * 1024;
    WhenWritesBackUp when_full = WhenWritesBackUp::Wait;
    std::optional<std::chrono::nanoseconds> write_timeout = std::chrono::seconds(1);
    // The bound on the brain's frames read and not yet taken by
    // next_request, when they are read on the reader thread (Windows):
    // past it the reader stops reading, and the brain's writes wait in the
    // kernel.
    // Read on demand, nothing is read before it is asked for.
    std::size_t max_request_queue_bytes = 4 * 1024 * 1024;
    // Whether the broker says why before it ends a connection itself (the
    // brain was replaced, dropped for falling behind, closed by the broker,
    // or sent a frame too large): one "goodbye" envelope (msg::Goodbye)
    // with the reason, which the brain library turns into the end of the
    // stream with that reason. It goes out after the frame being written, in
    // place of the frames still waiting, which are dropped as they would be
    // without it, and waits for a brain whose socket is full; the
    // connection is shut once it is out. Sends, receives and drain on the
    // handle fail with the reason at once all the same, none waiting for
    // it, and nothing more is read from the brain. close() (and dropping
    // the handle) gives it 100 ms to reach a brain slow to read and then
    // cuts it short, so a brain that stopped reading may hear it cut short
    // or not at all: a server closes the handle of a brain it ended (or
    // that is not connected()) once it is done with it. Off by default, so
    // that a peer that expects the connection's frames exactly as they were
    // sees no frame it does not know.
    bool say_goodbye = false;
    // When set, the broker keeps an idle brain alive: once it has written
    // nothing to the brain for this long, it writes one "keep-alive"
    // envelope (msg::KeepAlive, carrying the interval), and nothing while
    // other frames go out at least that often. A brain whose read timeout
    // is longer than the interval then times out only when the broker stops
    // serving it.
    //
    // What a keep-alive proves: that the broker's serving of that brain
    // called into this library within the interval. It is written only from
    // the broker's own calls on the connection: while a thread waits in
    // next_request or recv_envelope (the wait wakes when one is due, writes
    // it and waits on, within the caller's deadline), and in an event loop
    // by try_next_request or try_recv_envelope, whose readiness handle is
    // set when one is due, so the loop needs no timer of its own. No thread
    // of the library writes one on its own: a
    // process that is stopped, or a loop that is stuck, stops them, and its
    // brain times out. It proves nothing about the broker's other work.
    //
    // One is never queued behind other frames: while the write queue holds
    // frames the brain has those to read, and the keep-alive waits its turn
    // again. Absent (the default), and at zero or less, none is ever sent,
    // so that a peer that expects the connection's frames exactly as they
    // were sees no frame it does not know. An interval below 1 ms counts as
    // 1 ms.
    std::optional<std::chrono::nanoseconds> keepalive_interval = std::nullopt;
    // How long a connection may take, from the moment the listener takes it,
    // to send its whole Hello: then it is closed and reported as a refused
    // Hello is (see BrokerListener::accept). What the peer sent is read
    // before it is judged, so a Hello that arrived whole is taken however
    // late the listener looks.
    std::chrono::nanoseconds hello_timeout = std::chrono::seconds(5);
    // Connections whose Hello is not whole yet, at most (0 counts as 1).
    // One more closes the oldest of them whose Hello has not arrived whole
    // (one that has is taken first): a brain sends its Hello as it
    // connects, so the oldest is the likeliest to be a peer that never will,
    // and a flood of silent connections costs the brains behind it nothing
    // but the slots. Each slot holds a descriptor and what arrived of its
    // Hello.
    std::size_t max_pending_hellos = 64;
};

// ---- What the broker's end reports in its own words --------------------

// Nothing by the deadline of next_request: TimedOut "broker IPC read
// deadline elapsed".
IoError broker_read_deadline_elapsed();
// No room in the write queue by the end of write_timeout, or a drain that
// did not finish by its deadline: TimedOut "broker IPC write deadline
// elapsed".
IoError write_deadline_elapsed();
// The brain closed its end between two frames (a close inside a frame is
// UnexpectedEof "failed to fill whole buffer", like any cut frame), and,
// once every frame and error it sent has been taken, every later receive:
// NotConnected "brain closed the connection".
IoError brain_closed();
// The handle was closed: NotConnected "brain connection closed by the
// broker".
IoError closed_by_broker();
// A newer brain took this one's place: ConnectionAborted "brain replaced by
// a newer one".
IoError brain_replaced();
// The brain stopped reading and its write queue filled up under DropBrain:
// ConnectionAborted "brain dropped: its write queue reached N bytes".
IoError brain_dropped(std::size_t bound);
// Under WhenWritesBackUp::Refuse, a send that found the write queue full:
// WouldBlock "brain write queue full".
IoError write_queue_full();
// RefuseNewer sent a brain away: ResourceBusy "a brain is connected
// already".
IoError brain_already_connected();
// The broker stopped reading a brain for a fault of the brain's, and ended
// the connection (the fault itself, such as a frame too large, comes once
// first): ConnectionAborted "broker stopped reading the brain: " and the
// fault's text.
IoError reading_stopped(const IoError& cause);

// A record the broker sends: one of BrokerToBrainRecords, or a record of the
// program's own (msg/catalogue.hpp).
template <class R>
concept BrokerRecord = detail::in_record_list<R, BrokerToBrainRecords> || OwnRecord<R>;

// One accepted brain. Movable, not copyable.
//
// Sends may come from any thread (they are taken one at a time, in the
// order they get in); next_request from one thread at a time. Dropping the
// handle is close().
//
// Sequence numbers: the brain expects output numbered from 0 on one counter
// for all sessions, each stream's data from where it starts, and presence
// events on one counter. send_output, send_stream_data and send_presence
// number their events from counters of this connection: output from 0, each
// stream from 0, presence from 0. A new brain has a new handle and so starts
// afresh. A typed send of a numbered record goes out with the number it
// carries, and moves its counter on past it, so the helpers go on from
// there. Once a sequence has carried 18446744073709551615, which has no
// successor, its helper refuses with InvalidData "output sequence exhausted
// after 18446744073709551615" ("stream N", "presence") instead of wrapping.
class BrainConnection {
  public:
    // What readiness_handle() and room_handle() give: a descriptor on
    // Linux, a manual-reset event HANDLE on Windows.
    using ReadinessHandle = NativeHandle;

    BrainConnection(BrainConnection&&) noexcept;
    BrainConnection& operator=(BrainConnection&&) noexcept;
    BrainConnection(const BrainConnection&) = delete;
    BrainConnection& operator=(const BrainConnection&) = delete;
    ~BrainConnection();

    // The brain's Hello, as accepted.
    const Hello& hello() const noexcept;

    // ---- Sending: each queues one frame and returns. Errors: the write
    // queue's (write_deadline_elapsed(), brain_dropped()), the writer's
    // first write error once the connection broke, brain_replaced(),
    // closed_by_broker(); an envelope that cannot be written (too large, not
    // UTF-8) is refused before it is queued.

    // The record under its own kind, R::KIND: a record of the catalogue
    // the broker sends or one of the program's own, written by the same
    // engine. A record of the program's own whose kind is the catalogue's
    // does not compile. A numbered record (output, stream data, presence)
    // goes out with the number it carries, and moves its counter on past it.
    template <BrokerRecord R>
    IoResult<void> send(const R& record);
    IoResult<void> send(const OutputEvent& record);
    IoResult<void> send(const NetStreamData& record);
    IoResult<void> send(const NetPresenceEvent& record);
    IoResult<void> send_envelope(std::string_view kind, const JsonValue& payload);
    // The envelope as it stands, its protocol version included: for a tool
    // that relays envelopes it did not make.
    IoResult<void> send_envelope(const Envelope& envelope);

    // An "output" event of the session carrying these bytes, numbered by the
    // output counter.
    IoResult<void> send_output(std::uint64_t session_id, std::span<const std::uint8_t> bytes);
    // A "net-stream-data" event of the stream, numbered by its counter.
    IoResult<void> send_stream_data(std::uint64_t stream_id, std::span<const std::uint8_t> bytes);
    // A "net-stream-eof" whose next_seq is the stream's counter.
    IoResult<void> send_stream_eof(std::uint64_t stream_id);
    // A "net-presence-event", numbered by the presence counter.
    IoResult<void> send_presence(std::string_view kind, std::uint64_t conn_id,
                                 std::string_view remote_id_hex);

    // The numbers the next numbered sends will carry. A sender waiting for
    // room does not hold these up; a send in progress does, for as long as
    // it takes to build its frame and hand it on.
    std::uint64_t next_output_seq() const noexcept;
    std::uint64_t next_stream_seq(std::uint64_t stream_id) const noexcept;
    std::uint64_t next_presence_seq() const noexcept;

    // Waits until everything queued so far has been written to the
    // connection, until the deadline at most (write_deadline_elapsed()).
    // Fails as sends do once the connection is gone, and at once when it
    // ends meanwhile: what was queued is dropped then.
    IoResult<void> drain(Deadline deadline);
    // What waits to be written now, counted as max_write_queue_bytes counts.
    std::size_t queued_bytes() const noexcept;
    // In an event loop: a handle set exactly while a send would find room in
    // the write queue at once, that is while it holds less than
    // max_write_queue_bytes, and for good once the connection has ended (a
    // send then fails at once with the reason). The same kind of handle as
    // readiness_handle(), level-triggered likewise, made at the first call
    // and owned by the handle (never close it; it is closed when the
    // handle is destroyed or assigned to). With WhenWritesBackUp::Refuse, a
    // loop sends until write_queue_full(), then waits on this handle.
    IoResult<ReadinessHandle> room_handle();

    // ---- Receiving

    // The brain's next request, waiting until the deadline at most (without
    // limit when absent). A frame that is no envelope, or whose payload
    // does not decode as its kind's record, is InvalidData, and the next
    // call goes on with the next frame. A frame cut short or a read error
    // ends the reading: that error comes once, and every later call is
    // brain_closed(). A frame too large (or memory the next frame cannot
    // have) is a fault of the brain's that ends the connection: that error
    // comes once, and every later call is reading_stopped() with it. A
    // brain that closes between frames is brain_closed() at once. After
    // the broker ended the connection (close, replaced, dropped) every call
    // fails with that reason. Nothing by the deadline:
    // broker_read_deadline_elapsed(). With keepalive_interval set, the wait
    // writes the brain's keep-alives as they fall due, and one already due
    // goes out first.
    IoResult<BrainRequest> next_request(Deadline deadline);
    // The same with the program's own requests, the records of the list
    // Own (see msg/catalogue.hpp), decoded beside the catalogue's:
    //   auto request = brain.next_request<DaemonRequests>(deadline);
    // A payload that does not fit its record is InvalidData with the texts a
    // catalogue record gets, and the next call goes on with the next frame.
    template <class Own>
    IoResult<BrainRequestWith<Own>> next_request(Deadline deadline);
    // The same, undecoded: the next envelope as the brain sent it (for a
    // tool that shows or relays requests whatever their kind). A body that
    // is no envelope is InvalidData; the other errors are next_request's.
    // decode_request turns it into the request next_request would give.
    IoResult<Envelope> recv_envelope(Deadline deadline);

    // In an event loop, beside the loop's other sources: a handle to wait on
    // (Linux: an epoll descriptor holding the brain's socket, wait for it to
    // be readable and never read it; Windows: a manual-reset event, wait
    // for it to be signalled and never reset it). Level-triggered: set while
    // try_next_request has something to give at once (a request, or the
    // error that ends the reading), and for good once the connection has
    // ended (the brain closed and everything it sent was taken, or the
    // broker ended it: close, replaced, dropped), so a loop hears a brain
    // replaced from another thread's accept. Not set while the brain is
    // connected and has sent nothing more, with one exception on Linux: it
    // is set too while bytes of a request not yet whole wait unread, and
    // the try_next_request that reads them gives nothing and leaves it
    // clear until more come. Linux reads on the caller's thread all the
    // same, so a loop's request crosses no thread inside the layer.
    //
    // With keepalive_interval set, it is set too from the moment a
    // keep-alive falls due until the next try_next_request or
    // try_recv_envelope, which writes it (and may give nullopt): a loop
    // that waits on this handle, with no timer of its own, keeps its brain
    // alive for as long as it serves it.
    //
    // Made at the first call, from any thread (later calls give the same
    // handle); mixing it with next_request loses nothing. A connection that
    // never asks for it pays nothing for it. The
    // handle owns it: never close it. It stays valid while the handle
    // lives, through moves and after close(), and is closed when the handle
    // is destroyed (or assigned to): take it out of the loop first. Fails
    // only when the system has no descriptor or handle to give.
    IoResult<ReadinessHandle> readiness_handle();
    // next_request without waiting: the next request that has arrived,
    // nullopt when none has (never a deadline error), also while another
    // thread waits in next_request for the brain, or the error
    // next_request would give. Mixing the two loses nothing.
    IoResult<std::optional<BrainRequest>> try_next_request();
    // The same with the program's own requests: try_next_request<DaemonRequests>().
    template <class Own>
    IoResult<std::optional<BrainRequestWith<Own>>> try_next_request();
    // recv_envelope without waiting, likewise.
    IoResult<std::optional<Envelope>> try_recv_envelope();

    // ---- Ending

    // Whether the connection is still up: neither end has closed it, and
    // the reading has not ended. Asks the connection, so a brain that died
    // is seen at once even while the reader thread waits for room (on
    // Windows, once what it sent has been read).
    bool connected() const noexcept;
    // A copy of the connection's counts, safe to take from any thread while
    // the handle lives; all zero for a moved-from handle. Counting costs the
    // data path a few plain stores per frame.
    BrainConnectionStats stats() const noexcept;
    // Ends the connection now: what is queued and not written is dropped,
    // both threads end and are joined before it returns. Later calls fail
    // with closed_by_broker(), or with the reason the broker ended it for
    // before (replaced, dropped): that reason and its goodbye stand, even
    // when close() comes while another thread's accept is still ending it.
    // To close after the last frames are out, drain() first. Harmless twice,
    // from two threads at once (the second returns once the first is done)
    // and on a moved-from handle.
    void close() noexcept;

    // The connection's inside, defined in the library.
    struct Link;

  private:
    friend class BrokerListener;
    explicit BrainConnection(std::shared_ptr<Link> link);
    void drop_readiness() noexcept;
    IoResult<void> send_payload(std::string_view kind, const JsonValue& payload);
    // send() of a catalogue record: one of plain members is written straight
    // from its fields, with no JSON value between. Defined in the library
    // for each of BrokerToBrainRecords.
    template <class R>
    IoResult<void> send_catalogue(const R& record);
    // Counts a request whose payload did not decode, for stats().
    void count_decode_failure() noexcept;

    std::shared_ptr<Link> link_;
};

// A brain that took longer than hello_timeout to send its whole Hello is
// hello_timed_out() (ConnectionAborted "no whole Hello within N ms"); one
// closed to make room under max_pending_hellos is pending_peer_evicted()
// (ConnectionAborted "too many connections awaiting their Hello (N)"). Both
// are the transport's (<qel/ipc/transport/local_socket.hpp>).
// A bound socket name on which brains are accepted. Movable, not copyable;
// one thread at a time calls it.
//
// Connections are taken from the name as they come and read without a
// thread of their own: each is pending until its Hello is whole, and only
// then checked and made a BrainConnection. What each pending connection
// sends is read as it arrives, so no connection, silent or slow, holds up
// another's Hello. The reading happens inside accept and try_accept: while
// neither is called, connections wait in the system.
//
// Per-connection failures are each reported once, by the accept or
// try_accept call that finds them, in the order they happen, and the next
// call goes on with the other connections: a refused Hello (its InvalidData
// error), a connection gone before its Hello was whole (short_read()), a
// first frame too large (frame_too_large()), hello_timed_out() and
// pending_peer_evicted(). The connection is closed by then. A caller that
// wants brains only calls again on these; any other error is the
// listener's own (or the deadline's).
class BrokerListener {
  public:
    // What readiness_handle() gives: an epoll descriptor on Linux, a
    // manual-reset event HANDLE on Windows.
    using ReadinessHandle = NativeHandle;

    // Claims the name, as qel::ipc::bind does.
    static IoResult<BrokerListener> bind(std::string_view name, BrokerOptions options = {});

    BrokerListener(BrokerListener&&) noexcept;
    BrokerListener& operator=(BrokerListener&&) noexcept;
    BrokerListener(const BrokerListener&) = delete;
    BrokerListener& operator=(const BrokerListener&) = delete;
    ~BrokerListener();

    // Waits until the deadline at most (without limit when absent) for the
    // next connection whose Hello is whole, and checks the Hello as
    // read_hello does: a frame of kind "hello" whose payload is a Hello of
    // version 1 or more from a brain. A refused Hello, or another
    // connection's failure found meanwhile, is its error (see above).
    // Nothing by the deadline: accept_deadline_elapsed(). The deadline
    // bounds only this wait: a connection still pending at the deadline
    // stays pending, and its time runs on hello_timeout alone. A Hello
    // whole by then is taken even at the deadline. The transport's check
    // that the brain runs as the broker's user stays.
    //
    // A brain accepted while the last one is still connected is handled as
    // options().when_connected says.
    IoResult<BrainConnection> accept(Deadline deadline = std::nullopt);
    // accept without waiting: the next brain whose Hello has arrived whole,
    // nullopt when there is none now, or the error accept would give.
    // Mixing the two loses nothing.
    IoResult<std::optional<BrainConnection>> try_accept();

    // In an event loop, beside the loop's other sources: a handle to wait on
    // (Linux: a descriptor, wait for it to be readable and never read it;
    // Windows: a manual-reset event, wait for it to be signalled and never
    // reset it). Level-triggered: set while try_accept would give a brain or
    // an error at once. It is also set while a pending connection has sent
    // bytes not yet read, or its time has run out: try_accept then reads
    // them and may give nullopt, after which the handle is clear until more
    // comes. On Windows the system may also signal a completion that the
    // last call took already just after that call: one more try_accept then
    // gives nullopt and clears it. The listener owns the handle: never close
    // it; it stays the same through moves of the listener and is closed
    // with it.
    //
    // On Windows a client can connect only to a pipe instance the listener
    // offers, one at a time: the next is offered as each call returns, so
    // clients that connect while nobody calls accept or try_accept wait in
    // their connect, as they always have.
    IoResult<ReadinessHandle> readiness_handle() const;

    // Connections taken whose Hello is not whole yet; 0 for a moved-from
    // listener.
    std::size_t pending_hellos() const noexcept;
    // The options given at bind; the defaults for a moved-from listener.
    const BrokerOptions& options() const noexcept;

  private:
    struct State;
    explicit BrokerListener(std::unique_ptr<State> state);
    // Checks the Hello of a connection whose first frame (`first_body`) is
    // whole and makes it a brain's connection.
    IoResult<BrainConnection> admit(IpcStream stream, std::string_view first_body);

    std::unique_ptr<State> state_;
};

template <BrokerRecord R>
IoResult<void> BrainConnection::send(const R& record) {
    if constexpr (detail::in_record_list<R, BrokerToBrainRecords>) {
        return send_catalogue(record);
    } else {
        static_assert(detail::OwnRecordsCheck<RecordList<R>>::value);
        try {
            return send_payload(R::KIND, encode_record(record));
        } catch (const std::bad_alloc&) {
            return std::unexpected(out_of_memory());
        }
    }
}

template <class Own>
IoResult<BrainRequestWith<Own>> BrainConnection::next_request(Deadline deadline) {
    auto envelope = recv_envelope(deadline);
    if (!envelope)
        return std::unexpected(std::move(envelope.error()));
    auto request = decode_request<Own>(std::move(*envelope));
    if (!request && request.error().kind() == ErrorKind::InvalidData)
        count_decode_failure();
    return request;
}

template <class Own>
IoResult<std::optional<BrainRequestWith<Own>>> BrainConnection::try_next_request() {
    auto envelope = try_recv_envelope();
    if (!envelope)
        return std::unexpected(std::move(envelope.error()));
    if (!*envelope)
        return std::nullopt;
    auto request = decode_request<Own>(std::move(**envelope));
    if (!request) {
        if (request.error().kind() == ErrorKind::InvalidData)
            count_decode_failure();
        return std::unexpected(std::move(request.error()));
    }
    return std::move(*request);
}

}  // namespace qel::ipc
