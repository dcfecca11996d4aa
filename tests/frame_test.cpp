// Envelope and Hello records: their JSON text, the decoding rules and their
// failure texts, the handshake refusals and validate_hello.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/frame/json.hpp>

#include "frame/envelope_reader.hpp"
#include "support/printers.hpp"

namespace qel::ipc {
namespace {

// Builds the expected failure for the envelope tables. The ErrorKind is fixed to InvalidData, so a
// row names only the message, and the comparison still checks both.
IoResult<Envelope> invalid(std::string message) {
    return std::unexpected(IoError{ErrorKind::InvalidData, std::move(message)});
}

// Turns JSON text into a value for a table row. The text must be well formed: value() throws on a
// failed parse, which ends the test that is building its table rather than failing one row.
JsonValue parsed(std::string_view text) {
    return parse_json(text).value();
}

// The protocol version stands twice in this text, once for the envelope and once inside the Hello
// payload. Both are written as a literal 1 here, so a change of PROTOCOL_VERSION has to be
// followed by hand in this text and in the tables below.
TEST(EnvelopeEncoding, HelloEnvelopeIsTheExampleText) {
    const Envelope envelope("hello", hello_to_json(Hello(Role::Brain)));
    // The constructor without a version argument fills in PROTOCOL_VERSION. Rows that need another
    // version pass it as the first argument.
    EXPECT_EQ(envelope.protocol_version, PROTOCOL_VERSION);
    EXPECT_EQ(
        encode_envelope(envelope),
        R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})");
}

// Encoding writes version, kind and payload in that order. A null payload is written as
// "payload":null and not left out, although the decoder takes a missing payload as null as well.
TEST(EnvelopeEncoding, MembersInFixedOrderAndNullPayloadWritten) {
    struct Case {
        const char* name;
        Envelope envelope;
        std::string text;
    };
    // The second row uses version 7 to show that the number comes from the envelope and not from
    // the constant. The third has keys z, a, m, so an encoder that sorted keys would write a first
    // and fail.
    const Case cases[] = {
        {"null payload", Envelope("ping", nullptr),
         R"({"protocol_version":1,"kind":"ping","payload":null})"},
        {"kind escaped", Envelope(7, "a\"b\\c\n", boost::json::array{1, -2, "s"}),
         R"({"protocol_version":7,"kind":"a\"b\\c\n","payload":[1,-2,"s"]})"},
        {"payload members keep insertion order",
         Envelope("x", boost::json::object{{"z", 1}, {"a", true}, {"m", "s"}}),
         R"({"protocol_version":1,"kind":"x","payload":{"z":1,"a":true,"m":"s"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_envelope(c.envelope), c.text);
    }
}

// JSON has no spelling for infinity or NaN, so encoding has to fail rather than write a token that
// no reader could take. The number sits inside an object, which shows that the check reaches into
// the payload.
TEST(EnvelopeEncoding, NonFiniteNumberIsRefused) {
    EXPECT_EQ(encode_envelope(Envelope(
                  "x", boost::json::object{{"f", std::numeric_limits<double>::infinity()}})),
              std::unexpected(IoError{ErrorKind::InvalidData,
                                      "cannot encode a NaN or infinite number as JSON"}));
}

// The body is UTF-8: a kind, string or key that is not is refused with the
// place it stands, rather than sent for the reader to choke on.
TEST(EnvelopeEncoding, TextThatIsNotUtf8IsRefused) {
    using boost::json::array;
    using boost::json::object;
    // The message is compared in full, because it carries the place of the fault: the kind itself
    // with its bad bytes escaped, or a path into the payload.
    struct Case {
        const char* name;
        Envelope envelope;
        std::string message;
    };
    // Puts the bad byte at offset 40 with 40 good bytes after it, so a check that looks only at
    // the start or the end of a string would miss it.
    const std::string long_ascii(40, 'a');
    // Paths are JSON Pointers: "" is the payload itself, and within a key / becomes ~1 and ~
    // becomes ~0. In the deep row, element 1 of the array, key a/b~ and element 1 below it give
    // /1/a~1b~0/1. A bad key cannot be printed in a path, so the message names the object that
    // holds it. The byte sequences cover a truncated character, a stray continuation byte, an
    // overlong form, a surrogate and a code point above U+10FFFF.
    const Case cases[] = {
        {"kind", Envelope("k\xFF", nullptr), R"(kind "k\xff" is not valid UTF-8)"},
        {"kind cut short", Envelope("ok\xE2\x82", nullptr),
         R"(kind "ok\xe2\x82" is not valid UTF-8)"},
        {"payload member", Envelope("k", object{{"by", "\xC3("}}),
         R"(payload string at "/by" is not valid UTF-8)"},
        {"whole payload", Envelope("k", "\xED\xA0\x80"),
         R"(payload string at "" is not valid UTF-8)"},
        {"deep, with ~ and / in keys",
         Envelope("k", array{1, object{{"a/b~", array{"ok", "\xC0\xAF"}}}}),
         R"(payload string at "/1/a~1b~0/1" is not valid UTF-8)"},
        {"past the ASCII run", Envelope("k", array{long_ascii + "\x80" + long_ascii}),
         R"(payload string at "/0" is not valid UTF-8)"},
        {"top-level key", Envelope("k", object{{"ok", 1}, {"\xFF", 2}}),
         R"(payload object at "" has a key that is not valid UTF-8)"},
        {"nested key", Envelope("k", object{{"a", array{object{{"\xF4\x90\x80\x80", 1}}}}}),
         R"(payload object at "/a/0" has a key that is not valid UTF-8)"},
        {"first fault in document order", Envelope("k", array{"\xFF", object{{"\xFF", 1}}}),
         R"(payload string at "/0" is not valid UTF-8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_envelope(c.envelope),
                  std::unexpected(IoError{ErrorKind::InvalidData, c.message}));
    }
    // serialize_json makes the same check on a bare value. Only the start of the message differs:
    // "JSON string" where the envelope encoder says "payload string".
    EXPECT_EQ(serialize_json(object{{"x", "\xFF"}}),
              std::unexpected(
                  IoError{ErrorKind::InvalidData, R"(JSON string at "/x" is not valid UTF-8)"}));
}

TEST(EnvelopeEncoding, NonAsciiUtf8IsWrittenAsItIs) {
    const std::string text =
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF" + std::string(40, 'a');
    const Envelope envelope("\xC3\xA9t\xC3\xA9", boost::json::object{{text, text}});
    auto encoded = encode_envelope(envelope);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, "{\"protocol_version\":1,\"kind\":\"\xC3\xA9t\xC3\xA9\",\"payload\":{\"" +
                            text + "\":\"" + text + "\"}}");
    // Decoding the encoded text must give back an equal envelope, which ties the encoder's UTF-8
    // rules to the decoder's.
    EXPECT_EQ(decode_envelope(*encoded), envelope);
}

