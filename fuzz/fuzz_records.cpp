// Every catalogue record decoding arbitrary JSON.
//
// Input: one byte that picks the record, then JSON text. Properties:
//   - a decode either fails with a message or gives a record;
//   - a record that decoded encodes to a JSON value whose text parses and
//     decodes again to an equal record.

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <string>
#include <tuple>

#include "fuzz_check.hpp"

using namespace qel::ipc;

namespace {

using Records =
    std::tuple<NetStreamOpenReq, NetStreamOpened, ErrorEvent, OutputEvent, Spawned, ExitEvent,
               SubscribedReply, SizeEvent, DisplacedEvent, ViewerEvictedEvent, AppliedEvent,
               SessionInfo, SessionsReply, PairJoinReply, NetDialed, NetSent, NetStreamData,
               NetStreamEof, NetStreamInfo, NetStreamsReply, NetStatusReply, NetPresenceEvent,
               SubscribeOutcome::BusyControlled>;

template <class R>
void round_trip(const JsonValue& value) {
    auto record = decode_record<R>(value);
    if (!record) {
        FUZZ_CHECK(!record.error().empty(), "a decode failure without a message");
        return;
    }
    const JsonValue encoded = encode_record(*record);
    auto text = serialize_json(encoded);
    FUZZ_CHECK(text.has_value(), text.error().diagnostic());
    auto parsed = parse_json(*text);
    FUZZ_CHECK(parsed.has_value(), parsed.error().diagnostic());
    auto again = decode_record<R>(*parsed);
    FUZZ_CHECK(again.has_value(), again.error(), *text);
    FUZZ_CHECK(*again == *record, "the record changed in encode and decode", *text);
}

template <std::size_t... I>
void dispatch(std::size_t index, const JsonValue& value, std::index_sequence<I...>) {
    ((index == I ? round_trip<std::tuple_element_t<I, Records>>(value) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    constexpr std::size_t count = std::tuple_size_v<Records>;
    auto value = parse_json(fuzz::as_text(data + 1, size - 1));
    if (!value) {
        FUZZ_CHECK(value.error().kind() == ErrorKind::InvalidData, value.error().diagnostic());
        return 0;
    }
    dispatch(data[0] % count, *value, std::make_index_sequence<count>{});
    return 0;
}
