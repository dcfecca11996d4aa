// The catalogue's common rules through the net-stream open records: field
// types, presence classes, the object and array forms, every failure
// template with its exact text, the request's exact encoding and the text
// form of NetStreamOpened. Then the kind table and the fuzz seeds made from
// it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "support/msg_cases.hpp"

namespace qel::ipc {
namespace {

using testing::DecodeCase;
using testing::expect_decodes;
using testing::fails;
using testing::json;
using testing::text_of;

// 18446744073709551615, the top of the range a u64 field accepts. One more no longer fits an
// integer, so the decode table below expects it to be reported as a floating point value.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// The argument serves only to deduce the pack, its value is not used. The expansion keeps the
// list's order, so comparing the result also checks the order of the records. A record without a
// kind gives an empty string and still takes its place.
template <class... R>
std::vector<std::string_view> kinds_of(RecordList<R...>) {
    return {record_kind<R>...};
}

// Works as kinds_of does, but every record has a name, nested ones too, so no entry is expected to
// be empty.
template <class... R>
std::vector<std::string_view> names_of(RecordList<R...>) {
    return {record_name<R>...};
}

// Builds the expected record with its fields in declared order. The two ids have the same type, so
// swapping them compiles and only the comparison shows it. The defaults are what a decoder must
// give when op_id and applied_now are absent.
NetStreamOpened opened(std::uint64_t stream_id, std::uint64_t conn_id,
                       std::optional<std::uint64_t> op_id = std::nullopt,
                       bool applied_now = false) {
    return NetStreamOpened{stream_id, conn_id, op_id, applied_now};
}

// Each row pairs a text with the record it decodes to or the exact error. The last rows fix which
// error wins when several apply: members that are present are checked first, in the order they
// stand in the text, and only then are absent fields looked for, in declared order. So
// {"applied_now":1} reports the integer, though stream_id is missing as well.
TEST(NetStreamOpenedDecode, ObjectForm) {
    // An optional field takes null as absence, while a field with a default does not: op_id null
    // gives nullopt, applied_now null is an error. Whole numbers written as 5.0 or 5e0 are refused
    // because they are floating point values, whatever their worth. In the repeated key row, the
    // first stream_id would fail if it were looked at.
    expect_decodes<NetStreamOpened>({
        {"required fields only", R"({"stream_id":5,"conn_id":1})", opened(5, 1)},
        {"all fields", R"({"stream_id":5,"conn_id":1,"op_id":9,"applied_now":true})",
         opened(5, 1, 9, true)},
        {"op_id null, extra member ignored",
         R"({"stream_id":5,"conn_id":1,"op_id":null,"applied_now":true,"extra":[1,{"a":null}]})",
         opened(5, 1, std::nullopt, true)},
        {"member order does not matter", R"({"applied_now":true,"conn_id":1,"stream_id":5})",
         opened(5, 1, std::nullopt, true)},
        {"unknown members skipped whatever they hold",
         R"({"x":null,"stream_id":5,"y":1.5,"conn_id":1,"z":"s","Stream_id":"no"})", opened(5, 1)},
        {"a repeated key: the last occurrence counts",
         R"({"stream_id":"x","conn_id":1,"stream_id":5})", opened(5, 1)},
        {"largest u64", R"({"stream_id":18446744073709551615,"conn_id":0,"op_id":0})",
         opened(U64_MAX, 0, 0)},

        {"applied_now null", R"({"stream_id":5,"conn_id":1,"applied_now":null})",
         fails("invalid type: null, expected a boolean")},
        {"applied_now 1", R"({"stream_id":5,"conn_id":1,"applied_now":1})",
         fails("invalid type: integer `1`, expected a boolean")},
        {"stream_id with a fraction", R"({"stream_id":5.0,"conn_id":1})",
         fails("invalid type: floating point `5.0`, expected u64")},
        {"stream_id with an exponent", R"({"stream_id":5e0,"conn_id":1})",
         fails("invalid type: floating point `5.0`, expected u64")},
        {"stream_id beyond 64 bits", R"({"stream_id":18446744073709551616,"conn_id":1})",
         fails("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
        {"stream_id negative", R"({"stream_id":-1,"conn_id":1})",
         fails("invalid value: integer `-1`, expected u64")},
        {"stream_id string", R"({"stream_id":"5","conn_id":1})",
         fails(R"(invalid type: string "5", expected u64)")},
        {"stream_id boolean", R"({"stream_id":true,"conn_id":1})",
         fails("invalid type: boolean `true`, expected u64")},
        {"stream_id null is not absence", R"({"stream_id":null,"conn_id":1})",
         fails("invalid type: null, expected u64")},
        {"op_id negative", R"({"stream_id":5,"conn_id":1,"op_id":-3})",
         fails("invalid value: integer `-3`, expected u64")},
        {"op_id map", R"({"stream_id":5,"conn_id":1,"op_id":{}})",
         fails("invalid type: map, expected u64")},
        {"op_id sequence", R"({"stream_id":5,"conn_id":1,"op_id":[9]})",
         fails("invalid type: sequence, expected u64")},

        {"conn_id absent", R"({"stream_id":5})", fails("missing field `conn_id`")},
        {"both absent: first in declared order", R"({"conn_id_x":1})",
         fails("missing field `stream_id`")},
        {"empty object", "{}", fails("missing field `stream_id`")},
        {"bad member beats a missing field", R"({"applied_now":1})",
         fails("invalid type: integer `1`, expected a boolean")},
        {"members checked in standing order", R"({"conn_id":"x","stream_id":-1})",
         fails(R"(invalid type: string "x", expected u64)")},
        {"members checked in standing order, reversed", R"({"stream_id":-1,"conn_id":"x"})",
         fails("invalid value: integer `-1`, expected u64")},
    });
}

// Elements are matched by position, so only trailing fields can be left out: two to four elements
// are accepted. Each element present is decoded before the length is judged, hence [-5] reports
// the negative integer and not the short length. The length error speaks of 4 elements, the full
// count, even though 2 are enough.
TEST(NetStreamOpenedDecode, ArrayForm) {
    expect_decodes<NetStreamOpened>({
        {"two required values", "[5,1]", opened(5, 1)},
        {"three values", "[5,1,9]", opened(5, 1, 9)},
        {"all four", "[5,1,9,true]", opened(5, 1, 9, true)},
        {"optional null", "[5,1,null,true]", opened(5, 1, std::nullopt, true)},
        {"one value", "[5]",
         fails("invalid length 1, expected struct NetStreamOpened with 4 elements")},
        {"empty", "[]", fails("invalid length 0, expected struct NetStreamOpened with 4 elements")},
        {"five values", "[5,1,null,false,1]",
         fails("invalid length 5, expected fewer elements in array")},
        {"seven values", "[5,1,null,false,1,2,3]",
         fails("invalid length 7, expected fewer elements in array")},
        {"a bad element comes before the length", R"([5,"1",null,false,1])",
         fails(R"(invalid type: string "1", expected u64)")},
        {"a bad element comes before a short length", "[-5]",
         fails("invalid value: integer `-5`, expected u64")},
        {"default field null", "[5,1,null,null]", fails("invalid type: null, expected a boolean")},
    });
}

// Only an object or an array can hold a record. Anything else fails before a field is considered,
// so the message expects the struct by name and not u64 or a boolean.
TEST(NetStreamOpenedDecode, OtherValuesAreInvalidType) {
    expect_decodes<NetStreamOpened>({
        {"null", "null", fails("invalid type: null, expected struct NetStreamOpened")},
        {"boolean", "false",
         fails("invalid type: boolean `false`, expected struct NetStreamOpened")},
        {"number", "5", fails("invalid type: integer `5`, expected struct NetStreamOpened")},
        {"string", R"("x")", fails(R"(invalid type: string "x", expected struct NetStreamOpened)")},
    });
}

// Values built by hand may hold a non-negative integer as int64.
TEST(NetStreamOpenedDecode, AcceptsSignedNonNegativeIntegers) {
    // The explicit std::int64_t settles which integer kind the JSON value stores. A decoder that
    // took only the unsigned kind would refuse these values although they are in range.
    const boost::json::object payload{
        {"stream_id", std::int64_t{5}}, {"conn_id", std::int64_t{0}}, {"op_id", std::int64_t{9}}};
    // Comparing the result itself with a record covers both success and content. applied_now is
    // left out of the payload and must come back false.
    EXPECT_EQ(decode_record<NetStreamOpened>(payload), opened(5, 0, 9));
    // The sign decides, not the stored kind: 1 is acceptable as int64, while -1 is an invalid
    // value rather than an invalid type.
    const boost::json::array elements{std::int64_t{-1}, std::int64_t{1}};
    EXPECT_EQ(decode_record<NetStreamOpened>(elements),
              fails("invalid value: integer `-1`, expected u64"));
}

// With a single required field, an empty string counts as present while null and absence are two
// different errors. The length message uses the singular "1 element" here, where NetStreamOpened
// has "4 elements".
TEST(ErrorEventDecode, Table) {
    expect_decodes<ErrorEvent>({
        {"empty message", R"({"message":""})", ErrorEvent{""}},
        {"non-ASCII message", R"({"message":"stream refusé ✓"})", ErrorEvent{"stream refusé ✓"}},
        {"array form", R"(["no route"])", ErrorEvent{"no route"}},
        {"message a number", R"({"message":5})",
         fails("invalid type: integer `5`, expected a string")},
        {"message null", R"({"message":null})", fails("invalid type: null, expected a string")},
        {"message absent", R"({"msg":"x"})", fails("missing field `message`")},
        {"null payload", "null", fails("invalid type: null, expected struct ErrorEvent")},
        {"empty array", "[]", fails("invalid length 0, expected struct ErrorEvent with 1 element")},
        {"two elements", R"(["a","b"])",
         fails("invalid length 2, expected fewer elements in array")},
    });
}

// The keep-alive's one member is optional: a broker that leaves it out, or
// writes null, still keeps its brain alive; a wrong one is a failure the
// brain reports and goes on from.
TEST(KeepAliveDecode, Table) {
    // Since no field is required, an array of length 0 decodes, unlike the same text for
    // ErrorEvent. The payload itself must still be an object or an array: null is accepted for the
    // member, not for the whole record.
    expect_decodes<KeepAlive>({
        {"empty object", "{}", KeepAlive{}},
        {"interval", R"({"interval_ms":50})", KeepAlive{50}},
        {"interval null", R"({"interval_ms":null})", KeepAlive{}},
        {"unknown member", R"({"next":[1]})", KeepAlive{}},
        {"empty array", "[]", KeepAlive{}},
        {"interval a string", R"({"interval_ms":"50"})",
         fails("invalid type: string \"50\", expected u64")},
        {"interval negative", R"({"interval_ms":-1})",
         fails("invalid value: integer `-1`, expected u64")},
        {"null payload", "null", fails("invalid type: null, expected struct KeepAlive")},
    });
    // An unset optional is left out of the object, not written as null.
    EXPECT_EQ(text_of(encode_record(KeepAlive{50})), R"({"interval_ms":50})");
    EXPECT_EQ(text_of(encode_record(KeepAlive{})), "{}");
}

// Presence decides whether op_id is written, not its value: 0 is a real id and must not be
// confused with nullopt. The texts also fix the member order and the absence of spaces.
TEST(NetStreamOpenReqEncode, ExactText) {
    const struct {
        const char* name;
        NetStreamOpenReq request;
        const char* text;
    } cases[] = {
        {"no op_id", {1, std::nullopt}, R"({"conn_id":1})"},
        {"op_id", {1, 9}, R"({"conn_id":1,"op_id":9})"},
        {"op_id 0 is written", {1, 0}, R"({"conn_id":1,"op_id":0})"},
        {"extremes",
         {U64_MAX, U64_MAX},
         R"({"conn_id":18446744073709551615,"op_id":18446744073709551615})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder's output goes through serialize_json, whose result may be an error.
        // Comparing that result with the text fails in that case too, without a separate check.
        EXPECT_EQ(serialize_json(encode_record(c.request)), c.text);
    }
}

// An optional shows as None or Some(value), so op_id 0 stays distinct from no op_id in the text as
// well.
TEST(NetStreamOpenedText, Table) {
    const struct {
        NetStreamOpened record;
        const char* text;
    } cases[] = {
        {opened(5, 1),
         "NetStreamOpened { stream_id: 5, conn_id: 1, op_id: None, applied_now: false }"},
        {opened(5, 1, 9, true),
         "NetStreamOpened { stream_id: 5, conn_id: 1, op_id: Some(9), applied_now: true }"},
        {opened(U64_MAX, 0, 0),
         "NetStreamOpened { stream_id: 18446744073709551615, conn_id: 0, op_id: Some(0), "
         "applied_now: false }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_string(c.record), c.text);
        // The stream operator is checked beside to_string, so that the two ways to print a record
        // cannot drift apart.
        std::ostringstream os;
        os << c.record;
        EXPECT_EQ(os.str(), c.text);
    }
}

// The kind table, derived from the catalogue's list of broker records, has
// the broker's kinds in the brain's comparison order; the request travels
// under its own kind.
TEST(Kinds, BrokerKindsInTableOrder) {
    // Copied to a vector so that one comparison checks length, content and order. The order
    // matters beyond this test: the seeds of fuzz_intake name a kind by its place in this table.
    const std::vector<std::string_view> table(BROKER_TO_BRAIN_KINDS.begin(),
                                              BROKER_TO_BRAIN_KINDS.end());
    EXPECT_EQ(table,
              (std::vector<std::string_view>{
                  "output", "spawned", "exit", "subscribed", "size", "displaced", "viewer_evicted",
                  "applied", "net-status-reply", "net-dialed", "net-stream-opened", "net-sent",
                  "net-streams-reply", "sessions-reply", "pair-joined", "net-stream-data",
                  "net-stream-eof", "net-presence-event", "error"}));
    // Each kind's record, as the kind table pairs them.
    EXPECT_EQ(
        names_of(BrokerToBrainRecords{}),
        (std::vector<std::string_view>{
            "OutputEvent", "Spawned", "ExitEvent", "SubscribedReply", "SizeEvent", "DisplacedEvent",
            "ViewerEvictedEvent", "AppliedEvent", "NetStatusReply", "NetDialed", "NetStreamOpened",
            "NetSent", "NetStreamsReply", "SessionsReply", "PairJoinReply", "NetStreamData",
            "NetStreamEof", "NetPresenceEvent", "ErrorEvent"}));
    // Kinds and names are checked for the same list, so a record renamed without its kind, or the
    // reverse, shows up here.
    EXPECT_EQ(kinds_of(BrainToBrokerRecords{}), (std::vector<std::string_view>{"net-stream-open"}));
    EXPECT_EQ(NetStreamOpenReq::KIND, "net-stream-open");
    // Records that travel inside others have no kind. A name is the type's
    // own, without its scopes.
    EXPECT_EQ(kinds_of(NestedRecords{}), (std::vector<std::string_view>{"", "", ""}));
    // The names tell the nested records apart, which the three empty kinds above cannot do.
    EXPECT_EQ(names_of(NestedRecords{}),
              (std::vector<std::string_view>{"SessionInfo", "NetStreamInfo", "BusyControlled"}));
    EXPECT_EQ(names_of(BrainToBrokerRecords{}),
              (std::vector<std::string_view>{"NetStreamOpenReq"}));
}

// The committed fuzz seeds, written by fuzz/make_seeds.py from the C++
// declaration, still follow it: a record's seed starts with its index in
// CatalogueRecords, fuzz_intake's kind bytes are places in the kind table,
// and every kind that travels has its seeds. A record added or moved
// without writing the seeds again fails here.
TEST(Kinds, FuzzSeedsFollowTheCatalogue) {
    // Two steps up from this source file lead to the directory that holds tests and fuzz. The path
    // comes from __FILE__, so it is the one the compiler was given; a relative one is resolved
    // against the working directory of the run.
    const auto corpus = std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz/corpus";
    if (!std::filesystem::is_directory(corpus))
        GTEST_SKIP() << "no fuzz corpus at " << corpus;
    // Reads a seed byte for byte; binary mode keeps line feeds untranslated on every platform. The
    // check is an EXPECT because ASSERT cannot return from a function with a value. A file that
    // cannot be opened therefore gives an empty string, which the callers have to catch before
    // they index it.
    auto read = [&](const std::string& target, std::string_view name) {
        std::ifstream file(corpus / target / name, std::ios::binary);
        EXPECT_TRUE(file) << "no seed " << target << "/" << name;
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    };

    // Sets, because a directory is listed in no particular order.
    std::set<std::string> want_records;
    std::size_t index = 0;
    for_each_record(CatalogueRecords{}, [&]<class R>() {
        // Counted before the kind is tested, so records without a kind also advance the index.
        // Moving this into the branch would shift the expected byte of each record after the first
        // one without a kind.
        const std::size_t at = index++;
        if constexpr (HasKind<R>) {
            SCOPED_TRACE(R::KIND);
            want_records.emplace(R::KIND);
            const std::string seed = read("fuzz_records", R::KIND);
            // ASSERT leaves only the lambda, so one bad seed does not keep the remaining records
            // from being checked.
            ASSERT_FALSE(seed.empty());
            // char may be signed, and a byte of 128 or more would then compare as a negative
            // number.
            EXPECT_EQ(static_cast<unsigned char>(seed[0]), at);
            auto payload = parse_json(std::string_view(seed).substr(1));
            ASSERT_TRUE(payload) << payload.error();
            EXPECT_TRUE(decode_record<R>(*payload).has_value());
        }
    });
    std::set<std::string> have_records;
    for (const auto& entry : std::filesystem::directory_iterator(corpus / "fuzz_records"))
        have_records.insert(entry.path().filename().string());
    // Equality works both ways: it finds a kind with no seed, and also a seed left behind by a
    // record that was removed or renamed.
    EXPECT_EQ(have_records, want_records);

    // One line per broker kind, in table order, each with a payload its
    // record decodes. fuzz_intake cuts its input at line feeds and takes a
    // line's first byte modulo the table and two kinds it does not know.
    const std::size_t kind_bytes = BROKER_TO_BRAIN_KINDS.size() + 2;
    std::vector<std::string> lines;
    std::istringstream one_of_each(read("fuzz_intake", "one-of-each"));
    // A line feed inside a payload would split its line and upset the count checked next. One at
    // the very end of the file adds no empty line.
    for (std::string line; std::getline(one_of_each, line);)
        lines.push_back(line);
    // Fatal, since the loop below indexes lines by record without a bounds check.
    ASSERT_EQ(lines.size(), BROKER_TO_BRAIN_KINDS.size());
    // Starts over, because from here the index means the place among the broker records and no
    // longer the place in CatalogueRecords.
    index = 0;
    for_each_record(BrokerToBrainRecords{}, [&]<class R>() {
        const std::size_t at = index++;
        const std::string& line = lines[at];
        SCOPED_TRACE(line);
        ASSERT_FALSE(line.empty());
        // With 19 kinds the divisor is 21, so 0, 21 and 42 all select "output". The remainder
        // matters for place 10, "net-stream-opened": byte 10 is itself a line feed and would cut
        // the line, so its seed needs another byte with the same remainder, such as 31.
        EXPECT_EQ(static_cast<unsigned char>(line[0]) % kind_bytes, at);
        auto payload = parse_json(std::string_view(line).substr(1));
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_TRUE(decode_record<R>(*payload).has_value());

        // This seed is a whole envelope, with no index byte in front. Only its kind is compared
        // here; the payload is not decoded into the record.
        auto envelope = decode_envelope(read("fuzz_envelope", R::KIND));
        ASSERT_TRUE(envelope) << envelope.error();
        EXPECT_EQ(envelope->kind, R::KIND);
    });
    // The two bytes past the table stand for kinds the brain does not know.
    const std::string unknown = read("fuzz_intake", "unknown-kinds");
    // Without a line feed, find returns npos and adding 1 wraps to 0. Both checks below would then
    // read the same byte, which cannot have two different remainders, so the test still fails.
    const std::size_t second = unknown.find('\n') + 1;
    // Also covers an empty seed, where second is 0 and equals the size, so neither index below
    // runs past the end.
    ASSERT_LT(second, unknown.size());
    // For a table of 19 kinds the two remainders are 19 and 20, the only ones that no table entry
    // uses.
    EXPECT_EQ(static_cast<unsigned char>(unknown[0]) % kind_bytes, BROKER_TO_BRAIN_KINDS.size());
    EXPECT_EQ(static_cast<unsigned char>(unknown[second]) % kind_bytes,
              BROKER_TO_BRAIN_KINDS.size() + 1);
}

}  // namespace
}  // namespace qel::ipc
