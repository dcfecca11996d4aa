/*
 * Cuts JSON document memory from a chain of blocks and counts heap bytes for values that must be
 * measured. Allocation moves a cursor through the first block, then through the kept list, and
 * adds a block only when no later one fits. release() ends a document by pruning that list and
 * rewinding the cursor, so pointers handed out before it must no longer be used. The arena's state
 * has no locking, whereas the counter is atomic.
 */
#include "frame/json_memory.hpp"

#include <algorithm>
#include <new>

namespace qel::ipc::detail {

// The alignment makes sizeof(Block) a multiple of it, so the bytes right after the header are
// aligned for max_align_t too.
struct alignas(std::max_align_t) KeptArena::Block {
    Block* next = nullptr;
    std::size_t size = 0;
    // The document that last took memory from it.
    std::uint64_t last_used = 0;

    unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
};

KeptArena::KeptArena(std::size_t first_block)
    : first_(std::make_unique<unsigned char[]>(first_block)),
      first_size_(first_block),
      cursor_(first_.get()),
      left_(first_block),
      document_bytes_(first_block) {}

KeptArena::~KeptArena() {
    while (blocks_ != nullptr) {
        Block* next = blocks_->next;
        ::operator delete(blocks_, sizeof(Block) + blocks_->size);
        blocks_ = next;
    }
}

void* KeptArena::do_allocate(std::size_t n, std::size_t align) {
    void* p = cursor_;
    // On success std::align moves p and takes the padding off left_; on failure it changes
    // neither.
    if (std::align(align, n, p, left_) == nullptr) {
        // Blocks hold max_align_t-aligned data; only a stricter alignment
        // needs room to move.
        const std::size_t need = n + (align > alignof(std::max_align_t) ? align : 0);
        Block* next = current_ != nullptr ? current_->next : blocks_;
        // A kept block too small for this request is left for later documents.
        while (next != nullptr && next->size < need)
            next = next->next;
        enter(next != nullptr ? next : add_block(need));
        p = cursor_;
        std::align(align, n, p, left_);
    }
    cursor_ = static_cast<unsigned char*>(p) + n;
    left_ -= n;
    return p;
}

void KeptArena::enter(Block* block) noexcept {
    current_ = block;
    cursor_ = block->data();
    left_ = block->size;
    block->last_used = documents_;
    document_bytes_ += block->size;
}

// With a first block of 1024 bytes, small requests add blocks of 1024, 2048 and then 4096, because
// enter() adds each size to document_bytes_.
KeptArena::Block* KeptArena::add_block(std::size_t at_least) {
    // As large as the whole document so far: a document of N bytes takes
    // O(log N) blocks and at most about twice its size.
    const std::size_t size = std::max(at_least, document_bytes_);
    Block* block = ::new (::operator new(sizeof(Block) + size)) Block;
    block->size = size;
    Block*& link = current_ != nullptr ? current_->next : blocks_;
    block->next = link;
    link = block;
    extra_bytes_ += size;
    asked_bytes_ += sizeof(Block) + size;
    return block;
}

void KeptArena::release() noexcept {
    ++documents_;
    std::size_t kept = 0;
    Block** link = &blocks_;
    while (*link != nullptr) {
        Block* block = *link;
        // A block last used by document 5 survives the release that makes documents_ 13 (13 - 5 =
        // 8) and is freed at 14.
        const bool recent = documents_ - block->last_used <= KEEP_DOCUMENTS;
        if (recent && kept + block->size <= KEEP_LIMIT) {
            kept += block->size;
            link = &block->next;
            continue;
        }
        *link = block->next;
        extra_bytes_ -= block->size;
        ::operator delete(block, sizeof(Block) + block->size);
    }
    current_ = nullptr;
    cursor_ = first_.get();
    left_ = first_size_;
    document_bytes_ = first_size_;
}

void* CountingResource::do_allocate(std::size_t n, std::size_t align) {
    void* p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align))
                                                       : ::operator new(n);
    // Counted after the allocation, so a throwing operator new leaves the total unchanged.
    in_use_.fetch_add(n, std::memory_order_relaxed);
    return p;
}

void CountingResource::do_deallocate(void* p, std::size_t n, std::size_t align) {
    in_use_.fetch_sub(n, std::memory_order_relaxed);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
        ::operator delete(p, n, std::align_val_t(align));
    else
        ::operator delete(p, n);
}

}  // namespace qel::ipc::detail
