// The handle of one accepted brain: each call goes to the connection's
// reading or writing (broker/read_side, broker/write_side), or is refused
// for a handle that was moved from.
#include <string>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/base64.hpp>

#include "broker/link.hpp"
#include "io/no_throw.hpp"
#include "msg/compact_frame.hpp"
#include "msg/flat_record.hpp"

namespace qel::ipc {

namespace {

using detail::NumberCounter;
using detail::SequenceMark;
using Counter = SequenceMark::Counter;

// The body of a data frame numbered `seq`.
void append_data(std::string& frame, bool output, std::uint64_t id, std::uint64_t seq,
                 std::span<const std::uint8_t> bytes) {
    // The text's length is given ahead, so the encoder writes straight into the frame and no
    // separate base64 string is built.
    compact::append_data_body(frame, output, id, seq, base64_encoded_length(bytes.size()),
                              [&](std::span<char> out) { encode_base64_into(bytes, out); });
}

// Output and a stream's data differ only in their kind, the id's name and
// the counter that numbers them.
IoResult<void> send_data(BrainConnection::Link& link, bool output, std::uint64_t id,
                         std::span<const std::uint8_t> bytes) {
    return or_out_of_memory([&] {
        // The number is taken inside the callback, from the counter that goes with the mark below.
        // Output uses id 0 whatever the session, so the sessions of a connection share one
        // sequence, while a stream is numbered under its own id.
        return link.send(
            [&](std::string& frame, NumberCounter* counter) -> IoResult<std::uint64_t> {
                auto seq =
                    counter->take(output ? std::string("output") : "stream " + std::to_string(id));
                // Without a number nothing is appended to the frame, and the counter's error goes
                // back to the caller as it is.
                if (seq)
                    append_data(frame, output, id, *seq, bytes);
                // The mark carries seq 0 because the number was not known when it was made; this
                // return value is the number really used.
                return seq;
            },
            output ? SequenceMark{Counter::Output, 0, 0} : SequenceMark{Counter::Stream, id, 0});
    });
}

// The envelope of a frame the brain sent, counted by its kind; a body that
// is no envelope counts as a decode failure.
IoResult<Envelope> envelope_of(BrainConnection::Link& link, const FrameBytes& frame) {
    // The kind is counted as soon as the envelope reads, before its payload is looked at. A
    // request whose payload then fails to decode therefore shows up twice in the stats: once under
    // its kind and once as a decode failure.
    auto envelope = decode_envelope(frame.body());
    if (envelope)
        link.count_request(envelope->kind);
    else
        link.decode_failures.add_shared();
    return envelope;
}

// The request a frame carries. A catalogue request of plain members is read
// from the bytes, with no JSON document; any other body, and any the bytes
// reading declines, through the envelope, whose outcome and counts are the
// same.
IoResult<BrainRequest> request_of(BrainConnection::Link& link, const FrameBytes& frame) {
    flat::Body body;
    if (flat::parse(frame.body(), body)) {
        // Stays empty when the kind is not in the catalogue or the flat reader declines the
        // payload. Nothing has been counted by then, so the envelope path below can start over on
        // the same frame without counting it twice.
        std::optional<BrainRequest> request;
        visit_by_kind(BrainToBrokerRecords{}, body.kind, [&]<class R>() {
            if (auto read = flat::read_record<R>(body.payload()))
                request.emplace(std::move(*read));
        });
        if (request) {
            link.count_request(body.kind);
            return std::move(*request);
        }
    }
    auto envelope = envelope_of(link, frame);
    // No count here: envelope_of has already added the decode failure.
    if (!envelope)
        return std::unexpected(std::move(envelope.error()));
    // The envelope is moved in, so its payload must not be used after this call; its kind was
    // counted before.
    auto request = decode_request(std::move(*envelope));
    if (!request)
        link.decode_failures.add_shared();
    return request;
}

}  // namespace

// The link is shared, so it can outlive this handle; that is why the destructor closes it
// explicitly rather than relying on the pointer's release.
BrainConnection::BrainConnection(std::shared_ptr<Link> link) : link_(std::move(link)) {}
// Moving empties the source's link_, and that null pointer is the moved-from state which the other
// methods test for.
BrainConnection::BrainConnection(BrainConnection&&) noexcept = default;
BrainConnection& BrainConnection::operator=(BrainConnection&& other) noexcept {
    // Without this test a self-move would close the connection it is meant to keep.
    if (this != &other) {
        // The connection held so far is ended before its link is replaced; afterwards nothing in
        // this handle could reach it to close it.
        close();
        drop_readiness();
        link_ = std::move(other.link_);
    }
    return *this;
}
BrainConnection::~BrainConnection() {
    // Both calls do nothing on a moved-from handle, so destroying one does not disturb the
    // connection that now belongs to another handle.
    close();
    drop_readiness();
}

void BrainConnection::drop_readiness() noexcept {
    // The readiness handles go with the handle, even while the listener
    // still holds the link for a moment.
    if (link_) {
        link_->read.drop_readiness();
        link_->write.drop_room_readiness();
    }
}

const Hello& BrainConnection::hello() const noexcept {
    // A static, because the function returns a reference and a moved-from handle has no link to
    // refer into. Otherwise the reference points into the link and must not be used once the link
    // is gone.
    static const Hello none{Role::Brain};
    return link_ ? link_->hello : none;
}

// ---- Sending ----------------------------------------------------------------

IoResult<void> BrainConnection::send_payload(std::string_view kind, const JsonValue& payload) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] {
        // The callback ignores the counter and returns 0, since a frame sent this way takes no
        // number. A payload that holds a seq of its own is written as given.
        return link_->send(
            [&](std::string& frame, NumberCounter*) -> IoResult<std::uint64_t> {
                if (auto built = append_envelope(frame, PROTOCOL_VERSION, kind, payload); !built)
                    return std::unexpected(std::move(built.error()));
                return 0;
            },
            {});
    });
}

