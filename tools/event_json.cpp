/*
 * Turns a brain event into the JSON object the tool prints, tagged with the event's kind.
 * event_json visits the event's alternative: chunks go through chunk_json, which writes their
 * bytes as base64 or only counts them, and other recognised records go through record_json. An
 * unrecognised event keeps its whole envelope instead of a record.
 */
#include "event_json.hpp"

#include <string_view>
#include <variant>

#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "json_lines.hpp"

namespace qel::ipc::tool {

namespace {

boost::json::string_view json_text(std::string_view text) {
    return boost::json::string_view(text.data(), text.size());
}

JsonValue recorded(std::string_view kind, JsonValue record) {
    return boost::json::object{{"kind", json_text(kind)}, {"record", std::move(record)}};
}

// With id_name "stream_id", id 5, seq 7 and bytes 1, 2, 3, this gives
// {"stream_id":5,"seq":7,"data_b64":"AQID"}, or "data_len":3 in place of data_b64.
JsonValue chunk_json(std::string_view id_name, std::uint64_t id, std::uint64_t seq,
                     const std::vector<std::uint8_t>& data, bool data_len_only) {
    if (data_len_only)
        return boost::json::object{
            {json_text(id_name), id}, {"seq", seq}, {"data_len", data.size()}};
    // Named so that the text outlives the view json_text takes of it; the object copies the
    // characters before this string is destroyed.
    const std::string data_b64 = encode_base64(data);
    return boost::json::object{
        {json_text(id_name), id},
        {"seq", seq},
        {"data_b64", json_text(data_b64)},
    };
}

}  // namespace

// session_id, role and, for busy_controlled only, by: the outcome's members
// stand beside session_id and none of them is optional.
template <>
JsonValue record_json<SubscribedReply>(const SubscribedReply& reply) {
    return encode_record(reply);
}

JsonValue event_json(const BrainEvent& event, bool data_len_only) {
    const std::string_view kind = kind_of(event);
    return std::visit(
        [&](const auto& e) -> JsonValue {
            using E = std::remove_cvref_t<decltype(e)>;
            // The branches must be if constexpr: each alternative is compiled separately, and
            // members such as session_id or envelope do not exist on all of them.
            if constexpr (std::is_same_v<E, OutputChunk>) {
                return recorded(
                    kind, chunk_json("session_id", e.session_id, e.seq, e.data, data_len_only));
            } else if constexpr (std::is_same_v<E, StreamChunk>) {
                return recorded(kind,
                                chunk_json("stream_id", e.stream_id, e.seq, e.data, data_len_only));
            } else if constexpr (std::is_same_v<E, Unrecognised>) {
                return boost::json::object{
                    {"kind", json_text(kind)},
                    {"unrecognised", envelope_json(e.envelope)},
                };
            } else {
                return recorded(kind, record_json(e));
            }
        },
        event);
}

}  // namespace qel::ipc::tool
