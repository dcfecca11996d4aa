#include <fmt/format.h>

#include <array>
#include <boost/json/serialize.hpp>

#include <qel/ipc/frame/envelope.hpp>

#include "frame/json_builder.hpp"
#include "io/utf8.hpp"

namespace qel::ipc {

namespace {

constexpr std::string_view ENVELOPE_NAME = "struct Envelope";
constexpr std::string_view ENVELOPE_LENGTH = "struct Envelope with 3 elements";
constexpr std::array<std::string_view, 3> ENVELOPE_KEYS = {"protocol_version", "kind", "payload"};

IoError invalid(std::string message) {
    return IoError(ErrorKind::InvalidData, std::move(message));
}

IoResult<Envelope> envelope_from_array(boost::json::array& elements) {
    // Elements are taken in order, so a bad first element is reported before a short array.
    if (elements.empty())
        return std::unexpected(invalid(decode_failure::invalid_length(0, ENVELOPE_LENGTH)));
    Envelope envelope;
    auto version = json_to_integer<std::uint32_t>(elements[0]);
    if (!version)
        return std::unexpected(invalid(std::move(version.error())));
    if (elements.size() < 2)
        return std::unexpected(invalid(decode_failure::invalid_length(1, ENVELOPE_LENGTH)));
    auto kind = json_to_string(elements[1]);
    if (!kind)
        return std::unexpected(invalid(std::move(kind.error())));
    if (elements.size() > 3) {
        return std::unexpected(
            invalid(decode_failure::invalid_length(elements.size(), "fewer elements in array")));
    }
    envelope.protocol_version = *version;
    envelope.kind = std::move(*kind);
    if (elements.size() == 3)
        envelope.payload = std::move(elements[2]);
    return envelope;
}

IoResult<Envelope> envelope_from_object(boost::json::object& members) {
    Envelope envelope;
    bool has_version = false;
    bool has_kind = false;
    for (auto& member : members) {
        const std::string_view key(member.key().data(), member.key().size());
        if (key == "protocol_version") {
            auto version = json_to_integer<std::uint32_t>(member.value());
            if (!version)
                return std::unexpected(invalid(std::move(version.error())));
            envelope.protocol_version = *version;
            has_version = true;
        } else if (key == "kind") {
            auto kind = json_to_string(member.value());
            if (!kind)
                return std::unexpected(invalid(std::move(kind.error())));
            envelope.kind = std::move(*kind);
            has_kind = true;
        } else if (key == "payload") {
            envelope.payload = std::move(member.value());
        }
    }
    if (!has_version)
        return std::unexpected(invalid(decode_failure::missing_field("protocol_version")));
    if (!has_kind)
        return std::unexpected(invalid(decode_failure::missing_field("kind")));
    return envelope;
}

}  // namespace

IoResult<std::string> encode_envelope(const Envelope& envelope) {
    if (!detail::is_utf8(envelope.kind)) {
        return std::unexpected(
            invalid(fmt::format("kind {} is not valid UTF-8", quoted(envelope.kind))));
    }
    if (auto encodable = check_encodable(envelope.payload, "payload"); !encodable) {
        return std::unexpected(std::move(encodable.error()));
    }
    std::string out;
    out.reserve(64 + envelope.kind.size());
    out += "{\"protocol_version\":";
    out += std::to_string(envelope.protocol_version);
    out += ",\"kind\":";
    out += boost::json::serialize(
        boost::json::string_view(envelope.kind.data(), envelope.kind.size()));
    out += ",\"payload\":";
    append_json(out, envelope.payload);
    out += '}';
    return out;
}

IoResult<Envelope> decode_envelope(std::string_view text) {
    auto document = detail::JsonBuilder::parse(text, ENVELOPE_KEYS);
    if (!document)
        return std::unexpected(std::move(document.error()));
    if (auto* object = document->if_object())
        return envelope_from_object(*object);
    if (auto* array = document->if_array())
        return envelope_from_array(*array);
    return std::unexpected(invalid(decode_failure::invalid_type(*document, ENVELOPE_NAME)));
}

}  // namespace qel::ipc
