#pragma once
// The first frame of a connection, read before anything else is known of
// the peer and without taking a byte past it: the rest of the stream
// belongs to whoever the connection is handed to. The platform's pending
// peers feed it with bytes as they arrive, in pieces of any size, and ask
// it where the next ones go.
//
// Its body grows by BODY_STEP at most ahead of what has arrived, so a peer
// that announces a large frame and sends little of it holds little.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

class FirstFrameReader {
  public:
    static constexpr std::size_t BODY_STEP = 64 * 1024;

    // Where the next bytes go: exactly what is missing of the length, or of
    // the body up to BODY_STEP, so that a read into it never takes a byte
    // of the next frame. Empty once the frame is whole or its length was
    // refused. Stays valid until took().
    std::span<std::byte> want() {
        if (too_large_)
            return {};
        if (header_have_ < FRAME_HEADER_LEN)
            return std::span(header_).subspan(header_have_);
        if (body_have_ == body_length_)
            return {};
        if (body_have_ == body_.size())
            body_.resize(std::min(body_length_, body_have_ + BODY_STEP));
        return std::as_writable_bytes(std::span(body_)).subspan(body_have_);
    }

    // `n` bytes, at most want()'s size, arrived where want() said. Fails
    // with frame_too_large once the length is whole and above
    // MAX_FRAME_LEN; nothing more is wanted then.
    IoResult<void> took(std::size_t n) {
        if (header_have_ < FRAME_HEADER_LEN) {
            header_have_ += n;
            if (header_have_ < FRAME_HEADER_LEN)
                return {};
            const std::uint32_t length = decode_frame_length(header_);
            if (length > MAX_FRAME_LEN) {
                too_large_ = true;
                return std::unexpected(frame_too_large(length));
            }
            body_length_ = length;
            return {};
        }
        body_have_ += n;
        return {};
    }

    // Whether the whole frame has arrived.
    bool whole() const noexcept {
        return !too_large_ && header_have_ == FRAME_HEADER_LEN && body_have_ == body_length_;
    }

    // The body, once whole().
    std::string take_body() noexcept { return std::move(body_); }

  private:
    std::array<std::byte, FRAME_HEADER_LEN> header_{};
    std::size_t header_have_ = 0;
    std::string body_;
    std::size_t body_have_ = 0;
    std::size_t body_length_ = 0;
    bool too_large_ = false;
};

}  // namespace qel::ipc
