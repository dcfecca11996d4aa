#include "sockets.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <qel/ipc/codec/frame_codec.hpp>

#include "fail.hpp"

namespace bench {

using namespace qel::ipc;

std::string endpoint_name(std::string_view figure) {
    return fmt::format("qel-bench-{}-{}", ::getpid(), figure);
}

SocketPair::SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
        die("socketpair", std::strerror(errno));
}

SocketPair::~SocketPair() {
    close_end(0);
    close_end(1);
}

void SocketPair::close_end(int i) {
    if (fds_[i] >= 0)
        ::close(fds_[i]);
    fds_[i] = -1;
}

bool raw_read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool raw_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool raw_read_frame(int fd, std::string& body) {
    std::array<std::byte, FRAME_HEADER_LEN> header{};
    if (!raw_read_exact(fd, reinterpret_cast<char*>(header.data()), header.size()))
        return false;
    body.resize(decode_frame_length(header));
    return raw_read_exact(fd, body.data(), body.size());
}

}  // namespace bench
