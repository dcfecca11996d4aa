#pragma once
// The replacement of the global operator new and delete that counts what the
// heap is asked for, for a test binary that proves what its subject
// allocates. Include it in exactly one source file of the binary: it defines
// the replacements.
//
//   testing::heap::asked          bytes asked so far, every thread
//   testing::heap::asked_here     bytes asked by this thread so far
//   testing::heap::largest        the largest single request while `watching`
//   testing::heap::RefuseAbove    for its lifetime, every request above a size
//                                 fails with std::bad_alloc, on every thread
//
// Memory comes from malloc and goes back to free; the aligned and nothrow
// forms are the standard library's own.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

// The replacements pair malloc with free; g++ inlines them into callers and
// then mistakes that pairing for new against free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qel::ipc::testing::heap {

inline std::atomic<std::size_t> asked{0};
inline thread_local std::size_t asked_here = 0;
inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest{0};
inline std::atomic<std::size_t> refuse_above{std::numeric_limits<std::size_t>::max()};

// Fails requests above a size for as long as it lives.
class RefuseAbove {
  public:
    explicit RefuseAbove(std::size_t size) { refuse_above.store(size); }
    RefuseAbove(const RefuseAbove&) = delete;
    RefuseAbove& operator=(const RefuseAbove&) = delete;
    ~RefuseAbove() { refuse_above.store(std::numeric_limits<std::size_t>::max()); }
};

inline void* allocate(std::size_t size) {
    if (size > refuse_above.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    asked.fetch_add(size, std::memory_order_relaxed);
    asked_here += size;
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

}  // namespace qel::ipc::testing::heap

void* operator new(std::size_t size) {
    return qel::ipc::testing::heap::allocate(size);
}
void* operator new[](std::size_t size) {
    return qel::ipc::testing::heap::allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
