#include "broker/socket_readiness.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "io/errors.hpp"

namespace qel::ipc::detail {

namespace {

IoError epoll_failed(const char* what, int code) {
    if (code == ENOMEM)
        return out_of_memory();
    return readiness_failed(what, code);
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

SocketReadiness::SocketReadiness(SocketReadiness&& other) noexcept
    : epoll_(std::exchange(other.epoll_, -1)),
      flag_(std::move(other.flag_)),
      set_(other.set_),
      ended_(other.ended_),
      timer_(std::exchange(other.timer_, -1)),
      armed_(other.armed_) {}

SocketReadiness::~SocketReadiness() {
    if (epoll_ >= 0)
        ::close(epoll_);
    if (timer_ >= 0)
        ::close(timer_);
}

IoResult<void> SocketReadiness::wake_at(SteadyClock::time_point when) noexcept {
    if (timer_ < 0) {
        // The steady clock is CLOCK_MONOTONIC, which the timer counts in.
        const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (timer < 0)
            return std::unexpected(epoll_failed("timerfd_create", errno));
        if (!watch(epoll_, timer)) {
            const int code = errno;
            ::close(timer);
            return std::unexpected(epoll_failed("epoll_ctl", code));
        }
        timer_ = timer;
    }
    // Armed at a moment still to come that is no later: the wake it brings
    // arms the timer again for the moment then.
    if (armed_ && *armed_ <= when && *armed_ > SteadyClock::now())
        return {};
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec spec{};
    // A moment at or before the clock's start would disarm the timer: the
    // earliest moment it takes stands for it.
    const auto at = since_epoch > 0 ? since_epoch : 1;
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    // Arming it again also clears an expiry not yet read.
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
        return std::unexpected(epoll_failed("timerfd_settime", errno));
    armed_ = when;
    return {};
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
