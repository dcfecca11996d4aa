#pragma once
// The one-frame handshake: the connecting side sends a Hello, the accepting
// side reads and validates it, and nothing is sent back.

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// Writes exactly one frame: an envelope of kind "hello" announcing
// PROTOCOL_VERSION and the given role.
template <ByteWriter W>
IoResult<void> send_hello(W& stream, Role own_role) {
    return write_frame(stream, Envelope(std::string(HELLO_KIND), hello_to_json(Hello(own_role))));
}

// The checks of read_hello on a first frame that has been read already: it
// must be an envelope of kind "hello" whose payload is a Hello from a
// supported version and the expected role. Every refusal is InvalidData.
inline IoResult<Hello> check_hello(const Envelope& envelope, Role expected_peer) {
    if (envelope.kind != HELLO_KIND)
        return std::unexpected(not_a_hello(envelope.kind));
    auto hello = hello_from_json(envelope.payload);
    if (!hello)
        return std::unexpected(invalid_data(std::move(hello.error())));
    if (auto accepted = validate_hello(*hello, expected_peer); !accepted)
        return std::unexpected(accepted.error().to_io_error());
    return *hello;
}

// Reads exactly one frame and returns the peer's Hello if it is one, from a
// supported version and the expected role. Every refusal is InvalidData; the
// stream is then spent and should be dropped.
template <ByteReader R>
IoResult<Hello> read_hello(R& stream, Role expected_peer) {
    auto envelope = read_frame(stream);
    if (!envelope)
        return std::unexpected(std::move(envelope.error()));
    return check_hello(*envelope, expected_peer);
}

}  // namespace qel::ipc