// A numbered record sent through here goes out with an empty mark, so its seq is not handed to the
// link; the send() overloads do hand it over. The way of writing is chosen per record type at
// compile time.
template <class R>
IoResult<void> BrainConnection::send_catalogue(const R& record) {
    // This branch has no moved-from check of its own, because send_payload makes it. The record is
    // encoded first even then.
    if constexpr (!flat::writes_plainly<R>()) {
        // Nested values or lists: encoded before the send lock is taken.
        return or_out_of_memory([&] { return send_payload(R::KIND, encode_record(record)); });
    } else {
        if (!link_)
            return std::unexpected(handle_moved_from());
        return or_out_of_memory([&] {
            return link_->send(
                [&](std::string& frame, NumberCounter*) -> IoResult<std::uint64_t> {
                    // The flat writer can decline after it was given the frame. The JSON writer
                    // then appends to that same frame, so a declined attempt must leave nothing
                    // behind in it.
                    if (flat::append_envelope(frame, record))
                        return 0;
                    // A text that needs an escape: the JSON writer's way.
                    if (auto built = append_envelope(frame, PROTOCOL_VERSION, R::KIND,
                                                     encode_record(record));
                        !built) {
                        return std::unexpected(std::move(built.error()));
                    }
                    return 0;
                },
                {});
        });
    }
}

// One for each of BrokerToBrainRecords.
template IoResult<void> BrainConnection::send_catalogue(const OutputEvent&);
// The template's body is in this file, so other source files can link to just the record types
// instantiated in this list; a new record needs its own line.
template IoResult<void> BrainConnection::send_catalogue(const Spawned&);
template IoResult<void> BrainConnection::send_catalogue(const ExitEvent&);
template IoResult<void> BrainConnection::send_catalogue(const SubscribedReply&);
template IoResult<void> BrainConnection::send_catalogue(const SizeEvent&);
template IoResult<void> BrainConnection::send_catalogue(const DisplacedEvent&);
template IoResult<void> BrainConnection::send_catalogue(const ViewerEvictedEvent&);
template IoResult<void> BrainConnection::send_catalogue(const AppliedEvent&);
template IoResult<void> BrainConnection::send_catalogue(const NetStatusReply&);
template IoResult<void> BrainConnection::send_catalogue(const NetDialed&);
template IoResult<void> BrainConnection::send_catalogue(const NetStreamOpened&);
template IoResult<void> BrainConnection::send_catalogue(const NetSent&);
template IoResult<void> BrainConnection::send_catalogue(const NetStreamsReply&);
template IoResult<void> BrainConnection::send_catalogue(const SessionsReply&);
template IoResult<void> BrainConnection::send_catalogue(const PairJoinReply&);
template IoResult<void> BrainConnection::send_catalogue(const NetStreamData&);
template IoResult<void> BrainConnection::send_catalogue(const NetStreamEof&);
template IoResult<void> BrainConnection::send_catalogue(const NetPresenceEvent&);
template IoResult<void> BrainConnection::send_catalogue(const ErrorEvent&);

