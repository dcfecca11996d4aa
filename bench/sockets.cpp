/*
 * Makes the connected sockets a figure runs over and moves bytes through them with plain blocking
 * calls. The unbuffered path reads a frame's header and then its body, at least two reads per
 * frame. The buffered path reads as much as its block has room for and cuts frames out of it, so
 * one read can yield many. All the loops retry a call interrupted by a signal, and the readers
 * take end of stream and errors alike as false.
 */
#include "sockets.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <qel/ipc/codec/frame_codec.hpp>

#include "fail.hpp"
#include "settings.hpp"

namespace bench {

using namespace qel::ipc;

std::string endpoint_name(std::string_view figure) {
    return fmt::format("qel-bench-{}-{}", ::getpid(), figure);
}

SocketPair::SocketPair(Buffers buffers) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
        die("socketpair", std::strerror(errno));
    if (buffers == Buffers::Default)
        return;
    // Capped at net.core.wmem_max, as the library's own sockets are.
    for (const int fd : fds_) {
        const int bytes = SOCKET_SEND_BUFFER;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0)
            die("setsockopt SO_SNDBUF", std::strerror(errno));
    }
}

SocketPair::~SocketPair() {
    close_end(0);
    close_end(1);
}

void SocketPair::close_end(int i) {
    if (fds_[i] >= 0)
        ::close(fds_[i]);
    // Marks the end as closed, so the destructor does not close a descriptor number that may since
    // have been reused.
    fds_[i] = -1;
}

bool raw_read_exact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream partway also lands here, with the bytes read so far left in data.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool raw_write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A peer that has closed gives an error here, not a SIGPIPE that would end the process.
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

BufferedFrameReader::BufferedFrameReader(int fd) : fd_(fd), block_(BLOCK) {}

bool BufferedFrameReader::next(std::string_view& body) {
    for (;;) {
        const std::size_t held = end_ - begin_;
        std::size_t frame_len = 0;
        if (held >= FRAME_HEADER_LEN) {
            std::array<std::byte, FRAME_HEADER_LEN> header{};
            std::memcpy(header.data(), block_.data() + begin_, header.size());
            frame_len = FRAME_HEADER_LEN + decode_frame_length(header);
            if (held >= frame_len) {
                // The view points into the block, which the next call may overwrite, move or
                // reallocate.
                body = std::string_view(block_.data() + begin_ + FRAME_HEADER_LEN,
                                        frame_len - FRAME_HEADER_LEN);
                begin_ += frame_len;
                return true;
            }
        }
        if (held == 0) {
            // With a 1 MiB block and 64 KiB frames, a partial frame moves once under 256 KiB is
            // left behind it; a 300 KiB frame moves once under 300 KiB is left.
            begin_ = end_ = 0;
        } else if (block_.size() - end_ < std::max(frame_len, block_.size() / 4)) {
            // Too little room left behind the partial frame: carry it to the
            // front, and grow only for a frame larger than the block.
            std::memmove(block_.data(), block_.data() + begin_, held);
            begin_ = 0;
            end_ = held;
            if (frame_len > block_.size())
                block_.resize(frame_len);
        }
        // The length is never zero here, as a read of zero bytes would return 0 and pass for end
        // of stream.
        const ssize_t n = ::read(fd_, block_.data() + end_, block_.size() - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        end_ += static_cast<std::size_t>(n);
    }
}

}  // namespace bench
