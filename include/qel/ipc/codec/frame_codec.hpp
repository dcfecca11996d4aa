#pragma once
// One envelope per frame, frames back to back on the stream:
//
//   +--------------------------+---------------------------------------+
//   | length: u32, big-endian  | body: `length` bytes of compact JSON  |
//   +--------------------------+---------------------------------------+
//
// The length counts the body alone and is at most MAX_FRAME_LEN, on both the
// writing and the reading side (frame_cutter.hpp reads and checks it). The
// codec keeps no state and no buffer: it borrows the stream for one call.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stream.hpp>

namespace qel::ipc {

// Encodes the whole body first, so an oversized envelope, or one that no
// reader would take back (a kind or string that is not UTF-8), is refused
// before a single byte goes out. Then the length and the body are written as two
// write-all steps, and the writer is flushed. The first failure ends the call.
//
// A writer that takes gathered writes gets the length and the body in one
// write-all over both buffers instead (one system call per frame on a
// socket, the body still not copied behind the length). The bytes, the
// partial-write and WriteZero rules and the errors are the same either way.
template <ByteWriter W>
IoResult<void> write_encoded_frame(W& writer, std::string_view body);

template <ByteWriter W>
IoResult<void> write_frame(W& writer, const Envelope& envelope) {
    auto body = encode_envelope(envelope);
    if (!body)
        return std::unexpected(std::move(body.error()));
    return write_encoded_frame(writer, *body);
}

// write_frame for a body encoded already (by append_envelope, into a buffer
// the caller keeps): the same size check, writes and flush.
template <ByteWriter W>
IoResult<void> write_encoded_frame(W& writer, std::string_view body) {
    if (body.size() > MAX_FRAME_LEN)
        return std::unexpected(frame_too_large(body.size()));
    const auto header = encode_frame_length(static_cast<std::uint32_t>(body.size()));
    const auto bytes = std::as_bytes(std::span(body.data(), body.size()));
    if constexpr (GatheredByteWriter<W>) {
        std::span<const std::byte> pieces[] = {header, bytes};
        if (auto r = write_all_vectored(writer, pieces); !r)
            return r;
    } else {
        if (auto r = write_all(writer, std::span<const std::byte>(header)); !r)
            return r;
        if (auto r = write_all(writer, bytes); !r)
            return r;
    }
    return writer.flush();
}

// Reads one frame. An announced length above MAX_FRAME_LEN is refused before
// anything is allocated or any body byte read. After a failure the stream may
// stand anywhere relative to frame boundaries.
template <ByteReader R>
IoResult<Envelope> read_frame(R& reader) {
    std::array<std::byte, FRAME_HEADER_LEN> header{};
    if (auto r = read_exact(reader, std::span<std::byte>(header)); !r)
        return std::unexpected(std::move(r.error()));
    const FrameCutter::Look front = FrameCutter::look(header);
    if (front.front == FrameCutter::Front::TooLarge)
        return std::unexpected(frame_too_large(front.length));
    // Allocated at the announced length, which MAX_FRAME_LEN has capped.
    std::string body(front.length, '\0');
    if (auto r = read_exact(reader, std::as_writable_bytes(std::span(body))); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return decode_envelope(body);
}

}  // namespace qel::ipc
