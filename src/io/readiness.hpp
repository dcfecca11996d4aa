#pragma once
// A handle that an event loop waits on beside its other sources: an eventfd
// on Linux (readable while set), a manual-reset event on Windows (signalled
// while set). Whoever owns it decides what "set" means and calls set() and
// clear() as that changes; both are idempotent for the waiter, but each is a
// system call, so the owner calls them only when the state really changes.
//
// Owns the descriptor or handle: closed when the Readiness goes.

#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/native_handle.hpp>

namespace qel::ipc {

class Readiness {
  public:
    using Native = NativeHandle;

    // Clear at first. Fails only when the system has no descriptor or
    // handle to give (OutOfMemory for lack of memory, Uncategorized else).
    static IoResult<Readiness> create();

    Readiness(Readiness&& other) noexcept;
    Readiness& operator=(Readiness&& other) noexcept;
    Readiness(const Readiness&) = delete;
    Readiness& operator=(const Readiness&) = delete;
    ~Readiness();

    void set() noexcept;
    void clear() noexcept;
    Native native() const noexcept { return native_; }

  private:
    // The value of a handle that holds nothing (after a move); each
    // platform's file says which.
    static const Native NONE;

    explicit Readiness(Native native) noexcept : native_(native) {}
    void release() noexcept;

    Native native_;
};

}  // namespace qel::ipc
