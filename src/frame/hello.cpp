/*
 * Converts a Hello to and from JSON and checks the one a peer sent. Decoding enters at
 * hello_from_json, which picks the object or the array form by the value's kind; both forms share
 * role_from_json and return their failures as text. Encoding writes the object form alone.
 * validate_hello takes a Hello that is already decoded and reports a HandshakeError instead of
 * text.
 */
#include <fmt/format.h>

#include <qel/ipc/frame/hello.hpp>

namespace qel::ipc {

namespace {

constexpr std::string_view HELLO_NAME = "struct Hello";
constexpr std::string_view HELLO_LENGTH = "struct Hello with 2 elements";

// The match is exact and case-sensitive: "Broker" is an unknown variant, while a value that is not
// a string is an invalid type.
std::expected<Role, std::string> role_from_json(const JsonValue& value) {
    const auto* text = value.if_string();
    if (text == nullptr)
        return std::unexpected(decode_failure::invalid_type(value, "enum Role"));
    const std::string_view name(text->data(), text->size());
    if (name == "broker")
        return Role::Broker;
    if (name == "brain")
        return Role::Brain;
    return std::unexpected(decode_failure::unknown_variant(name, "`broker` or `brain`"));
}

// Elements count by position, version first and role second. Each is decoded before the next
// length check, so `[1]` fails with invalid_length(1) and `[1, "brain", 0]` gets as far as
// too_many_elements(3).
std::expected<Hello, std::string> hello_from_array(const boost::json::array& elements) {
    Hello hello;
    if (elements.empty())
        return std::unexpected(decode_failure::invalid_length(0, HELLO_LENGTH));
    auto version = json_to_integer<std::uint32_t>(elements[0]);
    if (!version)
        return std::unexpected(std::move(version.error()));
    if (elements.size() < 2)
        return std::unexpected(decode_failure::invalid_length(1, HELLO_LENGTH));
    auto role = role_from_json(elements[1]);
    if (!role)
        return std::unexpected(std::move(role.error()));
    if (elements.size() > 2) {
        return std::unexpected(decode_failure::too_many_elements(elements.size()));
    }
    hello.protocol_version = *version;
    hello.role = *role;
    return hello;
}

// Members may come in either order, and unknown keys are skipped rather than refused. The two
// flags tell an absent member from one that holds a default value; when both are absent,
// protocol_version is the one reported.
std::expected<Hello, std::string> hello_from_object(const boost::json::object& members) {
    Hello hello;
    bool has_version = false;
    bool has_role = false;
    for (const auto& member : members) {
        const std::string_view key(member.key().data(), member.key().size());
        if (key == "protocol_version") {
            auto version = json_to_integer<std::uint32_t>(member.value());
            if (!version)
                return std::unexpected(std::move(version.error()));
            hello.protocol_version = *version;
            has_version = true;
        } else if (key == "role") {
            auto role = role_from_json(member.value());
            if (!role)
                return std::unexpected(std::move(role.error()));
            hello.role = *role;
            has_role = true;
        }
    }
    if (!has_version)
        return std::unexpected(decode_failure::missing_field("protocol_version"));
    if (!has_role)
        return std::unexpected(decode_failure::missing_field("role"));
    return hello;
}

}  // namespace

// These spellings must stay equal to the ones role_from_json accepts, or a Hello written here
// could not be read back.
std::string_view role_json_name(Role role) noexcept {
    return role == Role::Broker ? "broker" : "brain";
}

std::string_view role_text(Role role) noexcept {
    return role == Role::Broker ? "Broker" : "Brain";
}

JsonValue hello_to_json(const Hello& hello) {
    boost::json::object object;
    object.reserve(2);
    // Widened to unsigned 64 bits because JsonBuilder also holds non-negative integers that way,
    // so a built value and a parsed one have the same kind.
    object.emplace("protocol_version", static_cast<std::uint64_t>(hello.protocol_version));
    object.emplace("role", role_json_name(hello.role));
    return object;
}

std::expected<Hello, std::string> hello_from_json(const JsonValue& value) {
    if (const auto* object = value.if_object())
        return hello_from_object(*object);
    if (const auto* array = value.if_array())
        return hello_from_array(*array);
    return std::unexpected(decode_failure::invalid_type(value, HELLO_NAME));
}

// The version is checked before the role, so a peer wrong in both gets IncompatibleVersion. There
// is only a lower bound: a version above MIN_SUPPORTED_VERSION passes, however new.
std::expected<void, HandshakeError> validate_hello(const Hello& peer, Role expected) {
    if (peer.protocol_version < MIN_SUPPORTED_VERSION) {
        return std::unexpected(
            HandshakeError(IncompatibleVersion{peer.protocol_version, MIN_SUPPORTED_VERSION}));
    }
    if (peer.role != expected) {
        return std::unexpected(HandshakeError(UnexpectedRole{expected, peer.role}));
    }
    return {};
}

}  // namespace qel::ipc
