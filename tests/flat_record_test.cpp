// Envelopes of plain members read from their bytes, without a JSON document:
// the shape the reader thread lets through undecoded must be an envelope,
// and the intake's reading of it must be the general reading's, event for
// event, error for error, counter for counter. A body the shape does not
// cover, or a payload its record's decoder might answer differently, is left
// to the general reading.

#include "msg/flat_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

#include "frame/envelope_reader.hpp"
#include "support/intake_readings.hpp"
#include "support/printers.hpp"
#include "support/record_generator.hpp"

namespace qel::ipc {
namespace {

using testing::Accepted;
using testing::read_as_the_brain_does;
using testing::read_general;
using testing::Reading;

// Two intakes fed the same bodies, one as the brain reads them and one the
// general way, compared after every body.
class BothReadings {
  public:
    // Whether the brain's reading took the body from its bytes.
    bool feed(std::string_view body) {
        SCOPED_TRACE(std::string(body));
        // What the reader lets through undecoded is an envelope.
        if (flat::has_shape(body)) {
            EXPECT_TRUE(surely_an_envelope(body));
            EXPECT_TRUE(decode_envelope(body).has_value());
        }
        const Reading got = read_as_the_brain_does(brain_, body);
        const Accepted want = read_general(general_, body);
        EXPECT_EQ(got.outcome, want);
        EXPECT_EQ(brain_.counts(), general_.counts());
        EXPECT_EQ(brain_.next_output_seq(), general_.next_output_seq());
        EXPECT_EQ(brain_.stream_next_seq(), general_.stream_next_seq());
        EXPECT_EQ(brain_.presence_next_seq(), general_.presence_next_seq());
        return got.from_bytes;
    }

  private:
    EventIntake brain_;
    EventIntake general_;
};

std::string envelope_text(std::string_view kind, std::string_view payload) {
    return std::string(R"({"protocol_version":1,"kind":")") + std::string(kind) +
           R"(","payload":)" + std::string(payload) + "}";
}

std::string opened(std::string_view payload) {
    return envelope_text("net-stream-opened", payload);
}

// Whether a body has the shape, and whether the intake then reads it from
// its bytes (rather than leaving it to the general reading).
struct Row {
    const char* name;
    std::string body;
    bool shape;
    bool from_bytes;
};

