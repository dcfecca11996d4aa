/*
 * Builds values by type from one seeded engine. make<T>() picks its branch at compile time and
 * calls itself for optionals, list elements and record fields, down to helpers that mix fixed edge
 * cases with random draws. Each draw advances the shared engine, so a seed repeats its values only
 * while the same types are asked for in the same order.
 */
#pragma once
// Random records of the catalogue from a seed: extreme integers, empty and
// non-ASCII strings, nested JSON values, absent optionals.

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

namespace qel::ipc::testing {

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
        // bool must be tested first: it also counts as integral, and uniform_int_distribution does
        // not accept it.
        if constexpr (std::is_same_v<T, bool>) {
            return chance(2);
        } else if constexpr (std::is_integral_v<T>) {
            return integer<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text();
        } else if constexpr (std::is_same_v<T, JsonValue>) {
            return json(3);
        } else if constexpr (IsOptionalT<T>::value) {
            // Absent one time in three.
            if (chance(3))
                return std::nullopt;
            return make<typename T::value_type>();
        } else if constexpr (IsVectorT<T>::value) {
            T list;
            // The length is drawn once, from 0 to 3.
            for (auto n = below(4); n > 0; --n)
                list.push_back(make<typename T::value_type>());
            return list;
        } else if constexpr (std::is_same_v<T, SubscribedReply>) {
            // The outcome is chosen by hand here. below(4) gives 0 to 3 and default takes 3, so a
            // further alternative needs both a case and a larger bound.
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
            // The comma fold runs left to right, so draws follow the order of FIELDS. A member not
            // listed there keeps its value from T{}.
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
    // Both ends of the distribution are included, hence n - 1. n must be at least 1, since 0 would
    // wrap to the full 64-bit range.
    std::uint64_t below(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    bool chance(std::uint64_t one_in) { return below(one_in) == 0; }

    template <class T>
    T integer() {
        using L = std::numeric_limits<T>;
        // For unsigned types min() is 0, so 0 and 1 each appear twice. The T(...) casts undo the
        // promotion of narrow types to int.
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
        // Each piece is a whole UTF-8 character, so every concatenation stays valid UTF-8.
        static const std::array<std::string, 6> pieces = {"x", "Z", "9", "ß", "✓", "\""};
        for (auto n = below(12); n > 0; --n)
            s += pieces[below(pieces.size())];
        return s;
    }

    JsonValue json(int depth) {
        // Cases 7 and up nest and need depth left; at depth 0 the draw stops at 6, which ends the
        // recursion. Starting from 3, at most three containers enclose a scalar.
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
            // Two cases share this branch, making strings twice as likely as any other single
            // kind.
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
                    // The size before insertion, 0 to 3, ends the key, so keys differ in their
                    // last character even when text() repeats: "a0", then "a1".
                    const std::string key = text() + std::to_string(o.size());
                    o.emplace(boost::json::string_view(key.data(), key.size()), json(depth - 1));
                }
                return o;
            }
        }
    }

    // The standard fixes this engine's sequence but not how distributions use it, so a seed may
    // give other values under another standard library.
    std::mt19937_64 rng_;
};

}  // namespace qel::ipc::testing
