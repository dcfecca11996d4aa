/*
 * Converts a subscribe reply to and from a JSON object in which the outcome lies flat: `role`
 * names the variant, and that variant's own fields sit beside it. Decoding sorts the members in
 * one pass, then picks the variant by spelling or index and hands it the members left over.
 * Encoding takes its spelling from the same table, so the table, the switch over indices and the
 * variant's alternatives must keep one order. The remaining functions build text: record
 * descriptions for decode errors and a printed form of NetStreamOpened.
 */
#include <fmt/format.h>

#include <variant>

#include <qel/ipc/msg/record_json.hpp>

namespace qel::ipc {

namespace detail {

std::string record_name_text(std::string_view name) {
    return fmt::format("struct {}", name);
}

// A count of 1 reads "with 1 element"; zero, like any other count, takes the plural.
std::string record_length_text(std::string_view name, std::size_t field_count) {
    return fmt::format("struct {} with {} {}", name, field_count,
                       field_count == 1 ? "element" : "elements");
}

}  // namespace detail

namespace {

// Spellings of `role`, by variant index.
constexpr std::array<std::string_view, 4> ROLE_SPELLINGS = {
    "controller",
    "viewer",
    "busy_controlled",
    "took_control",
};
// Repeats the table's spellings as text. A variant added to the table must also be added here, in
// the bound below and in outcome_of_index.
constexpr std::string_view ROLE_EXPECTED =
    "one of `controller`, `viewer`, `busy_controlled`, `took_control`";
constexpr std::string_view ROLE_INDEX_EXPECTED = "variant index 0 <= i < 4";

using Members = std::vector<const boost::json::key_value_pair*>;

// The index must be below 4, which both paths in decode_outcome ensure: the default case would
// turn a larger one into TookControl.
std::expected<SubscribeOutcome, std::string> outcome_of_index(std::size_t index,
                                                              const Members& beside) {
    switch (index) {
        case 0:
            return SubscribeOutcome{SubscribeOutcome::Controller{}};
        case 1:
            return SubscribeOutcome{SubscribeOutcome::Viewer{}};
        case 2: {
            // The one case that looks at the members beside `role`; for the other variants, extra
            // members are passed over without an error.
            auto busy = detail::decode_members<SubscribeOutcome::BusyControlled>(beside);
            if (!busy)
                return std::unexpected(std::move(busy.error()));
            return SubscribeOutcome{std::move(*busy)};
        }
        default:
            return SubscribeOutcome{SubscribeOutcome::TookControl{}};
    }
}

// `role` names the variant by spelling or by index; the members beside it
// carry the variant's own fields.
std::expected<SubscribeOutcome, std::string> decode_outcome(const JsonValue& role,
                                                            const Members& beside) {
    if (const auto* text = role.if_string()) {
        const std::string_view spelling(text->data(), text->size());
        for (std::size_t i = 0; i < ROLE_SPELLINGS.size(); ++i) {
            if (ROLE_SPELLINGS[i] == spelling)
                return outcome_of_index(i, beside);
        }
        return std::unexpected(decode_failure::unknown_variant(spelling, ROLE_EXPECTED));
    }
    std::optional<std::uint64_t> index;
    // Boost.JSON holds a parsed 2 as int64 but a value built from an unsigned integer as uint64,
    // so both are tried. A negative number leaves the index empty and is reported as a wrong type,
    // not as out of range.
    if (const auto* u = role.if_uint64())
        index = *u;
    else if (const auto* i = role.if_int64(); i != nullptr && *i >= 0)
        index = static_cast<std::uint64_t>(*i);
    if (!index)
        return std::unexpected(decode_failure::invalid_type(role, "variant identifier"));
    // Compared at 64 bits, before the cast: with a 32-bit size_t, 4294967296 would otherwise
    // become 0 and pass as `controller`.
    if (*index >= ROLE_SPELLINGS.size())
        return std::unexpected(decode_failure::invalid_value(role, ROLE_INDEX_EXPECTED));
    return outcome_of_index(static_cast<std::size_t>(*index), beside);
}

}  // namespace

// The view points at static text, so it may outlive the outcome.
std::string_view role_spelling(const SubscribeOutcome& outcome) noexcept {
    return ROLE_SPELLINGS[outcome.value.index()];
}

// The outcome is examined only after every member has been read, so a
// missing `session_id` is reported before any fault of the outcome.
std::expected<SubscribedReply, std::string> SubscribedReply::decode(const JsonValue& value) {
    const auto* members = value.if_object();
    if (members == nullptr) {
        return std::unexpected(decode_failure::invalid_type(
            value, detail::record_name_text(record_name<SubscribedReply>)));
    }
    std::optional<std::uint64_t> session_id;
    const JsonValue* role = nullptr;
    // Points into `value` and copies nothing, so it is good only while `value` stays unchanged.
    Members beside;
    for (const auto& member : *members) {
        const std::string_view key(member.key().data(), member.key().size());
        if (key == "session_id") {
            auto id = json_to_integer<std::uint64_t>(member.value());
            if (!id)
                return std::unexpected(std::move(id.error()));
            session_id = *id;
        } else if (key == "role") {
            // Only noted here, since members come in any order and `by` may precede `role`.
            role = &member.value();
        } else {
            beside.push_back(&member);
        }
    }
    if (!session_id)
        return std::unexpected(decode_failure::missing_field("session_id"));
    if (role == nullptr)
        return std::unexpected(decode_failure::missing_field("role"));
    auto outcome = decode_outcome(*role, beside);
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    return SubscribedReply{*session_id, std::move(*outcome)};
}

JsonValue SubscribedReply::encode(const SubscribedReply& reply) {
    boost::json::object members;
    members.emplace("session_id", reply.session_id);
    const std::string_view role = role_spelling(reply.outcome);
    members.emplace("role", boost::json::string_view(role.data(), role.size()));
    // A busy outcome held by "a" in session 7 gives
    // {"session_id":7,"role":"busy_controlled","by":"a"}; the other roles end after `role`.
    if (const auto* busy = std::get_if<SubscribeOutcome::BusyControlled>(&reply.outcome.value))
        members.emplace("by", boost::json::string_view(busy->by.data(), busy->by.size()));
    return members;
}

std::string to_string(const NetStreamOpened& opened) {
    // An op_id of 5 prints as Some(5). The doubled braces in the format below are fmt's escape for
    // single ones.
    const std::string op_id =
        opened.op_id ? fmt::format("Some({})", *opened.op_id) : std::string("None");
    return fmt::format(
        "NetStreamOpened {{ stream_id: {}, conn_id: {}, op_id: {}, applied_now: {} }}",
        opened.stream_id, opened.conn_id, op_id, opened.applied_now);
}

std::ostream& operator<<(std::ostream& os, const NetStreamOpened& opened) {
    return os << to_string(opened);
}

}  // namespace qel::ipc
