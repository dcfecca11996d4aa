// The frames every figure sends, encoded once and written as bytes, so that
// the figures differ in the receiving side alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/frame/envelope.hpp>

#include "settings.hpp"

namespace bench {

// The length header and the encoded envelope.
std::string frame_bytes(const qel::ipc::Envelope& envelope);

// The request that open_net_stream writes and the broker's answer.
qel::ipc::Envelope request_envelope();
qel::ipc::Envelope reply_envelope();

// How an "output" frame's body is written: as the library's encoder writes it
// (the client's compact fast path takes it), or as another broker might, the
// same members in another order with spaces between them: valid JSON that
// only the client's general path reads.
enum class Layout { Compact, Spaced };

// "output" frames of OUTPUT_CHUNK bytes of data, encoded once: the text
// before the seq digits and the text after them, so that each frame costs the
// broker only its digits and its length.
class OutputFrames {
  public:
    explicit OutputFrames(std::size_t chunk = OUTPUT_CHUNK, Layout layout = Layout::Compact);

    // Bytes of terminal output per frame.
    std::size_t chunk() const { return chunk_; }

    // That output itself, for a sender that encodes it on each send.
    const std::vector<std::uint8_t>& data() const { return data_; }

    // The whole frame with seq 0.
    const std::string& frame() const { return frame_; }

    // The bytes of the frame with this seq, up to the base64 text.
    std::string_view head(std::uint64_t seq);
    const std::string& tail() const { return suffix_; }

    std::size_t frame_size(std::uint64_t seq) const;

  private:
    std::size_t chunk_;
    std::vector<std::uint8_t> data_;
    std::string prefix_;
    std::string suffix_;
    std::string frame_;
    std::string head_;
};

}  // namespace bench