// A text that decodes, with the envelope it must give. The texts are also fed to the
// EnvelopeReader and EnvelopeShape tests through every_envelope_text, so a row added here widens
// those tests too.
struct AcceptedCase {
    const char* name;
    std::string text;
    Envelope expected;
};

std::vector<AcceptedCase> accepted_envelopes() {
    // The expected result for a missing payload and for an explicit null: the decoder does not
    // tell the two apart.
    const Envelope hello("hello", nullptr);
    const Envelope with_payload("hello", parsed(R"({"protocol_version":1,"role":"brain"})"));
    // Member order does not matter and unknown members are skipped, even when repeated or when
    // they hold a "kind" of their own. The version may be anything from 0 to 4294967295: decoding
    // checks only that it fits a u32, and judging it is left to validate_hello. The array form is
    // positional, and its third element may be left out.
    return {
        {"object in declared order",
         R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
         with_payload},
        {"members in reverse order",
         R"({"payload":{"protocol_version":1,"role":"brain"},"kind":"hello","protocol_version":1})",
         with_payload},
        {"no payload member", R"({"protocol_version":1,"kind":"hello"})", hello},
        {"unknown member holding an array",
         R"({"protocol_version":1,"extra":[1,{"kind":2}],"kind":"hello"})", hello},
        {"unknown member repeated", R"({"x":1,"protocol_version":1,"x":2,"kind":"hello"})", hello},
        {"largest u32 version", R"({"protocol_version":4294967295,"kind":"hello"})",
         Envelope(4294967295u, "hello", nullptr)},
        {"version 0", R"({"protocol_version":0,"kind":"hello"})", Envelope(0, "hello", nullptr)},
        {"array of two", R"([1,"hello"])", hello},
        {"array of three with null", R"([1,"hello",null])", hello},
        {"array of three with payload", R"([1,"hello",{"protocol_version":1,"role":"brain"}])",
         with_payload},
        {"kind with escapes", R"({"protocol_version":1,"kind":"h\u00e9\"\n"})",
         Envelope("h\xc3\xa9\"\n", nullptr)},
        {"white space around tokens", " {\n \"protocol_version\" : 1 ,\t\"kind\":\"hello\" }\n",
         hello},
    };
}

TEST(EnvelopeDecoding, AcceptedForms) {
    for (const auto& c : accepted_envelopes()) {
        SCOPED_TRACE(c.name);
        // Comparing the result with a plain Envelope is true only when decoding succeeded, so no
        // separate check for success is needed.
        EXPECT_EQ(decode_envelope(c.text), c.expected);
    }
}

