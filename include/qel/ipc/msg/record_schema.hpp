#pragma once
// How a record declares its wire form, inside its own struct
// (msg/records.hpp):
//
//   static constexpr std::string_view KIND = "net-stream-opened";
//   static constexpr auto FIELDS = std::tuple{
//       field("stream_id", &NetStreamOpened::stream_id, Presence::Required),
//       ...
//   };
//
// KIND only for a record that travels on its own; FIELDS as (wire name,
// member, presence class) in declared order, the field's type being the
// member's. The names are in capitals so that no member, named after the
// wire, can clash with them (NetPresenceEvent has a member `kind`). A record
// with a rule of its own declares static decode and encode instead of
// FIELDS. The record's name, which failure texts quote, is its type's.
//
// A program declares records of its own the same way, in its own code, and
// sends and receives them typed beside the catalogue's: see "Records of the
// program's own" in msg/catalogue.hpp. Those are never sequence-numbered:
// the numbered sequences are the protocol's.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include <qel/ipc/frame/json.hpp>

namespace qel::ipc {

// What a field does when its member is absent or null:
//              key absent        null              other value
//   Required   missing field     fails             must fit the type
//   Optional   no value          no value          must fit the type
//   Default    value-initialized fails             must fit the type
//              (false, "", 0, empty list)
//   Json       null              null              kept unchanged
enum class Presence { Required, Optional, Default, Json };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class R, class M>
struct Field {
    using Record = R;
    using Member = M;

    std::string_view name;
    M R::*member;
    Presence presence;

    // The member type has to match the class: std::optional exactly for
    // Optional, JsonValue exactly for Json.
    constexpr bool consistent() const {
        if constexpr (detail::IsOptional<M>::value)
            return presence == Presence::Optional;
        else if constexpr (std::is_same_v<M, JsonValue>)
            return presence == Presence::Json;
        else
            return presence == Presence::Required || presence == Presence::Default;
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view name, M R::*member, Presence presence) {
    return Field<R, M>{name, member, presence};
}

namespace detail {

// The unqualified name of T, read from the compiler's own spelling of this
// function ("... [with T = qel::ipc::NetStreamOpened; ...]" from g++,
// "... [T = qel::ipc::NetStreamOpened]" from clang).
template <class T>
consteval std::string_view spelled_type() {
    const std::string_view signature = __PRETTY_FUNCTION__;
    const std::size_t start = signature.find("T = ") + 4;
    const std::string_view full =
        signature.substr(start, signature.find_first_of(";]", start) - start);
    const std::size_t scope = full.rfind("::");
    return scope == std::string_view::npos ? full : full.substr(scope + 2);
}

template <class T>
consteval auto type_name_storage() {
    constexpr std::string_view name = spelled_type<T>();
    static_assert(!name.empty() && name.find_first_of("<> ") == std::string_view::npos,
                  "the compiler spells type names in an unknown way");
    std::array<char, name.size()> chars{};
    for (std::size_t i = 0; i < name.size(); ++i)
        chars[i] = name[i];
    return chars;
}

template <class T>
inline constexpr auto TYPE_NAME_STORAGE = type_name_storage<T>();

}  // namespace detail

// "NetStreamOpened", "BusyControlled": the record's type name, unqualified.
template <class R>
inline constexpr std::string_view record_name{detail::TYPE_NAME_STORAGE<R>.data(),
                                              detail::TYPE_NAME_STORAGE<R>.size()};

// A record that travels on its own, under its kind.
template <class R>
concept HasKind = requires {
    { R::KIND } -> std::convertible_to<std::string_view>;
};

// The record's kind; empty for a record that travels only inside others.
template <class R>
inline constexpr std::string_view record_kind = [] {
    if constexpr (HasKind<R>)
        return std::string_view(R::KIND);
    else
        return std::string_view();
}();

}  // namespace qel::ipc
