// Records a program declares itself, the way the catalogue's are declared:
// sent typed from both ends and received typed beside the catalogue's, over
// a real socket, read exactly as the general engine reads them (value for
// value, failure text for failure text), and refused with the catalogue's
// own texts while the connection goes on.

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "support/msg_cases.hpp"
#include "support/printers.hpp"
#include "support/record_generator.hpp"
#include "support/socket_names.hpp"

namespace qel::ipc {
namespace {

// The library's printers, for the records declared here.
using ::qel::ipc::PrintTo;

// ---- The program's own records: every field type and presence class -------

// Travels only inside Probe.
struct Point {
    std::uint64_t x = 0;
    // Signed, so negative values are valid here, unlike in x. Null and absence both read as no
    // value.
    std::optional<std::int32_t> y;

    // There is no KIND beside FIELDS, so Point cannot be sent by itself. A failure inside it
    // carries no path: a Probe whose origin lacks x is refused with just "missing field `x`".
    static constexpr auto FIELDS = std::tuple{
        field("x", &Point::x, Presence::Required),
        field("y", &Point::y, Presence::Optional),
    };
    friend bool operator==(const Point&, const Point&) = default;
};

// The required fields stand between the others on purpose for the array form. It may be cut after
// origin, the last required field, but op_id, verbose and ids need an element before that, so six
// of the nine are the minimum.
struct Probe {
    std::uint64_t id = 0;
    std::optional<std::uint64_t> op_id;
    bool verbose = false;
    std::string label;
    std::vector<std::uint64_t> ids;
    Point origin;
    std::vector<Point> path;
    // Holds whatever JSON the member has, null included, and the member may also be left out.
    JsonValue extra;
    std::optional<std::string> note;

    // The envelope carries this text, and the receiving end picks the record by it.
    static constexpr std::string_view KIND = "probe";
    // The order here is the order of elements in the array form, and it decides which missing
    // field is named first. {"origin":{"x":1}} lacks both id and label and reports id. Moving an
    // entry changes both.
    static constexpr auto FIELDS = std::tuple{
        field("id", &Probe::id, Presence::Required),
        field("op_id", &Probe::op_id, Presence::Optional),
        field("verbose", &Probe::verbose, Presence::Default),
        field("label", &Probe::label, Presence::Required),
        field("ids", &Probe::ids, Presence::Default),
        field("origin", &Probe::origin, Presence::Required),
        field("path", &Probe::path, Presence::Default),
        field("extra", &Probe::extra, Presence::Json),
        field("note", &Probe::note, Presence::Optional),
    };
    friend bool operator==(const Probe&, const Probe&) = default;
};

// The smallest record with a value. The tests send it after something else, and its nonce shows
// which frame arrived.
struct Ping {
    std::uint64_t nonce = 0;

    static constexpr std::string_view KIND = "ping";
    static constexpr auto FIELDS = std::tuple{
        field("nonce", &Ping::nonce, Presence::Required),
    };
    friend bool operator==(const Ping&, const Ping&) = default;
};

// Adds what Probe lacks: a list of texts, an optional list, a 32-bit unsigned integer and an
// optional nested record.
struct Inventory {
    std::vector<std::string> names;
    // The optional goes around the list, so an absent list and an empty one are different values.
    std::optional<std::vector<std::uint64_t>> counts;
    // The largest value is 4294967295. One more is still an integer, so it is refused as an
    // invalid value and not as an invalid type.
    std::uint32_t total = 0;
    std::optional<Point> centre;

