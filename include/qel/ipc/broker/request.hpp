#pragma once
// What a broker receives from a brain after its Hello: one alternative per
// record the brain sends, and UnrecognisedRequest for any other kind.

#include <type_traits>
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

// The request an envelope carries, chosen by its kind (compared whole, byte
// for byte). A payload that does not decode as its kind's record is
// InvalidData with the decoder's description.
IoResult<BrainRequest> decode_request(Envelope envelope);

// The kind a request arrived under.
std::string_view kind_of(const BrainRequest& request) noexcept;

}  // namespace qel::ipc
