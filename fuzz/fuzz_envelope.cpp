// Envelope and Hello decoding of arbitrary bodies.
//
// Properties:
//   - decode_envelope either fails with InvalidData or gives an envelope that
//     encodes and decodes back to itself;
//   - hello_from_json of a decoded payload either fails or gives a Hello that
//     converts back to itself;
//   - read_hello over the body as one frame fails with InvalidData exactly
//     when decoding, the kind check or validation refuses it;
//   - an EnvelopeReader, kept from one input to the next, gives what
//     decode_envelope gives, faults and their texts included;
//   - surely_an_envelope says yes only to what decode_envelope takes.

#include <cstdint>
#include <string>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "frame/envelope_reader.hpp"
#include "fuzz_check.hpp"

using namespace qel::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzz::as_text(data, size);
    auto envelope = decode_envelope(body);

    // One reader for the whole run, as the brain keeps one for its life.
    static EnvelopeReader envelope_reader;
    {
        auto view = envelope_reader.read(body);
        FUZZ_CHECK(view.has_value() == envelope.has_value(), "the reader disagrees on acceptance",
                   view ? std::string("accepted") : view.error().diagnostic());
        if (view) {
            FUZZ_CHECK(view->to_envelope() == *envelope, "the reader read another envelope");
        } else {
            FUZZ_CHECK(view.error() == envelope.error(), "the reader's fault differs",
                       view.error().diagnostic(), envelope.error().diagnostic());
        }
    }
    FUZZ_CHECK(!surely_an_envelope(body) || envelope.has_value(),
               "the top-level check took what the decoder refuses");

    std::string frame = std::string(4, '\0') + std::string(body);
    const auto header = encode_frame_length(static_cast<std::uint32_t>(size));
    std::memcpy(frame.data(), header.data(), header.size());
    fuzz::ChoppedReader reader(frame, {});
    auto as_broker = read_hello(reader, Role::Brain);

    if (!envelope) {
        FUZZ_CHECK(envelope.error().kind() == ErrorKind::InvalidData,
                   envelope.error().diagnostic());
        FUZZ_CHECK(!as_broker && as_broker.error() == envelope.error(),
                   "read_hello disagrees with decode_envelope");
        return 0;
    }

    auto encoded = encode_envelope(*envelope);
    FUZZ_CHECK(encoded.has_value(), encoded.error().diagnostic());
    auto decoded = decode_envelope(*encoded);
    FUZZ_CHECK(decoded.has_value(), decoded.error().diagnostic());
    FUZZ_CHECK(*decoded == *envelope, "an envelope did not survive encode and decode", *encoded,
               encode_envelope(*decoded).value_or("?"));

    auto hello = hello_from_json(envelope->payload);
    if (hello) {
        auto back = hello_from_json(hello_to_json(*hello));
        FUZZ_CHECK(back.has_value() && *back == *hello, "a Hello did not survive a round trip");
    }
    bool accepted = envelope->kind == HELLO_KIND && hello.has_value() &&
                    validate_hello(*hello, Role::Brain).has_value();
    FUZZ_CHECK(as_broker.has_value() == accepted, "read_hello disagrees with its parts",
               as_broker ? std::string("accepted") : as_broker.error().diagnostic());
    if (accepted) {
        FUZZ_CHECK(*as_broker == *hello);
    } else {
        FUZZ_CHECK(as_broker.error().kind() == ErrorKind::InvalidData,
                   as_broker.error().diagnostic());
    }
    return 0;
}