    static constexpr std::string_view KIND = "inventory";
    static constexpr auto FIELDS = std::tuple{
        field("names", &Inventory::names, Presence::Required),
        field("counts", &Inventory::counts, Presence::Optional),
        field("total", &Inventory::total, Presence::Default),
        field("centre", &Inventory::centre, Presence::Optional),
    };
    friend bool operator==(const Inventory&, const Inventory&) = default;
};

// No fields at all.
struct Heartbeat {
    static constexpr std::string_view KIND = "heartbeat";
    // With no fields, a single element is already too many: [0] fails with length 1. In the object
    // form nothing can be missing, and unknown members are skipped.
    static constexpr auto FIELDS = std::tuple{};
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

using Own = RecordList<Probe, Ping, Inventory, Heartbeat>;
using Event = BrainEventWith<Own>;
using Request = BrainRequestWith<Own>;

// The catalogue's alternatives keep their places; the program's follow.
static_assert(std::is_same_v<BrainEventWith<RecordList<>>, BrainEvent>);
// An empty list adds nothing, so the forms with and without a list give the very same type.
static_assert(std::is_same_v<BrainRequestWith<RecordList<>>, BrainRequest>);
static_assert(std::variant_size_v<Event> == std::variant_size_v<BrainEvent> + Own::size);
// The broker's kinds take the places from 0, so the table's size is the place of the first record
// the program adds.
static_assert(
    std::is_same_v<std::variant_alternative_t<BROKER_TO_BRAIN_KINDS.size(), Event>, Probe>);
// The catalogue has a single request record, which puts Probe at 1.
static_assert(std::is_same_v<std::variant_alternative_t<1, Request>, Probe>);
// A record of the catalogue does not count as the program's own, and neither does Point, which has
// fields but no kind to travel under.
static_assert(OwnRecord<Probe> && !OwnRecord<SessionsReply> && !OwnRecord<Point>);

using namespace std::chrono_literals;
// An upper limit and not a pause: a call returns as soon as its frame arrives. A lost frame then
// shows as a failed test and not as one that hangs.
constexpr auto WAIT = 10s;

// A deadline is a point in time, so it has to be made afresh for each call. One kept from earlier
// would already have used up part of its span.
Deadline in(std::chrono::nanoseconds span) {
    return SteadyClock::now() + span;
}

// A broker and one brain connected to it.
struct Pair {
    // The order is fixed: the name must be bound before the client can connect, and there is
    // nobody to accept until it has. It all runs on one thread, so connecting has to finish before
    // accept is called. EXPECT is used because an ASSERT cannot return from a constructor.
    Pair() : name(testing::fresh_socket_name()) {
        auto bound = BrokerListener::bind(name);
        EXPECT_TRUE(bound) << bound.error();
        listener.emplace(std::move(*bound));
        auto connected = connect_pump(name, std::nullopt);
        EXPECT_TRUE(connected) << connected.error();
        client.emplace(std::move(*connected));
        auto accepted = listener->accept(in(WAIT));
        EXPECT_TRUE(accepted) << accepted.error();
        brain.emplace(std::move(*accepted));
    }
    bool ready() const { return client && brain; }

    std::string name;
    // Optional because these three are built in the constructor's body from the results of calls.
    // They are destroyed in reverse order: the broker's end of the connection, then the client,
    // then the listener.
    std::optional<BrokerListener> listener;
    std::optional<BrainClient> client;
    std::optional<BrainConnection> brain;
};

// What the general engine makes of the payload of a frame, read back from
// the frame's own bytes: the record, or InvalidData with its text.
template <class R>
IoResult<R> general_reading(std::string_view kind, const JsonValue& payload) {
    // The trip through bytes matters: the payload comes back as the parser makes it, for instance
    // in the integer kinds it chooses. That is what the two ends receive, so the readings can be
    // compared fairly.
    const auto body = encode_envelope(Envelope(std::string(kind), payload));
    EXPECT_TRUE(body) << body.error();
    const auto envelope = decode_envelope(*body);
    EXPECT_TRUE(envelope) << envelope.error();
    auto record = decode_record<R>(envelope->payload);
    // The engine reports a plain text. Wrapped as InvalidData it has the form in which next_event
    // and next_request return a refusal, and the results compare directly.
    if (!record)
        return std::unexpected(IoError(ErrorKind::InvalidData, std::move(record.error())));
    return std::move(*record);
}

// The record an outcome holds as R, or its error.
template <class R, class Variant>
IoResult<R> as_record(IoResult<Variant>&& outcome) {
    // An error passes through unchanged, so that tests can compare it with the expected refusal.
    if (!outcome)
        return std::unexpected(std::move(outcome.error()));
    // get_if gives null for another alternative where std::get would throw. That case becomes an
    // error naming the kind that did arrive, so the comparison fails with a useful message.
    if (auto* record = std::get_if<R>(&*outcome))
        return std::move(*record);
    return std::unexpected(
        IoError(ErrorKind::Other, "another alternative, kind " + std::string(kind_of(*outcome))));
}

// The brain's reading and the broker's of the payload under R's kind.
template <class R>
std::pair<IoResult<R>, IoResult<R>> both_ends_read(Pair& pair, const JsonValue& payload) {
    // send_envelope takes a bare payload, which lets through what a typed send could not produce.
    // Each send is followed by its read at the other end, so no frame is left over to be taken for
    // the next one.
    EXPECT_TRUE(pair.brain->send_envelope(R::KIND, payload));
    auto brain_read = as_record<R>(pair.client->next_event<Own>(in(WAIT)));
    EXPECT_TRUE(pair.client->send_envelope(R::KIND, payload));
    auto broker_read = as_record<R>(pair.brain->next_request<Own>(in(WAIT)));
    return {std::move(brain_read), std::move(broker_read)};
}

// Variations on a well-formed payload that the engine reads in every way it
// can: as written, in array form of any length, a member left out, a
// member's value replaced by any JSON value, a member no field has.
class Variations {
  public:
    // One seed feeds two generators, one for values and one for choices, so a failing run can be
    // repeated.
    explicit Variations(std::uint64_t seed) : gen_(seed), rng_(seed) {}

