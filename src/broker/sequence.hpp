#pragma once
// The three numbered streams the broker sends (output, each network stream's
// data, presence), counted per connection as the brain counts them.
//
// A number is given out in two steps under the send lock: reserve() finds or
// makes the counter (the only step that can allocate) before the frame is
// built, and passed() moves it on once the frame is written or queued, which
// cannot fail. So a frame that went out always moves its counter, and one
// that did not never does: no number is repeated or skipped.

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>

#include <qel/ipc/io/error.hpp>

#include "broker/errors.hpp"

namespace qel::ipc::detail {

// The number the next event of one sequence carries. The last number a u64
// holds has no successor: once it went out, the sequence is spent, as the
// brain counts it too.
struct NumberCounter {
    std::uint64_t next = 0;
    bool spent = false;

    IoResult<std::uint64_t> take(const std::string& sequence) const {
        if (spent) {
            return std::unexpected(send_sequence_exhausted(sequence, next));
        }
        return next;
    }
    // A number went out: the next one is past it. A number below the
    // counter (a typed send going back) leaves it where it is.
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

// Which sequence a frame moves, and the number it carries.
struct SequenceMark {
    enum class Counter : std::uint8_t { None, Output, Stream, Presence } counter = Counter::None;
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
};

// The connection's counters. Used under the send lock only.
class Sequences {
  public:
    // The counter `mark` moves, made if it is a stream's first: nullptr for
    // a frame outside the numbered streams. May throw bad_alloc, before
    // anything is written.
    NumberCounter* reserve(const SequenceMark& mark) {
        switch (mark.counter) {
            case SequenceMark::Counter::None:
                return nullptr;
            case SequenceMark::Counter::Output:
                return &output_;
            case SequenceMark::Counter::Stream:
                return &streams_[mark.stream_id];
            case SequenceMark::Counter::Presence:
                return &presence_;
        }
        return nullptr;
    }
    // What the next frame of each sequence carries, without making a
    // counter.
    std::uint64_t next_output() const noexcept { return output_.next; }
    std::uint64_t next_presence() const noexcept { return presence_.next; }
    std::uint64_t next_stream(std::uint64_t stream_id) const noexcept {
        const auto found = streams_.find(stream_id);
        return found == streams_.end() ? 0 : found->second.next;
    }

  private:
    NumberCounter output_;
    NumberCounter presence_;
    std::unordered_map<std::uint64_t, NumberCounter> streams_;
};

}  // namespace qel::ipc::detail
