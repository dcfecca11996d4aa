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

#include <qel/ipc/brain/event.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>

namespace qel::ipc::tool {

template <class R>
JsonValue record_json(const R& record);

template <>
JsonValue record_json<SubscribedReply>(const SubscribedReply& reply);

namespace detail {

// Scalars and JSON values are written as the library's encoder writes them;
// optionals, lists and nested records keep every member, absent ones as null.
template <class T>
JsonValue member_json(const T& value) {
    if constexpr (qel::ipc::detail::IsOptional<T>::value) {
        return value ? member_json(*value) : JsonValue(nullptr);
    } else if constexpr (qel::ipc::detail::IsVector<T>::value) {
        boost::json::array elements;
        elements.reserve(value.size());
        for (const auto& element : value)
            elements.push_back(member_json(element));
        return elements;
    } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                         !std::is_same_v<T, JsonValue>) {
        return record_json(value);
    } else {
        return qel::ipc::detail::encode_value(value);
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
        R::FIELDS);
    return members;
}

// {"kind":KIND,"record":RECORD}, or {"kind":KIND,"unrecognised":ENVELOPE}.
// Output and stream chunks carry their data as data_b64 again, or with
// data_len_only as data_len, the number of bytes, in the same place.
JsonValue event_json(const BrainEvent& event, bool data_len_only = false);

}  // namespace qel::ipc::tool