IoResult<void> BrainConnection::send_envelope(std::string_view kind, const JsonValue& payload) {
    // Goes out under PROTOCOL_VERSION; the overload that takes an Envelope writes the version
    // found in the envelope instead.
    return send_payload(kind, payload);
}

IoResult<void> BrainConnection::send_envelope(const Envelope& envelope) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] {
        return link_->send(
            [&](std::string& frame, NumberCounter*) -> IoResult<std::uint64_t> {
                // Version, kind and payload are written as the envelope has them, so one received
                // elsewhere can be passed on under its own version.
                if (auto built = append_envelope(frame, envelope.protocol_version, envelope.kind,
                                                 envelope.payload);
                    !built) {
                    return std::unexpected(std::move(built.error()));
                }
                return 0;
            },
            {});
    });
}

namespace {

// A typed numbered record: it goes out with the number it carries.
template <class R>
IoResult<void> send_numbered(BrainConnection::Link& link, const R& record, SequenceMark mark) {
    return or_out_of_memory([&] {
        // The record already holds its number, so it can be encoded before link.send runs the
        // callback, which keeps that work out of the send lock. send_data cannot do this, as its
        // number first exists inside the callback.
        const JsonValue payload = encode_record(record);
        return link.send(
            [&](std::string& frame, NumberCounter*) -> IoResult<std::uint64_t> {
                if (auto built = append_envelope(frame, PROTOCOL_VERSION, R::KIND, payload);
                    !built) {
                    return std::unexpected(std::move(built.error()));
                }
                // The same number stands in the payload, in the mark and here: a record with seq 7
                // is sent with a mark of 7 and returns 7. Callers must build the mark from the
                // record itself.
                return mark.seq;
            },
            mark);
    });
}

}  // namespace

IoResult<void> BrainConnection::send(const OutputEvent& record) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    // The id is 0 because output has one sequence for the connection; record.session_id plays no
    // part in the numbering.
    return send_numbered(*link_, record, {Counter::Output, 0, record.seq});
}

IoResult<void> BrainConnection::send(const NetStreamData& record) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    // The stream's id is part of the mark, so two streams may both send a seq 5 without clashing.
    return send_numbered(*link_, record, {Counter::Stream, record.stream_id, record.seq});
}

IoResult<void> BrainConnection::send(const NetPresenceEvent& record) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    // Presence has a single sequence for the connection, so its id is 0 as well.
    return send_numbered(*link_, record, {Counter::Presence, 0, record.seq});
}

IoResult<void> BrainConnection::send_output(std::uint64_t session_id,
                                            std::span<const std::uint8_t> bytes) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    // The session id is written into the frame but does not pick the counter: chunks of two
    // sessions sent in turn get consecutive numbers.
    return send_data(*link_, true, session_id, bytes);
}

IoResult<void> BrainConnection::send_stream_data(std::uint64_t stream_id,
                                                 std::span<const std::uint8_t> bytes) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    // Here the id does both: it is written into the frame and picks the counter.
    return send_data(*link_, false, stream_id, bytes);
}

IoResult<void> BrainConnection::send_stream_eof(std::uint64_t stream_id) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    auto& link = *link_;
    return or_out_of_memory([&] {
        return link.send(
            [&](std::string& frame, NumberCounter*) -> IoResult<std::uint64_t> {
                // Read under the send lock, as the stream's data frames are
                // numbered.
                const NetStreamEof eof{stream_id, link.sequences.next_stream(stream_id)};
                // The number is looked up but not taken: after data frames up to 4, the record
                // carries 5 and the stream's next number is still 5. Hence the empty mark and the
                // returned 0.
                if (auto built = append_envelope(frame, PROTOCOL_VERSION, NetStreamEof::KIND,
                                                 encode_record(eof));
                    !built) {
                    return std::unexpected(std::move(built.error()));
                }
                return 0;
            },
            {});
    });
}

IoResult<void> BrainConnection::send_presence(std::string_view kind, std::uint64_t conn_id,
                                              std::string_view remote_id_hex) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] {
        return link_->send(
            [&](std::string& frame, NumberCounter* counter) -> IoResult<std::uint64_t> {
                // The event contains its number, so it is built and encoded here inside the
                // callback, after the number is known. If no number can be had, nothing is
                // written.
                auto seq = counter->take("presence");
                if (!seq)
                    return seq;
                // The views are copied into the event, so the caller's texts need to live just for
                // the duration of this call.
                const NetPresenceEvent event{*seq, std::string(kind), conn_id,
                                             std::string(remote_id_hex)};
                if (auto built = append_envelope(frame, PROTOCOL_VERSION, NetPresenceEvent::KIND,
                                                 encode_record(event));
                    !built) {
                    return std::unexpected(std::move(built.error()));
                }
                // Replaces the 0 in the mark below, which was made before the number was taken.
                return seq;
            },
            {Counter::Presence, 0, 0});
    });
}

