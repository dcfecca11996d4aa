#include "frame_log.hpp"

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <qel/ipc/broker/request.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "event_json.hpp"
#include "json_lines.hpp"

namespace qel::ipc::tool {

boost::json::string_view direction_name(Direction direction) {
    return direction == Direction::BrainToBroker ? "brain>broker" : "broker>brain";
}

namespace {

template <class Record>
IoResult<JsonValue> printed_record(const Record& record, bool data_len_only) {
    JsonValue printed = record_json(record);
    if constexpr (requires { record.data_b64; }) {
        auto data = decode_base64(record.data_b64);
        if (!data)
            return std::unexpected(invalid_data(std::move(data.error())));
        if (data_len_only) {
            boost::json::object members;
            for (const auto& member : printed.as_object()) {
                if (member.key() == "data_b64")
                    members.emplace("data_len", data->size());
                else
                    members.emplace(member.key(), member.value());
            }
            printed = std::move(members);
        }
    }
    return printed;
}

}  // namespace

boost::json::object FrameLog::line(std::int64_t t_us, std::uint32_t length,
                                   const IoResult<std::string_view>& body) {
    boost::json::object line{
        {"t_us", t_us}, {"dir", direction_name(direction_)}, {"len", length}, {"kind", nullptr}};
    const bool first = !seen_a_frame_;
    seen_a_frame_ = true;
    if (!body) {
        line["error"] = error_json(body.error());
        return line;
    }
    auto envelope = decode_envelope(*body);
    if (!envelope) {
        line["error"] = error_json(envelope.error());
        return line;
    }
    line["kind"] = json_text(envelope->kind);
    if (direction_ == Direction::BrokerToBrain)
        describe_event(line, std::move(*envelope));
    else if (first)
        describe_hello(line, *envelope);
    else
        describe_request(line, std::move(*envelope));
    return line;
}

void FrameLog::describe_hello(boost::json::object& line, const Envelope& envelope) {
    auto hello = check_hello(envelope, Role::Brain);
    if (hello)
        line["record"] = hello_to_json(*hello);
    else
        line["error"] = error_json(hello.error());
}

void FrameLog::describe_request(boost::json::object& line, Envelope envelope) {
    auto request = decode_request(std::move(envelope));
    if (!request) {
        line["error"] = error_json(request.error());
        return;
    }
    std::visit(
        [&](const auto& r) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, UnrecognisedRequest>)
                line["unrecognised"] = envelope_json(r.envelope);
            else
                line["record"] = record_json(r);
        },
        *request);
}

void FrameLog::describe_event(boost::json::object& line, Envelope envelope) {
    std::optional<IoResult<JsonValue>> printed;
    const auto print = [&]<class Record>() {
        auto record = decode_record<Record>(envelope.payload);
        if (record)
            printed = printed_record(*record, data_len_only_);
        else
            printed = std::unexpected(invalid_data(std::move(record.error())));
    };
    // The connection's own words (a goodbye, a keep-alive) are records the
    // brain's library takes itself: printed as records, and outside the
    // numbered sequences.
    if (visit_by_kind(ConnectionRecords{}, envelope.kind, print)) {
        if (*printed)
            line["record"] = std::move(**printed);
        else
            line["error"] = error_json(printed->error());
        return;
    }
    visit_by_kind(BrokerToBrainRecords{}, envelope.kind, print);
    if (!printed) {
        line["unrecognised"] = envelope_json(envelope);
        return;
    }
    if (*printed)
        line["record"] = std::move(**printed);
    else
        line["error"] = error_json(printed->error());
    // The intake drops a repeat without a word, and refuses the record
    // for one reason of its own besides those printed above: the
    // sequence rule.
    const auto outcome = intake_.accept(std::move(envelope));
    if (!outcome)
        line["seq"] = "repeat";
    else if (!*outcome && (*printed || (*outcome).error() != printed->error()))
        line["seq"] = "gap";
}

}  // namespace qel::ipc::tool