// Here the expectation is a whole IoResult, so error kind and message are both compared, down to
// the line, column and byte offset where the message has them.
struct RefusedCase {
    const char* name;
    std::string text;
    IoResult<Envelope> expected;
};

std::vector<RefusedCase> refused_envelopes() {
    // Syntax errors and repeated fields carry a position; missing fields, wrong types, wrong
    // values and wrong lengths do not. A repeated field is reported at the closing quote of its
    // second key: in the "kind twice" row that key fills bytes 37 to 42, hence offset 42 and
    // column 43. An integer above u32 is an invalid value, but one beyond 64 bits has already
    // become floating point and so is an invalid type. With both required fields absent,
    // protocol_version is the one named.
    return {
        {"missing kind", R"({"protocol_version":1,"payload":null})",
         invalid("missing field `kind`")},
        {"missing protocol_version", R"({"kind":"hello"})",
         invalid("missing field `protocol_version`")},
        {"empty object", "{}", invalid("missing field `protocol_version`")},
        {"kind twice", R"({"protocol_version":1,"kind":"hello","kind":"x"})",
         invalid("duplicate field `kind` at line 1 column 43 (byte offset 42)")},
        {"protocol_version twice", R"({"protocol_version":1,"protocol_version":1,"kind":"a"})",
         invalid("duplicate field `protocol_version` at line 1 column 40 (byte offset 39)")},
        {"payload twice", R"({"payload":1,"protocol_version":1,"kind":"a","payload":2})",
         invalid("duplicate field `payload` at line 1 column 54 (byte offset 53)")},
        {"negative version", R"({"protocol_version":-1,"kind":"a"})",
         invalid("invalid value: integer `-1`, expected u32")},
        {"version above u32", R"({"protocol_version":4294967296,"kind":"a"})",
         invalid("invalid value: integer `4294967296`, expected u32")},
        {"version with fraction", R"({"protocol_version":1.0,"kind":"a"})",
         invalid("invalid type: floating point `1.0`, expected u32")},
        {"version with exponent", R"({"protocol_version":1e0,"kind":"a"})",
         invalid("invalid type: floating point `1.0`, expected u32")},
        {"version as a string", R"({"protocol_version":"1","kind":"a"})",
         invalid("invalid type: string \"1\", expected u32")},
        {"version beyond 64 bits", R"({"protocol_version":18446744073709551616,"kind":"a"})",
         invalid("invalid type: floating point `1.8446744073709552e+19`, expected u32")},
        {"kind not a string", R"({"protocol_version":1,"kind":5})",
         invalid("invalid type: integer `5`, expected a string")},
        {"a string", R"("hello")",
         invalid("invalid type: string \"hello\", expected struct Envelope")},
        {"a number", "5", invalid("invalid type: integer `5`, expected struct Envelope")},
        {"null", "null", invalid("invalid type: null, expected struct Envelope")},
        {"empty array", "[]",
         invalid("invalid length 0, expected struct Envelope with 3 elements")},
        {"array of one", "[1]",
         invalid("invalid length 1, expected struct Envelope with 3 elements")},
        {"array of four", R"([1,"hello",null,4])",
         invalid("invalid length 4, expected fewer elements in array")},
        {"array with a bad version", R"([-1,"hello"])",
         invalid("invalid value: integer `-1`, expected u32")},
        {"syntax error says where", "{\"protocol_version\":1,\n\"kind\":tru}",
         invalid("invalid literal at line 2 column 8 (byte offset 30)")},
        {"trailing comma", R"({"protocol_version":1,"kind":"a",})",
         invalid("trailing comma at line 1 column 34 (byte offset 33)")},
        {"cut off", R"({"protocol_version":1,"kind":"a",)",
         invalid("incomplete JSON at line 1 column 34 (byte offset 33)")},
        {"second document", R"({"protocol_version":1,"kind":"a"} [])",
         invalid("trailing characters at line 1 column 35 (byte offset 34)")},
        {"number out of range", R"({"protocol_version":1e400,"kind":"a"})",
         invalid("number out of range at line 1 column 26 (byte offset 25)")},
        {"empty text", "", invalid("EOF while parsing a value at line 1 column 1 (byte offset 0)")},
        // The parser is not recursive and stops at 128 levels, whatever the input holds.
        {"nesting of 129 in the payload",
         R"({"protocol_version":1,"kind":"a","payload":)" + std::string(128, '[') +
             std::string(128, ']') + "}",
         invalid("too deep at line 1 column 171 (byte offset 170)")},
        {"nesting of 100000", std::string(100000, '['),
         invalid("too deep at line 1 column 129 (byte offset 128)")},
    };
}

