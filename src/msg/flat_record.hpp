#pragma once
// The compact shape a writer gives an envelope whose payload is a record of
// plain members, matched on the bytes:
//   {"protocol_version":1,"kind":"net-stream-opened","payload":{"stream_id":7,"conn_id":1}}
// Every key and text holds only bytes that stand for themselves in JSON, and
// each value is an integer (at most 19 digits, no leading zero, no "-0"),
// true, false, null or such a text. Such a body is JSON that the envelope
// decoder always takes, and its record can be read from it without building
// a document: the reader thread and the brain's intake use it to skip the
// JSON reader for answers and events of this shape.
//
// Anything else (white space, escapes, other numbers, nested values, more
// than MAX_MEMBERS members) is not this shape, and reading a record from the
// shape declines whatever the record's decoder might answer otherwise: a
// repeated member, a null where no value may be, a number out of range, a
// member of a type other than these. A decline leaves the body to the JSON
// reader, so the outcome is always the decoder's own.

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "msg/compact_frame.hpp"

namespace qel::ipc::flat {

enum class Scalar : std::uint8_t { Integer, Text, True, False, Null };

// Its type has no initializer: parse sets every member it reports.
struct Member {
    std::string_view key;
    Scalar type;
    // The digits (with a leading '-') of an integer, or a text's bytes.
    std::string_view text;
};

inline constexpr std::size_t MAX_MEMBERS = 16;

struct Body {
    std::string_view kind;
    std::array<Member, MAX_MEMBERS> members;
    std::size_t count = 0;

    std::span<const Member> payload() const noexcept { return std::span(members).first(count); }
};

// Whether the body has the shape above; when it has, `out` holds its kind
// and members, which point into the body. `out` is left in no useful state
// otherwise.
bool parse(std::string_view body, Body& out) noexcept;
// Whether the body has the shape above, its members looked at and let go.
bool has_shape(std::string_view body) noexcept;

namespace detail {

template <class T>
struct Optional : std::false_type {};
template <class T>
struct Optional<std::optional<T>> : std::true_type {};

// One present value as a member of type T, when it is one of the plain types
// and the value fits it as the decoder would take it.
template <class T>
bool read_value(const Member& member, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (member.type != Scalar::True && member.type != Scalar::False)
            return false;
        out = member.type == Scalar::True;
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        if (member.type != Scalar::Integer)
            return false;
        const char* const end = member.text.data() + member.text.size();
        const auto [at, error] = std::from_chars(member.text.data(), end, out);
        return error == std::errc() && at == end;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (member.type != Scalar::Text)
            return false;
        out.assign(member.text);
        return true;
    } else {
        // Lists, nested records and JSON values are the decoder's.
        return false;
    }
}

template <class M>
bool read_member(const Member& member, M& out) {
    if constexpr (Optional<M>::value) {
        if (member.type == Scalar::Null) {
            out.reset();
            return true;
        }
        typename M::value_type value{};
        if (!read_value(member, value))
            return false;
        out = std::move(value);
        return true;
    } else {
        return read_value(member, out);
    }
}

}  // namespace detail

// Record R read from the payload's members, or nothing where the decoder is
// to be asked: see above. Members that are no field of R are skipped, as the
// decoder skips them.
template <class R>
std::optional<R> read_record(std::span<const Member> members) {
    if constexpr (HasOwnRecordCodec<R>) {
        return std::nullopt;
    } else {
        R record{};
        std::array<bool, qel::ipc::detail::FIELD_COUNT<R>> seen{};
        for (const Member& member : members) {
            bool fits = true;
            qel::ipc::detail::visit_fields_until<R>([&](auto index, const auto& f) {
                if (f.name != member.key)
                    return false;
                fits = !seen[index] && detail::read_member(member, record.*f.member);
                seen[index] = true;
                return true;
            });
            if (!fits)
                return std::nullopt;
        }
        // A required field without a member is the decoder's to report.
        bool complete = true;
        qel::ipc::detail::visit_fields_until<R>([&](auto index, const auto& f) {
            complete = seen[index] || f.presence != Presence::Required;
            return !complete;
        });
        if (!complete)
            return std::nullopt;
        return record;
    }
}

namespace detail {

// One value of a plain type, as the general encoder writes it; false for a
// text that needs an escape and for any other type.
template <class T>
bool append_value(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        compact::append_number(out, value);
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!compact::literal_in_json(value))
            return false;
        out += '"';
        out += value;
        out += '"';
        return true;
    } else {
        return false;
    }
}

// A member with its key, after a comma unless it is the first.
template <class T>
bool append_member(std::string& out, bool& first, std::string_view name, const T& value) {
    if (!first)
        out += ',';
    first = false;
    out += '"';
    out += name;
    out += R"(":)";
    return append_value(out, value);
}

// The types append_value writes (bool among the integers), and a field of
// one of them or an optional one.
template <class T>
inline constexpr bool plain_type = std::is_integral_v<T> || std::is_same_v<T, std::string>;
template <class T>
inline constexpr bool plain_field = plain_type<T>;
template <class T>
inline constexpr bool plain_field<std::optional<T>> = plain_type<T>;

}  // namespace detail

// Whether append_envelope writes R's records, bar a text that needs an
// escape: every field is of a plain type or an optional one.
template <class R>
consteval bool writes_plainly() {
    if constexpr (HasOwnRecordCodec<R>) {
        return false;
    } else {
        return std::apply(
            [](const auto&... f) {
                return (detail::plain_field<
                            std::remove_cvref_t<decltype(std::declval<const R&>().*(f.member))>> &&
                        ...);
            },
            R::FIELDS);
    }
}

// Appends the frame body of `record` in the shape above, exactly as the
// general encoder writes it (append_envelope over encode_record): the fields
// in declared order, an optional one without a value left out. False, with
// `out` as it was, for a record with a field of another type or a text that
// needs an escape, which the general encoder is to write.
template <class R>
bool append_envelope(std::string& out, const R& record) {
    if constexpr (HasOwnRecordCodec<R>) {
        return false;
    } else {
        const std::size_t start = out.size();
        out += R"({"protocol_version":)";
        compact::append_number(out, PROTOCOL_VERSION);
        out += R"(,"kind":")";
        out += R::KIND;
        out += R"(","payload":{)";
        bool first = true;
        const bool refused = qel::ipc::detail::visit_fields_until<R>([&](auto, const auto& f) {
            const auto& member = record.*f.member;
            if constexpr (detail::Optional<std::remove_cvref_t<decltype(member)>>::value)
                return member && !detail::append_member(out, first, f.name, *member);
            else
                return !detail::append_member(out, first, f.name, member);
        });
        if (refused) {
            out.resize(start);
            return false;
        }
        out += "}}";
        return true;
    }
}

}  // namespace qel::ipc::flat
