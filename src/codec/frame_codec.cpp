/*
 * Builds the InvalidData error for an oversized frame; the limit itself isn't checked here.
 */
#include <fmt/format.h>

#include <qel/ipc/codec/frame_codec.hpp>

namespace qel::ipc {

IoError frame_too_large(std::size_t length) {
    return IoError(ErrorKind::InvalidData, fmt::format("frame too large: {} bytes", length));
}

}  // namespace qel::ipc
