#pragma once
// The reader thread's side of the frame codec: frames cut out of receive
// blocks that the reader owns and reuses.
//
// Each read asks the stream for as much as fits in the current block, so one
// read may bring several small frames or a part of a large one. A frame
// leaves as FrameBytes, a view into its block; the block goes back to its
// pool when its last frame is dropped, on whichever thread drops it, without
// a lock. Blocks are page mappings of their own, never heap memory, so that
// a block handed back from another thread leaves no allocator's heap to
// shrink and grow again.
//
// Framing, limits and errors are those of read_frame: an announced length
// above MAX_FRAME_LEN is refused before a byte of body is read or any memory
// set aside for it, the end of the stream inside a frame (or before one) is
// UnexpectedEof "failed to fill whole buffer", Interrupted is retried and
// any other read error comes back unchanged. The body is not decoded here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stream.hpp>

namespace qel::ipc {

class ReceivePool;

namespace detail {

// The head of one mapping; the block's bytes follow it in the same mapping.
struct ReceiveBlock {
    ReceivePool* pool = nullptr;
    // Usable bytes after the head, and the size of the whole mapping.
    std::size_t capacity = 0;
    std::size_t mapping = 0;
    // Made for one frame larger than a shared block holds.
    bool large = false;
    // Frames still alive, plus one while the reader fills the block.
    std::atomic<std::uint32_t> refs{0};
    // Link in the pool's lists.
    ReceiveBlock* next = nullptr;

    std::byte* data() noexcept { return reinterpret_cast<std::byte*>(this + 1); }
    void release() noexcept;
};

}  // namespace detail

// One frame's body, kept alive in its receive block. Move-only; dropping it
// hands the block back once no other frame of it is left.
class FrameBytes {
  public:
    FrameBytes() = default;
    FrameBytes(FrameBytes&& other) noexcept
        : block_(std::exchange(other.block_, nullptr)),
          body_(std::exchange(other.body_, {})),
          charge_(std::exchange(other.charge_, 0)) {}
    FrameBytes& operator=(FrameBytes&& other) noexcept {
        if (this != &other) {
            reset();
            block_ = std::exchange(other.block_, nullptr);
            body_ = std::exchange(other.body_, {});
            charge_ = std::exchange(other.charge_, 0);
        }
        return *this;
    }
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;
    ~FrameBytes() { reset(); }

    // The body as received: JSON text, not yet checked.
    std::string_view body() const noexcept { return body_; }
    // The memory this frame keeps from being reused, at least its own four
    // length bytes and body: a queue's bound counts this.
    std::size_t charge() const noexcept { return charge_; }

    void reset() noexcept {
        if (block_ != nullptr)
            std::exchange(block_, nullptr)->release();
        body_ = {};
        charge_ = 0;
    }

  private:
    template <ByteReader R>
    friend class FrameReader;
    FrameBytes(detail::ReceiveBlock* block, std::string_view body, std::size_t charge)
        : block_(block), body_(body), charge_(charge) {}

    detail::ReceiveBlock* block_ = nullptr;
    std::string_view body_;
    std::size_t charge_ = 0;
};

// The receive blocks of one reader. The reader takes blocks; any thread may
// give one back, without a lock. Of the blocks given back it keeps for reuse
// at most a quarter as many as are in use (but always KEEP_BLOCKS shared and
// KEEP_LARGE large ones) and unmaps the rest: a deep queue in steady state
// maps nothing new, and memory comes back after a burst. It must outlive
// every block it handed out.
class ReceivePool {
  public:
    // Frames up to a quarter of this share blocks of this size.
    static constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
    static constexpr std::size_t KEEP_BLOCKS = 4;
    // Enough for a stream of the largest frames: one being filled, one being
    // decoded, one on its way back.
    static constexpr std::size_t KEEP_LARGE = 2;

    ReceivePool() = default;
    ReceivePool(const ReceivePool&) = delete;
    ReceivePool& operator=(const ReceivePool&) = delete;
    ~ReceivePool();

    // A block of at least this many bytes, from the pool or newly mapped,
    // with one reference for the taker. Aborts when no memory can be mapped,
    // as an allocation would. One thread only.
    detail::ReceiveBlock* take(std::size_t at_least);

    // Bytes of every block mapped now, and of those among them kept for reuse.
    std::size_t mapped_bytes() const noexcept {
        return mapped_bytes_.load(std::memory_order_relaxed);
    }
    std::size_t kept_bytes() const noexcept { return kept_bytes_.load(std::memory_order_relaxed); }
    // Blocks mapped so far, to tell reuse from fresh memory.
    std::size_t maps() const noexcept { return maps_.load(std::memory_order_relaxed); }

