// What both ways of reading a brain share.
#include "broker/read_side.hpp"

#include <utility>

#include <qel/ipc/broker/broker.hpp>

namespace qel::ipc::detail {

ReadEnding ending_of(IoError error, bool inside_frame) {
    // A frame too large, or memory the next frame cannot have: the broker
    // gives up on the brain, and says so from then on.
    if (error.kind() == ErrorKind::InvalidData || error == out_of_memory()) {
        IoError reason = reading_stopped(error);
        return {std::move(error), std::move(reason), true};
    }
    // The end of the stream between frames is a brain that left; inside
    // one, a frame cut short, given once.
    if (error.kind() == ErrorKind::UnexpectedEof && !inside_frame)
        return {brain_closed(), brain_closed(), false};
    return {std::move(error), brain_closed(), false};
}

}  // namespace qel::ipc::detail
