#pragma once
// Decoding and encoding of every catalogue record, driven by the records'
// own declarations (msg/records.hpp). One engine serves all records:
//
//   object  members in the order they stand; a member named after a field is
//           decoded by the field's type and the first one that does not fit
//           ends the decode; other members are skipped whatever they hold.
//           Then fields without a member are settled by their class in
//           declared order (a required one is a missing field).
//   array   the field values in declared order; a short array is settled by
//           class, a required field left over is "invalid length {read}",
//           elements beyond the last field are "fewer elements in array".
//   other   invalid type, expecting "struct {name}".
//
// Lists decode element by element through the same engine. SubscribedReply
// alone has a rule of its own (its outcome's members stand beside
// `session_id`), declared as its static decode and encode.
//
// Failures are message texts; the brain turns them into InvalidData errors.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_schema.hpp>
#include <qel/ipc/msg/records.hpp>

namespace qel::ipc {

// Decodes a payload into record R, or gives the failure text.
template <class R>
std::expected<R, std::string> decode_record(const JsonValue& value);

// The JSON form a sender writes: an object with the fields in declared order,
// optional fields without a value left out, JSON value fields as held. Its
// memory comes from `storage` (ordinary memory by default).
template <class R>
JsonValue encode_record(const R& record, boost::json::storage_ptr storage = {});

namespace detail {

// "struct NetStreamOpened"
std::string record_name_text(std::string_view name);
// "struct NetStreamOpened with 4 elements", "struct ErrorEvent with 1 element"
std::string record_length_text(std::string_view name, std::size_t field_count);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class R>
using FieldsOf = std::remove_cvref_t<decltype(R::FIELDS)>;

template <class R>
inline constexpr std::size_t FIELD_COUNT = std::tuple_size_v<FieldsOf<R>>;

// Calls visit(index, field) for each field in declared order until a call
// returns true; tells whether one did.
template <class R, class Visit>
bool visit_fields_until(Visit&& visit) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (visit(std::integral_constant<std::size_t, I>{}, std::get<I>(R::FIELDS)) || ...);
    }
    (std::make_index_sequence<FIELD_COUNT<R>>{});
}

template <class R>
consteval bool schema_is_consistent() {
    return std::apply([](const auto&... f) { return (f.consistent() && ...); }, R::FIELDS);
}

}  // namespace detail

// A record with a rule of its own: it declares static decode and encode.
template <class R>
concept HasOwnRecordCodec = requires(const JsonValue& value, const R& record) {
    { R::decode(value) } -> std::same_as<std::expected<R, std::string>>;
    { R::encode(record) } -> std::same_as<JsonValue>;
};

// A record that decode_record and encode_record serve: either with fields
// whose presence classes fit their members or with its own rule.
template <class R>
concept HasRecordCodec = HasOwnRecordCodec<R> ||
    (requires { R::FIELDS; } && detail::schema_is_consistent<R>());