  private:
    friend struct detail::ReceiveBlock;
    // Per kind of block: how many are mapped and how many of them kept.
    struct Count {
        std::atomic<std::size_t> mapped{0};
        std::atomic<std::size_t> kept{0};
        std::size_t floor = 0;
        // Whether one more block may be kept.
        bool room() const noexcept;
    };
    Count& count_of(const detail::ReceiveBlock* block) noexcept {
        return block->large ? large_ : small_;
    }
    void give_back(detail::ReceiveBlock* block) noexcept;
    void unmap(detail::ReceiveBlock* block) noexcept;
    // Unmaps kept blocks of a list beyond what may be kept.
    void trim(detail::ReceiveBlock*& list, Count& count) noexcept;

    // Handed back by any thread: a lock-free stack that only take() empties,
    // all at once, so no node is ever popped alone (no ABA).
    std::atomic<detail::ReceiveBlock*> returned_{nullptr};
    Count small_{.floor = KEEP_BLOCKS};
    Count large_{.floor = KEEP_LARGE};
    std::atomic<std::size_t> kept_bytes_{0};
    std::atomic<std::size_t> mapped_bytes_{0};
    std::atomic<std::size_t> maps_{0};
    // The taker's own lists, filled from returned_.
    detail::ReceiveBlock* free_small_ = nullptr;
    detail::ReceiveBlock* free_large_ = nullptr;
};

inline void detail::ReceiveBlock::release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        pool->give_back(this);
}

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
    }

    // The next frame. After an error the stream may stand anywhere relative
    // to frame boundaries, and bytes past the failed frame may have been read.
    IoResult<FrameBytes> next() {
        for (;;) {
            const std::size_t available = end_ - begin_;
            if (available >= FRAME_HEADER_LEN) {
                std::array<std::byte, FRAME_HEADER_LEN> header{};
                std::memcpy(header.data(), block_->data() + begin_, FRAME_HEADER_LEN);
                const std::uint32_t length = decode_frame_length(header);
                if (length > MAX_FRAME_LEN) {
                    begin_ += FRAME_HEADER_LEN;
                    return std::unexpected(frame_too_large(length));
                }
                const std::size_t whole = FRAME_HEADER_LEN + std::size_t{length};
                if (available >= whole)
                    return cut(whole);
                if (begin_ + whole > block_->capacity)
                    move_to_new_block(whole);
                // A large block holds its one frame and nothing after it.
                const std::size_t stop = block_->large ? begin_ + whole : block_->capacity;
                if (auto filled = fill(stop); !filled)
                    return std::unexpected(std::move(filled.error()));
                continue;
            }
            if (block_ == nullptr || block_->large ||
                begin_ + FRAME_HEADER_LEN > block_->capacity) {
                move_to_new_block(FRAME_HEADER_LEN);
            }
            if (auto filled = fill(block_->capacity); !filled)
                return std::unexpected(std::move(filled.error()));
        }
    }

  private:
    // One read into the block, up to `stop`.
    IoResult<void> fill(std::size_t stop) {
        for (;;) {
            auto got = reader_.read(std::span<std::byte>(block_->data() + end_, stop - end_));
            if (!got) {
                if (got.error().kind() == ErrorKind::Interrupted)
                    continue;
                return std::unexpected(std::move(got.error()));
            }
            if (*got == 0) {
                return std::unexpected(
                    IoError(ErrorKind::UnexpectedEof, "failed to fill whole buffer"));
            }
            end_ += *got;
            return {};
        }
    }

    FrameBytes cut(std::size_t whole) {
        const auto* body =
            reinterpret_cast<const char*>(block_->data() + begin_ + FRAME_HEADER_LEN);
        std::size_t charge = whole + pending_waste_;
        pending_waste_ = 0;
        if (block_->large) {
            // A large block serves one frame: it is charged whole.
            charge = block_->capacity;
        }
        block_->refs.fetch_add(1, std::memory_order_relaxed);
        FrameBytes frame(block_, std::string_view(body, whole - FRAME_HEADER_LEN), charge);
        begin_ += whole;
        return frame;
    }

    // Moves the unfinished frame to the start of a block that holds `whole`
    // bytes: a shared block for frames up to a quarter of one, otherwise a
    // block of its own.
    void move_to_new_block(std::size_t whole) {
        const std::size_t size =
            whole <= ReceivePool::BLOCK_SIZE / 4 ? ReceivePool::BLOCK_SIZE : whole;
        detail::ReceiveBlock* fresh = pool_.take(size);
        const std::size_t carried = end_ - begin_;
        if (block_ != nullptr) {
            if (carried > 0)
                std::memcpy(fresh->data(), block_->data() + begin_, carried);
            // The tail this frame leaves unused stays mapped as long as the
            // frames before it: the frame carries it in its charge.
            // (Not when no earlier frame of it is alive: then it goes back.)
            if (!block_->large && block_->refs.load(std::memory_order_relaxed) > 1)
                pending_waste_ = block_->capacity - begin_;
            block_->release();
        }
        block_ = fresh;
        begin_ = 0;
        end_ = carried;
    }

    R& reader_;
    ReceivePool& pool_;
    detail::ReceiveBlock* block_ = nullptr;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t pending_waste_ = 0;
};

}  // namespace qel::ipc
