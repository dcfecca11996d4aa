#pragma once
// What a broker receives from a brain after its Hello: one alternative per
// record the brain sends, and UnrecognisedRequest for any other kind. A
// program with requests of its own names them in a list (see "Records of
// the program's own" in msg/catalogue.hpp) and receives them in the same
// variant, after the catalogue's.

#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/msg/catalogue.hpp>

namespace qel::ipc {

// An envelope of a kind the broker does not know, kept whole. A second
// "hello" is one too: the handshake is over.
struct UnrecognisedRequest {
    Envelope envelope;
    friend bool operator==(const UnrecognisedRequest&, const UnrecognisedRequest&) = default;
};

namespace detail {
template <class Records>
struct BrainRequestOver;
template <class... Record>
struct BrainRequestOver<RecordList<Record...>> {
    using type = std::variant<Record..., UnrecognisedRequest>;
};
}  // namespace detail

// NetStreamOpenReq today: every record of BrainToBrokerRecords, in order.
using BrainRequest = typename detail::BrainRequestOver<BrainToBrokerRecords>::type;

// The same with the program's own requests, the records of the list Own,
// after the catalogue's and before UnrecognisedRequest:
//   BrainRequestWith<RecordList<SessionsRequest, UptimeRequest>>
//   = std::variant<NetStreamOpenReq, SessionsRequest, UptimeRequest, UnrecognisedRequest>
template <class Own>
using BrainRequestWith =
    typename detail::BrainRequestOver<typename JoinRecords<BrainToBrokerRecords, Own>::type>::type;

// The request an envelope carries, chosen by its kind (compared whole, byte
// for byte). A payload that does not decode as its kind's record is
// InvalidData with the decoder's description.
IoResult<BrainRequest> decode_request(Envelope envelope);

// The same, the program's own requests (the records of Own) included:
//   auto request = decode_request<DaemonRequests>(std::move(envelope));
// Memory that cannot be had is out_of_memory().
template <class Own>
IoResult<BrainRequestWith<Own>> decode_request(Envelope envelope) {
    static_assert(detail::OwnRecordsCheck<Own>::value);
    using Request = BrainRequestWith<Own>;
    try {
        auto decoded =
            decode_by_kind<Request>(typename JoinRecords<BrainToBrokerRecords, Own>::type{},
                                    envelope.kind, envelope.payload);
        if (!decoded)
            return Request(UnrecognisedRequest{std::move(envelope)});
        if (!*decoded)
            return std::unexpected(invalid_data(std::move(decoded->error())));
        return std::move(**decoded);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

// The kind a request arrived under.
std::string_view kind_of(const BrainRequest& request) noexcept;

// The same for a request among the program's own.
template <class... Alternative>
requires(std::is_same_v<
         std::variant_alternative_t<sizeof...(Alternative) - 1, std::variant<Alternative...>>,
         UnrecognisedRequest>) std::string_view kind_of(const std::variant<Alternative...>& request)
noexcept {
    // Valueless only after a failed assignment.
    if (request.valueless_by_exception())
        return {};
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
