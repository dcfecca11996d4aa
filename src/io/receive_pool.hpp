#pragma once
// The receive blocks a reader fills with frames, and a frame's bytes kept
// alive in its block.
//
// A frame leaves its reader as FrameBytes, a view into its block; the block
// goes back to its pool when its last frame is dropped, on whichever thread
// drops it, without a lock. Blocks are page mappings of their own, never
// heap memory, so that a block handed back from another thread leaves no
// allocator's heap to shrink and grow again.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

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

    // Made by the reader that cut the frame out of `block`, handing over one
    // of the block's references, charged `charge`.
    FrameBytes(detail::ReceiveBlock* block, std::string_view body, std::size_t charge) noexcept
        : block_(block), body_(body), charge_(charge) {}

  private:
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

}  // namespace qel::ipc
