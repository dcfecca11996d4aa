/*
 * Holds outgoing frames between being queued and being written, and recycles their string buffers.
 * A frame is charged at push, moves to the writer's batch in take, and stays charged until written
 * gets that batch back or drop_waiting discards it unsent. The byte charge changes by a separate
 * load and store, so calls that change it must not overlap.
 */
#include "broker/write_queue.hpp"

#include <utility>

namespace qel::ipc::detail {

std::string WriteQueue::take_buffer() noexcept {
    if (kept_.empty())
        return {};
    std::string buffer = std::move(kept_.back());
    kept_.pop_back();
    // Subtracts the same capacity that keep added, so the total stays exact.
    kept_bytes_ -= buffer.capacity();
    buffer.clear();
    return buffer;
}

void WriteQueue::keep(std::string&& buffer) noexcept {
    // kept_ has room for KEPT_BUFFERS from the start: this never allocates.
    const std::size_t capacity = buffer.capacity();
    // A buffer refused here stays with the caller; for written, clearing the batch frees it.
    if (kept_.size() < KEPT_BUFFERS && capacity <= KEPT_BUFFER_CAPACITY &&
        kept_bytes_ + capacity <= KEPT_BYTES) {
        kept_.push_back(std::move(buffer));
        kept_bytes_ += capacity;
    }
}

void WriteQueue::raise_high_water(std::size_t frames, std::size_t bytes) noexcept {
    high_water_frames_.raise_to(frames);
    high_water_bytes_.raise_to(bytes);
}

void WriteQueue::push(std::string frame, std::size_t written) {
    const std::size_t charge = charge_of(frame);
    frames_.push_back(std::move(frame));
    // Only a frame at the very front can be partly written: with 40 bytes already out, the next
    // take returns 40 to skip.
    if (frames_.size() == 1 && in_flight_ == 0)
        head_written_ = written;
    charged_.store(charged_.load(std::memory_order_relaxed) + charge, std::memory_order_relaxed);
    frames_charged_.set(++charged_frames_);
    raise_high_water(charged_frames_, charged_.load(std::memory_order_relaxed));
}

void WriteQueue::count_passing(const std::string& frame) noexcept {
    // Counts the frame in the peaks as if queued, charging nothing.
    raise_high_water(charged_frames_ + 1,
                     charged_.load(std::memory_order_relaxed) + charge_of(frame));
}

std::size_t WriteQueue::take(std::vector<std::string>& batch, std::size_t most) {
    const std::size_t skip = std::exchange(head_written_, 0);
    std::size_t bytes = 0;
    // An empty batch takes its first frame whatever its size, so one over BATCH_BYTES still goes
    // out.
    while (batch.size() < most && !frames_.empty() &&
           (batch.empty() || bytes + frames_.front().capacity() <= BATCH_BYTES)) {
        bytes += frames_.front().capacity();
        batch.push_back(std::move(frames_.front()));
        frames_.pop_front();
    }
    // Adds the whole batch, so it must arrive empty.
    in_flight_ += batch.size();
    return skip;
}

void WriteQueue::written(std::vector<std::string>& batch) noexcept {
    std::size_t charged = charged_.load(std::memory_order_relaxed);
    for (auto& frame : batch) {
        // Recomputed from the frame, so the batch must come back unaltered.
        charged -= charge_of(frame);
        keep(std::move(frame));
    }
    charged_.store(charged, std::memory_order_relaxed);
    in_flight_ -= batch.size();
    charged_frames_ -= batch.size();
    frames_charged_.set(charged_frames_);
    batch.clear();
}

bool WriteQueue::drop_waiting(bool keep_begun) noexcept {
    const bool kept_head = keep_begun && head_written_ != 0 && !frames_.empty();
    const std::size_t kept = kept_head ? 1 : 0;
    std::size_t charged = charged_.load(std::memory_order_relaxed);
    for (std::size_t i = kept; i < frames_.size(); ++i)
        charged -= charge_of(frames_[i]);
    charged_.store(charged, std::memory_order_relaxed);
    // Frames in flight stay charged: with two in flight and three waiting, keeping a begun head
    // takes five to three.
    charged_frames_ -= frames_.size() - kept;
    frames_charged_.set(charged_frames_);
    // Shrinking never allocates.
    frames_.resize(kept);
    if (!kept_head)
        head_written_ = 0;
    return kept_head;
}

QueueStats WriteQueue::stats() const noexcept {
    // Separate reads, not one snapshot.
    return {static_cast<std::size_t>(frames_charged_.get()),
            charged_.load(std::memory_order_relaxed),
            static_cast<std::size_t>(high_water_frames_.get()),
            static_cast<std::size_t>(high_water_bytes_.get())};
}

}  // namespace qel::ipc::detail