// An exact match on the message means that rewording an error, or moving the point at which the
// parser notices it, shows up here.
TEST(EnvelopeDecoding, RefusedForms) {
    for (const auto& c : refused_envelopes()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_envelope(c.text), c.expected);
    }
}

// Texts beyond the tables, for the shapes a top-level check must tell apart.
std::vector<std::string> more_envelope_texts() {
    // A payload of 2000 small objects, about 80,000 bytes in total, far longer than the other
    // accepted texts.
    std::string long_payload = R"({"protocol_version":1,"kind":"long","payload":[)";
    for (int i = 0; i < 2000; ++i)
        long_payload += R"({"key number )" + std::to_string(i) + R"(":"a value long enough"},)";
    // Each object above is followed by a comma, so a last element is needed before the bracket;
    // without the null the text would be refused for a trailing comma.
    long_payload += "null]}";
    // No expected result is given for these. The tests that use them take decode_envelope as the
    // reference, so accepted and refused texts can stand side by side. Several differ by little:
    // protocol_version_ has one character too many, and 1.7976931348623157e308 is the largest
    // double while 1.7976931348623159e308 lies beyond the range.
    return {
        R"({"\u006bind":"escaped key","protocol_version":1})",
        R"({"protocol_version":1,"kind":"a","payload":[1.5,-2.25e10,{"protocol_version":-1}]})",
        R"({"protocol_version":1,"kind":"a","payload":1.7976931348623157e308})",
        R"({"protocol_version":1,"kind":"a","payload":-1.7976931348623157e308})",
        R"({"protocol_version":1,"kind":"a","payload":1.7976931348623159e308})",
        R"({"protocol_version":1,"kind":"a","payload":{"kind":1,"kind":2}})",
        R"({"protocol_version_":1,"kind":"a"})",
        R"({"protocol_version":1,"kind":"a","a key longer than any of the three":true})",
        R"({"protocol_version":1,"kind":{"nested":"object"}})",
        R"({"protocol_version":[1],"kind":"a"})",
        R"({"protocol_version":null,"kind":"a"})",
        R"({"protocol_version":1,"kind":null})",
        R"({"protocol_version":1,"kind":"a","payload":null,"payload":null})",
        R"({"protocol_version":1,"kind":"a"}x)",
        R"({"protocol_version":1,"kind":"a")",
        R"([[1,"a"]])",
        "true",
        long_payload,
    };
}

// Joins the three sources into one list, built anew on each call. It mixes good and bad texts, so
// a caller must not assume that a text decodes.
std::vector<std::string> every_envelope_text() {
    std::vector<std::string> texts;
    for (const auto& c : accepted_envelopes())
        texts.push_back(c.text);
    for (const auto& c : refused_envelopes())
        texts.push_back(c.text);
    // The loop variable is a non-const reference so that the strings can be moved out of the
    // temporary vector, which lives until the loop ends.
    for (auto& text : more_envelope_texts())
        texts.push_back(std::move(text));
    return texts;
}

TEST(EnvelopeReader, AgreesWithDecodeEnvelope) {
    // One reader serves both passes. Anything left over from an earlier text, such as a fault or a
    // half-read payload, would show as a difference from decode_envelope, which is called afresh
    // for each text.
    EnvelopeReader reader;
    // Twice over, so that each text is also read after every other one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& text : every_envelope_text()) {
            // Only the first 120 characters go into the trace, because some texts run to tens of
            // thousands.
            SCOPED_TRACE(text.substr(0, 120));
            auto view = reader.read(text);
            // The view is turned into an Envelope before the next read, and a failure is carried
            // over as it is. Both outcomes then have the type that decode_envelope returns, so
            // error messages are compared as strictly as values.
            const IoResult<Envelope> got =
                view ? IoResult<Envelope>(view->to_envelope()) : std::unexpected(view.error());
            EXPECT_EQ(got, decode_envelope(text));
        }
    }
}

// The envelope made by to_envelope must own its data. It is taken first, the reader is then reused
// and cleared, and only afterwards is the envelope compared.
TEST(EnvelopeReader, AnEnvelopeTakenOutOutlivesTheReadsAfterIt) {
    EnvelopeReader reader;
    // The kind and the nested string are long, and the payload has several levels. Short strings
    // could be held inside the objects themselves and would not show whether longer data still
    // pointed into the reader.
    const std::string first =
        R"({"protocol_version":1,"kind":"a kind longer than a short string",)"
        R"("payload":{"nested":[1,"a string long enough to be stored apart",{"k":null}]}})";
    auto view = reader.read(first);
    ASSERT_TRUE(view) << view.error();
    const Envelope kept = view->to_envelope();
    // The results are dropped on purpose: these reads, failed ones included, serve only to make
    // the reader overwrite whatever it holds.
    for (const auto& text : every_envelope_text())
        (void)reader.read(text);
    reader.clear();
    // The expected value is decoded again from the first text, so it shares nothing with the
    // reader.
    EXPECT_EQ(kept, decode_envelope(first));
}

