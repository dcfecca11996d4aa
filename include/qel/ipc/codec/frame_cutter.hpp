#pragma once
// Frames cut out of bytes, with no I/O: the one place where a frame's
// length is read, checked against MAX_FRAME_LEN and its extent found.
//
//   +--------------------------+---------------------------------------+
//   | length: u32, big-endian  | body: `length` bytes of compact JSON  |
//   +--------------------------+---------------------------------------+
//
// read_frame and the reader thread's buffered reader look at bytes that lie
// together (look()); bytes that come in pieces of any size, as a proxy
// forwards them, go through a FrameCutter object (feed()).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

inline constexpr std::size_t FRAME_HEADER_LEN = 4;
inline constexpr std::size_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// InvalidData "frame too large: N bytes".
IoError frame_too_large(std::size_t length);

inline std::array<std::byte, FRAME_HEADER_LEN> encode_frame_length(std::uint32_t length) {
    return {std::byte(length >> 24), std::byte(length >> 16), std::byte(length >> 8),
            std::byte(length)};
}

inline std::uint32_t decode_frame_length(const std::array<std::byte, FRAME_HEADER_LEN>& bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
           std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
}

// A frame built in place, its first FRAME_HEADER_LEN bytes kept for the
// length and the body after them (at least FRAME_HEADER_LEN bytes in all):
// writes the body's length into those bytes. A body above MAX_FRAME_LEN is
// frame_too_large, and the bytes are left as they were.
inline IoResult<void> seal_frame(std::span<std::byte> frame) {
    const std::size_t length = frame.size() - FRAME_HEADER_LEN;
    if (length > MAX_FRAME_LEN)
        return std::unexpected(frame_too_large(length));
    const auto header = encode_frame_length(static_cast<std::uint32_t>(length));
    std::memcpy(frame.data(), header.data(), FRAME_HEADER_LEN);
    return {};
}
inline IoResult<void> seal_frame(std::string& frame) {
    return seal_frame(std::as_writable_bytes(std::span(frame)));
}

class FrameCutter {
  public:
    // What the bytes at the front of a buffer hold.
    enum class Front {
        // Fewer than the four length bytes.
        NeedLength,
        // A length above MAX_FRAME_LEN: nothing after it can be told apart.
        TooLarge,
        // A length within the limit, and part of its body.
        NeedBody,
        // A whole frame, and perhaps bytes of the next.
        Whole,
    };
    struct Look {
        Front front = Front::NeedLength;
        // The body's length; 0 while the length bytes are not all there.
        std::uint32_t length = 0;
        // The frame's bytes, its length included.
        std::size_t whole() const noexcept { return FRAME_HEADER_LEN + std::size_t{length}; }
    };

    // The frame at the front of `bytes`.
    static Look look(std::span<const std::byte> bytes) noexcept {
        if (bytes.size() < FRAME_HEADER_LEN)
            return {};
        std::array<std::byte, FRAME_HEADER_LEN> header;
        std::memcpy(header.data(), bytes.data(), FRAME_HEADER_LEN);
        const std::uint32_t length = decode_frame_length(header);
        if (length > MAX_FRAME_LEN)
            return {Front::TooLarge, length};
        return {bytes.size() - FRAME_HEADER_LEN >= length ? Front::Whole : Front::NeedBody, length};
    }

    // A body that did not lie whole in one piece keeps its buffer up to this
    // size for the next one; a larger buffer is given back once its frame is
    // done, so what a burst of large frames took is not held for good.
    static constexpr std::size_t KEPT_BODY_CAPACITY = 64 * 1024;

    // Calls on_frame(length, body) for each frame that these bytes complete,
    // in order, where body is IoResult<std::string_view>, valid for that call
    // only. A body that lies whole in the piece is handed over where it lies;
    // one that spans pieces is gathered into a buffer of exactly its length,
    // taken when its first bytes arrive. A length above MAX_FRAME_LEN is
    // handed over as frame_too_large() instead of a body: nothing after it
    // can be told apart any more, so every later byte is passed over.
    template <class OnFrame>
    void feed(std::span<const std::byte> bytes, OnFrame&& on_frame);

    // No part of a frame is pending: the bytes so far ended on a boundary.
    bool between_frames() const noexcept { return !lost_ && header_filled_ == 0 && body_.empty(); }
    // A length above MAX_FRAME_LEN came and frames are no longer cut.
    bool lost() const noexcept { return lost_; }
    // The memory the cutter holds between calls.
    std::size_t held_bytes() const noexcept { return body_.capacity(); }

  private:
    std::array<std::byte, FRAME_HEADER_LEN> header_{};
    std::size_t header_filled_ = 0;
    std::uint32_t length_ = 0;
    // The part of a body that came in earlier pieces.
    std::vector<char> body_;
    bool lost_ = false;

    void release_large_body() {
        if (body_.capacity() > KEPT_BODY_CAPACITY)
            std::vector<char>().swap(body_);
        body_.clear();
    }
};

template <class OnFrame>
void FrameCutter::feed(std::span<const std::byte> bytes, OnFrame&& on_frame) {
    using Body = IoResult<std::string_view>;
    const auto refuse = [&](std::uint32_t length) {
        lost_ = true;
        on_frame(length, Body(std::unexpected(frame_too_large(length))));
    };
    while (!lost_) {
        if (header_filled_ == 0) {
            // Between frames: whole frames are handed over where they lie.
            const Look front = look(bytes);
            if (front.front == Front::TooLarge)
                return refuse(front.length);
            if (front.front == Front::Whole) {
                const auto* body = reinterpret_cast<const char*>(bytes.data() + FRAME_HEADER_LEN);
                bytes = bytes.subspan(front.whole());
                on_frame(front.length, Body(std::string_view(body, front.length)));
                continue;
            }
        }
        if (header_filled_ < FRAME_HEADER_LEN) {
            if (bytes.empty())
                return;
            const std::size_t take = std::min(FRAME_HEADER_LEN - header_filled_, bytes.size());
            std::copy_n(bytes.begin(), take, header_.begin() + header_filled_);
            header_filled_ += take;
            bytes = bytes.subspan(take);
            if (header_filled_ < FRAME_HEADER_LEN)
                return;
            const Look front = look(header_);
            if (front.front == Front::TooLarge)
                return refuse(front.length);
            length_ = front.length;
        }
        // The length came in pieces; the body may still lie whole in this one.
        const auto* data = reinterpret_cast<const char*>(bytes.data());
        if (body_.empty() && bytes.size() >= length_) {
            header_filled_ = 0;
            bytes = bytes.subspan(length_);
            on_frame(length_, Body(std::string_view(data, length_)));
            continue;
        }
        if (bytes.empty())
            return;
        if (body_.empty())
            body_.reserve(length_);
        const std::size_t take = std::min<std::size_t>(length_ - body_.size(), bytes.size());
        body_.insert(body_.end(), data, data + take);
        bytes = bytes.subspan(take);
        if (body_.size() < length_)
            return;
        header_filled_ = 0;
        on_frame(length_, Body(std::string_view(body_.data(), body_.size())));
        release_large_body();
    }
}

}  // namespace qel::ipc
