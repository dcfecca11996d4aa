#pragma once
// The reader thread's side of the frame codec: frames cut out of receive
// blocks that the reader owns and reuses.
//
// Frames up to SHARED_FRAME_MAX bytes (a quarter of a block, with their
// length) share blocks: each read asks the stream for as much as fits in the
// current block, so one read may bring several small frames or a part of
// one. A larger frame gets a block of its own, filled with that frame and
// nothing after it; the frames after it go on in the shared block where it
// began. So no frame keeps more than a quarter of a shared block idle
// behind it, and a small frame never holds a large frame's memory.
//
// A frame leaves as FrameBytes, a view into its block (io/receive_pool.hpp).
//
// Frames are cut as read_frame cuts them (FrameCutter::look), with its
// limits and errors: an announced length
// above MAX_FRAME_LEN is refused before a byte of body is read or any memory
// set aside for it, the end of the stream inside a frame (or before one) is
// short_read() (UnexpectedEof "failed to fill whole buffer"), Interrupted
// is retried and any other read error comes back unchanged. A block that cannot be mapped
// is out_of_memory(), and the reader may be asked again. The body is not
// decoded here.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stream.hpp>

#include "io/receive_pool.hpp"

namespace qel::ipc {

// Cuts frames out of a byte stream into blocks of a pool. One thread uses it.
template <ByteReader R>
class FrameReader {
  public:
    FrameReader(R& reader, ReceivePool& pool) : reader_(reader), pool_(pool) {}
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;
    ~FrameReader() {
        if (block_ != nullptr)
            block_->release();
        if (shared_ != nullptr)
            shared_->release();
    }

    // The next frame. After an error the stream may stand anywhere relative
    // to frame boundaries, and bytes past the failed frame may have been
    // read; after out_of_memory() it stands where it stood, and the frame is
    // read on when asked again.
    IoResult<FrameBytes> next() {
        for (;;) {
            const FrameCutter::Look front = end_ == begin_
                                                ? FrameCutter::Look{}
                                                : FrameCutter::look(std::span<const std::byte>(
                                                      block_->data() + begin_, end_ - begin_));
            if (front.front == FrameCutter::Front::NeedLength) {
                if ((block_ == nullptr || begin_ + FRAME_HEADER_LEN > block_->capacity) &&
                    !move_to_new_block()) {
                    return std::unexpected(out_of_memory());
                }
                if (auto filled = fill(block_->capacity); !filled)
                    return std::unexpected(std::move(filled.error()));
                continue;
            }
            if (front.front == FrameCutter::Front::TooLarge) {
                begin_ += FRAME_HEADER_LEN;
                return std::unexpected(frame_too_large(front.length));
            }
            const std::size_t whole = front.whole();
            if (whole > ReceivePool::SHARED_FRAME_MAX && !block_->large) {
                if (!move_to_own_block(whole))
                    return std::unexpected(out_of_memory());
                continue;
            }
            if (front.front == FrameCutter::Front::Whole)
                return cut(whole);
            if (begin_ + whole > block_->capacity && !move_to_new_block())
                return std::unexpected(out_of_memory());
            // A block of its own holds its frame and nothing after it.
            const std::size_t stop = block_->large ? begin_ + whole : block_->capacity;
            if (auto filled = fill(stop); !filled)
                return std::unexpected(std::move(filled.error()));
        }
    }

    // Whether bytes of a frame not yet whole have been read: after the end
    // of the stream, false tells a peer that closed between frames from one
    // that closed inside a frame.
    bool inside_frame() const noexcept { return end_ > begin_; }
    // Whether next() has something to give without reading: a whole frame
    // read already, or a length it refuses.
    bool holds_frame() const noexcept {
        if (end_ == begin_)
            return false;
        const auto front =
            FrameCutter::look(std::span<const std::byte>(block_->data() + begin_, end_ - begin_))
                .front;
        return front == FrameCutter::Front::Whole || front == FrameCutter::Front::TooLarge;
    }

  private:
    // One read into the block, up to `stop`.
    IoResult<void> fill(std::size_t stop) {
        auto got = read_some(reader_, std::span<std::byte>(block_->data() + end_, stop - end_));
        if (!got)
            return std::unexpected(std::move(got.error()));
        end_ += *got;
        return {};
    }

    FrameBytes cut(std::size_t whole) {
        const auto* body =
            reinterpret_cast<const char*>(block_->data() + begin_ + FRAME_HEADER_LEN);
        block_->refs.fetch_add(1, std::memory_order_relaxed);
        if (block_->large) {
            // Its block serves this frame alone: the frame is charged the
            // whole mapping, and the reader goes back to the shared block
            // where the frame began.
            FrameBytes frame(block_, std::string_view(body, whole - FRAME_HEADER_LEN),
                             block_->mapping);
            block_->release();
            block_ = std::exchange(shared_, nullptr);
            begin_ = shared_at_;
            end_ = shared_end_;
            return frame;
        }
        FrameBytes frame(block_, std::string_view(body, whole - FRAME_HEADER_LEN),
                         whole + std::exchange(pending_waste_, 0));
        begin_ += whole;
        return frame;
    }

    // Moves the start of a frame that shares blocks, or the length of the
    // next one, to the start of a fresh shared block. False, with nothing
    // changed, when no block can be had.
    bool move_to_new_block() {
        detail::ReceiveBlock* fresh = pool_.take_shared();
        if (fresh == nullptr)
            return false;
        const std::size_t carried = end_ - begin_;
        if (block_ != nullptr) {
            if (carried > 0)
                std::memcpy(fresh->data(), block_->data() + begin_, carried);
            // The tail left unused stays mapped as long as the frames before
            // it: the next frame, the last of them to be dropped, carries it
            // in its charge. (Not when none of them is alive: then the block
            // goes back now.)
            if (block_->refs.load(std::memory_order_relaxed) > 1)
                pending_waste_ = block_->capacity - begin_;
            block_->release();
        }
        block_ = fresh;
        begin_ = 0;
        end_ = carried;
        return true;
    }

    // Moves what was read of a frame of `whole` bytes to a block of its own.
    // What was read past it moves down to where the frame began, and the
    // shared block is set aside with it for the frames after. False, with
    // nothing changed, when no block can be had.
    bool move_to_own_block(std::size_t whole) {
        detail::ReceiveBlock* own = pool_.take_own(whole);
        if (own == nullptr)
            return false;
        const std::size_t taken = std::min(end_ - begin_, whole);
        const std::size_t rest = end_ - begin_ - taken;
        std::memcpy(own->data(), block_->data() + begin_, taken);
        if (rest > 0)
            std::memmove(block_->data() + begin_, block_->data() + begin_ + taken, rest);
        shared_ = std::exchange(block_, own);
        shared_at_ = begin_;
        shared_end_ = begin_ + rest;
        begin_ = 0;
        end_ = taken;
        return true;
    }

    R& reader_;
    ReceivePool& pool_;
    // The block being filled, and the shared block set aside while a frame
    // fills a block of its own, with the bytes read past that frame.
    detail::ReceiveBlock* block_ = nullptr;
    detail::ReceiveBlock* shared_ = nullptr;
    std::size_t shared_at_ = 0;
    std::size_t shared_end_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t pending_waste_ = 0;
};

}  // namespace qel::ipc
