#pragma once
// Event intake: turns the broker's envelopes into typed events and watches
// the three numbered sequences (session output, stream data per stream,
// presence) for repeats and gaps.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <qel/ipc/brain/event.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// The next number a sequence expects. Once the number 2^64-1 has been let
// through the sequence is exhausted: nothing can follow it, and every later
// event of that sequence is refused as InvalidData rather than wrapping
// round and passing for a repeat.
struct SequenceCounter {
    std::uint64_t next = 0;
    bool exhausted = false;
    friend bool operator==(const SequenceCounter&, const SequenceCounter&) = default;
};

class EventIntake {
  public:
    // What the intake refused or skipped since it began.
    struct Counts {
        // Events dropped for repeating a number already let through.
        std::uint64_t repeats_skipped = 0;
        // Events refused for a number that does not follow: a gap, or any
        // number of a sequence that is exhausted.
        std::uint64_t gaps = 0;
        // Events refused for a payload that is not its kind's record, or
        // data that is not base64.
        std::uint64_t decode_failures = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    // The event, an error, or nothing when the envelope repeats a sequence
    // number already let through (dropped without a word).
    //   - the payload is decoded by kind before any sequence rule, so an
    //     undecodable payload leaves every counter alone;
    //   - a gap is InvalidData and leaves the counter where it was; its
    //     error is sequence_gap_error(), whose sequence_gap() names the
    //     sequence and the numbers (an exhausted sequence is refused in
    //     words of its own, with no gap);
    //   - data_b64 is decoded after the sequence rule, so malformed base64
    //     uses up its number.
    std::optional<IoResult<BrainEvent>> accept(Envelope envelope);
    // The same for an envelope read where it lies; only an Unrecognised
    // event copies it.
    std::optional<IoResult<BrainEvent>> accept(const EnvelopeView& envelope);

    // The same for a frame body read straight from its bytes, when it has
    // the exact compact shape a broker writes for data:
    //   {"protocol_version":1,"kind":"output","payload":{"session_id":N,"seq":N,"data_b64":"..."}}
    // or "net-stream-data" with "stream_id" (data_b64 is decoded from the
    // body where it lies, never copied into a JSON string), or is an
    // envelope of a known kind whose payload is compact JSON of plain
    // members: integers, booleans, nulls and texts without escapes, such as
    //   {"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":7,"conn_id":1}}
    // which is read without building a JSON document. Absent for any other
    // body (white space, escapes, nested values, numbers of 20 digits or
    // more, a payload its record's decoder would refuse...), which
    // decode_envelope and accept then read: whenever present, the outcome
    // and the counters are exactly theirs.
    std::optional<std::optional<IoResult<BrainEvent>>> accept_compact(std::string_view body);

    const SequenceCounter& next_output_seq() const noexcept { return next_output_seq_; }
    const std::unordered_map<std::uint64_t, SequenceCounter>& stream_next_seq() const noexcept {
        return stream_next_seq_;
    }
    const std::optional<SequenceCounter>& presence_next_seq() const noexcept {
        return presence_next_seq_;
    }
    const Counts& counts() const noexcept { return counts_; }

  private:
    // The outcome for an envelope of Record's kind, given what its payload
    // decoded to.
    template <class Record>
    std::optional<IoResult<BrainEvent>> take(std::expected<Record, std::string>&& record);
    // accept_compact for a body of plain members.
    std::optional<std::optional<IoResult<BrainEvent>>> accept_flat(std::string_view body);
    // The outcome for a kind the broker sends; absent for any other kind.
    std::optional<std::optional<IoResult<BrainEvent>>> take_known(std::string_view kind,
                                                                  const JsonValue& payload);

    // One counter for all sessions' output, starting at 0.
    SequenceCounter next_output_seq_;
    // One counter per stream, started at the stream's first seq.
    std::unordered_map<std::uint64_t, SequenceCounter> stream_next_seq_;
    // One counter for all presence events, started at the first seq.
    std::optional<SequenceCounter> presence_next_seq_;
    Counts counts_;
};

}  // namespace qel::ipc