// The promise runs one way. A yes from surely_an_envelope means that decoding succeeds; a no means
// nothing by itself, so a text that gets a no and still decodes is not a failure here.
TEST(EnvelopeShape, SaysYesOnlyToWhatTheDecoderTakes) {
    for (const auto& text : every_envelope_text()) {
        if (surely_an_envelope(text)) {
            EXPECT_TRUE(decode_envelope(text)) << text.substr(0, 120);
        }
    }
}

// The one-way test above would pass even if the answer were no to everything. This table pins the
// exact answer, so the plain object forms must get a yes.
TEST(EnvelopeShape, SaysYesToTheObjectFormWithoutDoubt) {
    struct Case {
        std::string text;
        bool sure;
    };
    // The version boundary is exact: 4294967295 gets a yes and 4294967296 a no. A repeated key
    // inside the payload does no harm, while a repeated top-level payload gets a no even when both
    // values are null. An escaped key still counts as kind, so keys are compared after unescaping.
    const Case cases[] = {
        {R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})",
         true},
        {R"({"payload":[1,2.5,null,true,"x"],"kind":"k","protocol_version":4294967295})", true},
        {R"({"protocol_version":0,"extra":[1,{"kind":2}],"kind":"hello"})", true},
        {R"({"\u006bind":"escaped key","protocol_version":1})", true},
        {" {\n \"protocol_version\" : 1 ,\t\"kind\":\"hello\" }\n", true},
        {R"({"protocol_version":1,"kind":"a","payload":{"kind":1,"kind":2}})", true},
        // Left to the decoder: the array form, and near the edge of a double.
        {R"([1,"hello"])", false},
        {R"({"protocol_version":1,"kind":"a","payload":1.7976931348623157e308})", false},
        // Refused by the decoder.
        {R"({"protocol_version":4294967296,"kind":"a"})", false},
        {R"({"protocol_version":-1,"kind":"a"})", false},
        {R"({"protocol_version":1.0,"kind":"a"})", false},
        {R"({"protocol_version":1,"kind":5})", false},
        {R"({"protocol_version":1,"kind":"a","kind":"b"})", false},
        {R"({"protocol_version":1,"payload":null,"payload":null,"kind":"a"})", false},
        {R"({"kind":"a"})", false},
        {R"({"protocol_version":1})", false},
        {R"({"protocol_version":1,"kind":"a"} [])", false},
        {R"("text")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(surely_an_envelope(c.text), c.sure);
    }
}

