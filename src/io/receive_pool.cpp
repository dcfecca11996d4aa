#include "io/receive_pool.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "io/platform.hpp"

namespace qel::ipc {

namespace {

// Shared blocks are mapped at their size plus a page for the head. A block
// of its own is rounded up to an eighth of its size's power of two (at most
// an eighth more than the frame needs), so that frames of nearly the same
// size reuse each other's blocks.
constexpr std::size_t PAGE = 4096;

std::size_t round_up(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

std::size_t own_mapping(std::size_t bytes) {
    const std::size_t size = sizeof(detail::ReceiveBlock) + bytes;
    return round_up(size, std::max(PAGE, std::bit_floor(size) / 8));
}

// Takes off a list the latest given back of the blocks that hold
// `at_least` bytes without wasting half of themselves on it.
detail::ReceiveBlock* take_fitting(detail::ReceiveBlock*& list, std::size_t at_least) {
    for (detail::ReceiveBlock** p = &list; *p != nullptr; p = &(*p)->next) {
        detail::ReceiveBlock* block = *p;
        if (block->capacity >= at_least && block->capacity / 2 < at_least) {
            *p = block->next;
            block->next = nullptr;
            return block;
        }
    }
    return nullptr;
}

void raise_to(std::atomic<std::size_t>& peak, std::size_t value) noexcept {
    std::size_t seen = peak.load(std::memory_order_relaxed);
    while (seen < value && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

std::size_t ReceivePool::Count::in_use() const noexcept {
    const std::size_t k = kept.load(std::memory_order_relaxed);
    const std::size_t m = mapped.load(std::memory_order_relaxed);
    return m > k ? m - k : 0;
}

std::size_t ReceivePool::Count::recent_peak() const noexcept {
    return std::max(peak.load(std::memory_order_relaxed),
                    last_peak.load(std::memory_order_relaxed));
}

ReceivePool::ReceivePool(Options options)
    : window_(std::max<std::int64_t>(
          1, std::chrono::duration_cast<Clock::duration>(options.window).count())),
      max_mapped_(options.max_mapped),
      clock_(options.now),
      window_start_(now()) {}

ReceivePool::~ReceivePool() {
    unmap_all(free_shared_);
    unmap_all(free_own_);
}

std::int64_t ReceivePool::now() const noexcept {
    return (clock_ != nullptr ? clock_() : Clock::now()).time_since_epoch().count();
}

void ReceivePool::roll(std::int64_t now) noexcept {
    std::int64_t start = window_start_.load(std::memory_order_relaxed);
    if (now - start < window_ ||
        !window_start_.compare_exchange_strong(start, now, std::memory_order_relaxed)) {
        return;
    }
    // A peak counts the blocks in use when one more was needed: blocks only
    // held, with none taken, make none. After two windows or more without a
    // roll, the last one needed none.
    const bool quiet = now - start >= 2 * window_;
    for (Count* count : {&shared_, &own_}) {
        count->last_peak.store(quiet ? 0 : count->peak.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
        count->peak.store(0, std::memory_order_relaxed);
    }
}

detail::ReceiveBlock* ReceivePool::take_shared() {
    return take(false, SHARED_CAPACITY);
}

detail::ReceiveBlock* ReceivePool::take_own(std::size_t bytes) {
    return take(true, bytes);
}

detail::ReceiveBlock* ReceivePool::take(bool large, std::size_t at_least) {
    const std::int64_t at = now();
    Count& count = large ? own_ : shared_;
    detail::ReceiveBlock* block = nullptr;
    detail::ReceiveBlock* doomed = nullptr;
    {
        std::lock_guard lock(mutex_);
        roll(at);
        block = take_fitting(large ? free_own_ : free_shared_, at_least);
        if (block != nullptr) {
            count.kept.fetch_sub(1, std::memory_order_relaxed);
            kept_bytes_.fetch_sub(block->mapping, std::memory_order_relaxed);
            block->refs.store(1, std::memory_order_relaxed);
        }
        // Spares beyond what was needed lately go before anything new is mapped.
        take_excess(free_shared_, shared_, doomed);
        take_excess(free_own_, own_, doomed);
    }
    unmap_all(doomed);
    if (block == nullptr)
        block = map(large, at_least);
    if (block != nullptr)
        raise_to(count.peak, count.in_use());
    return block;
}

detail::ReceiveBlock* ReceivePool::map(bool large, std::size_t at_least) {
    const std::size_t mapping =
        large ? own_mapping(at_least) : SHARED_CAPACITY + sizeof(detail::ReceiveBlock);
    if (max_mapped_ != 0 && mapped_bytes_.load(std::memory_order_relaxed) + mapping > max_mapped_) {
        return nullptr;
    }
    void* memory = platform::map_pages(mapping);
    if (memory == nullptr)
        return nullptr;
    auto* block = ::new (memory) detail::ReceiveBlock;
    block->pool = this;
    block->mapping = mapping;
    block->capacity = mapping - sizeof(detail::ReceiveBlock);
    block->large = large;
    block->refs.store(1, std::memory_order_relaxed);
    (large ? own_ : shared_).mapped.fetch_add(1, std::memory_order_relaxed);
    mapped_bytes_.fetch_add(mapping, std::memory_order_relaxed);
    maps_.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void ReceivePool::give_back(detail::ReceiveBlock* block) noexcept {
    const std::int64_t at = now();
    Count& count = count_of(block);
    {
        std::lock_guard lock(mutex_);
        roll(at);
        // Within what was in use lately, the block waits for reuse.
        if (count.mapped.load(std::memory_order_relaxed) <= count.recent_peak()) {
            count.kept.fetch_add(1, std::memory_order_relaxed);
            kept_bytes_.fetch_add(block->mapping, std::memory_order_relaxed);
            detail::ReceiveBlock*& list = block->large ? free_own_ : free_shared_;
            block->next = list;
            list = block;
            return;
        }
    }
    // Beyond that, whichever thread let it go unmaps it: that touches no
    // allocator's state, only the mapping.
    unmap(block);
}

void ReceivePool::trim() noexcept {
    const std::int64_t at = now();
    detail::ReceiveBlock* doomed = nullptr;
    {
        std::lock_guard lock(mutex_);
        roll(at);
        take_excess(free_shared_, shared_, doomed);
        take_excess(free_own_, own_, doomed);
    }
    unmap_all(doomed);
}

void ReceivePool::take_excess(detail::ReceiveBlock*& list, Count& count,
                              detail::ReceiveBlock*& doomed) noexcept {
    const std::size_t peak = count.recent_peak();
    const std::size_t mapped = count.mapped.load(std::memory_order_relaxed);
    if (mapped <= peak || list == nullptr)
        return;
    std::size_t excess = mapped - peak;
    std::size_t length = 0;
    for (detail::ReceiveBlock* b = list; b != nullptr; b = b->next)
        ++length;
    // The spares given back longest ago go first.
    detail::ReceiveBlock** p = &list;
    for (std::size_t kept = length > excess ? length - excess : 0; kept > 0; --kept)
        p = &(*p)->next;
    while (*p != nullptr) {
        detail::ReceiveBlock* block = *p;
        *p = block->next;
        count.kept.fetch_sub(1, std::memory_order_relaxed);
        kept_bytes_.fetch_sub(block->mapping, std::memory_order_relaxed);
        block->next = doomed;
        doomed = block;
    }
}

void ReceivePool::unmap_all(detail::ReceiveBlock* list) noexcept {
    while (list != nullptr) {
        detail::ReceiveBlock* next = list->next;
        unmap(list);
        list = next;
    }
}

void ReceivePool::unmap(detail::ReceiveBlock* block) noexcept {
    const std::size_t mapping = block->mapping;
    count_of(block).mapped.fetch_sub(1, std::memory_order_relaxed);
    mapped_bytes_.fetch_sub(mapping, std::memory_order_relaxed);
    block->~ReceiveBlock();
    platform::unmap_pages(block, mapping);
}

}  // namespace qel::ipc
