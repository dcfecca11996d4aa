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

namespace qel::ipc {
namespace {

using testing::text_of;

constexpr std::uint64_t SEED = 0x6d73672d63617461;
constexpr int ROUNDS = 300;

template <class T>
struct IsOptionalT : std::false_type {};
template <class T>
struct IsOptionalT<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorT : std::false_type {};
template <class T>
struct IsVectorT<std::vector<T>> : std::true_type {};

class Generator {
  public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    template <class T>
    T make() {
        if constexpr (std::is_same_v<T, bool>) {
            return chance(2);
        } else if constexpr (std::is_integral_v<T>) {
            return integer<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text();
        } else if constexpr (std::is_same_v<T, JsonValue>) {
            return json(3);
        } else if constexpr (IsOptionalT<T>::value) {
            if (chance(3))
                return std::nullopt;
            return make<typename T::value_type>();
        } else if constexpr (IsVectorT<T>::value) {
            T list;
            for (auto n = below(4); n > 0; --n)
                list.push_back(make<typename T::value_type>());
            return list;
        } else if constexpr (std::is_same_v<T, SubscribedReply>) {
            SubscribedReply reply{make<std::uint64_t>(), {}};
            switch (below(4)) {
                case 0:
                    reply.outcome.value = SubscribeOutcome::Controller{};
                    break;
                case 1:
                    reply.outcome.value = SubscribeOutcome::Viewer{};
                    break;
                case 2:
                    reply.outcome.value = SubscribeOutcome::BusyControlled{text()};
                    break;
                default:
                    reply.outcome.value = SubscribeOutcome::TookControl{};
                    break;
            }
            return reply;
        } else {
            // Any declared record, field by field.
            T record{};
            std::apply(
                [&](const auto&... f) {
                    ((record.*f.member = make<std::remove_cvref_t<decltype(record.*f.member)>>()),
                     ...);
                },
                T::FIELDS);
            return record;
        }
    }

  private:
    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    bool chance(std::uint64_t one_in) { return below(one_in) == 0; }

    template <class T>
    T integer() {
        using L = std::numeric_limits<T>;
        const std::array<T, 6> extremes = {L::min(), L::max(),        T(0),
                                           T(1),     T(L::max() - 1), T(L::min() + 1)};
        if (chance(2))
            return extremes[below(extremes.size())];
        return std::uniform_int_distribution<T>(L::min(), L::max())(rng_);
    }

    std::string text() {
        static const std::array<std::string, 8> pool = {
            "", "a", "é", "日本語", "😀 smile", "quote\" and back\\slash", "\x01\t\n\x7f", "  "};
        if (chance(2))
            return pool[below(pool.size())];
        std::string s;
        static const std::array<std::string, 6> pieces = {"x", "Z", "9", "ß", "✓", "\""};
        for (auto n = below(12); n > 0; --n)
            s += pieces[below(pieces.size())];
        return s;
    }

    JsonValue json(int depth) {
        switch (below(depth > 0 ? 9 : 7)) {
            case 0:
                return nullptr;
            case 1:
                return chance(2);
            case 2:
                return integer<std::uint64_t>();
            case 3:
                return integer<std::int64_t>();
            case 4:
                // Dyadic values survive the text form exactly.
                return static_cast<double>(
                           std::uniform_int_distribution<int>(-1000000, 1000000)(rng_)) /
                       8.0;
            case 5:
            case 6: {
                const std::string s = text();
                return JsonValue(boost::json::string_view(s.data(), s.size()));
            }
            case 7: {
                boost::json::array a;
                for (auto n = below(4); n > 0; --n)
                    a.push_back(json(depth - 1));
                return a;
            }
            default: {
                boost::json::object o;
                for (auto n = below(5); n > 0; --n) {
                    const std::string key = text() + std::to_string(o.size());
                    o.emplace(boost::json::string_view(key.data(), key.size()), json(depth - 1));
                }
                return o;
            }
        }
    }

    std::mt19937_64 rng_;
};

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
