#pragma once
// The Hello that opens every connection, the two roles, and the refusals of
// the handshake.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

inline constexpr std::string_view HELLO_KIND = "hello";

enum class Role : std::uint8_t { Broker = 0, Brain = 1 };

// "broker" / "brain": the JSON form.
std::string_view role_json_name(Role role) noexcept;
// "Broker" / "Brain": the form used in messages and diagnostics.
std::string_view role_text(Role role) noexcept;
inline std::ostream& operator<<(std::ostream& os, Role role) {
    return os << role_text(role);
}

struct Hello {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    Role role = Role::Brain;

    Hello() = default;
    // Announces this system's PROTOCOL_VERSION.
    explicit Hello(Role own_role) : role(own_role) {}
    Hello(std::uint32_t version, Role own_role) : protocol_version(version), role(own_role) {}

    friend bool operator==(const Hello&, const Hello&) = default;
};

// {"protocol_version":1,"role":"brain"}
JsonValue hello_to_json(const Hello& hello);
// The object form (members in any order, unknown ones skipped) or the array
// [protocol_version, role]. A failure carries the reader's description.
std::expected<Hello, std::string> hello_from_json(const JsonValue& value);

struct IncompatibleVersion {
    std::uint32_t peer;
    std::uint32_t min_supported;
    friend bool operator==(const IncompatibleVersion&, const IncompatibleVersion&) = default;
};

struct UnexpectedRole {
    Role expected;
    Role got;
    friend bool operator==(const UnexpectedRole&, const UnexpectedRole&) = default;
};

// Why a peer's Hello was refused.
class HandshakeError {
  public:
    HandshakeError(IncompatibleVersion v) : refusal_(v) {}
    HandshakeError(UnexpectedRole r) : refusal_(r) {}

    const std::variant<IncompatibleVersion, UnexpectedRole>& refusal() const noexcept {
        return refusal_;
    }

    // "peer protocol version 0 below minimum supported 1",
    // "expected peer role Brain, got Broker"
    std::string display() const;
    // IncompatibleVersion { peer: 0, min_supported: 1 },
    // UnexpectedRole { expected: Brain, got: Broker }
    std::string diagnostic() const;
    // How the transport reports a refusal: InvalidData with the display text.
    IoError to_io_error() const;

    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;

  private:
    std::variant<IncompatibleVersion, UnexpectedRole> refusal_;
};

inline std::ostream& operator<<(std::ostream& os, const HandshakeError& e) {
    return os << e.diagnostic();
}

// InvalidData "expected hello frame, got kind \"...\"": a first frame of
// another kind.
IoError not_a_hello(std::string_view kind);

// Accepts a peer's Hello whose version is at least MIN_SUPPORTED_VERSION and
// whose role is the expected one; the version is judged first.
std::expected<void, HandshakeError> validate_hello(const Hello& peer, Role expected);

}  // namespace qel::ipc
