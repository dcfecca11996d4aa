// read_frame over arbitrary bytes, cut into reads where the input says.
//
// Input: one byte n (its low three bits), then n read caps (see ChoppedReader),
// then the stream. read_frame is called until the stream is used up.
// Properties:
//   - only InvalidData and UnexpectedEof come out; Interrupted never does;
//   - UnexpectedEof only once the stream is used up;
//   - a refused length has consumed exactly its four bytes;
//   - an envelope that comes out writes back as a frame that reads back equal.

#include <cstdint>
#include <string>

#include <qel/ipc/codec/frame_codec.hpp>

#include "fuzz_check.hpp"

using namespace qel::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t cap_count = std::min<std::size_t>(data[0] & 7u, size - 1);
    std::vector<std::uint8_t> caps(data + 1, data + 1 + cap_count);
    const auto stream = fuzz::as_text(data + 1 + cap_count, size - 1 - cap_count);
    fuzz::ChoppedReader reader(stream, std::move(caps));

    // Each call consumes at least the four length bytes, so this ends.
    while (!reader.used_up()) {
        const std::size_t start = reader.position();
        auto frame = read_frame(reader);
        if (frame) {
            fuzz::StringWriter writer;
            auto written = write_frame(writer, *frame);
            FUZZ_CHECK(written.has_value(), written.error().diagnostic());
            fuzz::ChoppedReader again(writer.text(), {});
            auto reread = read_frame(again);
            FUZZ_CHECK(reread.has_value(), reread.error().diagnostic());
            FUZZ_CHECK(*reread == *frame, "an envelope did not survive write and read");
            FUZZ_CHECK(again.used_up(), "the written frame was not read whole");
            continue;
        }
        const IoError& error = frame.error();
        const std::size_t consumed = reader.position() - start;
        switch (error.kind()) {
            case ErrorKind::UnexpectedEof:
                FUZZ_CHECK(reader.used_up(), error.diagnostic());
                FUZZ_CHECK(error.message() == "failed to fill whole buffer", error.diagnostic());
                break;
            case ErrorKind::InvalidData:
                if (error.message().starts_with("frame too large")) {
                    FUZZ_CHECK(consumed == FRAME_HEADER_LEN, error.diagnostic());
                } else {
                    // Rejected after the whole body was read.
                    FUZZ_CHECK(consumed >= FRAME_HEADER_LEN, error.diagnostic());
                }
                break;
            default:
                FUZZ_CHECK(false, error.diagnostic());
        }
    }
    return 0;
}
