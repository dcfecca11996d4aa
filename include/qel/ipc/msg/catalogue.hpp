#pragma once
// The catalogue as lists of records. Each record declares its kind and
// fields itself (msg/records.hpp); the lists below say which records the
// broker sends, which the brain sends and which travel only inside others.
// The kind table, the brain's dispatch, BrainEvent and the fuzz seeds all
// come from BrokerToBrainRecords: adding a record means declaring it and
// naming it here.

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/msg/record_json.hpp>
#include <qel/ipc/msg/records.hpp>

namespace qel::ipc {

template <class... R>
struct RecordList {
    static constexpr std::size_t size = sizeof...(R);
};

// Every record the broker sends, in the order of the kind table. The brain's
// dispatch compares an envelope's kind with theirs in this order.
using BrokerToBrainRecords =
    RecordList<OutputEvent, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent,
               ViewerEvictedEvent, AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened,
               NetSent, NetStreamsReply, SessionsReply, PairJoinReply, NetStreamData, NetStreamEof,
               NetPresenceEvent, ErrorEvent>;

// Every record the brain sends.
using BrainToBrokerRecords = RecordList<NetStreamOpenReq>;

// Records of the connection itself, which the libraries handle rather than
// hand to their callers.
using ConnectionRecords = RecordList<Goodbye, KeepAlive>;

// Records without a kind of their own, read and written inside others.
using NestedRecords = RecordList<SessionInfo, NetStreamInfo, SubscribeOutcome::BusyControlled>;

template <class... Lists>
struct JoinRecords;
template <class... R>
struct JoinRecords<RecordList<R...>> {
    using type = RecordList<R...>;
};
template <class... A, class... B, class... Rest>
struct JoinRecords<RecordList<A...>, RecordList<B...>, Rest...> {
    using type = typename JoinRecords<RecordList<A..., B...>, Rest...>::type;
};

// Every record of the catalogue: the broker's in kind table order, then the
// brain's, the connection's, then the nested ones.
using CatalogueRecords = typename JoinRecords<BrokerToBrainRecords, BrainToBrokerRecords,
                                              ConnectionRecords, NestedRecords>::type;

namespace detail {

template <class... R>
constexpr std::array<std::string_view, sizeof...(R)> kinds_of(RecordList<R...>) {
    return {record_kind<R>...};
}

template <std::size_t N>
consteval bool all_distinct(std::array<std::string_view, N> kinds) {
    std::ranges::sort(kinds);
    return std::ranges::adjacent_find(kinds) == kinds.end();
}

template <class... R>
consteval bool all_have_codecs(RecordList<R...>) {
    return (HasRecordCodec<R> && ...);
}

template <class... R>
consteval bool all_have_kinds(RecordList<R...>) {
    return ((HasKind<R> && !record_kind<R>.empty()) && ...);
}

}  // namespace detail

// Every kind the broker sends, in the order of the kind table.
inline constexpr auto BROKER_TO_BRAIN_KINDS = detail::kinds_of(BrokerToBrainRecords{});
// Every kind the brain sends after its Hello, in the same order.
inline constexpr auto BRAIN_TO_BROKER_KINDS = detail::kinds_of(BrainToBrokerRecords{});

static_assert(detail::all_have_kinds(BrokerToBrainRecords{}) &&
                  detail::all_have_kinds(BrainToBrokerRecords{}) &&
                  detail::all_have_kinds(ConnectionRecords{}),
              "a record that travels on its own needs a kind");
static_assert(
    detail::all_distinct(detail::kinds_of(
        JoinRecords<BrokerToBrainRecords, BrainToBrokerRecords, ConnectionRecords>::type{})),
    "two records share a kind");
static_assert(detail::all_have_codecs(CatalogueRecords{}),
              "a record of the catalogue has no decoder or no encoder");

// Calls visit.template operator()<R>() for the record R of the list whose kind
// is `kind`, compared whole and byte for byte in list order. Tells whether
// one matched.
template <class... R, class Visit>
bool visit_by_kind(RecordList<R...>, std::string_view kind, Visit&& visit) {
    return ((kind == R::KIND && (visit.template operator()<R>(), true)) || ...);
}

// Calls visit.template operator()<R>() for every record of the list, in order.
template <class... R, class Visit>
void for_each_record(RecordList<R...>, Visit&& visit) {
    (visit.template operator()<R>(), ...);
}

// ---- Records of the program's own ------------------------------------------
//
// A program that speaks more than the catalogue declares its records the
// way the catalogue's are declared (msg/records.hpp), in its own code:
//
//   struct UptimeRequest {
//       std::optional<std::uint64_t> op_id;
//       static constexpr std::string_view KIND = "uptime";
//       static constexpr auto FIELDS = std::tuple{
//           field("op_id", &UptimeRequest::op_id, Presence::Optional),
//       };
//   };
//
// and names those it expects to receive in a list of its own:
//
//   using DaemonRequests = RecordList<SessionsRequest, UptimeRequest>;
//
// Either end then sends such a record with its typed send, which writes it
// with the catalogue's own engine, and receives the program's records typed
// beside the catalogue's: BrainConnection::next_request<DaemonRequests>,
// BrainClient::next_event<DaemonEvents> and their try_ forms. A payload that
// does not fit is refused with the texts a catalogue record gets, and the
// connection goes on.
//
// Checked at compile time: a record of the program's own has a kind, a kind
// that no record of the catalogue has (nor "hello", the handshake's, nor
// "goodbye" and "keep-alive", the connection's), and no two records of one
// list share a kind.
//
// Numbered records stay the protocol's: the three sequences that the brain
// watches for repeats and gaps (output, stream data, presence) are the
// catalogue's, and a record of the program's own is never numbered by the
// library. A `seq` member of its own is a field like any other: nothing
// counts it, skips repeats or reports gaps.

namespace detail {
template <class R, class List>
inline constexpr bool in_record_list = false;
template <class R, class... Record>
inline constexpr bool in_record_list<R, RecordList<Record...>> = (std::is_same_v<R, Record> || ...);

// Every kind taken: the catalogue's, both ways, the connection's own
// ("goodbye", "keep-alive") and the handshake's.
inline constexpr auto TAKEN_KINDS = [] {
    constexpr auto catalogue = kinds_of(
        JoinRecords<BrokerToBrainRecords, BrainToBrokerRecords, ConnectionRecords>::type{});
    std::array<std::string_view, catalogue.size() + 1> kinds{};
    std::ranges::copy(catalogue, kinds.begin());
    kinds.back() = HELLO_KIND;
    return kinds;
}();

consteval bool kind_is_taken(std::string_view kind) {
    return std::ranges::find(TAKEN_KINDS, kind) != TAKEN_KINDS.end();
}
}  // namespace detail

// A record that travels on its own and that the engine reads and writes:
// a kind, and FIELDS (or a rule of its own).
template <class R>
concept DeclaredRecord = HasKind<R> && HasRecordCodec<R>;

// A record declared outside the catalogue.
template <class R>
concept OwnRecord = DeclaredRecord<R> && !detail::in_record_list<R, CatalogueRecords>;

namespace detail {

template <class List>
struct OwnRecordsCheck;

// Instantiated by every typed send and receive of the program's records:
// what fails here fails the program's build.
template <class... R>
struct OwnRecordsCheck<RecordList<R...>> {
    static_assert((DeclaredRecord<R> && ...),
                  "a record of the program's own needs KIND and FIELDS (or decode and encode)");
    static_assert((!in_record_list<R, CatalogueRecords> && ...),
                  "a record of the catalogue is in a list of the program's own records");
    static_assert((!record_kind<R>.empty() && ...),
                  "a record of the program's own needs a kind that is not empty");
    static_assert((!kind_is_taken(record_kind<R>) && ...),
                  "a record of the program's own has a kind of the catalogue");
    static_assert(all_distinct(kinds_of(RecordList<R...>{})),
                  "two records of the program's own share a kind");
    static constexpr bool value = true;
};

}  // namespace detail

// The record of the list whose kind is `kind`, decoded from the payload by
// the catalogue's engine into V (a variant that holds each of them):
// nothing when no record of the list has that kind, or the decoder's
// failure text.
template <class V, class... R>
std::optional<std::expected<V, std::string>> decode_by_kind(RecordList<R...> records,
                                                            std::string_view kind,
                                                            const JsonValue& payload) {
    std::optional<std::expected<V, std::string>> decoded;
    visit_by_kind(records, kind, [&]<class Record>() {
        auto record = decode_record<Record>(payload);
        if (record)
            decoded.emplace(std::in_place, std::in_place_type<Record>, std::move(*record));
        else
            decoded.emplace(std::unexpect, std::move(record.error()));
    });
    return decoded;
}

}  // namespace qel::ipc
