// Session and pairing records: integer widths, optional and default fields,
// lists decoded through the record rules, and SubscribedReply's own rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <qel/ipc/msg/record_json.hpp>

#include "support/msg_cases.hpp"

namespace qel::ipc {
namespace {

using testing::expect_decodes;
using testing::fails;
using testing::text_of;

TEST(SessionRecordsDecode, IntegerWidths) {
    // Range is checked before narrowing: 65536 cut to 16 bits would pass as 0, and -1 as 65535.
    // Both are reported as a bad value, not a bad type. The array `[1,24,80]` uses different
    // numbers for rows and cols, so swapping the two fields would fail the row.
    expect_decodes<SizeEvent>({
        {"largest u16", R"({"session_id":1,"rows":65535,"cols":0})", SizeEvent{1, 65535, 0}},
        {"rows beyond u16", R"({"session_id":1,"rows":65536,"cols":80})",
         fails("invalid value: integer `65536`, expected u16")},
        {"rows negative", R"({"session_id":1,"rows":-1,"cols":80})",
         fails("invalid value: integer `-1`, expected u16")},
        {"cols absent", R"({"session_id":1,"rows":24})", fails("missing field `cols`")},
        {"array form", "[1,24,80]", SizeEvent{1, 24, 80}},
        {"short array", "[1,24]",
         fails("invalid length 2, expected struct SizeEvent with 3 elements")},
    });
    // An optional field is empty in the same way whether it is absent, null or cut off the end of
    // the array form. 4294967296 is one past the u32 range and would become 0 if truncated. Digits
    // inside a string are not converted.
    expect_decodes<Spawned>({
        {"pid absent", R"({"session_id":1})", Spawned{1, std::nullopt}},
        {"pid null", R"({"session_id":1,"pid":null})", Spawned{1, std::nullopt}},
        {"largest u32", R"({"session_id":1,"pid":4294967295})", Spawned{1, 4294967295u}},
        {"pid beyond u32", R"({"session_id":1,"pid":4294967296})",
         fails("invalid value: integer `4294967296`, expected u32")},
        {"pid string", R"({"session_id":1,"pid":"12"})",
         fails(R"(invalid type: string "12", expected u32)")},
        {"array form without pid", "[1]", Spawned{1, std::nullopt}},
    });
    // Both ends of i32 are tried with the value just outside each. 2147483648 squeezed into 32
    // bits would turn into the smallest i32. An exit code of -1 is a real value and must stay
    // distinct from the empty optional that null gives.
    expect_decodes<ExitEvent>({
        {"code -1", R"({"session_id":1,"code":-1})", ExitEvent{1, -1}},
        {"smallest i32", R"({"session_id":1,"code":-2147483648})", ExitEvent{1, INT32_MIN}},
        {"largest i32", R"({"session_id":1,"code":2147483647})", ExitEvent{1, INT32_MAX}},
        {"code beyond i32", R"({"session_id":1,"code":2147483648})",
         fails("invalid value: integer `2147483648`, expected i32")},
        {"code below i32", R"({"session_id":1,"code":-2147483649})",
         fails("invalid value: integer `-2147483649`, expected i32")},
        {"code with a fraction", R"({"session_id":1,"code":1.5})",
         fails("invalid type: floating point `1.5`, expected i32")},
        {"code null", R"({"session_id":1,"code":null})", ExitEvent{1, std::nullopt}},
    });
}

TEST(SessionRecordsDecode, SmallRecords) {
    expect_decodes<OutputEvent>({
        {"base64 is not the catalogue's business", R"({"session_id":1,"seq":0,"data_b64":"!!"})",
         OutputEvent{1, 0, "!!"}},
        {"data_b64 absent", R"({"session_id":1,"seq":0})", fails("missing field `data_b64`")},
    });
    expect_decodes<DisplacedEvent>({
        {"object", R"({"by":"ann","session_id":2})", DisplacedEvent{2, "ann"}},
        {"by absent", R"({"session_id":2})", fails("missing field `by`")},
    });
    // For a record with a single field the length message says "1 element" in the singular. Too
    // many elements gives a different message, which states the length found but not the length
    // wanted.
    expect_decodes<ViewerEvictedEvent>({
        {"array form", "[4]", ViewerEvictedEvent{4}},
        {"empty array", "[]",
         fails("invalid length 0, expected struct ViewerEvictedEvent with 1 element")},
        {"long array", "[4,5]", fails("invalid length 2, expected fewer elements in array")},
    });
    // `[1]` is refused because op_id, the second field, is required, yet the message counts all 3
    // fields, including the flag that could have been left out. A payload that is neither object
    // nor array is refused by naming the struct it should have been.
    expect_decodes<AppliedEvent>({
        {"default flag", R"({"session_id":1,"op_id":2})", AppliedEvent{1, 2, false}},
        {"flag", R"({"session_id":1,"op_id":2,"applied_now":true})", AppliedEvent{1, 2, true}},
        {"op_id absent", R"({"session_id":1})", fails("missing field `op_id`")},
        {"short array", "[1]",
         fails("invalid length 1, expected struct AppliedEvent with 3 elements")},
        {"not a record", "1.5",
         fails("invalid type: floating point `1.5`, expected struct AppliedEvent")},
    });
    // Null is accepted for `class` and retry_after_secs, which are optional, but not for detail,
    // which merely defaults to an empty string when absent.
    expect_decodes<PairJoinReply>({
        {"only ok", R"({"ok":false})", PairJoinReply{false, std::nullopt, std::nullopt, ""}},
        {"everything", R"({"ok":true,"class":"busy","retry_after_secs":30,"detail":"later"})",
         PairJoinReply{true, "busy", 30, "later"}},
        {"optionals null", R"({"ok":true,"class":null,"retry_after_secs":null})",
         PairJoinReply{true, std::nullopt, std::nullopt, ""}},
        {"ok absent", R"({"class":"x"})", fails("missing field `ok`")},
        {"detail null", R"({"ok":true,"detail":null})",
         fails("invalid type: null, expected a string")},
        {"retry negative", R"({"ok":true,"retry_after_secs":-5})",
         fails("invalid value: integer `-5`, expected u64")},
    });
}

TEST(SessionRecordsDecode, SessionsAndTheirList) {
    // endpoint and resume_seq may be absent but not null, while controller_by may be either. A
    // change that made null mean "use the default" would break the two failing rows.
    expect_decodes<SessionInfo>({
        {"only session_id", R"({"session_id":1})", SessionInfo{1, "", 0, std::nullopt}},
        {"everything", R"({"session_id":1,"endpoint":"tty","resume_seq":7,"controller_by":"ann"})",
         SessionInfo{1, "tty", 7, "ann"}},
        {"endpoint null", R"({"session_id":1,"endpoint":null})",
         fails("invalid type: null, expected a string")},
        {"resume_seq null", R"({"session_id":1,"resume_seq":null})",
         fails("invalid type: null, expected u64")},
        {"controller_by null", R"({"session_id":1,"controller_by":null})",
         SessionInfo{1, "", 0, std::nullopt}},
    });
    // Each element follows the SessionInfo rules by itself, so object and array forms can mix in
    // one list and `[9]` takes defaults for the rest. Decoding stops at the first bad element:
    // with -2 followed by `{}`, the error is about -2, not the missing session_id. In
    // `[[{"session_id":5}]]` the outer array is the reply and the inner one its list, so `[]` is
    // an empty reply while `[[]]` inside `sessions` is a list with one element that is too short.
    expect_decodes<SessionsReply>({
        {"empty object", "{}", SessionsReply{}},
        {"empty list", R"({"sessions":[]})", SessionsReply{}},
        {"elements in order, object and array form",
         R"({"sessions":[{"session_id":2},[1,"tty",3,"ann"],[9]]})",
         SessionsReply{{SessionInfo{2, "", 0, std::nullopt}, SessionInfo{1, "tty", 3, "ann"},
                        SessionInfo{9, "", 0, std::nullopt}}}},
        {"element without session_id fails the whole",
         R"({"sessions":[{"session_id":2},{"endpoint":"x"}]})",
         fails("missing field `session_id`")},
        {"first failing element ends it", R"({"sessions":[{"session_id":-2},{}]})",
         fails("invalid value: integer `-2`, expected u64")},
        {"element of another type", R"({"sessions":["x"]})",
         fails(R"(invalid type: string "x", expected struct SessionInfo)")},
        {"short element", R"({"sessions":[[]]})",
         fails("invalid length 0, expected struct SessionInfo with 4 elements")},
        {"sessions null", R"({"sessions":null})", fails("invalid type: null, expected a sequence")},
        {"sessions a map", R"({"sessions":{}})", fails("invalid type: map, expected a sequence")},
        {"array form, empty", "[]", SessionsReply{}},
        {"array form", R"([[{"session_id":5}]])",
         SessionsReply{{SessionInfo{5, "", 0, std::nullopt}}}},
    });
}

// Takes the outcome by value, so the shared constants below are copied and only the copy is moved
// from.
SubscribedReply subscribed(std::uint64_t session_id, SubscribeOutcome outcome) {
    return SubscribedReply{session_id, std::move(outcome)};
}

const SubscribeOutcome CONTROLLER{SubscribeOutcome::Controller{}};
const SubscribeOutcome VIEWER{SubscribeOutcome::Viewer{}};
// Declared here after the viewer, but on the wire its index is 3; index 2 belongs to the busy
// outcome.
const SubscribeOutcome TOOK_CONTROL{SubscribeOutcome::TookControl{}};

// The one outcome that carries data. The name it holds is read from, and written to, the `by`
// member beside `role`, not a nested object.
SubscribeOutcome busy(std::string by) {
    return SubscribeOutcome{SubscribeOutcome::BusyControlled{std::move(by)}};
}

TEST(SubscribedReplyDecode, Outcomes) {
    // A role may be given by spelling or by index, and the two must agree: 0 to 3 stand for
    // controller, viewer, busy_controlled and took_control. `by` is looked at only once the role
    // turns out to be busy_controlled, which is why a number there does no harm to a controller.
    expect_decodes<SubscribedReply>({
        {"viewer", R"({"session_id":3,"role":"viewer"})", subscribed(3, VIEWER)},
        {"controller", R"({"session_id":3,"role":"controller"})", subscribed(3, CONTROLLER)},
        {"took_control", R"({"session_id":3,"role":"took_control"})", subscribed(3, TOOK_CONTROL)},
        {"busy_controlled", R"({"session_id":7,"role":"busy_controlled","by":"ann"})",
         subscribed(7, busy("ann"))},
        {"member order does not matter", R"({"by":"ann","role":"busy_controlled","session_id":7})",
         subscribed(7, busy("ann"))},
        {"extra members ignored", R"({"session_id":3,"x":[1],"role":"viewer","y":null})",
         subscribed(3, VIEWER)},
        {"by unchecked for other variants", R"({"session_id":3,"role":"controller","by":5})",
         subscribed(3, CONTROLLER)},
        {"extra members beside by ignored",
         R"({"session_id":3,"role":"busy_controlled","by":"","z":{}})", subscribed(3, busy(""))},
        {"index 0", R"({"session_id":3,"role":0})", subscribed(3, CONTROLLER)},
        {"index 1", R"({"session_id":3,"role":1})", subscribed(3, VIEWER)},
        {"index 2", R"({"session_id":3,"role":2,"by":"bo"})", subscribed(3, busy("bo"))},
        {"index 3", R"({"session_id":3,"role":3})", subscribed(3, TOOK_CONTROL)},
    });
}

TEST(SubscribedReplyDecode, Failures) {
    // The names are listed in index order, so adding or moving an outcome changes this text as
    // well as the index rows.
    const std::string expected_role =
        "expected one of `controller`, `viewer`, `busy_controlled`, `took_control`";
    // Several rows hold two faults to pin down which is reported. session_id is settled first,
    // whatever the member order: with role "nope" and session_id -1, the error is about -1. Then
    // comes role, then `by`. Index 4 is an invalid value because it is an integer past the last
    // variant, but -1 and 1.0 are invalid types, since they cannot be an index at all. The array
    // form, which other records accept, is refused here.
    expect_decodes<SubscribedReply>({
        {"spelling is case-sensitive", R"({"session_id":3,"role":"Viewer"})",
         fails("unknown variant `Viewer`, " + expected_role)},
        {"empty spelling", R"({"session_id":3,"role":""})",
         fails("unknown variant ``, " + expected_role)},
        {"index 4", R"({"session_id":3,"role":4})",
         fails("invalid value: integer `4`, expected variant index 0 <= i < 4")},
        {"negative index", R"({"session_id":3,"role":-1})",
         fails("invalid type: integer `-1`, expected variant identifier")},
        {"index with a fraction", R"({"session_id":3,"role":1.0})",
         fails("invalid type: floating point `1.0`, expected variant identifier")},
        {"role null", R"({"session_id":3,"role":null})",
         fails("invalid type: null, expected variant identifier")},
        {"role a map", R"({"session_id":3,"role":{"viewer":null}})",
         fails("invalid type: map, expected variant identifier")},
        {"busy without by", R"({"session_id":3,"role":"busy_controlled"})",
         fails("missing field `by`")},
        {"busy with by a number", R"({"session_id":3,"role":"busy_controlled","by":5})",
         fails("invalid type: integer `5`, expected a string")},
        {"busy with by null", R"({"session_id":3,"role":2,"by":null})",
         fails("invalid type: null, expected a string")},
        {"role absent", R"({"session_id":3,"by":"ann"})", fails("missing field `role`")},
        {"both absent", R"({"by":"ann"})", fails("missing field `session_id`")},
        {"missing session_id before a bad role", R"({"role":"nope"})",
         fails("missing field `session_id`")},
        {"missing session_id before a missing by", R"({"role":"busy_controlled"})",
         fails("missing field `session_id`")},
        {"bad session_id ends it at once", R"({"role":"nope","session_id":-1})",
         fails("invalid value: integer `-1`, expected u64")},
        {"session_id null", R"({"session_id":null,"role":"viewer"})",
         fails("invalid type: null, expected u64")},
        {"array form refused", R"([3,"viewer"])",
         fails("invalid type: sequence, expected struct SubscribedReply")},
        {"null payload", "null", fails("invalid type: null, expected struct SubscribedReply")},
    });
}

TEST(SubscribedReplyDecode, HandBuiltSignedIntegers) {
    // Both numbers are stored explicitly as signed integers. A decoder that accepted only the
    // unsigned kind for a u64 or a variant index would refuse 2 and 8 here, although neither is
    // negative.
    const boost::json::object payload{
        {"role", std::int64_t{2}}, {"session_id", std::int64_t{8}}, {"by", "cy"}};
    EXPECT_EQ(decode_record<SubscribedReply>(payload), subscribed(8, busy("cy")));
}

TEST(SubscribedReplyEncode, OutcomeStandsBesideSessionId) {
    const struct {
        SubscribedReply reply;
        const char* text;
    } cases[] = {
        {subscribed(3, CONTROLLER), R"({"session_id":3,"role":"controller"})"},
        {subscribed(3, VIEWER), R"({"session_id":3,"role":"viewer"})"},
        {subscribed(7, busy("ann")), R"({"session_id":7,"role":"busy_controlled","by":"ann"})"},
        {subscribed(3, TOOK_CONTROL), R"({"session_id":3,"role":"took_control"})"},
    };
    // The comparison is on text, so it also fixes the order session_id, role, by. Encoding uses
    // the spelling for role, never the index, and writes `by` only for the busy outcome.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(encode_record(c.reply)), c.text);
    }
}

}  // namespace
}  // namespace qel::ipc
