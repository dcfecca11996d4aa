#pragma once
// The envelope that every frame body holds, and its JSON text form:
//   {"protocol_version":1,"kind":"hello","payload":{...}}

#include <cstdint>
#include <string>
#include <string_view>

#include <qel/ipc/frame/json.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// The version written into every Envelope and Hello this system makes.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The lowest version in a peer's Hello that validate_hello accepts.
inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;

struct Envelope {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    // Names the message and selects the record held in payload.
    std::string kind;
    // The message's record in its JSON form; null when absent.
    JsonValue payload;

    Envelope() = default;
    // Stamped with PROTOCOL_VERSION; takes ownership of the payload.
    Envelope(std::string kind_text, JsonValue payload_value)
        : kind(std::move(kind_text)), payload(std::move(payload_value)) {}
    Envelope(std::uint32_t version, std::string kind_text, JsonValue payload_value)
        : protocol_version(version),
          kind(std::move(kind_text)),
          payload(std::move(payload_value)) {}

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// An envelope read where it lies: its kind and payload belong to the reader
// that decoded it and stay valid until that reader's next read.
struct EnvelopeView {
    std::uint32_t protocol_version = PROTOCOL_VERSION;
    std::string_view kind;
    // Null when absent. A copy that outlives the view must be made with
    // storage of its own, JsonValue(payload, {}), as to_envelope does.
    const JsonValue& payload;

    // An Envelope of its own, the payload copied into ordinary memory.
    Envelope to_envelope() const {
        return Envelope(protocol_version, std::string(kind), JsonValue(payload, {}));
    }
};

// Compact JSON text with the members protocol_version, kind, payload in that
// order; a null payload is written as null, never left out. Fails with
// InvalidData for what no reader would take back: a kind that is not UTF-8
// (kind "k\xff" is not valid UTF-8), or a payload check_encodable refuses.
IoResult<std::string> encode_envelope(const Envelope& envelope);

// The same text appended to `out`, from the parts: for a writer that keeps
// its buffer between frames. On failure `out` may hold a partial text.
IoResult<void> append_envelope(std::string& out, std::uint32_t protocol_version,
                               std::string_view kind, const JsonValue& payload);

// Exactly one JSON document holding an Envelope, as an object (members in any
// order, unknown ones skipped, none of the three repeated) or as the array
// [protocol_version, kind] or [protocol_version, kind, payload]. Any fault is
// InvalidData with the reader's description; memory that cannot be had is
// out_of_memory() (kind OutOfMemory).
IoResult<Envelope> decode_envelope(std::string_view text);
// The same with the payload built in `storage`: a counting resource tells
// exactly what the envelope holds.
IoResult<Envelope> decode_envelope(std::string_view text, boost::json::storage_ptr storage);

}  // namespace qel::ipc
