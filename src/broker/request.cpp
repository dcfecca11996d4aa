#include <utility>

#include <qel/ipc/broker/request.hpp>

namespace qel::ipc {

IoResult<BrainRequest> decode_request(Envelope envelope) {
    std::optional<IoResult<BrainRequest>> decoded;
    visit_by_kind(BrainToBrokerRecords{}, envelope.kind, [&]<class R>() {
        auto record = decode_record<R>(envelope.payload);
        if (record)
            decoded.emplace(BrainRequest(std::in_place_type<R>, std::move(*record)));
        else
            decoded.emplace(
                std::unexpected(IoError(ErrorKind::InvalidData, std::move(record.error()))));
    });
    if (decoded)
        return std::move(*decoded);
    return BrainRequest(UnrecognisedRequest{std::move(envelope)});
}

std::string_view kind_of(const BrainRequest& request) noexcept {
    return std::visit(
        []<class R>(const R& alternative) -> std::string_view {
            if constexpr (std::is_same_v<R, UnrecognisedRequest>)
                return alternative.envelope.kind;
            else
                return R::KIND;
        },
        request);
}

}  // namespace qel::ipc