std::vector<Row> rows() {
    std::string seventeen = "{";
    for (int i = 0; i < 17; ++i)
        seventeen += (i ? "," : "") + std::string("\"x") + std::to_string(i) + "\":1";
    seventeen += R"(,"stream_id":7,"conn_id":1})";
    std::string sixteen = R"({"stream_id":7,"conn_id":1)";
    for (int i = 0; i < 14; ++i)
        sixteen += ",\"x" + std::to_string(i) + "\":1";
    sixteen += "}";
    return {
        {"the answer as written", opened(R"({"stream_id":7,"conn_id":1,"applied_now":false})"),
         true, true},
        {"with op_id", opened(R"({"stream_id":7,"conn_id":1,"op_id":3,"applied_now":true})"), true,
         true},
        {"op_id null", opened(R"({"stream_id":7,"conn_id":1,"op_id":null})"), true, true},
        {"members in another order", opened(R"({"conn_id":1,"applied_now":true,"stream_id":7})"),
         true, true},
        {"a member no field has", opened(R"({"stream_id":7,"conn_id":1,"extra":"x"})"), true, true},
        {"a member no field has, twice",
         opened(R"({"stream_id":7,"conn_id":1,"extra":"x","extra":2})"), true, true},
        {"largest 19 digits", opened(R"({"stream_id":9999999999999999999,"conn_id":0})"), true,
         true},
        {"sixteen members", opened(sixteen), true, true},
        {"a text of 200 bytes",
         envelope_text("error", R"({"message":")" + std::string(200, 'm') + R"("})"), true, true},
        // The shape, but a payload the decoder may refuse: left to it.
        {"a default field null", opened(R"({"stream_id":7,"conn_id":1,"applied_now":null})"), true,
         false},
        {"a required field missing", opened(R"({"stream_id":7})"), true, false},
        {"a member twice", opened(R"({"stream_id":7,"conn_id":1,"stream_id":8})"), true, false},
        {"negative for unsigned", opened(R"({"stream_id":-1,"conn_id":1})"), true, false},
        {"a text for a number", opened(R"({"stream_id":"7","conn_id":1})"), true, false},
        {"a number for a boolean", opened(R"({"stream_id":7,"conn_id":1,"applied_now":1})"), true,
         false},
        {"a kind nobody knows", envelope_text("no-such-kind", R"({"a":1})"), true, false},
        {"a kind the brain sends", envelope_text("net-stream-open", R"({"conn_id":1})"), true,
         false},
        {"empty payload", opened("{}"), true, false},
        // Not the shape.
        {"seventeen members", opened(seventeen), false, false},
        {"20 digits", opened(R"({"stream_id":18446744073709551615,"conn_id":1})"), false, false},
        {"leading zero", opened(R"({"stream_id":07,"conn_id":1})"), false, false},
        {"minus zero", opened(R"({"stream_id":-0,"conn_id":1})"), false, false},
        {"fraction", opened(R"({"stream_id":7.0,"conn_id":1})"), false, false},
        {"exponent", opened(R"({"stream_id":7e0,"conn_id":1})"), false, false},
        {"white space", opened(R"({"stream_id":7, "conn_id":1})"), false, false},
        {"escape in a text", envelope_text("error", R"({"message":"a\"b"})"), false, false},
        {"escape in a key", opened(R"({"stream\u005fid":7,"conn_id":1})"), false, false},
        {"non-ASCII text", envelope_text("error", "{\"message\":\"\xc3\xa9\"}"), false, false},
        {"control byte in a text", envelope_text("error", "{\"message\":\"a\tb\"}"), false, false},
        {"nested object", opened(R"({"stream_id":7,"conn_id":1,"x":{}})"), false, false},
        {"nested array", opened(R"({"stream_id":7,"conn_id":1,"x":[]})"), false, false},
        {"array payload", opened("[7,1]"), false, false},
        {"null payload", opened("null"), false, false},
        {"no payload", R"({"protocol_version":1,"kind":"net-stream-opened"})", false, false},
        {"version 2",
         R"({"protocol_version":2,"kind":"net-stream-opened","payload":{"stream_id":7,"conn_id":1}})",
         false, false},
        {"a space after", opened(R"({"stream_id":7,"conn_id":1})") + " ", false, false},
        {"cut short", opened(R"({"stream_id":7,"conn_id":1})").substr(0, 60), false, false},
        {"truex", opened(R"({"stream_id":7,"conn_id":1,"applied_now":truex})"), false, false},
        {"a trailing comma", opened(R"({"stream_id":7,"conn_id":1,})"), false, false},
        {"no body", "", false, false},
    };
}

TEST(FlatRecords, TheShapeAndWhatIsReadFromIt) {
    BothReadings both;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(flat::has_shape(row.body), row.shape);
        flat::Body parsed;
        EXPECT_EQ(flat::parse(row.body, parsed), row.shape);
        EXPECT_EQ(both.feed(row.body), row.from_bytes);
    }
}

TEST(FlatRecords, TheMembersPointIntoTheBody) {
    const std::string body = opened(R"({"stream_id":7,"conn_id":-12,"op_id":null,"x":"yz",)"
                                    R"("t":true,"f":false})");
    flat::Body parsed;
    ASSERT_TRUE(flat::parse(body, parsed));
    EXPECT_EQ(parsed.kind, "net-stream-opened");
    const std::array<std::pair<std::string_view, flat::Scalar>, 6> want = {{
        {"stream_id", flat::Scalar::Integer},
        {"conn_id", flat::Scalar::Integer},
        {"op_id", flat::Scalar::Null},
        {"x", flat::Scalar::Text},
        {"t", flat::Scalar::True},
        {"f", flat::Scalar::False},
    }};
    ASSERT_EQ(parsed.payload().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(parsed.payload()[i].key, want[i].first);
        EXPECT_EQ(parsed.payload()[i].type, want[i].second);
    }
    EXPECT_EQ(parsed.payload()[1].text, "-12");
    EXPECT_EQ(parsed.payload()[3].text, "yz");
    EXPECT_GE(parsed.payload()[3].text.data(), body.data());
    EXPECT_LT(parsed.payload()[3].text.data(), body.data() + body.size());
}

