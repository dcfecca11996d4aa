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
#include <string_view>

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
using ConnectionRecords = RecordList<Goodbye>;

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

}  // namespace qel::ipc
