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
// A frame leaves as FrameBytes, a view into its block; the block goes back
// to its pool when its last frame is dropped, on whichever thread drops it,
// without a lock. Blocks are page mappings of their own, never heap memory,
// so that a block handed back from another thread leaves no allocator's heap
// to shrink and grow again.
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

namespace qel::ipc {

class ReceivePool;

namespace detail {

// The head of one mapping; the block's bytes follow it in the same mapping.
struct ReceiveBlock {
    ReceivePool* pool = nullptr;
    // Usable bytes after the head, and the size of the whole mapping.
    std::size_t capacity = 0;
    std::size_t mapping = 0;
    // Made for one frame larger than SHARED_FRAME_MAX.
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
// give one back. Both hold the pool's lock for a few pointer moves, once per
// block, never per frame.
//
// Of each kind (shared, own) the pool keeps mapped at most as many blocks as
// were in use at once lately, in the current window of `window` or the one
// before: a block given back beyond that is unmapped by the thread that
// gives it back, and take() and trim() unmap spare blocks beyond it. A
// stream that keeps coming back to the same depth of queue, however deep,
// so reuses the same blocks and maps nothing new, while what a burst mapped
// goes back once a window or two pass without such a burst: at the first
// block taken or given back after that, or at trim(), which an owner that
// finds nothing arriving calls from time to time. The clock is read once
// per block taken or given back, never per frame. The pool must outlive
// every block it handed out.
class ReceivePool {
  public:
    // The size of a shared block.
    static constexpr std::size_t BLOCK_SIZE = std::size_t{1} << 20;
    // The largest frame, with its length, that shares a block.
    static constexpr std::size_t SHARED_FRAME_MAX = BLOCK_SIZE / 4;
    // What a shared block holds: its mapping is BLOCK_SIZE and its head,
    // rounded up to whole pages.
    static constexpr std::size_t SHARED_CAPACITY =
        (sizeof(detail::ReceiveBlock) + BLOCK_SIZE + 4095) / 4096 * 4096 -
        sizeof(detail::ReceiveBlock);

    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds DEFAULT_WINDOW{1};
    struct Options {
        // How long what a burst needed stays mapped for the next one.
        std::chrono::nanoseconds window = DEFAULT_WINDOW;
        // Bytes mapped at most, all blocks together; 0: as many as the
        // system gives.
        std::size_t max_mapped = 0;
        // The clock the windows are measured on; null: Clock::now.
        Clock::time_point (*now)() = nullptr;
    };

    ReceivePool() : ReceivePool(Options{}) {}
    explicit ReceivePool(Options options);
    ReceivePool(const ReceivePool&) = delete;
    ReceivePool& operator=(const ReceivePool&) = delete;
    ~ReceivePool();

    // A shared block, or one of its own for a frame of `bytes` with its
    // length (more than SHARED_FRAME_MAX), from the pool or newly mapped,
    // with one reference for the taker. Null when no memory can be mapped.
    // One thread only.
    detail::ReceiveBlock* take_shared();
    detail::ReceiveBlock* take_own(std::size_t bytes);

    // Unmaps the spare blocks beyond what was in use lately. Any thread.
    void trim() noexcept;

    // Bytes of every block mapped now, and of those among them kept for reuse.
    std::size_t mapped_bytes() const noexcept {
        return mapped_bytes_.load(std::memory_order_relaxed);
    }
    std::size_t kept_bytes() const noexcept { return kept_bytes_.load(std::memory_order_relaxed); }
    // Blocks mapped so far, to tell reuse from fresh memory.
    std::size_t maps() const noexcept { return maps_.load(std::memory_order_relaxed); }

  private:
    friend struct detail::ReceiveBlock;
    // Per kind of block: how many are mapped, how many of them kept, and the
    // most in use at once in the current window and the one before.
    struct Count {
        std::atomic<std::size_t> mapped{0};
        std::atomic<std::size_t> kept{0};
        std::atomic<std::size_t> peak{0};
        std::atomic<std::size_t> last_peak{0};
        std::size_t in_use() const noexcept;
        std::size_t recent_peak() const noexcept;
    };
    Count& count_of(const detail::ReceiveBlock* block) noexcept {
        return block->large ? own_ : shared_;
    }
    std::int64_t now() const noexcept;
    // Starts a new window when the current one is over.
    void roll(std::int64_t now) noexcept;
    detail::ReceiveBlock* take(bool large, std::size_t at_least);
    detail::ReceiveBlock* map(bool large, std::size_t at_least);
    void give_back(detail::ReceiveBlock* block) noexcept;
    void unmap(detail::ReceiveBlock* block) noexcept;
    // Takes off a list, oldest first, the spare blocks beyond what may stay,
    // onto `doomed`. Under the lock.
    void take_excess(detail::ReceiveBlock*& list, Count& count,
                     detail::ReceiveBlock*& doomed) noexcept;
    // Unmaps a list of blocks. Outside the lock.
    void unmap_all(detail::ReceiveBlock* list) noexcept;

    const std::int64_t window_;
    const std::size_t max_mapped_;
    Clock::time_point (*const clock_)();
    std::atomic<std::int64_t> window_start_;
    Count shared_;
    Count own_;
    std::atomic<std::size_t> kept_bytes_{0};
    std::atomic<std::size_t> mapped_bytes_{0};
    std::atomic<std::size_t> maps_{0};
    // The spare blocks of each kind, the latest given back first.
    std::mutex mutex_;
    detail::ReceiveBlock* free_shared_ = nullptr;
    detail::ReceiveBlock* free_own_ = nullptr;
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
