#pragma once
// Linux: what an event loop waits on for a brain whose requests are read on
// demand, with no thread of the connection's: one epoll set holding the
// socket (readable with bytes of the brain's, its end, or our own shutdown)
// and a flag of ours, set while the frame reader holds a frame it can give
// without reading, and for good once the reading has ended. The set is
// readable while either is.
//
// So the set is readable exactly while a try_next has something to give,
// and also while bytes of a request not yet whole wait unread: the try that
// reads them gives nothing, and the set is clear again until more come.
//
// With keep-alive on, the set holds a timer too (a timerfd), armed at the
// moment the next keep-alive is due: readable from then until the call
// that writes it arms the timer again, so that an event loop calls in when
// a keep-alive is due without a timer of its own.

#include <optional>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>

#include "io/readiness.hpp"

namespace qel::ipc::detail {

class SocketReadiness {
  public:
    // `socket`: -1 once the reading has ended and the read half is gone.
    static IoResult<SocketReadiness> create(int socket);

    SocketReadiness(SocketReadiness&& other) noexcept;
    SocketReadiness& operator=(SocketReadiness&&) = delete;
    SocketReadiness(const SocketReadiness&) = delete;
    SocketReadiness& operator=(const SocketReadiness&) = delete;
    ~SocketReadiness();

    int native() const noexcept { return epoll_; }
    // After each read: the flag follows, and costs a system call only when
    // it changes, which a lone request and its answer never do.
    void holds_frame(bool holds) noexcept;
    // Set for good.
    void ended() noexcept;
    // Readable from `when` on, until the next call. Costs a system call
    // only when the moment changes and the last one has come or is later:
    // a moment that moves later while the timer waits leaves it waiting,
    // and the call it wakes arms it again. Fails only when the system has
    // no timer to give, at the first call.
    IoResult<void> wake_at(SteadyClock::time_point when) noexcept;

  private:
    SocketReadiness(int epoll, Readiness flag) noexcept : epoll_(epoll), flag_(std::move(flag)) {}

    int epoll_;
    Readiness flag_;
    bool set_ = false;
    bool ended_ = false;
    // The keep-alive's timer, made at the first wake_at, and the moment it
    // is armed at (none: disarmed).
    int timer_ = -1;
    std::optional<SteadyClock::time_point> armed_;
};

}  // namespace qel::ipc::detail
