// Network records: JSON value fields kept exactly as given (member order
// included), optional versus required op_id, defaults, and the stream list.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <qel/ipc/msg/record_json.hpp>

#include "support/msg_cases.hpp"

namespace qel::ipc {
namespace {

using testing::expect_decodes;
using testing::fails;
using testing::json;
using testing::text_of;

// Builds the expected record for rows that differ only in remote_id_hex or address. conn_id is 1
// throughout, op_id stays empty and applied_now false, the values an input without them must
// decode to. With no addr the field is JSON null, so one call covers both an absent address and an
// explicit null.
NetDialed dialed(std::string remote, JsonValue addr = nullptr) {
    return NetDialed{1, std::move(remote), std::nullopt, false, std::move(addr)};
}

TEST(NetDialedDecode, Table) {
    // In the array form trailing fields with a default may be left out: `[1,"ab"]` fills in the
    // last three. `[1]` stops before the required remote_id_hex, and its message gives the full
    // count of 5, not the 2 that would do. Six elements fail although the first five would decode.
    expect_decodes<NetDialed>({
        {"required fields only", R"({"conn_id":1,"remote_id_hex":"ab"})", dialed("ab")},
        {"hex text is not checked", R"({"conn_id":1,"remote_id_hex":"xyz!"})", dialed("xyz!")},
        {"explicit null address", R"({"conn_id":1,"remote_id_hex":"ab","remote_addr":null})",
         dialed("ab")},
        {"remote_id_hex absent", R"({"conn_id":1,"op_id":2})",
         fails("missing field `remote_id_hex`")},
        {"array form, short", R"([1,"ab"])", dialed("ab")},
        {"array form, full", R"([1,"ab",4,true,{"ip":"::1"}])",
         NetDialed{1, "ab", 4, true, json(R"({"ip":"::1"})")}},
        {"array form, too short", "[1]",
         fails("invalid length 1, expected struct NetDialed with 5 elements")},
        {"array form, too long", R"([1,"ab",4,true,null,0])",
         fails("invalid length 6, expected fewer elements in array")},
    });
}

// JsonValue equality ignores member order, so order is checked on the text
// (written the way the serializer writes numbers, 1.5E0).
TEST(NetDialedDecode, AddressKeptUnchanged) {
    // The two bare integers are the largest u64 and the smallest i64; passing either through a
    // double would change its digits. In the first object `z` stands before `a`, so sorting the
    // members would show in the text.
    const char* addresses[] = {
        R"({"z":1,"a":[true,null,{"y":"é","b":-2}],"m":1.5E0})",
        R"([3,"x",{}])",
        "18446744073709551615",
        "-9223372036854775808",
        R"("10.0.0.1:7000")",
        "false",
        "{}",
    };
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        // remote_addr comes first here but last in the encoded text expected below: the record's
        // own members are written in declared order, while those inside the address keep theirs.
        const std::string payload =
            std::string(R"({"remote_addr":)") + address + R"(,"conn_id":1,"remote_id_hex":"ab"})";
        const auto decoded = decode_record<NetDialed>(json(payload));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(text_of(decoded->remote_addr), address);
        // The empty op_id is left out of the text, while applied_now is written even at its
        // default of false.
        EXPECT_EQ(
            text_of(encode_record(*decoded)),
            std::string(R"({"conn_id":1,"remote_id_hex":"ab","applied_now":false,"remote_addr":)") +
                address + "}");
    }
}

TEST(NetworkRecordsDecode, Table) {
    expect_decodes<NetSent>({
        {"op_id required here", R"({"stream_id":1})", fails("missing field `op_id`")},
        {"default flag", R"({"stream_id":1,"op_id":2})", NetSent{1, 2, false}},
    });
    // `2.5` is refused for its type before any range matters, so it is never cut down to 2.
    expect_decodes<NetStreamData>({
        {"base64 is not the catalogue's business", R"({"stream_id":1,"seq":2,"data_b64":"a b"})",
         NetStreamData{1, 2, "a b"}},
        {"seq with a fraction", R"({"stream_id":1,"seq":2.5,"data_b64":""})",
         fails("invalid type: floating point `2.5`, expected u64")},
    });
    expect_decodes<NetStreamEof>({
        {"object", R"({"next_seq":9,"stream_id":1})", NetStreamEof{1, 9}},
        {"next_seq absent", R"({"stream_id":1})", fails("missing field `next_seq`")},
    });
    // Absent and null differ for conn_count: absent gives 0, but null is an error because the
    // field has a default without being optional. An absent addr becomes JSON null, and an absent
    // node_id_hex an empty optional.
    expect_decodes<NetStatusReply>({
        {"only enabled", R"({"enabled":true})", NetStatusReply{true, std::nullopt, nullptr, 0}},
        {"everything", R"({"enabled":false,"node_id_hex":"0f","addr":[1],"conn_count":3})",
         NetStatusReply{false, "0f", json("[1]"), 3}},
        {"enabled absent", R"({"conn_count":3})", fails("missing field `enabled`")},
        {"conn_count null", R"({"enabled":true,"conn_count":null})",
         fails("invalid type: null, expected u64")},
        {"enabled a string", R"({"enabled":"yes"})",
         fails(R"(invalid type: string "yes", expected a boolean)")},
    });
    expect_decodes<NetPresenceEvent>({
        {"seq 0", R"({"seq":0,"kind":"up","conn_id":1,"remote_id_hex":"ab"})",
         NetPresenceEvent{0, "up", 1, "ab"}},
        {"kind absent", R"({"seq":0,"conn_id":1,"remote_id_hex":"ab"})",
         fails("missing field `kind`")},
    });
}

// Fixes conn_id 2, remote_id_hex "ab" and next_seq 7, so expected streams differ only in id and
// flags. Inputs compared with it must carry those same three values.
NetStreamInfo info(std::uint64_t stream_id, bool finished = false, bool initiated_locally = false) {
    return NetStreamInfo{stream_id, 2, "ab", 7, finished, initiated_locally};
}

TEST(NetStreamsDecode, Table) {
    // Three elements are one short, because next_seq, the fourth field, is required. The two flags
    // after it may be missing, as the four-element arrays in the next table show.
    expect_decodes<NetStreamInfo>({
        {"required fields only", R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":7})",
         info(1)},
        {"flags",
         R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":7,"finished":true,"initiated_locally":true})",
         info(1, true, true)},
        {"finished null",
         R"({"stream_id":1,"conn_id":2,"remote_id_hex":"ab","next_seq":7,"finished":null})",
         fails("invalid type: null, expected a boolean")},
        {"short array", R"([1,2,"ab"])",
         fails("invalid length 3, expected struct NetStreamInfo with 6 elements")},
    });
    // One bad element fails the whole reply, even after a good one. `{"stream_id":3}` lacks three
    // required fields, and the error names conn_id, the first of them in declared order. streams
    // itself has a default, so neither `{}` nor `[]` lacks anything.
    expect_decodes<NetStreamsReply>({
        {"empty object", "{}", NetStreamsReply{}},
        {"array element like the object form",
         R"({"streams":[[1,2,"ab",7],{"stream_id":3,"conn_id":2,"remote_id_hex":"ab","next_seq":7,"finished":true}]})",
         NetStreamsReply{{info(1), info(3, true)}}},
        {"element missing a field", R"({"streams":[[1,2,"ab",7],{"stream_id":3}]})",
         fails("missing field `conn_id`")},
        {"array form may be empty", "[]", NetStreamsReply{}},
        {"streams a string", R"({"streams":"none"})",
         fails(R"(invalid type: string "none", expected a sequence)")},
    });
}

}  // namespace
}  // namespace qel::ipc
