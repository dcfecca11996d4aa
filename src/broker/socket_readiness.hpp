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

  private:
    SocketReadiness(int epoll, Readiness flag) noexcept : epoll_(epoll), flag_(std::move(flag)) {}

    int epoll_;
    Readiness flag_;
    bool set_ = false;
    bool ended_ = false;
};

}  // namespace qel::ipc::detail
