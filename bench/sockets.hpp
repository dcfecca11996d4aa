// The endpoints the figures listen on, and the plain socket pair with the
// blocking reads and writes that the raw and hop floors are made of.
// Widened as the library widens its own sockets, so that a floor is what
// the socket allows, not what its defaults do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A unique name per figure, so that no two figures share an endpoint.
std::string endpoint_name(std::string_view figure);

// A socket pair's send buffers: as the library's sockets have them (both
// ends SOCKET_SEND_BUFFER), or as the kernel makes them.
enum class Buffers { Widened, Default };

class SocketPair {
  public:
    explicit SocketPair(Buffers buffers = Buffers::Widened);
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int end(int i) const { return fds_[i]; }
    void close_end(int i);

  private:
    int fds_[2] = {-1, -1};
};

// False at the end of the stream or on an error.
bool raw_read_exact(int fd, char* data, std::size_t size);

bool raw_write_all(int fd, std::string_view bytes);

// Reads one frame: its length, then its body.
bool raw_read_frame(int fd, std::string& body);

// Reads as the brain client's reader does: one read at a time into a block
// that is kept and reused, whole frames cut from it where they lie and a
// partial frame carried over to the next read.
class BufferedFrameReader {
  public:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;

    explicit BufferedFrameReader(int fd);

    // The next frame's body, valid until the next call; false at the end of
    // the stream or on an error.
    bool next(std::string_view& body);

  private:
    int fd_;
    std::vector<char> block_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace bench
