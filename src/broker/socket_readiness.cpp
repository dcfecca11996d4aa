/*
 * Joins a socket and a flag in one epoll set, so one descriptor reports both unread bytes and
 * frames already taken off the socket. Nothing here locks: ReadSide makes these calls under its
 * mutex.
 */
#include "broker/socket_readiness.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qel::ipc::detail {

namespace {

IoError epoll_failed(const char* what, int code) {
    if (code == ENOMEM)
        return out_of_memory();
    return IoError(
        ErrorKind::Uncategorized,
        std::string(what) + " for a readiness handle: " + std::system_category().message(code),
        code);
}

bool watch(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

// A negative socket leaves the flag as the sole source, as ReadSide asks once reading has ended.
IoResult<SocketReadiness> SocketReadiness::create(int socket) {
    auto flag = Readiness::create();
    if (!flag)
        return std::unexpected(std::move(flag.error()));
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return std::unexpected(epoll_failed("epoll_create1", errno));
    // Owns the descriptor from here, so a failed watch below closes it on return, after errno has
    // been read.
    SocketReadiness readiness(epoll, std::move(*flag));
    // Level-triggered, both: the set stays readable while either is.
    if (!watch(epoll, readiness.flag_.native()) || (socket >= 0 && !watch(epoll, socket)))
        return std::unexpected(epoll_failed("epoll_ctl", errno));
    return readiness;
}

// The source keeps -1, so its destructor closes nothing.
SocketReadiness::SocketReadiness(SocketReadiness&& other) noexcept
    : epoll_(std::exchange(other.epoll_, -1)),
      flag_(std::move(other.flag_)),
      set_(other.set_),
      ended_(other.ended_) {}

SocketReadiness::~SocketReadiness() {
    if (epoll_ >= 0)
        ::close(epoll_);
}

void SocketReadiness::holds_frame(bool holds) noexcept {
    if (ended_ || holds == set_)
        return;
    set_ = holds;
    if (holds)
        flag_.set();
    else
        flag_.clear();
}

void SocketReadiness::ended() noexcept {
    // Raised before ended_ is set, since holds_frame() ignores calls after that.
    holds_frame(true);
    ended_ = true;
}

}  // namespace qel::ipc::detail
