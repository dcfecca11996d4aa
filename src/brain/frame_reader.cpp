/*
 * Keeps a pool of page-mapped receive blocks, so that a block let go can serve a later request
 * without a new mapping. take() moves the returned stack into two plain free lists, trims them,
 * then hands out the best fit or maps a new block. Those lists have no lock, so calls to take()
 * must not overlap. give_back() works on atomics instead, which lets other threads push blocks
 * onto the stack or unmap them. The kept and mapped counts steer both sides: they decide how many
 * idle blocks stay.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <qel/ipc/brain/frame_reader.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace qel::ipc {

namespace {

// Shared blocks are mapped at their size plus a page for the head; large
// ones are rounded up to whole MiB, so that frames of nearly the same size
// reuse each other's blocks.
constexpr std::size_t PAGE = 4096;
constexpr std::size_t LARGE_GRANULE = std::size_t{1} << 20;

std::size_t round_up(std::size_t n, std::size_t to) {
    // With a step of 4096, 4096 stays 4096 and 4097 becomes 8192.
    return (n + to - 1) / to * to;
}

void* map_pages(std::size_t size) {
#ifdef _WIN32
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not null; turning it into null gives both platforms one
    // check.
    return p == MAP_FAILED ? nullptr : p;
#endif
}

void unmap_pages(void* p, std::size_t size) {
#ifdef _WIN32
    (void)size;
    // MEM_RELEASE frees the whole reservation and requires a size of 0.
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, size);
#endif
}

// Takes the best fitting block of at least `at_least` bytes off a list.
detail::ReceiveBlock* take_fitting(detail::ReceiveBlock*& list, std::size_t at_least) {
    // Points at the link that leads to the block, so the list head and a middle block are unlinked
    // the same way.
    detail::ReceiveBlock** best = nullptr;
    for (detail::ReceiveBlock** p = &list; *p != nullptr; p = &(*p)->next) {
        if ((*p)->capacity >= at_least && (best == nullptr || (*p)->capacity < (*best)->capacity))
            best = p;
    }
    if (best == nullptr)
        return nullptr;
    detail::ReceiveBlock* block = *best;
    *best = block->next;
    block->next = nullptr;
    return block;
}

}  // namespace

bool ReceivePool::Count::room() const noexcept {
    const std::size_t k = kept.load(std::memory_order_relaxed);
    const std::size_t m = mapped.load(std::memory_order_relaxed);
    // The two counts are read one after the other and may not match; without the clamp the
    // subtraction could wrap to a huge number.
    const std::size_t in_use = m > k ? m - k : 0;
    // With 48 mapped and 8 kept, 40 are in use, so there is room up to 10 kept blocks, or up to
    // the floor if that is larger.
    return k < std::max(floor, in_use / 4);
}

ReceivePool::~ReceivePool() {
    detail::ReceiveBlock* lists[] = {returned_.exchange(nullptr), free_small_, free_large_};
    for (detail::ReceiveBlock* block : lists) {
        while (block != nullptr) {
            detail::ReceiveBlock* next = block->next;
            unmap(block);
            block = next;
        }
    }
}

detail::ReceiveBlock* ReceivePool::take(std::size_t at_least) {
    const bool large = at_least > BLOCK_SIZE;
    // Takes the whole stack in one step; acquire pairs with the release in give_back(), making the
    // next links visible here.
    if (detail::ReceiveBlock* block = returned_.exchange(nullptr, std::memory_order_acquire)) {
        while (block != nullptr) {
            detail::ReceiveBlock* next = block->next;
            auto& list = block->large ? free_large_ : free_small_;
            block->next = list;
            list = block;
            block = next;
        }
        trim(free_small_, small_);
        trim(free_large_, large_);
    }
    Count& count = large ? large_ : small_;
    detail::ReceiveBlock* block = take_fitting(large ? free_large_ : free_small_, at_least);
    if (block != nullptr) {
        count.kept.fetch_sub(1, std::memory_order_relaxed);
        kept_bytes_.fetch_sub(block->mapping, std::memory_order_relaxed);
        block->refs.store(1, std::memory_order_relaxed);
        return block;
    }
    const std::size_t head = sizeof(detail::ReceiveBlock);
    // A request for exactly 3 MiB maps 4 MiB, because the head comes on top. A small block has
    // room for BLOCK_SIZE whatever was asked, so it fits later small requests too.
    const std::size_t mapping =
        large ? round_up(head + at_least, LARGE_GRANULE) : round_up(head + BLOCK_SIZE, PAGE);
    void* memory = map_pages(mapping);
    if (memory == nullptr) {
        std::fputs("out of memory for a receive block\n", stderr);
        std::abort();
    }
    block = ::new (memory) detail::ReceiveBlock;
    block->pool = this;
    block->mapping = mapping;
    block->capacity = mapping - head;
    block->large = large;
    block->refs.store(1, std::memory_order_relaxed);
    count.mapped.fetch_add(1, std::memory_order_relaxed);
    mapped_bytes_.fetch_add(mapping, std::memory_order_relaxed);
    maps_.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void ReceivePool::give_back(detail::ReceiveBlock* block) noexcept {
    Count& count = count_of(block);
    // Beyond what the pool keeps, the block is unmapped by whichever thread
    // let it go: that touches no allocator's state, only the mapping.
    if (!count.room()) {
        unmap(block);
        return;
    }
    // Counted before the push: once on the stack, the block may be taken and counted out by
    // another thread.
    count.kept.fetch_add(1, std::memory_order_relaxed);
    kept_bytes_.fetch_add(block->mapping, std::memory_order_relaxed);
    detail::ReceiveBlock* head = returned_.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads head, so the link is set again on each try.
        block->next = head;
    } while (!returned_.compare_exchange_weak(head, block, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void ReceivePool::trim(detail::ReceiveBlock*& list, Count& count) noexcept {
    while (list != nullptr) {
        // The front block is counted out first, so room() answers whether it would be kept if it
        // came back now. With a floor of 4, 5 kept and none in use, one block is unmapped and the
        // next one stays.
        count.kept.fetch_sub(1, std::memory_order_relaxed);
        if (count.room()) {
            count.kept.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        detail::ReceiveBlock* block = list;
        list = block->next;
        kept_bytes_.fetch_sub(block->mapping, std::memory_order_relaxed);
        unmap(block);
    }
}

void ReceivePool::unmap(detail::ReceiveBlock* block) noexcept {
    // Read before the destructor runs, as the block lies inside the mapping it describes.
    const std::size_t mapping = block->mapping;
    count_of(block).mapped.fetch_sub(1, std::memory_order_relaxed);
    mapped_bytes_.fetch_sub(mapping, std::memory_order_relaxed);
    block->~ReceiveBlock();
    unmap_pages(block, mapping);
}

}  // namespace qel::ipc