namespace detail {

template <class T>
std::expected<T, std::string> decode_value(const JsonValue& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return json_to_bool(value);
    } else if constexpr (std::is_integral_v<T>) {
        return json_to_integer<T>(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return json_to_string(value);
    } else if constexpr (std::is_same_v<T, JsonValue>) {
        // Copied into ordinary memory: the record outlives whatever memory
        // the document was read into.
        return JsonValue(value, boost::json::storage_ptr());
    } else if constexpr (IsVector<T>::value) {
        const auto* elements = value.if_array();
        if (elements == nullptr)
            return std::unexpected(decode_failure::invalid_type(value, "a sequence"));
        T list;
        list.reserve(elements->size());
        for (const JsonValue& element : *elements) {
            auto decoded = decode_value<typename T::value_type>(element);
            if (!decoded)
                return std::unexpected(std::move(decoded.error()));
            list.push_back(std::move(*decoded));
        }
        return list;
    } else {
        return decode_record<T>(value);
    }
}

// Decodes one present value into its member; null means "no value" only for
// an optional field. Gives the failure text, if any.
template <class R, class M>
std::optional<std::string> decode_field(R& record, const Field<R, M>& f, const JsonValue& value) {
    if constexpr (IsOptional<M>::value) {
        if (value.is_null()) {
            (record.*f.member).reset();
            return std::nullopt;
        }
        auto decoded = decode_value<typename M::value_type>(value);
        if (!decoded)
            return std::move(decoded.error());
        record.*f.member = std::move(*decoded);
    } else {
        auto decoded = decode_value<M>(value);
        if (!decoded)
            return std::move(decoded.error());
        record.*f.member = std::move(*decoded);
    }
    return std::nullopt;
}

inline const boost::json::key_value_pair& member_of(const boost::json::key_value_pair& m) {
    return m;
}
inline const boost::json::key_value_pair& member_of(const boost::json::key_value_pair* m) {
    return *m;
}

// The object form, over any range of members (an object, or members set
// aside by a record with a rule of its own).
template <class R, class Members>
std::expected<R, std::string> decode_members(const Members& members) {
    R record{};
    std::array<bool, FIELD_COUNT<R>> seen{};
    std::optional<std::string> failure;
    for (const auto& entry : members) {
        const boost::json::key_value_pair& member = member_of(entry);
        const std::string_view key(member.key().data(), member.key().size());
        visit_fields_until<R>([&](auto index, const auto& f) {
            if (f.name != key)
                return false;
            seen[index] = true;
            failure = decode_field(record, f, member.value());
            return true;
        });
        if (failure)
            return std::unexpected(std::move(*failure));
    }
    // Absent optional, default and JSON value fields already hold their
    // settled values (no value, value-initialized, null).
    visit_fields_until<R>([&](auto index, const auto& f) {
        if (seen[index] || f.presence != Presence::Required)
            return false;
        failure = decode_failure::missing_field(f.name);
        return true;
    });
    if (failure)
        return std::unexpected(std::move(*failure));
    return record;
}

// The array form: elements are the field values in declared order.
template <class R>
std::expected<R, std::string> decode_elements(const boost::json::array& elements) {
    R record{};
    std::optional<std::string> failure;
    visit_fields_until<R>([&](auto index, const auto& f) {
        if (index < elements.size()) {
            failure = decode_field(record, f, elements[index]);
            return failure.has_value();
        }
        if (f.presence != Presence::Required)
            return false;
        failure = decode_failure::invalid_length(
            elements.size(), record_length_text(record_name<R>, FIELD_COUNT<R>));
        return true;
    });
    if (failure)
        return std::unexpected(std::move(*failure));
    if (elements.size() > FIELD_COUNT<R>) {
        return std::unexpected(decode_failure::too_many_elements(elements.size()));
    }
    return record;
}

template <class T>
JsonValue encode_value(const T& value, const boost::json::storage_ptr& storage = {}) {
    if constexpr (std::is_same_v<T, bool>) {
        return JsonValue(value, storage);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return JsonValue(static_cast<std::uint64_t>(value), storage);
    } else if constexpr (std::is_integral_v<T>) {
        return JsonValue(static_cast<std::int64_t>(value), storage);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return JsonValue(boost::json::string_view(value.data(), value.size()), storage);
    } else if constexpr (std::is_same_v<T, JsonValue>) {
        return JsonValue(value, storage);
    } else if constexpr (IsVector<T>::value) {
        boost::json::array elements(storage);
        elements.reserve(value.size());
        for (const auto& element : value)
            elements.push_back(encode_value(element, storage));
        return elements;
    } else {
        return encode_record(value, storage);
    }
}

template <class R>
std::expected<R, std::string> decode_fields(const JsonValue& value) {
    if (const auto* members = value.if_object())
        return decode_members<R>(*members);
    if (const auto* elements = value.if_array())
        return decode_elements<R>(*elements);
    return std::unexpected(decode_failure::invalid_type(value, record_name_text(record_name<R>)));
}

template <class R>
JsonValue encode_fields(const R& record, const boost::json::storage_ptr& storage) {
    boost::json::object members(storage);
    std::apply(
        [&](const auto&... f) {
            // Unused by a record without fields.
            [[maybe_unused]] auto put = [&](const auto& f1) {
                const auto& member = record.*f1.member;
                const boost::json::string_view key(f1.name.data(), f1.name.size());
                if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
                    if (member)
                        members.emplace(key, encode_value(*member, storage));
                } else {
                    members.emplace(key, encode_value(member, storage));
                }
            };
            (put(f), ...);
        },
        R::FIELDS);
    return members;
}

}  // namespace detail

template <class R>
std::expected<R, std::string> decode_record(const JsonValue& value) {
    if constexpr (HasOwnRecordCodec<R>) {
        return R::decode(value);
    } else {
        static_assert(detail::schema_is_consistent<R>(),
                      "a field's presence class does not match its member type");
        return detail::decode_fields<R>(value);
    }
}

template <class R>
JsonValue encode_record(const R& record, boost::json::storage_ptr storage) {
    if constexpr (HasOwnRecordCodec<R>) {
        // A record with a rule of its own writes ordinary memory.
        JsonValue value = R::encode(record);
        if (storage == boost::json::storage_ptr())
            return value;
        return JsonValue(value, std::move(storage));
    } else {
        static_assert(detail::schema_is_consistent<R>(),
                      "a field's presence class does not match its member type");
        return detail::encode_fields(record, storage);
    }
}

}  // namespace qel::ipc
