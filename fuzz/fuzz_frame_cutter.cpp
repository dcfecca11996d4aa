// The frame cutter against read_frame on the same bytes: the cutter is fed
// pieces whose sizes the input says, read_frame reads the whole stream in
// reads of those sizes, and both must see the same frames.
//
// Input: one byte n (its low three bits), then n piece sizes (0 an empty
// piece and then one byte for the cutter, an interrupted read for
// read_frame; 0xff all that is left), then the stream.
// Properties:
//   - each body the cutter hands over decodes to what read_frame returns for
//     that frame, envelope or error, and read_frame has consumed exactly
//     that frame;
//   - a length above the limit is frame_too_large() from both, and the
//     cutter hands over nothing after it;
//   - the cutter ends between frames exactly when read_frame, after the
//     same frames, has nothing left to read; inside a frame, read_frame's
//     next call is UnexpectedEof.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/codec/frame_cutter.hpp>

#include "fuzz_check.hpp"

using namespace qel::ipc;

namespace {

struct Cut {
    std::uint32_t length;
    std::optional<std::string> body;
    std::optional<IoError> error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::size_t cap_count = std::min<std::size_t>(data[0] & 7u, size - 1);
    const std::vector<std::uint8_t> caps(data + 1, data + 1 + cap_count);
    const auto stream = fuzz::as_text(data + 1 + cap_count, size - 1 - cap_count);

    FrameCutter cutter;
    std::vector<Cut> cuts;
    const auto take = [&](std::uint32_t length, const IoResult<std::string_view>& body) {
        FUZZ_CHECK(cuts.empty() || !cuts.back().error, "a frame handed over after an error");
        if (body)
            cuts.push_back({length, std::string(*body), std::nullopt});
        else
            cuts.push_back({length, std::nullopt, body.error()});
    };
    std::size_t at = 0;
    for (std::size_t call = 0; at < stream.size(); ++call) {
        const std::uint8_t cap = caps.empty() ? 0xff : caps[call % caps.size()];
        // An empty piece changes nothing; the byte after it keeps the loop going.
        if (cap == 0)
            cutter.feed(std::span<const std::byte>(), take);
        const std::size_t n = cap == 0xff
                                  ? stream.size() - at
                                  : std::min<std::size_t>(cap == 0 ? 1 : cap, stream.size() - at);
        cutter.feed(std::as_bytes(std::span(stream.data() + at, n)), take);
        at += n;
    }

    fuzz::ChoppedReader reader(stream, caps);
    for (const Cut& cut : cuts) {
        const std::size_t start = reader.position();
        auto frame = read_frame(reader);
        const std::size_t consumed = reader.position() - start;
        if (cut.error) {
            FUZZ_CHECK(!frame && frame.error() == *cut.error, cut.error->diagnostic());
            FUZZ_CHECK(*cut.error == frame_too_large(cut.length), cut.error->diagnostic());
            FUZZ_CHECK(consumed == FRAME_HEADER_LEN, "a refused length took more than itself");
            FUZZ_CHECK(cutter.lost(), "the cutter goes on after a refused length");
            return 0;
        }
        FUZZ_CHECK(cut.body->size() == cut.length, "a body of another length than announced");
        FUZZ_CHECK(consumed == FRAME_HEADER_LEN + cut.length, "read_frame took another frame");
        const auto decoded = decode_envelope(*cut.body);
        FUZZ_CHECK(frame.has_value() == decoded.has_value(), "one decodes, the other does not");
        if (frame)
            FUZZ_CHECK(*frame == *decoded, "the cutter's body decodes to another envelope");
        else
            FUZZ_CHECK(frame.error() == decoded.error(), frame.error().diagnostic());
    }
    FUZZ_CHECK(!cutter.lost(), "lost without handing over the error");
    if (cutter.between_frames()) {
        FUZZ_CHECK(reader.used_up(), "bytes left after the cutter's last frame");
        return 0;
    }
    FUZZ_CHECK(!reader.used_up(), "the cutter holds part of a frame that is not there");
    auto rest = read_frame(reader);
    FUZZ_CHECK(!rest && rest.error().kind() == ErrorKind::UnexpectedEof,
               "a frame cut short read whole");
    FUZZ_CHECK(reader.used_up(), "read_frame stopped inside the last frame");
    return 0;
}
