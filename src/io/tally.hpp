#pragma once
// Counters that one thread moves and any thread reads, for the statistics
// of a connection. A count moved by one thread only is a plain load and
// store, no locked instruction, so that counting costs the data path next
// to nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>

namespace qel::ipc::detail {

// A count with one writer.
class Tally {
  public:
    void add(std::uint64_t n = 1) noexcept {
        count_.store(count_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    // For a count that more than one thread moves.
    void add_shared(std::uint64_t n = 1) noexcept {
        count_.fetch_add(n, std::memory_order_relaxed);
    }
    void set(std::uint64_t n) noexcept { count_.store(n, std::memory_order_relaxed); }
    // Raises the count to n if it is lower. One writer.
    void raise_to(std::uint64_t n) noexcept {
        if (n > count_.load(std::memory_order_relaxed))
            count_.store(n, std::memory_order_relaxed);
    }
    std::uint64_t get() const noexcept { return count_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> count_{0};
};

// Frames and bytes in one direction, moved by one thread.
struct TrafficTally {
    Tally frames;
    Tally bytes;
    void add_frame(std::uint64_t wire_bytes) noexcept {
        frames.add();
        bytes.add(wire_bytes);
    }
    TrafficStats get() const noexcept { return {frames.get(), bytes.get()}; }
};

// A copy of the error for a record; its kind alone when memory for its text
// cannot be had.
inline IoError copy_for_record(const IoError& error) noexcept {
    try {
        return error;
    } catch (const std::bad_alloc&) {
        return IoError(error.kind(), std::string());
    }
}

// How a reader thread ended, written once and read by any thread. The
// reader writes it, and so does the client's owner when it finds a body
// the reader passed on unchecked to be no envelope: the first of the two
// to claim the record writes it, and the other changes nothing.
class ReaderRecord {
  public:
    // The reader ended (or was stopped) for this reason. Later calls change
    // nothing.
    void ended(ReaderState state, IoError why) noexcept {
        if (claimed_.exchange(true, std::memory_order_acq_rel))
            return;
        why_.emplace(std::move(why));
        state_.store(state, std::memory_order_release);
    }
    // It was stopped without a reason given.
    void stopped() noexcept {
        if (!claimed_.exchange(true, std::memory_order_acq_rel))
            state_.store(ReaderState::Stopped, std::memory_order_release);
    }

    ReaderStats get(std::chrono::nanoseconds waited_for_room) const noexcept {
        ReaderStats stats;
        stats.state = state_.load(std::memory_order_acquire);
        stats.waited_for_room = waited_for_room;
        // Written before the state was published and never again.
        if (stats.state != ReaderState::Running && why_)
            stats.ended_by = copy_for_record(*why_);
        return stats;
    }

  private:
    std::atomic<bool> claimed_{false};
    std::atomic<ReaderState> state_{ReaderState::Running};
    std::optional<IoError> why_;
};

}  // namespace qel::ipc::detail
