#pragma once
// Memory resources for JSON documents that are read one after another, or
// whose memory must be known exactly.

#include <atomic>
#include <boost/json/memory_resource.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qel::ipc::detail {

// Memory for one document at a time, handed out in order and taken back
// all at once by release(). A first block is kept for good, so a small
// document costs no allocation. A larger one takes further blocks, each as
// large as everything the document took before it, so what a read asks for
// depends only on the document being read, never on how many came before
// (a monotonic_resource keeps doubling across releases).
//
// release() keeps the further blocks that recent documents used, so a run
// of documents of the same size allocates only for the first of them. A
// block that no document of the last KEEP_DOCUMENTS used goes back, and so
// does everything past KEEP_LIMIT: a rare large document does not pin its
// memory.
class KeptArena final : public boost::json::memory_resource {
  public:
    static constexpr std::size_t KEEP_DOCUMENTS = 8;
    static constexpr std::size_t KEEP_LIMIT = std::size_t{8} << 20;

    explicit KeptArena(std::size_t first_block);
    KeptArena(const KeptArena&) = delete;
    KeptArena& operator=(const KeptArena&) = delete;
    ~KeptArena() override;

    // Ends the document: everything handed out since the last release is
    // free to be handed out again.
    void release() noexcept;

    // The first block and every further block held now.
    std::size_t held_bytes() const noexcept { return first_size_ + extra_bytes_; }
    // Bytes asked of the heap so far, over the arena's life.
    std::size_t asked_bytes() const noexcept { return asked_bytes_; }

  private:
    struct Block;

    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }
    // Makes `block` the one allocations are cut from.
    void enter(Block* block) noexcept;
    // A fresh block of at least `at_least` bytes, placed after the current one.
    Block* add_block(std::size_t at_least);

    std::unique_ptr<unsigned char[]> first_;
    std::size_t first_size_;
    // Further blocks, in the order a document fills them.
    Block* blocks_ = nullptr;
    // The block being filled; null while it is the first one.
    Block* current_ = nullptr;
    unsigned char* cursor_;
    std::size_t left_;
    // What the document being read has taken so far, in whole blocks.
    std::size_t document_bytes_;
    std::size_t extra_bytes_ = 0;
    std::size_t asked_bytes_ = 0;
    std::uint64_t documents_ = 0;
};

// Ordinary heap memory, counted: the bytes allocated and not yet freed. A
// value built in it says exactly what it holds. Any thread may allocate or
// free.
class CountingResource final : public boost::json::memory_resource {
  public:
    std::size_t in_use() const noexcept { return in_use_.load(std::memory_order_relaxed); }

  private:
    void* do_allocate(std::size_t n, std::size_t align) override;
    void do_deallocate(void* p, std::size_t n, std::size_t align) override;
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }

    std::atomic<std::size_t> in_use_{0};
};

}  // namespace qel::ipc::detail
