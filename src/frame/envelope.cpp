/*
 * Turns envelopes into JSON text and back. Encoding checks the kind and the payload first and then
 * appends the text piece by piece. Decoding runs a parser whose JsonBuilder makes a document, and
 * envelope_fields then finds the three parts inside it without copying. decode_envelope moves or
 * copies those parts out into an Envelope, while EnvelopeReader::read leaves them in a document
 * that the reader owns. Both go through the same field checks, and the parts they find are good
 * only while the document lives.
 */
#include <fmt/format.h>

#include <array>
#include <iterator>
#include <memory>
#include <new>
#include <optional>

#include <qel/ipc/frame/envelope.hpp>

#include "frame/envelope_reader.hpp"
#include "frame/errors.hpp"
#include "frame/json_builder.hpp"
#include "frame/json_memory.hpp"
#include "io/utf8.hpp"

namespace qel::ipc {

namespace {

constexpr std::string_view ENVELOPE_NAME = "struct Envelope";
constexpr std::string_view ENVELOPE_LENGTH = "struct Envelope with 3 elements";
constexpr std::array<std::string_view, 3> ENVELOPE_KEYS = {"protocol_version", "kind", "payload"};

// The envelope's parts where they lie in the document.
struct EnvelopeFields {
    // The default never reaches a caller: both fields_from functions either overwrite it or fail.
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    // Points into the document's own string, so it must be copied before the document goes.
    std::string_view kind;
    // Null when the document has no payload.
    JsonValue* payload = nullptr;
};

// Views the string where it lies. For any other type json_to_string is called for its error text
// alone.
std::expected<std::string_view, std::string> string_in(const JsonValue& value) {
    if (const auto* s = value.if_string())
        return std::string_view(s->data(), s->size());
    return std::unexpected(json_to_string(value).error());
}

// The array form is version, kind, payload by position, and the payload may be left out: [1,"a"]
// passes with a null payload pointer.
IoResult<EnvelopeFields> fields_from_array(boost::json::array& elements) {
    // Elements are taken in order, so a bad first element is reported before a short array.
    if (elements.empty())
        return std::unexpected(invalid_data(decode_failure::invalid_length(0, ENVELOPE_LENGTH)));
    EnvelopeFields fields;
    auto version = json_to_integer<std::uint32_t>(elements[0]);
    if (!version)
        return std::unexpected(invalid_data(std::move(version.error())));
    if (elements.size() < 2)
        return std::unexpected(invalid_data(decode_failure::invalid_length(1, ENVELOPE_LENGTH)));
    auto kind = string_in(elements[1]);
    if (!kind)
        return std::unexpected(invalid_data(std::move(kind.error())));
    // Checked after the first two elements, so an array of four with a bad kind is reported for
    // the kind and not for its length.
    if (elements.size() > 3) {
        return std::unexpected(invalid_data(decode_failure::too_many_elements(elements.size())));
    }
    fields.protocol_version = *version;
    fields.kind = *kind;
    if (elements.size() == 3)
        fields.payload = &elements[2];
    return fields;
}

// Reports the first bad member in the object's order. Keys other than the three are passed over,
// and when version and kind are both absent the version is the one named.
IoResult<EnvelopeFields> fields_from_object(boost::json::object& members) {
    EnvelopeFields fields;
    // Presence needs flags of its own: the default version looks like a real one, and an empty
    // kind is a string that is accepted.
    bool has_version = false;
    bool has_kind = false;
    for (auto& member : members) {
        const std::string_view key(member.key().data(), member.key().size());
        if (key == "protocol_version") {
            auto version = json_to_integer<std::uint32_t>(member.value());
            if (!version)
                return std::unexpected(invalid_data(std::move(version.error())));
            fields.protocol_version = *version;
            has_version = true;
        } else if (key == "kind") {
            auto kind = string_in(member.value());
            if (!kind)
                return std::unexpected(invalid_data(std::move(kind.error())));
            fields.kind = *kind;
            has_kind = true;
        } else if (key == "payload") {
            fields.payload = &member.value();
        }
    }
    if (!has_version)
        return std::unexpected(invalid_data(decode_failure::missing_field("protocol_version")));
    if (!has_kind)
        return std::unexpected(invalid_data(decode_failure::missing_field("kind")));
    return fields;
}

// A document that is neither object nor array is refused by its type, so the text 5 gives "invalid
// type: integer `5`, expected struct Envelope".
IoResult<EnvelopeFields> envelope_fields(JsonValue& document) {
    if (auto* object = document.if_object())
        return fields_from_object(*object);
    if (auto* array = document.if_array())
        return fields_from_array(*array);
    return std::unexpected(invalid_data(decode_failure::invalid_type(document, ENVELOPE_NAME)));
}

}  // namespace

// Both checks come before the first append, so a refused envelope leaves `out` as it was. What
// `out` already held is kept, and the envelope goes after it.
IoResult<void> append_envelope(std::string& out, std::uint32_t protocol_version,
                               std::string_view kind, const JsonValue& payload) {
    if (!detail::is_utf8(kind))
        return std::unexpected(detail::kind_not_utf8(kind));
    if (auto encodable = check_encodable(payload, "payload"); !encodable)
        return std::unexpected(std::move(encodable.error()));
    out += "{\"protocol_version\":";
    fmt::format_to(std::back_inserter(out), "{}", protocol_version);
    out += ",\"kind\":";
    append_json_string(out, kind);
    out += ",\"payload\":";
    append_json(out, payload);
    out += '}';
    return {};
}

IoResult<std::string> encode_envelope(const Envelope& envelope) {
    std::string out;
    // The fixed text takes 40 bytes, the version at most 10 digits and the kind's quotes 2, so 64
    // covers all but the kind and leaves 12 for a small payload. A longer payload, or a kind with
    // escapes, makes the string grow.
    out.reserve(64 + envelope.kind.size());
    if (auto appended =
            append_envelope(out, envelope.protocol_version, envelope.kind, envelope.payload);
        !appended) {
        return std::unexpected(std::move(appended.error()));
    }
    return out;
}

IoResult<Envelope> decode_envelope(std::string_view text) {
    return decode_envelope(text, {});
}

// The document is built in `storage`, and the payload keeps that storage even when it is absent
// and a null takes its place. QueuedFrame::decode relies on this: it reads its PayloadMemory after
// the call, which the payload must still be holding alive.
IoResult<Envelope> decode_envelope(std::string_view text, boost::json::storage_ptr storage) {
    try {
        boost::json::basic_parser<detail::JsonBuilder> parser(detail::JsonBuilder::options(),
                                                              ENVELOPE_KEYS);
        parser.handler().prepare(std::move(storage));
        auto document = detail::JsonBuilder::run(parser, text);
        if (!document)
            return std::unexpected(std::move(document.error()));
        // The fields point into the document, so it has to stay in scope until the kind is copied
        // and the payload moved.
        auto fields = envelope_fields(*document);
        if (!fields)
            return std::unexpected(std::move(fields.error()));
        // The payload moves out in the document's own storage.
        return Envelope(fields->protocol_version, std::string(fields->kind),
                        fields->payload != nullptr ? std::move(*fields->payload)
                                                   : JsonValue(document->storage()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

// Members are destroyed in reverse order, so the document goes before the arena that its values
// lie in; keep `memory` declared first. The state sits on the heap, so the arena's address stays
// the same when the reader is moved.
struct EnvelopeReader::State {
    State() : memory(KEPT_MEMORY), parser(detail::JsonBuilder::options(), ENVELOPE_KEYS) {}

    detail::KeptArena memory;
    boost::json::basic_parser<detail::JsonBuilder> parser;
    std::optional<JsonValue> document;
    // Stands in for the payload of a document without one, and lives here so that it outlasts the
    // read.
    const JsonValue null;
};

EnvelopeReader::EnvelopeReader() : state_(std::make_unique<State>()) {}
// A reader moved from has no state, and read(), clear() and held_bytes() all dereference it: such
// a reader may only be assigned to or destroyed.
EnvelopeReader::EnvelopeReader(EnvelopeReader&&) noexcept = default;
EnvelopeReader& EnvelopeReader::operator=(EnvelopeReader&&) noexcept = default;
// Defaulted here and not in the header, since unique_ptr needs the complete State to delete it.
EnvelopeReader::~EnvelopeReader() = default;

IoResult<EnvelopeView> EnvelopeReader::read(std::string_view text) {
    // Ends the previous view before anything is parsed, so it is gone even if this read fails.
    clear();
    State& s = *state_;
    try {
        // The parser is reused, and after a finished or failed document it must be reset before it
        // takes another.
        s.parser.reset();
        s.parser.handler().prepare(boost::json::storage_ptr(&s.memory));
        auto parsed = detail::JsonBuilder::run(s.parser, text);
        if (!parsed)
            return std::unexpected(std::move(parsed.error()));
        // Built in place: an assignment would copy it between storages.
        JsonValue& document = s.document.emplace(std::move(*parsed));
        auto fields = envelope_fields(document);
        if (!fields)
            return std::unexpected(std::move(fields.error()));
        return EnvelopeView{fields->protocol_version, fields->kind,
                            fields->payload != nullptr ? *fields->payload : s.null};
    } catch (const std::bad_alloc&) {
        // Drops whatever was built before memory ran out, so the reader starts the next read
        // empty.
        clear();
        return std::unexpected(out_of_memory());
    }
}

// The order matters: the document's values live in the arena, so they are destroyed before its
// memory is released.
void EnvelopeReader::clear() noexcept {
    State& s = *state_;
    s.document.reset();
    s.memory.release();
    s.parser.handler().trim();
}

std::size_t EnvelopeReader::held_bytes() const noexcept {
    const State& s = *state_;
    return s.memory.held_bytes() + s.parser.handler().scratch_bytes();
}

}  // namespace qel::ipc
