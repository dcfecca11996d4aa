#pragma once
// Frames cut out of bytes that have already been forwarded, for the proxy's
// log. The bytes come in pieces of whatever size a read returned; a frame
// may end in the middle of one piece or span many.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc::tool {

class FrameSplitter {
  public:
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
    // The memory the splitter holds between calls.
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
void FrameSplitter::feed(std::span<const std::byte> bytes, OnFrame&& on_frame) {
    using Body = IoResult<std::string_view>;
    while (!lost_) {
        if (header_filled_ < FRAME_HEADER_LEN) {
            if (bytes.empty())
                return;
            const std::size_t take = std::min(FRAME_HEADER_LEN - header_filled_, bytes.size());
            std::copy_n(bytes.begin(), take, header_.begin() + header_filled_);
            header_filled_ += take;
            bytes = bytes.subspan(take);
            if (header_filled_ < FRAME_HEADER_LEN)
                return;
            length_ = decode_frame_length(header_);
            if (length_ > MAX_FRAME_LEN) {
                lost_ = true;
                on_frame(length_, Body(std::unexpected(frame_too_large(length_))));
                return;
            }
        }
        // An empty body is complete as soon as its length is.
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

}  // namespace qel::ipc::tool
