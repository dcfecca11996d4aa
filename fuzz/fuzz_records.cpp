// Every catalogue record decoding arbitrary JSON.
//
// Input: one byte that picks the record (its index in CatalogueRecords: the
// broker's records in kind table order, the request, the nested records),
// then JSON text. Properties:
//   - a decode either fails with a message or gives a record;
//   - a record that decoded encodes to a JSON value whose text parses and
//     decodes again to an equal record.

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <string>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "fuzz_check.hpp"

using namespace qel::ipc;

namespace {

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

// The record at `index` in the list.
template <class... R>
void dispatch(RecordList<R...>, std::size_t index, const JsonValue& value) {
    std::size_t at = 0;
    ((at++ == index ? round_trip<R>(value) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    constexpr std::size_t count = CatalogueRecords::size;
    auto value = parse_json(fuzz::as_text(data + 1, size - 1));
    if (!value) {
        FUZZ_CHECK(value.error().kind() == ErrorKind::InvalidData, value.error().diagnostic());
        return 0;
    }
    dispatch(CatalogueRecords{}, data[0] % count, *value);
    return 0;
}
