/*
 * Encodes the benchmark's messages into wire bytes: a length header followed by a JSON envelope.
 * For the output stream, the constructor encodes one event and cuts it around its seq digits. A
 * sender then writes head(seq) followed by tail(), and the long base64 text is never encoded or
 * copied again. frame_size reads only the finished seq 0 frame, so a receiver may call it while
 * another thread is in head, which rewrites a shared buffer.
 */
#include "frames.hpp"

#include <fmt/format.h>

#include <cstring>
#include <iterator>
#include <vector>

#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/msg/kinds.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "fail.hpp"

namespace bench {

using namespace qel::ipc;

// The header counts the body alone, not its own bytes.
std::string frame_bytes(const Envelope& envelope) {
    const std::string body = must(encode_envelope(envelope), "encode envelope");
    const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    std::string frame(reinterpret_cast<const char*>(header.data()), header.size());
    return frame + body;
}

Envelope request_envelope() {
    return Envelope(std::string(KIND_NET_STREAM_OPEN), encode_record(NetStreamOpenReq{1, {}}));
}

Envelope reply_envelope() {
    return Envelope(std::string(KIND_NET_STREAM_OPENED),
                    encode_record(NetStreamOpened{7, 1, {}, false}));
}

OutputFrames::OutputFrames(std::size_t chunk, Layout layout) : chunk_(chunk), data_(chunk) {
    // The shifted term moves the pattern on by one every 512 bytes, so blocks do not simply
    // repeat: byte 0 is 0 and byte 512 is 1.
    for (std::size_t i = 0; i < data_.size(); ++i)
        data_[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    const std::string body =
        must(encode_envelope(Envelope(std::string(KIND_OUTPUT),
                                      encode_record(OutputEvent{1, 0, encode_base64(data_)}))),
             "encode output event");
    constexpr std::string_view marker = "\"seq\":0,";
    const auto at = body.find(marker);
    if (at == std::string::npos)
        die("output frame", "no seq member");
    // The marker is 8 characters long: the prefix keeps its first 6, up to the colon, and the
    // suffix starts at the comma, which drops just the 0.
    prefix_ = body.substr(0, at + marker.size() - 2);
    suffix_ = body.substr(at + marker.size() - 1);
    frame_ = frame_bytes(
        Envelope(std::string(KIND_OUTPUT), encode_record(OutputEvent{1, 0, encode_base64(data_)})));
    if (layout == Layout::Spaced) {
        prefix_ = fmt::format(R"({{ "kind": "{}", "protocol_version": 1, "payload": {{ "seq": )",
                              KIND_OUTPUT);
        suffix_ = fmt::format(R"(, "session_id": 1, "data_b64": "{}" }} }})", encode_base64(data_));
        // The 0 stands where head puts the digits, so frame_ stays a seq 0 frame, as frame_size
        // expects.
        const std::string spaced = prefix_ + "0" + suffix_;
        const auto header = encode_frame_length(static_cast<std::uint32_t>(spaced.size()));
        frame_.assign(reinterpret_cast<const char*>(header.data()), header.size());
        frame_ += spaced;
    }
    // Room for the longest seq's digits.
    if (frame_.size() - FRAME_HEADER_LEN + 20 > MAX_FRAME_LEN)
        die("output frame", "larger than MAX_FRAME_LEN");
}

// The view points into head_ and is good only until the next call.
std::string_view OutputFrames::head(std::uint64_t seq) {
    head_.clear();
    // Holds the header's place, since the length is known only after the digits are written.
    head_.resize(FRAME_HEADER_LEN);
    head_ += prefix_;
    fmt::format_to(std::back_inserter(head_), "{}", seq);
    const auto body_len = head_.size() - FRAME_HEADER_LEN + suffix_.size();
    const auto length = encode_frame_length(static_cast<std::uint32_t>(body_len));
    std::memcpy(head_.data(), length.data(), length.size());
    return head_;
}

std::size_t OutputFrames::frame_size(std::uint64_t seq) const {
    // Swaps the single digit 0 for the real ones: seq 1234 makes the frame 3 bytes longer.
    return frame_.size() - 1 + fmt::formatted_size("{}", seq);
}

}  // namespace bench
