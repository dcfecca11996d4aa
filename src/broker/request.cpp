#include <qel/ipc/broker/request.hpp>

namespace qel::ipc {

IoResult<BrainRequest> decode_request(Envelope envelope) {
    // The catalogue's requests alone: the same decoding as with a program's
    // own.
    return decode_request<RecordList<>>(std::move(envelope));
}

std::string_view kind_of(const BrainRequest& request) noexcept {
    return kind_of<>(request);
}

}  // namespace qel::ipc
