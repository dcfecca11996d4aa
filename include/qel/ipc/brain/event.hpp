#pragma once
// What the brain's event intake hands to its caller: one alternative per
// kind that the broker sends, the broker's keep-alive (BrainClient's
// next_event and try_next_event alone give it), and Unrecognised for any
// other kind.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/records.hpp>

namespace qel::ipc {

// A chunk of a session's output, its data decoded from base64.
struct OutputChunk {
    std::uint64_t session_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const OutputChunk&, const OutputChunk&) = default;
};

// A chunk of data that arrived on a network stream, decoded from base64.
struct StreamChunk {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

// An envelope of a kind the brain does not know, kept whole.
struct Unrecognised {
    Envelope envelope;
    friend bool operator==(const Unrecognised&, const Unrecognised&) = default;
};

// The alternative a broker record becomes: the record itself, except for
// the two whose base64 data the intake decodes into bytes.
template <class Record>
struct BrainEventOf {
    using type = Record;
};
template <>
struct BrainEventOf<OutputEvent> {
    using type = OutputChunk;
};
template <>
struct BrainEventOf<NetStreamData> {
    using type = StreamChunk;
};

namespace detail {
template <class Records>
struct BrainEventOver;
template <class... Record>
struct BrainEventOver<RecordList<Record...>> {
    using type = std::variant<typename BrainEventOf<Record>::type..., KeepAlive, Unrecognised>;
};

template <class T, class... Alternative>
inline constexpr std::size_t COUNT_OF = (std::size_t{std::is_same_v<T, Alternative>} + ... + 0);

template <class... Alternative>
consteval bool alternatives_distinct(std::type_identity<std::variant<Alternative...>>) {
    return ((COUNT_OF<Alternative, Alternative...> == 1) && ...);
}
}  // namespace detail

// OutputChunk, Spawned, ExitEvent, ... ErrorEvent, KeepAlive, Unrecognised:
// one alternative per record of BrokerToBrainRecords, in the kind table's
// order, then the keep-alive. A KeepAlive is the broker saying that it
// still serves this brain (BrokerOptions::keepalive_interval on its side):
// nothing to act on, but an event all the same, so that a loop that waits
// for the next event with a new deadline each time does not time out
// against a broker that is idle and well. A wait for an answer
// (open_net_stream) passes over it and keeps its own deadline. The
// EventIntake on its own does not know the kind: it gives Unrecognised.
using BrainEvent = detail::BrainEventOver<BrokerToBrainRecords>::type;

static_assert(detail::alternatives_distinct(std::type_identity<BrainEvent>{}),
              "two broker records become the same BrainEvent alternative");

// The same with the program's own records, those of the list Own (see
// "Records of the program's own" in msg/catalogue.hpp), after the
// catalogue's and before KeepAlive and Unrecognised:
//   BrainEventWith<RecordList<UptimeReply>>
//   = std::variant<OutputChunk, Spawned, ..., ErrorEvent, UptimeReply, KeepAlive,
//                  Unrecognised>
// The catalogue's alternatives keep their places, so an event's index below
// BROKER_TO_BRAIN_KINDS.size() is still its kind's place in the table.
template <class Own>
using BrainEventWith =
    typename detail::BrainEventOver<typename JoinRecords<BrokerToBrainRecords, Own>::type>::type;

// The kind the event came under: its record's kind ("output" for an
// OutputChunk, "net-stream-data" for a StreamChunk), or the envelope's kind
// for Unrecognised. Alternatives stand in the kind table's order, so an
// event's index is its kind's place in the table.
inline std::string_view kind_of(const BrainEvent& event) noexcept {
    if (const auto* unknown = std::get_if<Unrecognised>(&event))
        return unknown->envelope.kind;
    if (std::holds_alternative<KeepAlive>(event))
        return KeepAlive::KIND;
    if (event.index() < BROKER_TO_BRAIN_KINDS.size())
        return BROKER_TO_BRAIN_KINDS[event.index()];
    // Valueless after a failed assignment.
    return {};
}

// The same for an event among the program's own records.
template <class... Alternative>
requires(std::is_same_v<
         std::variant_alternative_t<sizeof...(Alternative) - 1, std::variant<Alternative...>>,
         Unrecognised>) std::string_view kind_of(const std::variant<Alternative...>& event)
noexcept {
    if (event.valueless_by_exception())
        return {};
    return std::visit(
        []<class E>(const E& alternative) -> std::string_view {
            if constexpr (std::is_same_v<E, Unrecognised>)
                return alternative.envelope.kind;
            else if constexpr (std::is_same_v<E, OutputChunk>)
                return OutputEvent::KIND;
            else if constexpr (std::is_same_v<E, StreamChunk>)
                return NetStreamData::KIND;
            else
                return E::KIND;
        },
        event);
}

}  // namespace qel::ipc