// The reader's own texts, one for each kind of fault, with where it is.
TEST(JsonReader, FaultsSayWhatIsWrong) {
    // There is no name field; the message serves as the trace, since some texts hold raw bytes or
    // a long run of brackets.
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"[\"a\tb\"]", "control character in string at line 1 column 4 (byte offset 3)"},
        {"{\"k\x7f\":\x01}", "expected value at line 1 column 7 (byte offset 6)"},
        {"[\"a\xFF\"]", "invalid UTF-8 at line 1 column 4 (byte offset 3)"},
        {"[\"\xC3(\"]", "invalid UTF-8 at line 1 column 3 (byte offset 2)"},
        {"[\"\xED\xA0\x80\"]", "invalid UTF-8 at line 1 column 3 (byte offset 2)"},
        {"{\"\xC0\xAF\":1}", "invalid UTF-8 at line 1 column 3 (byte offset 2)"},
        {R"(["\x"])", "invalid escape at line 1 column 4 (byte offset 3)"},
        {R"(["\u12g4"])", "invalid escape at line 1 column 7 (byte offset 6)"},
        {R"(["\ud800"])", "unpaired surrogate at line 1 column 9 (byte offset 8)"},
        {R"(["\ud800x"])", "unpaired surrogate at line 1 column 9 (byte offset 8)"},
        {R"(["\ud800\u0041"])", "unpaired surrogate at line 1 column 11 (byte offset 10)"},
        {R"(["\udc00"])", "unpaired surrogate at line 1 column 9 (byte offset 8)"},
        {"[01]", "invalid number at line 1 column 3 (byte offset 2)"},
        {"[1.]", "invalid number at line 1 column 4 (byte offset 3)"},
        {"[1.5e]", "invalid number at line 1 column 6 (byte offset 5)"},
        {"[--1]", "invalid number at line 1 column 3 (byte offset 2)"},
        {"[+1]", "invalid number at line 1 column 2 (byte offset 1)"},
        {"[.5]", "invalid number at line 1 column 2 (byte offset 1)"},
        {"[nul]", "invalid literal at line 1 column 2 (byte offset 1)"},
        {"[truex]", "invalid literal at line 1 column 6 (byte offset 5)"},
        {"[NaN]", "expected value at line 1 column 2 (byte offset 1)"},
        {"[1,,2]", "expected value at line 1 column 4 (byte offset 3)"},
        {R"({"a":})", "expected value at line 1 column 6 (byte offset 5)"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1 (byte offset 0)"},
        {"[1,]", "trailing comma at line 1 column 4 (byte offset 3)"},
        {"{\"a\":1,\n}", "trailing comma at line 2 column 1 (byte offset 8)"},
        {"{1:2}", "expected string key at line 1 column 2 (byte offset 1)"},
        {"{,}", "expected string key at line 1 column 2 (byte offset 1)"},
        {R"({"a" 1})", "expected `:` at line 1 column 6 (byte offset 5)"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8 (byte offset 7)"},
        {R"([{"a":[1 2]}])", "expected `,` or `]` at line 1 column 10 (byte offset 9)"},
        {"[1] 2", "trailing characters at line 1 column 5 (byte offset 4)"},
        {"[1", "incomplete JSON at line 1 column 3 (byte offset 2)"},
        {"", "EOF while parsing a value at line 1 column 1 (byte offset 0)"},
        {"[1e400]", "number out of range at line 1 column 7 (byte offset 6)"},
        {std::string(129, '['), "too deep at line 1 column 129 (byte offset 128)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parse_json(c.text), std::unexpected(IoError{ErrorKind::InvalidData, c.message}));
    }
}

TEST(EnvelopeDecoding, NestingOf128IsAccepted) {
    // The outer array is level 1 and the 127 inside it bring the depth to exactly 128, the last
    // one allowed. One more bracket gives the "too deep" error seen in the refused table.
    const std::string text = "[1,\"deep\"," + std::string(127, '[') + std::string(127, ']') + "]";
    auto envelope = decode_envelope(text);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(envelope->kind, "deep");
}

TEST(EnvelopeDecoding, PayloadRoundTripsExactly) {
    struct Case {
        const char* name;
        std::string payload;
        // The payload as it must come out again. It differs from the input only where a key is
        // repeated.
        std::string reencoded;
    };
    // The first row holds the largest u64 and the smallest i64. A double has 53 bits of precision,
    // so passing 18446744073709551615 through one would change its digits. The last row shows that
    // the ban on repeated fields stops at the top level: inside the payload, kind is an ordinary
    // key.
    const Case cases[] = {
        {"u64 and i64 extremes", R"({"seq":18446744073709551615,"min":-9223372036854775808})",
         R"({"seq":18446744073709551615,"min":-9223372036854775808})"},
        {"member order kept", R"({"z":1,"a":[true,false,null],"m":{"y":"1","b":-2}})",
         R"({"z":1,"a":[true,false,null],"m":{"y":"1","b":-2}})"},
        // A key repeated inside the payload keeps its first position and its last value.
        {"repeated payload key", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"a top-level key name nested", R"({"kind":1,"kind":2})", R"({"kind":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto envelope =
            decode_envelope(R"({"protocol_version":1,"kind":"k","payload":)" + c.payload + "}");
        ASSERT_TRUE(envelope) << envelope.error();
        EXPECT_EQ(encode_envelope(*envelope),
                  R"({"protocol_version":1,"kind":"k","payload":)" + c.reencoded + "}");
    }
    // The array form must keep the number's type as well. The stored kind is checked directly
    // here, since the printed text alone would not show it.
    auto envelope = decode_envelope(R"([1,"k",18446744073709551615])");
    ASSERT_TRUE(envelope);
    // This has to hold before the next line, because get_uint64 reads the number without checking
    // which kind is stored.
    ASSERT_TRUE(envelope->payload.is_uint64());
    EXPECT_EQ(envelope->payload.get_uint64(), 18446744073709551615u);
}

// Non-negative integers are held unsigned, negative ones signed, the rest
// (fractions, exponents, beyond 64 bits) floating.
TEST(JsonNumbers, KeepTheirKind) {
    struct Case {
        const char* text;
        boost::json::kind kind;
    };
    // The rows sit on both sides of each boundary: 18446744073709551615 still fits 64 bits
    // unsigned and one more becomes a double; -9223372036854775808 fits signed and one less
    // becomes a double. The spelling decides too, so 1e2 is floating although its value is whole.
    // Boost.JSON's own parser would give int64 for 5, so the uint64 rows depend on parse_json.
    const Case cases[] = {
        {"0", boost::json::kind::uint64},
        {"5", boost::json::kind::uint64},
        {"9223372036854775807", boost::json::kind::uint64},
        {"18446744073709551615", boost::json::kind::uint64},
        {"-1", boost::json::kind::int64},
        {"-9223372036854775808", boost::json::kind::int64},
        {"1.0", boost::json::kind::double_},
        {"1e2", boost::json::kind::double_},
        {"-0.5", boost::json::kind::double_},
        {"18446744073709551616", boost::json::kind::double_},
        {"-9223372036854775809", boost::json::kind::double_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The number is read once as an envelope payload and once as a whole document, so that
        // both ways in agree on its kind.
        auto envelope = decode_envelope(std::string(R"([1,"k",)") + c.text + "]");
        ASSERT_TRUE(envelope) << envelope.error();
        EXPECT_EQ(envelope->payload.kind(), c.kind);
        EXPECT_EQ(parse_json(c.text).value().kind(), c.kind);
    }
}

TEST(HelloEncoding, ObjectWithVersionThenRole) {
    // Roles are written in lower case on the wire, while the handshake error texts further down
    // show them as Brain and Broker.
    EXPECT_EQ(serialize_json(hello_to_json(Hello(Role::Brain))),
              R"({"protocol_version":1,"role":"brain"})");
    EXPECT_EQ(serialize_json(hello_to_json(Hello(9, Role::Broker))),
              R"({"protocol_version":9,"role":"broker"})");
}

TEST(HelloDecoding, Table) {
    using HelloResult = std::expected<Hello, std::string>;
    // The input is a parsed value rather than text, so the failures are bare strings without a
    // position or an ErrorKind.
    struct Case {
        const char* name;
        JsonValue value;
        HelloResult expected;
    };
    // Built member by member because parse_json gives uint64 for a non-negative number and so
    // could not produce this case.
    boost::json::object built_by_hand;
    // Values built in code may hold a non-negative int64 where a parse gives uint64.
    built_by_hand["protocol_version"] = std::int64_t{3};
    built_by_hand["role"] = "broker";
    // The same version checks and wording as for an envelope, but the array form needs exactly two
    // elements. Role names are case-sensitive: Brain, brAin and BROKER are unknown variants, not
    // other spellings. A role that is no string is a type error instead, so the two mistakes can
    // be told apart.
    const Case cases[] = {
        {"object", parsed(R"({"protocol_version":1,"role":"brain"})"), Hello(1, Role::Brain)},
        {"reverse order", parsed(R"({"role":"broker","protocol_version":2})"),
         Hello(2, Role::Broker)},
        {"unknown member holding an array",
         parsed(R"({"protocol_version":1,"extra":[1,2],"role":"brain"})"), Hello(1, Role::Brain)},
        {"int64 version built by hand", built_by_hand, Hello(3, Role::Broker)},
        {"largest u32 version", parsed(R"({"protocol_version":4294967295,"role":"brain"})"),
         Hello(4294967295u, Role::Brain)},
        {"array", parsed(R"([1,"brain"])"), Hello(1, Role::Brain)},
        {"array of three", parsed(R"([1,"brain",0])"),
         std::unexpected("invalid length 3, expected fewer elements in array")},
        {"array of one", parsed("[1]"),
         std::unexpected("invalid length 1, expected struct Hello with 2 elements")},
        {"empty array", parsed("[]"),
         std::unexpected("invalid length 0, expected struct Hello with 2 elements")},
        {"capital role", parsed(R"({"protocol_version":1,"role":"Brain"})"),
         std::unexpected("unknown variant `Brain`, expected `broker` or `brain`")},
        {"capital inside role", parsed(R"({"protocol_version":1,"role":"brAin"})"),
         std::unexpected("unknown variant `brAin`, expected `broker` or `brain`")},
        {"upper-case role", parsed(R"([1,"BROKER"])"),
         std::unexpected("unknown variant `BROKER`, expected `broker` or `brain`")},
        {"role not a string", parsed(R"({"protocol_version":1,"role":1})"),
         std::unexpected("invalid type: integer `1`, expected enum Role")},
        {"missing role", parsed(R"({"protocol_version":1})"),
         std::unexpected("missing field `role`")},
        {"missing version", parsed(R"({"role":"brain"})"),
         std::unexpected("missing field `protocol_version`")},
        {"negative version", parsed(R"({"protocol_version":-1,"role":"brain"})"),
         std::unexpected("invalid value: integer `-1`, expected u32")},
        {"version above u32", parsed(R"({"protocol_version":4294967296,"role":"brain"})"),
         std::unexpected("invalid value: integer `4294967296`, expected u32")},
        {"version with fraction", parsed(R"({"protocol_version":1.0,"role":"brain"})"),
         std::unexpected("invalid type: floating point `1.0`, expected u32")},
        {"version as a string", parsed(R"({"protocol_version":"1","role":"brain"})"),
         std::unexpected("invalid type: string \"1\", expected u32")},
        {"null", nullptr, std::unexpected("invalid type: null, expected struct Hello")},
        {"a string", "brain",
         std::unexpected("invalid type: string \"brain\", expected struct Hello")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hello_from_json(c.value), c.expected);
    }
}

// Each error has two texts, a sentence from display and a field-by-field form from diagnostic. The
// I/O error made from it carries the display text.
TEST(HandshakeErrorTest, DisplayAndDiagnosticForms) {
    struct Case {
        HandshakeError error;
        const char* display;
        const char* diagnostic;
    };
    // The second row has a minimum of 7, which shows that the number is taken from the error and
    // not from a constant. The two role rows mirror each other, so a swap of expected and got
    // would fail.
    const Case cases[] = {
        {IncompatibleVersion{0, 1}, "peer protocol version 0 below minimum supported 1",
         "IncompatibleVersion { peer: 0, min_supported: 1 }"},
        {IncompatibleVersion{4294967295u, 7},
         "peer protocol version 4294967295 below minimum supported 7",
         "IncompatibleVersion { peer: 4294967295, min_supported: 7 }"},
        {UnexpectedRole{Role::Brain, Role::Broker}, "expected peer role Brain, got Broker",
         "UnexpectedRole { expected: Brain, got: Broker }"},
        {UnexpectedRole{Role::Broker, Role::Brain}, "expected peer role Broker, got Brain",
         "UnexpectedRole { expected: Broker, got: Brain }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
        EXPECT_EQ(c.error.to_io_error(), (IoError{ErrorKind::InvalidData, c.display}));
    }
}

// Only a minimum version is enforced, so a newer peer passes. The version is judged before the
// role: a version 0 broker where a brain is expected breaks both rules and gets
// IncompatibleVersion{0, 1}.
TEST(ValidateHello, VersionFirstThenRole) {
    using Verdict = std::expected<void, HandshakeError>;
    struct Case {
        const char* name;
        Hello peer;
        Role expected_role;
        Verdict expected;
    };
    // The versions 2, 5 and 7 are above the minimum of 1 and none of them is refused for its
    // version; the version 5 row fails on its role alone.
    const Case cases[] = {
        {"version 1, expected role", Hello(1, Role::Brain), Role::Brain, Verdict{}},
        {"version 2: no upper bound", Hello(2, Role::Brain), Role::Brain, Verdict{}},
        {"version 7, expected broker", Hello(7, Role::Broker), Role::Broker, Verdict{}},
        {"version 0, wrong role: version judged first", Hello(0, Role::Broker), Role::Brain,
         std::unexpected(HandshakeError(IncompatibleVersion{0, 1}))},
        {"version 0, right role", Hello(0, Role::Brain), Role::Brain,
         std::unexpected(HandshakeError(IncompatibleVersion{0, 1}))},
        {"broker where brain expected", Hello(1, Role::Broker), Role::Brain,
         std::unexpected(HandshakeError(UnexpectedRole{Role::Brain, Role::Broker}))},
        {"brain where broker expected", Hello(5, Role::Brain), Role::Broker,
         std::unexpected(HandshakeError(UnexpectedRole{Role::Broker, Role::Brain}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate_hello(c.peer, c.expected_role), c.expected);
    }
    EXPECT_EQ(validate_hello(Hello(0, Role::Broker), Role::Brain).error().display(),
              "peer protocol version 0 below minimum supported 1");
}

// not_a_hello does not compare the kind with anything; it only builds the error. The caller has to
// have found that the frame is no hello.
TEST(NotAHello, ShowsTheKindQuoted) {
    struct Case {
        std::string kind;
        const char* message;
    };
    const Case cases[] = {
        {"Hello", R"(expected hello frame, got kind "Hello")"},
        {"", R"(expected hello frame, got kind "")"},
        {"say \"hi\"\\", R"(expected hello frame, got kind "say \"hi\"\\")"},
        {"a\nb\tc\x01", R"(expected hello frame, got kind "a\nb\tc\u{1}")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(not_a_hello(c.kind), (IoError{ErrorKind::InvalidData, c.message}));
    }
}

}  // namespace
}  // namespace qel::ipc