    template <class R>
    std::vector<JsonValue> of(const R& record) {
        // The reference below points into this value, which therefore has to stay alive and
        // unchanged until the end.
        const JsonValue written = encode_record(record);
        const boost::json::object& members = written.as_object();
        std::vector<JsonValue> out;
        // At most seven payloads come out. A record whose object has no members, such as
        // Heartbeat, gives five, because nothing can be removed or replaced.
        out.reserve(8);
        out.push_back(written);

        // The array form: every field in declared order (an absent optional
        // as null), cut short or with one element too many.
        boost::json::array elements;
        for (std::size_t i = 0; i < detail::FIELD_COUNT<R>; ++i) {
            const std::string_view name = field_name<R>(i);
            // A member that was not written still needs its element, or the later ones would move
            // up a place. A Probe without op_id starts with its id and then null.
            const auto* value = members.if_contains(name);
            elements.push_back(value ? *value : JsonValue(nullptr));
        }
        out.push_back(JsonValue(elements));
        boost::json::array shorter = elements;
        // The + 1 makes the full length possible too: four elements are cut to between 0 and 4. It
        // also keeps the range valid for a record with no fields, where below(1) can give just 0.
        shorter.resize(below(elements.size() + 1));
        out.push_back(JsonValue(std::move(shorter)));
        boost::json::array longer = elements;
        longer.push_back(gen_.make<JsonValue>());
        out.push_back(JsonValue(std::move(longer)));

        // An empty object has nothing to pick, and below(0) would have no valid range.
        if (!members.empty()) {
            // The same member is removed in one payload and replaced in the other.
            const std::size_t pick = below(members.size());
            boost::json::object without = members;
            // Erasing may change the order of the remaining members, and that order can decide
            // which failure is reported. It does no harm here, because the expected reading is
            // made from this same payload.
            without.erase((members.begin() + static_cast<std::ptrdiff_t>(pick))->key());
            out.push_back(JsonValue(std::move(without)));
            // The new value may happen to fit the field. No outcome is attached to a payload for
            // that reason, and the general engine decides what is right.
            boost::json::object replaced = members;
            (replaced.begin() + static_cast<std::ptrdiff_t>(pick))->value() =
                gen_.make<JsonValue>();
            out.push_back(JsonValue(std::move(replaced)));
        }
        boost::json::object extra = members;
        // None of the records here has a field of this name, so the member has to be skipped
        // whatever it holds.
        extra["no_such_field"] = gen_.make<JsonValue>();
        out.push_back(JsonValue(std::move(extra)));
        return out;
    }

    // Draws from the same generator as the variations, so the order of calls is part of what a
    // seed reproduces.
    template <class R>
    R make() {
        return gen_.make<R>();
    }

  private:
    template <class R>
    static std::string_view field_name(std::size_t index) {
        std::string_view name;
        // Returning true ends the visit once the index is reached. An index past the last field
        // would leave the name empty.
        detail::visit_fields_until<R>([&](auto i, const auto& f) {
            if (i == index)
                name = f.name;
            return i == index;
        });
        return name;
    }
    // Gives 0 to n - 1, both included. n must be at least 1, since n - 1 would otherwise wrap to
    // the largest size_t.
    std::size_t below(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
    }

