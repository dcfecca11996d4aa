#pragma once
// The replacement of the global operator new and delete that counts what the
// heap is asked for and holds, for a test binary that proves what its
// subject allocates. Include it in exactly one source file of the binary: it
// defines the replacements.
//
//   testing::heap::asked          bytes asked so far, every thread
//   testing::heap::asked_here     bytes asked by this thread so far
//   testing::heap::in_use         bytes asked and not yet given back, every
//                                 thread
//   testing::heap::peak           the most in_use has been since reset_peak()
//   testing::heap::largest        the largest single request while `watching`
//   testing::heap::CountFrom      for its lifetime, counts the requests of at
//                                 least a size, every thread
//   testing::heap::RefuseAbove    for its lifetime, every request above a size
//                                 fails with std::bad_alloc, on every thread
//   testing::heap::RefuseHere     for its lifetime, every request of this
//                                 thread fails
//   testing::heap::FailNthHere    for its lifetime, one request of this
//                                 thread fails: the nth from now
//
// Every form is replaced, the aligned and nothrow ones too, so that every
// block the program frees went through the count. A refused nothrow request
// gives nullptr. Memory comes from malloc and goes back to free; each block
// carries its size in front of what the caller gets, and ends where
// malloc's block ends, so the sanitizers still see a write past it.

#include <atomic>
#include <cstddef>
#include <cstdint>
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
inline std::atomic<std::size_t> in_use{0};
inline std::atomic<std::size_t> peak{0};
inline std::atomic<bool> watching{false};
inline std::atomic<std::size_t> largest{0};
inline std::atomic<std::size_t> refuse_above{std::numeric_limits<std::size_t>::max()};
inline std::atomic<std::size_t> count_from{std::numeric_limits<std::size_t>::max()};
inline std::atomic<std::size_t> counted{0};
inline thread_local bool refuse_here = false;
// Requests of this thread still to pass before one fails; -1 for none.
inline thread_local long fail_countdown_here = -1;

// The peak starts again from what is in use now.
inline void reset_peak() {
    peak.store(in_use.load());
}

// Counts the requests of at least `size` bytes, on every thread, for as
// long as it lives. One at a time.
class CountFrom {
  public:
    explicit CountFrom(std::size_t size) {
        counted.store(0);
        count_from.store(size);
    }
    CountFrom(const CountFrom&) = delete;
    CountFrom& operator=(const CountFrom&) = delete;
    ~CountFrom() { count_from.store(std::numeric_limits<std::size_t>::max()); }
    std::size_t calls() const { return counted.load(); }
};

// Fails requests above a size for as long as it lives.
class RefuseAbove {
  public:
    explicit RefuseAbove(std::size_t size) { refuse_above.store(size); }
    RefuseAbove(const RefuseAbove&) = delete;
    RefuseAbove& operator=(const RefuseAbove&) = delete;
    ~RefuseAbove() { refuse_above.store(std::numeric_limits<std::size_t>::max()); }
};

// Fails every request of the thread that makes it, for as long as it lives.
class RefuseHere {
  public:
    RefuseHere() { refuse_here = true; }
    RefuseHere(const RefuseHere&) = delete;
    RefuseHere& operator=(const RefuseHere&) = delete;
    ~RefuseHere() { refuse_here = false; }
};

// Fails one request of the thread that makes it: the one numbered `nth`
// from now (0 the next), if it comes while this lives.
class FailNthHere {
  public:
    explicit FailNthHere(long nth) { fail_countdown_here = nth; }
    FailNthHere(const FailNthHere&) = delete;
    FailNthHere& operator=(const FailNthHere&) = delete;
    ~FailNthHere() { fail_countdown_here = -1; }
    // Whether the thread asked fewer than `nth` times so far, so that the
    // failing request has not come yet.
    bool not_come() const { return fail_countdown_here > 0; }
};

// In front of every block: where malloc's block starts and what was asked.
struct Head {
    void* block;
    std::size_t size;
};
inline constexpr std::size_t HEAD_ROOM = alignof(std::max_align_t);
static_assert(HEAD_ROOM >= sizeof(Head) && HEAD_ROOM % alignof(Head) == 0);

inline Head* head_of(void* p) {
    return static_cast<Head*>(p) - 1;
}

// The memory for a request, or nullptr when the request is refused or malloc
// has none.
inline void* try_allocate(std::size_t size, std::size_t align) noexcept {
    if (refuse_here)
        return nullptr;
    if (fail_countdown_here == 0) {
        fail_countdown_here = -1;
        return nullptr;
    }
    if (fail_countdown_here > 0)
        --fail_countdown_here;
    if (size > refuse_above.load(std::memory_order_relaxed))
        return nullptr;
    // Malloc's own alignment leaves the user's bytes at the end of its block;
    // a larger one takes room to move them up to it.
    const std::size_t extra = align <= HEAD_ROOM ? HEAD_ROOM : HEAD_ROOM + align;
    if (size > std::numeric_limits<std::size_t>::max() - extra)
        return nullptr;
    void* block = std::malloc(size + extra);
    if (block == nullptr)
        return nullptr;
    auto user = reinterpret_cast<std::uintptr_t>(block) + HEAD_ROOM;
    if (align > HEAD_ROOM)
        user = (user + align - 1) & ~(std::uintptr_t{align} - 1);
    void* p = reinterpret_cast<void*>(user);
    *head_of(p) = Head{block, size};

    asked.fetch_add(size, std::memory_order_relaxed);
    asked_here += size;
    const std::size_t now = in_use.fetch_add(size, std::memory_order_relaxed) + size;
    std::size_t high = peak.load(std::memory_order_relaxed);
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
    if (size >= count_from.load(std::memory_order_relaxed))
        counted.fetch_add(1, std::memory_order_relaxed);
    if (watching.load(std::memory_order_relaxed)) {
        std::size_t seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size)) {
        }
    }
    return p;
}

inline void* allocate(std::size_t size, std::size_t align = HEAD_ROOM) {
    if (void* p = try_allocate(size, align))
        return p;
    throw std::bad_alloc();
}

inline void release(void* p) noexcept {
    if (p == nullptr)
        return;
    const Head head = *head_of(p);
    in_use.fetch_sub(head.size, std::memory_order_relaxed);
    std::free(head.block);
}

}  // namespace qel::ipc::testing::heap

void* operator new(std::size_t size) {
    return qel::ipc::testing::heap::allocate(size);
}
void* operator new[](std::size_t size) {
    return qel::ipc::testing::heap::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return qel::ipc::testing::heap::allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return qel::ipc::testing::heap::allocate(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return qel::ipc::testing::heap::try_allocate(size, qel::ipc::testing::heap::HEAD_ROOM);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return qel::ipc::testing::heap::try_allocate(size, qel::ipc::testing::heap::HEAD_ROOM);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return qel::ipc::testing::heap::try_allocate(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return qel::ipc::testing::heap::try_allocate(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete[](void* p) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    qel::ipc::testing::heap::release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    qel::ipc::testing::heap::release(p);
}
