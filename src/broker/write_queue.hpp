#pragma once
// The frames waiting to be written to one brain, and the buffers kept for
// the next ones: the list the writing (WriteSide) holds under its lock. No
// lock, no wait and no state of its own: every call is made under the
// writing's mutex.
//
// Each frame is a buffer holding its length and its body, ready to go out
// as it stands. A frame is charged its bytes and SLOT_CHARGE from the
// moment it is queued until the writer has written it, so the bound covers
// the batch being written too. Buffers the writer is done with are kept for
// the next frames, a few and small ones only: a small frame built in the
// buffer of a large one is charged its own bytes, not the room it was
// given, and the room the kept buffers lend out is KEPT_BYTES at most.

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include <qel/ipc/io/stats.hpp>

#include "io/tally.hpp"

namespace qel::ipc::detail {

class WriteQueue {
  public:
    // What a frame costs the queue itself: its slot in the queue, and as
    // much again for the queue's growth.
    static constexpr std::size_t SLOT_CHARGE = 2 * sizeof(std::string);
    // Buffers kept for reuse: at most this many, of at most this capacity
    // each and KEPT_BYTES in all. Enough for the frames a stream keeps in
    // flight, so that a steady stream of 64 KiB events takes its buffers
    // from here rather than from the heap, whose top the allocator would
    // otherwise hand back and fault in again frame after frame.
    static constexpr std::size_t KEPT_BUFFERS = 32;
    static constexpr std::size_t KEPT_BUFFER_CAPACITY = 256 * 1024;
    static constexpr std::size_t KEPT_BYTES = 2 * 1024 * 1024;
    // What the writer takes in one batch at most, in buffer capacity (a
    // frame larger than this goes in a batch of its own): half the kept
    // bytes. A sender that outruns its brain fills the queue to its bound,
    // and each batch written frees room for as much again; a batch no
    // larger than half of what is kept is kept whole even while the
    // sender has not yet taken up the buffers of the batch before it, so
    // the queue's frames come from kept buffers instead of from the heap.
    static constexpr std::size_t BATCH_BYTES = KEPT_BYTES / 2;

    explicit WriteQueue(std::size_t bound) : bound_(bound) { kept_.reserve(KEPT_BUFFERS); }
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // An empty buffer to build the next frame in, a kept one if there is one.
    std::string take_buffer() noexcept;
    // Keeps the buffer for a later frame if there is room; never allocates.
    void keep(std::string&& buffer) noexcept;

    // Less than the bound is charged.
    bool has_room() const noexcept { return charged_.load(std::memory_order_relaxed) < bound_; }
    // No frame waits and none is being written.
    bool idle() const noexcept { return frames_.empty() && in_flight_ == 0; }
    bool empty() const noexcept { return frames_.empty(); }

    // Queues the frame, charged; `written` of its bytes went out already (a
    // sender's frame that the connection took part of, only while idle()).
    void push(std::string frame, std::size_t written = 0);
    // A frame written whole at once, never queued: counted among the most
    // ever charged, as if queued for the moment it was written.
    void count_passing(const std::string& frame) noexcept;

    // ---- The writer
    // Moves up to `most` frames into `batch` (which must be empty), the
    // first always and the others while their buffers' capacity stays
    // within BATCH_BYTES; gives the bytes of the first that a sender wrote
    // already. Nothing when no frame waits.
    std::size_t take(std::vector<std::string>& batch, std::size_t most);
    // The batch is out: its charge goes, its buffers are kept or freed, and
    // `batch` is left empty.
    void written(std::vector<std::string>& batch) noexcept;

    // Drops every frame waiting, except, with `keep_begun`, a first one that
    // a sender began writing: cutting it would leave the brain a frame it
    // cannot read. True when such a frame was kept. The batch being written
    // stays charged until written().
    bool drop_waiting(bool keep_begun) noexcept;

    std::size_t queued_bytes() const noexcept { return charged_.load(std::memory_order_relaxed); }
    std::size_t bound() const noexcept { return bound_; }
    // Frames and bytes waiting now (the batch being written included) and
    // the most ever, from any thread.
    QueueStats stats() const noexcept;

  private:
    static std::size_t charge_of(const std::string& frame) noexcept {
        return frame.size() + SLOT_CHARGE;
    }
    void raise_high_water(std::size_t frames, std::size_t bytes) noexcept;

    const std::size_t bound_;
    std::deque<std::string> frames_;
    std::vector<std::string> kept_;
    std::size_t kept_bytes_ = 0;
    // Charged: the frames queued and the batch being written. Written under
    // the writing's lock, read without it.
    std::atomic<std::size_t> charged_{0};
    // Frames handed to the writer and not yet written.
    std::size_t in_flight_ = 0;
    // Bytes of the first queued frame that a sender wrote already.
    std::size_t head_written_ = 0;
    // Frames charged: queued, or in the batch being written.
    std::size_t charged_frames_ = 0;
    // For stats(): written under the writing's lock, read without it.
    Tally frames_charged_;
    Tally high_water_frames_;
    Tally high_water_bytes_;
};

}  // namespace qel::ipc::detail
