#pragma once
// The JSON forms the tool prints for records and brain events. Unlike the
// sender's form (encode_record), every member is present: an optional member
// without a value is written as null, so a script can rely on the keys.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "brain/event.hpp"
#include "frame/json.hpp"
#include "msg/record_schema.hpp"
#include "msg/records.hpp"

namespace qel::ipc::tool {

template <class R>
JsonValue record_json(const R& record);

template <>
JsonValue record_json<SubscribedReply>(const SubscribedReply& reply);

namespace detail {

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

template <class T>
JsonValue member_json(const T& value) {
    if constexpr (qel::ipc::detail::IsOptional<T>::value) {
        return value ? member_json(*value) : JsonValue(nullptr);
    } else if constexpr (std::is_same_v<T, bool>) {
        return JsonValue(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return JsonValue(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_integral_v<T>) {
        return JsonValue(static_cast<std::int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return JsonValue(boost::json::string_view(value.data(), value.size()));
    } else if constexpr (std::is_same_v<T, JsonValue>) {
        return value;
    } else if constexpr (IsList<T>::value) {
        boost::json::array elements;
        for (const auto& element : value)
            elements.push_back(member_json(element));
        return elements;
    } else {
        return record_json(value);
    }
}

}  // namespace detail

// Members in declared order, under their wire names, nested records included.
template <class R>
JsonValue record_json(const R& record) {
    boost::json::object members;
    std::apply(
        [&](const auto&... field) {
            (members.emplace(boost::json::string_view(field.name.data(), field.name.size()),
                             detail::member_json(record.*field.member)),
             ...);
        },
        RecordSchema<R>::fields);
    return members;
}

// {"kind":KIND,"record":RECORD}, or {"kind":KIND,"unrecognised":ENVELOPE}.
// Output and stream chunks carry their data as data_b64 again.
JsonValue event_json(const BrainEvent& event);

}  // namespace qel::ipc::tool