    testing::Generator gen_;
    std::mt19937_64 rng_;
};

TEST(OwnRecords, TravelTypedBothWaysAsTheGeneralEngineReadsThem) {
    Pair pair;
    ASSERT_TRUE(pair.ready());
    // A fixed seed, so the records and variations are the same from run to run.
    Variations variations(0x6f776e);
    std::size_t refused = 0;
    std::size_t read = 0;
    for_each_record(Own{}, [&]<class R>() {
        SCOPED_TRACE(std::string(R::KIND));
        // Typed sends happen in each of the 300 rounds and variations in every third, 100 rounds
        // for each record. Three records give seven payloads and Heartbeat five, which makes 26 a
        // round and 2600 in all.
        for (int round = 0; round < 300; ++round) {
            const R record = variations.make<R>();
            // The typed sends, each end to the other.
            ASSERT_TRUE(pair.brain->send(record));
            // Compares a result with a plain record: an error, or another kind that as_record
            // turned into one, is unequal to it.
            EXPECT_EQ(as_record<R>(pair.client->next_event<Own>(in(WAIT))), record);
            ASSERT_TRUE(pair.client->send(record));
            EXPECT_EQ(as_record<R>(pair.brain->next_request<Own>(in(WAIT))), record);
            // Anything the engine may be given under the record's kind.
            if (round % 3 != 0)
                continue;
            for (const JsonValue& payload : variations.of(record)) {
                SCOPED_TRACE(boost::json::serialize(payload));
                // This reading is the measure for both ends. It uses no connection, so a refusal
                // here does not enter their statistics.
                const IoResult<R> want = general_reading<R>(R::KIND, payload);
                const auto [brain_read, broker_read] = both_ends_read<R>(pair, payload);
                EXPECT_EQ(brain_read, want);
                EXPECT_EQ(broker_read, want);
                // The conditional yields one of the two counters itself, not a copy. A payload
                // counts once although both ends read it, which is why the total can be compared
                // with each end's own count.
                ++(want ? read : refused);
            }
        }
    });
    // Both outcomes well represented, whatever the generator gives.
    EXPECT_GT(read, 500u);
    // Without these two bounds the loop could pass while showing little, for example if nearly all
    // of the 2600 payloads were accepted.
    EXPECT_GT(refused, 500u);
    // Every refusal counted on both ends, and the connections went on.
    EXPECT_EQ(pair.client->stats().decode_failures, refused);
    // The counts must be equal, so the typed sends and the accepted variations may not have added
    // a failure either.
    EXPECT_EQ(pair.brain->stats().decode_failures, refused);
}

// One payload as JSON text, the kind it travels under, and the failure text both ends must give.
struct Refusal {
    const char* name;
    std::string_view kind;
    const char* payload;
    // Absent: the payload is read.
    std::optional<std::string> want;
};

TEST(OwnRecords, RefusedWithTheCataloguesTextsAndTheConnectionGoesOn) {
    const std::string origin = R"("origin":{"x":1})";
    // The first bad member wins over a missing field: {"label":7} also lacks id and origin.
    // Lengths are told against the full count, so [1] hears of 9 elements though six would do. The
    // last four rows are accepted and mark the limits of the refusals: unknown members are
    // skipped, trailing fields that are not required may be cut, and null fits optional and JSON
    // fields.
    const std::vector<Refusal> cases = {
        {"missing field", "probe", R"({"label":"l","origin":{"x":1}})", "missing field `id`"},
        {"missing field, the first declared", "probe", R"({"origin":{"x":1}})",
         "missing field `id`"},
        {"missing field in a nested record", "probe", R"({"id":1,"label":"l","origin":{"y":2}})",
         "missing field `x`"},
        {"wrong type: a text for a number", "probe", R"({"id":"5","label":"l","origin":{"x":1}})",
         R"(invalid type: string "5", expected u64)"},
        {"wrong type: a fraction", "probe", R"({"id":5.0,"label":"l","origin":{"x":1}})",
         "invalid type: floating point `5.0`, expected u64"},
        {"wrong type: a number for a boolean", "probe",
         R"({"id":5,"verbose":1,"label":"l","origin":{"x":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {"wrong type: a map for a list", "probe",
         R"({"id":5,"label":"l","ids":{},"origin":{"x":1}})",
         "invalid type: map, expected a sequence"},
        {"wrong type: a number for a nested record", "probe", R"({"id":5,"label":"l","origin":7})",
         "invalid type: integer `7`, expected struct Point"},
        {"wrong type inside a list", "inventory", R"({"names":["a",2]})",
         "invalid type: integer `2`, expected a string"},
        {"wrong value: negative for unsigned", "probe", R"({"id":-1,"label":"l","origin":{"x":1}})",
         "invalid value: integer `-1`, expected u64"},
        {"wrong value: out of range", "inventory", R"({"names":[],"total":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"null where required", "probe", R"({"id":null,"label":"l","origin":{"x":1}})",
         "invalid type: null, expected u64"},
        {"null for a default field", "probe",
         R"({"id":1,"verbose":null,"label":"l","origin":{"x":1}})",
         "invalid type: null, expected a boolean"},
        {"null payload", "probe", "null", "invalid type: null, expected struct Probe"},
        {"a text payload", "ping", R"("x")", R"(invalid type: string "x", expected struct Ping)"},
        {"the first bad member wins over a missing field", "probe", R"({"label":7})",
         "invalid type: integer `7`, expected a string"},
        {"array form too short", "probe", "[1]",
         "invalid length 1, expected struct Probe with 9 elements"},
        {"array form empty, one field", "ping", "[]",
         "invalid length 0, expected struct Ping with 1 element"},
        {"array form too long", "ping", "[1,2]",
         "invalid length 2, expected fewer elements in array"},
        {"array form, no fields", "heartbeat", "[0]",
         "invalid length 1, expected fewer elements in array"},
        // Skipped as the catalogue's records skip them, whatever they hold.
        {"unknown member", "ping", R"({"nonce":1,"mystery":[1,{"a":null}]})", std::nullopt},
        {"unknown member only, no fields", "heartbeat", R"({"mystery":null})", std::nullopt},
        {"array form cut at the optional fields", "probe", R"([1,null,true,"l",[],{"x":1}])",
         std::nullopt},
        {"null for optional and JSON value fields", "probe",
         R"({"id":1,"op_id":null,"label":"l","origin":{"x":1,"y":null},"extra":null,"note":null})",
         std::nullopt},
    };
    Pair pair;
    ASSERT_TRUE(pair.ready());
    std::uint64_t failures = 0;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        const JsonValue payload = testing::json(c.payload);
        // Takes both results because their variant types differ while the expectation is the same.
        // An ASSERT in here leaves just the lambda, and the case goes on with its two pings.
        const auto check = [&](IoResult<Event> event, IoResult<Request> request) {
            // Settles which side the result holds before error() or the value is read below.
            ASSERT_EQ(event.has_value(), !c.want);
            ASSERT_EQ(request.has_value(), !c.want);
            if (c.want) {
                EXPECT_EQ(event.error(), IoError(ErrorKind::InvalidData, *c.want));
                EXPECT_EQ(request.error(), IoError(ErrorKind::InvalidData, *c.want));
                // Once for a case and not once for an end, because the total is compared with each
                // end's own statistics.
                ++failures;
            } else {
                EXPECT_EQ(kind_of(*event), c.kind);
                EXPECT_EQ(kind_of(*request), c.kind);
            }
        };
        ASSERT_TRUE(pair.brain->send_envelope(c.kind, payload));
        ASSERT_TRUE(pair.client->send_envelope(c.kind, payload));
        // C++ does not fix which argument is evaluated first. It makes no difference here, since
        // the two calls read from different ends.
        check(pair.client->next_event<Own>(in(WAIT)), pair.brain->next_request<Own>(in(WAIT)));
        // The connection goes on: the next record arrives.
        ASSERT_TRUE(pair.brain->send(Ping{7}));
        // The nonces differ so that a record delivered to the wrong end would not pass for the
        // right one.
        ASSERT_TRUE(pair.client->send(Ping{8}));
        EXPECT_EQ(as_record<Ping>(pair.client->next_event<Own>(in(WAIT))), Ping{7});
        EXPECT_EQ(as_record<Ping>(pair.brain->next_request<Own>(in(WAIT))), Ping{8});
    }
    // Equal and not merely large enough: the accepted cases and the pings between them must leave
    // the count alone.
    EXPECT_EQ(pair.client->stats().decode_failures, failures);
    EXPECT_EQ(pair.brain->stats().decode_failures, failures);
}

// The catalogue's kinds keep their records and the forms without a list
// know nothing of the program's: an own kind is Unrecognised to them.
TEST(OwnRecords, SitBesideTheCataloguesRecords) {
    Pair pair;
    ASSERT_TRUE(pair.ready());
    // A catalogue record with a nested record inside, so the comparison also covers what the list
    // holds.
    const SessionsReply sessions{
        {{.session_id = 3, .endpoint = "tty", .resume_seq = 9, .controller_by = std::nullopt}}};
    // Five frames are sent before the first is read. They alternate between catalogue and program,
    // so reading them in this order shows that neither sort is held back or overtaken.
    ASSERT_TRUE(pair.brain->send(sessions));
    ASSERT_TRUE(pair.brain->send(Ping{1}));
    ASSERT_TRUE(pair.brain->send(NetStreamEof{5, 6}));
    ASSERT_TRUE(pair.brain->send(Ping{2}));
    // Sent by its own call and not as a record, and it arrives as an OutputChunk.
    ASSERT_TRUE(pair.brain->send_output(4, std::vector<std::uint8_t>{'h', 'i'}));

    EXPECT_EQ(as_record<SessionsReply>(pair.client->next_event<Own>(in(WAIT))), sessions);
    // Kept as a variant here and not passed through as_record, so that kind_of and std::get are
    // both tried on an own record.
    auto ping = pair.client->next_event<Own>(in(WAIT));
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_EQ(kind_of(*ping), "ping");
    EXPECT_EQ(std::get<Ping>(*ping), Ping{1});
    EXPECT_EQ(as_record<NetStreamEof>(pair.client->next_event<Own>(in(WAIT))),
              (NetStreamEof{5, 6}));
    // Without the list, the program's kind is one nobody knows.
    auto unknown = pair.client->next_event(in(WAIT));
    ASSERT_TRUE(unknown) << unknown.error();
    // A kind nobody knows is a result and not an error. The frame is used up all the same, and the
    // output behind it is next.
    ASSERT_TRUE(std::holds_alternative<Unrecognised>(*unknown));
    EXPECT_EQ(std::get<Unrecognised>(*unknown).envelope.kind, "ping");
    auto output = pair.client->next_event<Own>(in(WAIT));
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(kind_of(*output), "output");
    // The four record frames sent before it did not advance the output's sequence number, which
    // starts at 0.
    EXPECT_EQ(std::get<OutputChunk>(*output).seq, 0u);

    // The same mixture in the other direction. The second Ping is left for the form without a
    // list.
    ASSERT_TRUE(pair.client->send(NetStreamOpenReq{1, 2}));
    ASSERT_TRUE(pair.client->send(Ping{3}));
    ASSERT_TRUE(pair.client->send(Ping{4}));
    EXPECT_EQ(as_record<NetStreamOpenReq>(pair.brain->next_request<Own>(in(WAIT))),
              (NetStreamOpenReq{1, 2}));
    EXPECT_EQ(as_record<Ping>(pair.brain->next_request<Own>(in(WAIT))), Ping{3});
    auto plain = pair.brain->next_request(in(WAIT));
    ASSERT_TRUE(plain) << plain.error();
    ASSERT_TRUE(std::holds_alternative<UnrecognisedRequest>(*plain));
    // For an unknown request kind_of gives the kind from the envelope and not a fixed word, so a
    // caller can still tell what was sent.
    EXPECT_EQ(kind_of(*plain), "ping");
    // The same envelope decoded afterwards, with the list.
    EXPECT_EQ(as_record<Ping>(decode_request<Own>(std::get<UnrecognisedRequest>(*plain).envelope)),
              Ping{4});
}

// Whether the handle is set, waiting up to `wait` for it.
template <class Handle>
bool is_set(Handle handle, std::chrono::milliseconds wait) {
#ifdef _WIN32
    // A wait that runs out and one that fails both give another value, and so count as not set.
    return WaitForSingleObject(handle, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
#else
    pollfd polled{handle, POLLIN, 0};
    // poll gives 0 when the time runs out and -1 on failure. Comparing revents with POLLIN exactly
    // means that a hang-up or error reported beside it does not count as ready.
    return ::poll(&polled, 1, static_cast<int>(wait.count())) == 1 && polled.revents == POLLIN;
#endif
}

TEST(OwnRecords, TheCallsThatNeverWaitTakeThemToo) {
    Pair pair;
    ASSERT_TRUE(pair.ready());
    // Both handles are taken before anything is sent and used to the end, so they have to stay
    // good across several frames.
    const auto brain_handle = pair.client->readiness_handle();
    ASSERT_TRUE(brain_handle) << brain_handle.error();
    const auto broker_handle = pair.brain->readiness_handle();
    ASSERT_TRUE(broker_handle) << broker_handle.error();
    // Nothing yet: nothing, and no error.
    const auto no_event = pair.client->try_next_event<Own>();
    // The result has two layers: the outer one tells of an error, the inner one whether a frame
    // was there. Just the inner one is empty here.
    ASSERT_TRUE(no_event) << no_event.error();
    EXPECT_FALSE(*no_event);
    const auto no_request = pair.brain->try_next_request<Own>();
    ASSERT_TRUE(no_request) << no_request.error();
    EXPECT_FALSE(*no_request);

    // Each field has a value, with a negative y, so nothing here could pass by being left at its
    // default.
    const Inventory inventory{{"a", "b"}, std::vector<std::uint64_t>{1, 2}, 3, Point{4, -5}};
    ASSERT_TRUE(pair.brain->send(inventory));
    ASSERT_TRUE(pair.client->send(inventory));
    // The calls below do not wait, and a frame just sent may not have arrived yet. Without this
    // wait they could rightly return nothing.
    ASSERT_TRUE(is_set(*brain_handle, WAIT));
    ASSERT_TRUE(is_set(*broker_handle, WAIT));
    auto event = pair.client->try_next_event<Own>();
    // Checks both layers before ** reaches the variant inside.
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(std::get<Inventory>(**event), inventory);
    auto request = pair.brain->try_next_request<Own>();
    ASSERT_TRUE(request && *request);
    EXPECT_EQ(std::get<Inventory>(**request), inventory);

    // A payload that does not fit: its error, then the next frame.
    ASSERT_TRUE(pair.brain->send_envelope("inventory", testing::json(R"({"names":null})")));
    // Sent before the refusal is read, so both frames may already be waiting when the first call
    // is made.
    ASSERT_TRUE(pair.brain->send(Heartbeat{}));
    ASSERT_TRUE(is_set(*brain_handle, WAIT));
    const IoError refused(ErrorKind::InvalidData, "invalid type: null, expected a sequence");
    const auto refusal = pair.client->try_next_event<Own>();
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error(), refused);
    // One arrival may have brought both frames. The handle has to be set while the second is still
    // unread, or a caller that sleeps on it would miss the heartbeat.
    ASSERT_TRUE(is_set(*brain_handle, WAIT));
    auto heartbeat = pair.client->try_next_event<Own>();
    ASSERT_TRUE(heartbeat && *heartbeat);
    // Heartbeat has no fields to compare, so the alternative held is the whole check.
    EXPECT_TRUE(std::holds_alternative<Heartbeat>(**heartbeat));
}

// No unreadable frame is written: a text that is not UTF-8 is refused before
// anything goes out, from either end, and the next record goes through.
TEST(OwnRecords, ARecordNoReaderWouldTakeIsNotWritten) {
    Pair pair;
    ASSERT_TRUE(pair.ready());
    // The bytes ff and fe do not occur in UTF-8. They come second in the list, after a good text,
    // so looking at the first element alone would not find them.
    Inventory bad{{"ok", "\xff\xfe"}, std::nullopt, 0, std::nullopt};
    const auto from_broker = pair.brain->send(bad);
    ASSERT_FALSE(from_broker);
    // Just the error's kind is fixed here, and its text is left open.
    EXPECT_EQ(from_broker.error().kind(), ErrorKind::InvalidData);
    const auto from_brain = pair.client->send(bad);
    ASSERT_FALSE(from_brain);
    EXPECT_EQ(from_brain.error().kind(), ErrorKind::InvalidData);

    ASSERT_TRUE(pair.brain->send(Ping{9}));
    ASSERT_TRUE(pair.client->send(Ping{10}));
    EXPECT_EQ(as_record<Ping>(pair.client->next_event<Own>(in(WAIT))), Ping{9});
    EXPECT_EQ(as_record<Ping>(pair.brain->next_request<Own>(in(WAIT))), Ping{10});
    // The refused record must not be counted as sent by the client, since the broker's end did not
    // receive a frame for it.
    EXPECT_EQ(pair.client->stats().sent.frames, pair.brain->stats().received.frames);
}

}  // namespace
}  // namespace qel::ipc
