// Seeded round trip over every record of the catalogue's lists: random
// records (extreme integers, empty and non-ASCII strings, nested JSON values)
// are encoded, written as text, read back and decoded, in the object form
// and in the array form.

#include <gtest/gtest.h>

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "support/msg_cases.hpp"
#include "support/record_generator.hpp"

namespace qel::ipc {
namespace {

using testing::Generator;
using testing::text_of;

constexpr std::uint64_t SEED = 0x6d73672d63617461;
constexpr int ROUNDS = 300;

// The array form of an encoded record: its fields in declared order, an
// omitted optional as null.
template <class R>
JsonValue as_array(const JsonValue& encoded) {
    boost::json::array elements;
    std::apply(
        [&](const auto&... f) {
            (elements.push_back(encoded.as_object().contains(f.name)
                                    ? encoded.as_object().at(f.name)
                                    : JsonValue()),
             ...);
        },
        R::FIELDS);
    return elements;
}

template <class R>
void round_trip(Generator& gen) {
    SCOPED_TRACE(record_name<R>);
    for (int round = 0; round < ROUNDS; ++round) {
        const R record = gen.make<R>();
        const JsonValue encoded = encode_record(record);
        const auto text = serialize_json(encoded);
        ASSERT_TRUE(text) << text.error();
        SCOPED_TRACE(*text);

        ASSERT_EQ(decode_record<R>(encoded), record);
        const auto parsed = parse_json(*text);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto decoded = decode_record<R>(*parsed);
        ASSERT_EQ(decoded, record);
        // Equal JSON values may differ in member order; the text may not.
        ASSERT_EQ(text_of(encode_record(*decoded)), *text);

        if constexpr (requires { R::FIELDS; }) {
            ASSERT_EQ(decode_record<R>(as_array<R>(encoded)), record);
        }

        // Built in borrowed memory the text is the same, and a record decoded
        // from there keeps nothing of that memory once it is gone.
        std::array<unsigned char, 2048> borrowed{};
        std::optional<R> from_borrowed;
        {
            boost::json::monotonic_resource memory(borrowed.data(), borrowed.size());
            const JsonValue in_borrowed = encode_record(record, boost::json::storage_ptr(&memory));
            ASSERT_EQ(text_of(in_borrowed), *text);
            auto decoded_there = decode_record<R>(in_borrowed);
            ASSERT_TRUE(decoded_there) << decoded_there.error();
            from_borrowed = std::move(*decoded_there);
        }
        borrowed.fill(0xa5);
        ASSERT_EQ(from_borrowed, record);
    }
}

TEST(CatalogueRoundTrip, EveryRecord) {
    Generator gen(SEED);
    for_each_record(CatalogueRecords{}, [&]<class R>() { round_trip<R>(gen); });
}

}  // namespace
}  // namespace qel::ipc