// Every kind the broker sends, with random records (extreme integers,
// non-ASCII and escaped texts, absent optionals, nested values): as the
// encoder writes them, and with each byte in turn replaced by one that
// breaks or bends the shape.
TEST(FlatRecords, EveryKindAgreesWithTheGeneralReading) {
    testing::Generator gen(0x666c6174);
    BothReadings both;
    std::size_t written = 0;
    std::size_t written_taken = 0;
    for_each_record(BrokerToBrainRecords{}, [&]<class R>() {
        SCOPED_TRACE(std::string(R::KIND));
        for (int round = 0; round < 200; ++round) {
            const auto body =
                encode_envelope(Envelope(std::string(R::KIND), encode_record(gen.make<R>())));
            ASSERT_TRUE(body) << body.error().message();
            ++written;
            if (both.feed(*body))
                ++written_taken;
            if (round % 20 != 0)
                continue;
            for (std::size_t at = 0; at < body->size(); ++at) {
                for (const char stranger :
                     {' ', '"', '\\', '-', '0', '9', '{', '[', ',', '}', 'n', '\x80'}) {
                    std::string changed = *body;
                    changed[at] = stranger;
                    both.feed(changed);
                }
                std::string shorter = *body;
                shorter.erase(at, 1);
                both.feed(shorter);
            }
        }
    });
    // Records of plain members with plain texts have the shape as written:
    // a good share of them here, whatever the rest of the catalogue holds.
    EXPECT_GT(written_taken, written / 10) << written_taken << " of " << written;
}

bool has_twenty_digits(std::string_view text) {
    std::size_t run = 0;
    for (const char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run == 20)
            return true;
    }
    return false;
}

// The writer gives exactly the general encoder's bytes wherever it writes at
// all, for every kind either side sends, and leaves what it refuses as it
// was. What it writes has the shape the readers take.
TEST(FlatRecords, TheWriterWritesWhatTheGeneralEncoderWrites) {
    testing::Generator gen(0x77726974);
    std::size_t made = 0;
    std::size_t written = 0;
    const auto check = [&]<class R>() {
        SCOPED_TRACE(std::string(R::KIND));
        for (int round = 0; round < 300; ++round) {
            const R record = gen.make<R>();
            const auto general =
                encode_envelope(Envelope(std::string(R::KIND), encode_record(record)));
            ASSERT_TRUE(general) << general.error().message();
            std::string out = "before";
            ++made;
            if (!flat::append_envelope(out, record)) {
                EXPECT_EQ(out, "before");
                continue;
            }
            ++written;
            EXPECT_EQ(out, "before" + *general);
            // Save for numbers of 20 digits, which the readers leave to the
            // general reading.
            if (!has_twenty_digits(*general)) {
                EXPECT_TRUE(flat::has_shape(*general)) << *general;
            }
        }
    };
    for_each_record(BrokerToBrainRecords{}, check);
    for_each_record(BrainToBrokerRecords{}, check);
    EXPECT_GT(written, made / 10) << written << " of " << made;
}

TEST(FlatRecords, TheWriterRefusesTextsThatNeedAnEscape) {
    for (const std::string message : {"a\"b", "back\\slash", "tab\there", "\xc3\xa9", "\x7f"}) {
        std::string out;
        EXPECT_FALSE(flat::append_envelope(out, ErrorEvent{message}));
        EXPECT_TRUE(out.empty());
    }
    std::string out;
    ASSERT_TRUE(flat::append_envelope(out, ErrorEvent{"plain text"}));
    EXPECT_EQ(out, R"({"protocol_version":1,"kind":"error","payload":{"message":"plain text"}})");
}

}  // namespace
}  // namespace qel::ipc