std::uint64_t BrainConnection::next_output_seq() const noexcept {
    if (!link_)
        return 0;
    // Sends change the counters under this mutex, so reading them needs it too. The result is a
    // snapshot: another thread may send as soon as the lock is released, so use the number that a
    // frame was sent with rather than predicting it from here.
    std::lock_guard lock(link_->send_mutex);
    return link_->sequences.next_output();
}

std::uint64_t BrainConnection::next_stream_seq(std::uint64_t stream_id) const noexcept {
    // A moved-from handle gives 0, which does not by itself tell whether there is a connection.
    if (!link_)
        return 0;
    std::lock_guard lock(link_->send_mutex);
    return link_->sequences.next_stream(stream_id);
}

std::uint64_t BrainConnection::next_presence_seq() const noexcept {
    if (!link_)
        return 0;
    // The same lock as for the other two sequences, since one mutex guards them together.
    std::lock_guard lock(link_->send_mutex);
    return link_->sequences.next_presence();
}

IoResult<void> BrainConnection::drain(Deadline deadline) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return link_->write.drain(deadline);
}

IoResult<BrainConnection::ReadinessHandle> BrainConnection::room_handle() {
    if (!link_)
        return std::unexpected(handle_moved_from());
    // Belongs to the writing side and tells of room to send; readiness_handle() is its counterpart
    // for reading.
    return or_out_of_memory([&] { return link_->write.room_readiness(); });
}

std::size_t BrainConnection::queued_bytes() const noexcept {
    return link_ ? link_->write.queued_bytes() : 0;
}

// ---- Receiving --------------------------------------------------------------

void BrainConnection::count_decode_failure() noexcept {
    if (link_)
        link_->decode_failures.add_shared();
}

IoResult<BrainRequest> BrainConnection::next_request(Deadline deadline) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<BrainRequest> {
        auto frame = link_->next_frame(deadline);
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        return request_of(*link_, *frame);
    });
}

IoResult<Envelope> BrainConnection::recv_envelope(Deadline deadline) {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<Envelope> {
        auto frame = link_->next_frame(deadline);
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        return envelope_of(*link_, *frame);
    });
}

IoResult<std::optional<BrainRequest>> BrainConnection::try_next_request() {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<std::optional<BrainRequest>> {
        auto frame = link_->try_next_frame();
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        if (!*frame)
            return std::nullopt;
        auto request = request_of(*link_, **frame);
        if (!request)
            return std::unexpected(std::move(request.error()));
        return std::move(*request);
    });
}

IoResult<std::optional<Envelope>> BrainConnection::try_recv_envelope() {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<std::optional<Envelope>> {
        auto frame = link_->try_next_frame();
        if (!frame)
            return std::unexpected(std::move(frame.error()));
        if (!*frame)
            return std::nullopt;
        auto envelope = envelope_of(*link_, **frame);
        if (!envelope)
            return std::unexpected(std::move(envelope.error()));
        return std::move(*envelope);
    });
}

IoResult<BrainConnection::ReadinessHandle> BrainConnection::readiness_handle() {
    if (!link_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&] { return link_->readiness(); });
}

// ---- Ending -----------------------------------------------------------------

bool BrainConnection::connected() const noexcept {
    // A moved-from handle reports false, the same answer as for a connection that has ended.
    return link_ && link_->connected();
}

BrainConnectionStats BrainConnection::stats() const noexcept {
    BrainConnectionStats stats;
    if (!link_)
        return stats;
    const Link& link = *link_;
    stats.received = link.read.received().get();
    stats.sent = link.write.sent().get();
    for (std::size_t i = 0; i < stats.requests.size(); ++i)
        stats.requests[i] = link.requests_taken[i].get();
    stats.unrecognised_requests = link.requests_taken.back().get();
    stats.decode_failures = link.decode_failures.get();
    stats.keepalives_sent = link.keepalives_sent.get();
    stats.request_queue = link.read.queue_stats();
    stats.write_queue = link.write.queue_stats();
    stats.reader = link.read.reader_stats();
    return stats;
}

// The link is kept after closing, so hello() and stats() still answer from it, unlike after a
// move. The destructor and move assignment call this again on a handle closed by hand, so closing
// a link twice has to be harmless.
void BrainConnection::close() noexcept {
    if (link_)
        link_->close();
}

}  // namespace qel::ipc
