// Data frames read straight from their bytes against the general reading
// (decode_envelope, then accept): the same events, the same errors with the
// same texts, the same counters, whichever way a body goes.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include <qel/ipc/brain/client.hpp>
#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/codec/base64.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

#include "msg/compact_frame.hpp"
#include "support/fake_stream.hpp"
#include "support/intake_readings.hpp"
#include "support/printers.hpp"
#include "support/scripted_broker.hpp"

namespace qel::ipc {
namespace {

using testing::Accepted;
using testing::read_as_the_brain_does;
using testing::read_general;
using testing::Reading;

std::string output(std::string_view seq, std::string_view data, std::string_view id = "1") {
    return std::string(R"({"protocol_version":1,"kind":"output","payload":{"session_id":)") +
           std::string(id) + R"(,"seq":)" + std::string(seq) + R"(,"data_b64":")" +
           std::string(data) + R"("}})";
}

std::string stream_data(std::string_view id, std::string_view seq, std::string_view data) {
    return std::string(
               R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":)") +
           std::string(id) + R"(,"seq":)" + std::string(seq) + R"(,"data_b64":")" +
           std::string(data) + R"("}})";
}

// Which reading takes a body: the general one, or accept_compact, as a data
// frame of the exact compact shape or as a record of plain members.
enum class Path { General, Data, Flat };

struct Row {
    const char* name;
    std::string body;
    Path path;
};

// Rows are fed in order to both readings, so later rows meet the counters
// the earlier ones left: repeats, gaps and fresh streams included.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"output seq 0", output("0", "aGk="), Path::Data},
        {"output seq 1, empty data", output("1", ""), Path::Data},
        {"repeat of seq 1", output("1", "aGk="), Path::Data},
        {"gap", output("5", "aGk="), Path::Data},
        {"bad base64 uses up its number", output("2", "aGk"), Path::Data},
        {"bad alphabet", output("3", "a*k="), Path::Data},
        {"repeat with bad base64 is still a repeat", output("3", "!!"), Path::Data},
        {"largest 19-digit id", output("4", "aGk=", "9999999999999999999"), Path::Data},
        {"stream starts at its own number", stream_data("9", "7", "aGVsbG8="), Path::Data},
        {"stream goes on", stream_data("9", "8", "aGVsbG8="), Path::Data},
        {"stream gap", stream_data("9", "10", "aGVsbG8="), Path::Data},
        {"another stream", stream_data("10", "0", ""), Path::Data},
        // Left to the general reading, with the same outcome.
        {"escaped slash in data", output("5", R"(aGk\/)"), Path::General},
        {"escaped quote in data", output("5", R"(a\"k=)"), Path::General},
        {"unicode escape", output("5", R"(\u0061Gk=)"), Path::General},
        {"raw tab in data", output("5", "aG\tk="), Path::General},
        // Inside the first sixteen bytes, checked as one word, not in the
        // bytes after the last whole word.
        {"raw tab in long data", output("5", "aGkaGkaGka\tGkaGkaGkaGkaG"), Path::General},
        {"DEL in long data",
         output("5",
                "aGkaGkaGk\x7f"
                "aGkaGkaGkaGkaG"),
         Path::General},
        {"escape in long data", output("5", R"(aGkaGkaG\/kaGkaGkaGkaGk=)"), Path::General},
        {"high byte in long data",
         output("5",
                "aGkaGkaGka\xc3\xa9"
                "GkaGkaGkaGkaG"),
         Path::General},
        {"invalid UTF-8 in data", output("5", "aG\xff\xfe"), Path::General},
        {"valid UTF-8 in data", output("5", "aG\xc3\xa9"), Path::General},
        {"20-digit seq", output("18446744073709551615", "aGk="), Path::General},
        {"seq beyond 64 bits", output("18446744073709551616", "aGk="), Path::General},
        {"leading zero", output("05", "aGk="), Path::General},
        {"minus zero", output("-0", "aGk="), Path::General},
        {"negative seq", output("-1", "aGk="), Path::General},
        {"fraction", output("5.0", "aGk="), Path::General},
        {"exponent", output("5e0", "aGk="), Path::General},
        {"white space after", output("5", "aGk=") + " ", Path::General},
        {"white space inside",
         R"({"protocol_version":1,"kind":"output","payload":{"session_id":1, "seq":5,"data_b64":"aGk="}})",
         Path::General},
        // Plain members in another order or with another beside them: read
        // from the bytes all the same, as any record of plain members.
        {"members reordered",
         R"({"protocol_version":1,"kind":"output","payload":{"seq":5,"session_id":1,"data_b64":"aGk="}})",
         Path::Flat},
        {"an extra member",
         R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":5,"data_b64":"aGk=","x":1}})",
         Path::Flat},
        {"version 2",
         R"({"protocol_version":2,"kind":"output","payload":{"session_id":1,"seq":5,"data_b64":"aGk="}})",
         Path::General},
        {"kind Output",
         R"({"protocol_version":1,"kind":"Output","payload":{"session_id":1,"seq":5,"data_b64":"aGk="}})",
         Path::General},
        {"cut short", output("5", "aGk=").substr(0, 70), Path::General},
        {"second document", output("5", "aGk=") + "{}", Path::General},
        {"trailing garbage inside", output("5", "aGk=\"x"), Path::General},
        {"then seq 5 arrives", output("5", "aGk="), Path::Data},
    };
    return table;
}

TEST(CompactIntake, AgreesWithTheGeneralReadingRowByRow) {
    EventIntake fast;
    EventIntake general;
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.name);
        // The reader hands over undecoded exactly what the compact reading
        // takes (base64 text is literal JSON text), and it is an envelope.
        const bool literal = is_literal_data_frame(row.body);
        const Reading got = read_as_the_brain_does(fast, row.body);
        const Accepted want = read_general(general, row.body);
        EXPECT_EQ(got.from_bytes, row.path != Path::General);
        EXPECT_EQ(literal, row.path == Path::Data);
        if (literal) {
            EXPECT_TRUE(decode_envelope(row.body));
        }
        EXPECT_EQ(got.outcome, want);
        EXPECT_EQ(fast.next_output_seq(), general.next_output_seq());
        EXPECT_EQ(fast.stream_next_seq(), general.stream_next_seq());
    }
}

// Through a connection: the brain's reader passes some frames on as bytes
// and decodes the others, and next_event still gives what the general
// reading gives, row by row. A body that is no envelope ends the reader: it
// comes last, and its error is the last thing delivered.
TEST(CompactIntake, TheBrainAgreesWithTheGeneralReadingThroughAConnection) {
    std::string wire;
    std::vector<Accepted> want;
    EventIntake general;
    auto add_frame = [&](const std::string& body) { wire += testing::frame_bytes(body); };
    for (const auto& row : rows()) {
        if (!decode_envelope(row.body))
            continue;
        add_frame(row.body);
        if (auto outcome = read_general(general, row.body))
            want.push_back(std::move(outcome));
    }
    const std::string last = output("9", "aGk=") + "{}";
    add_frame(last);
    want.push_back(IoResult<BrainEvent>(std::unexpected(decode_envelope(last).error())));
    want.push_back(IoResult<BrainEvent>(std::unexpected(reader_ended())));

    testing::ScriptedBroker broker({testing::send_raw(wire), testing::until_resumed()});
    auto client = connect_pump(broker.name(), std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error();
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Accepted(client->next_event(client->read_deadline())), want[i]);
    }
    EXPECT_EQ(client->intake().next_output_seq(), general.next_output_seq());
    EXPECT_EQ(client->intake().stream_next_seq(), general.stream_next_seq());
}

// Whoever asks for the envelope instead of the event gets the one the
// broker sent, whether the reader passed the frame on as its bytes or
// decoded it.
TEST(CompactIntake, TheEnvelopeOfEveryFrameIsTheOneTheBrokerSent) {
    std::string wire;
    std::vector<Envelope> want;
    for (const auto& row : rows()) {
        auto envelope = decode_envelope(row.body);
        if (!envelope)
            continue;
        wire += testing::frame_bytes(row.body);
        want.push_back(std::move(*envelope));
    }
    testing::ScriptedBroker broker({testing::send_raw(wire), testing::until_resumed()});
    auto client = connect_pump(broker.name(), std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error();
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        auto got = client->recv_envelope(client->read_deadline());
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->kind, want[i].kind);
        EXPECT_EQ(got->payload, want[i].payload);
    }
}

// The compact reading gives the data decoded, with the base64 decoder's own
// fault text when it does not decode.
TEST(CompactIntake, DecodesTheDataWhereItLies) {
    std::vector<std::uint8_t> data(70'000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 31);
    EventIntake intake;
    auto first = intake.accept_compact(output("0", encode_base64(data)));
    ASSERT_TRUE(first && *first && **first);
    EXPECT_EQ(***first, BrainEvent(OutputChunk{1, 0, data}));

    auto bad = intake.accept_compact(output("1", "aGk"));
    ASSERT_TRUE(bad && *bad);
    EXPECT_EQ(**bad,
              std::unexpected(IoError(ErrorKind::InvalidData, decode_base64("aGk").error())));
    EXPECT_EQ(intake.next_output_seq().next, 2u);
}

// ---- Every scan -----------------------------------------------------------
//
// The reader's check finds the first byte of the text that JSON does not
// read as it stands. Every scan must find the same byte, wherever it falls
// against the 16- and 32-byte blocks and the tail after them.

using detail::LiteralScan;

// One of each kind of byte that ends the literal text: control bytes at
// both ends, DEL, high bytes at both ends, quote and backslash.
constexpr std::array<char, 7> NOT_LITERAL = {'\x00', '\x1f', '\x7f', '\x80', '\xff', '"', '\\'};

// Literal bytes only, cycling through all of them (space and '~' at the
// edges of the printable range, the neighbours of quote and backslash)
// from a starting point of its own. A vector of exactly that size, so that
// a sanitizer sees any read past the end.
std::vector<char> literal_text(std::size_t length, std::size_t start) {
    std::string all;
    for (int c = 0x20; c < 0x7f; ++c) {
        if (c != '"' && c != '\\')
            all += static_cast<char>(c);
    }
    std::vector<char> text(length);
    for (std::size_t i = 0; i < length; ++i)
        text[i] = all[(start + i) % all.size()];
    return text;
}

std::string describe(std::string_view text) {
    return ::testing::PrintToString(std::string(text));
}

void expect_prefix(std::string_view text, std::size_t expected) {
    for (const LiteralScan scan : detail::literal_scans()) {
        EXPECT_EQ(detail::literal_prefix(scan, text), expected)
            << detail::literal_scan_name(scan) << " on " << describe(text);
    }
}

TEST(LiteralScans, ScalarComesFirstAndTheChosenScanLast) {
    const auto scans = detail::literal_scans();
    ASSERT_FALSE(scans.empty());
    EXPECT_EQ(scans.front(), LiteralScan::Scalar);
#if defined(__GNUC__) && defined(__x86_64__)
    EXPECT_EQ(scans.back(),
              __builtin_cpu_supports("avx2") ? LiteralScan::Avx2 : LiteralScan::Vector);
#endif
}

// Every length up to past three 32-byte blocks, each kind of byte at every
// place in it, alone or with another after it; then longer texts with the
// byte near either end.
TEST(LiteralScans, FindTheFirstByteThatIsNotLiteral) {
    for (std::size_t length = 0; length <= 100; ++length) {
        auto text = literal_text(length, length);
        const std::string_view view(text.data(), text.size());
        expect_prefix(view, length);
        for (std::size_t at = 0; at < length; ++at) {
            for (std::size_t kind = 0; kind < NOT_LITERAL.size(); ++kind) {
                const char kept = text[at];
                text[at] = NOT_LITERAL[kind];
                expect_prefix(view, at);
                // A later one changes nothing.
                const std::size_t later = at + 1 + (length - at) / 2;
                if (later < length) {
                    const char kept_later = text[later];
                    text[later] = NOT_LITERAL[(kind + 1) % NOT_LITERAL.size()];
                    expect_prefix(view, at);
                    text[later] = kept_later;
                }
                text[at] = kept;
            }
        }
    }
    for (const std::size_t length : {4095u, 4096u, 4097u, 65'539u}) {
        auto text = literal_text(length, 7);
        const std::string_view view(text.data(), text.size());
        expect_prefix(view, length);
        for (std::size_t back = 0; back < 70; ++back) {
            for (const std::size_t at : {back, length / 2 + back, length - 1 - back}) {
                for (const char c : NOT_LITERAL) {
                    const char kept = text[at];
                    text[at] = c;
                    expect_prefix(view, at);
                    text[at] = kept;
                }
            }
        }
    }
}

TEST(LiteralScans, AgreeOnRandomTexts) {
    std::mt19937 random(0x22);
    for (int round = 0; round < 3000; ++round) {
        auto text = literal_text(random() % 300, random());
        // Mostly one or two stray bytes, sometimes none.
        const auto changes = random() % 4;
        for (unsigned i = 0; i < changes && !text.empty(); ++i)
            text[random() % text.size()] = static_cast<char>(random());
        const std::string_view view(text.data(), text.size());
        expect_prefix(view, detail::literal_prefix(LiteralScan::Scalar, view));
    }
}

// Whole bodies: literal exactly when the text holds no such byte and the
// body ends right after it with "}}.
TEST(LiteralScans, FindLiteralDataFramesWithEveryScan) {
    const std::string head =
        R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":5,"data_b64":")";
    const std::string stream_head =
        R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":9,"seq":5,"data_b64":")";
    const std::string_view CLOSE = R"("}})";
    // What may follow the text instead: cut short, run on, another byte
    // that is not literal in the quote's place, a second quote.
    const std::string_view other_tails[] = {"",
                                            R"(")",
                                            R"("})",
                                            R"(}})",
                                            R"("}}})",
                                            R"("}} )",
                                            R"("}}")",
                                            R"(""}})",
                                            R"(\"}})",
                                            "\x7f\"}}",
                                            std::string_view("\x00\"}}", 4)};
    auto expect_frame = [&](const std::string& body, bool expected) {
        EXPECT_EQ(is_literal_data_frame(body), expected) << describe(body);
        for (const LiteralScan scan : detail::literal_scans()) {
            EXPECT_EQ(detail::is_literal_data_frame(scan, body), expected)
                << detail::literal_scan_name(scan) << " on " << describe(body);
        }
        if (expected) {
            EXPECT_TRUE(decode_envelope(body)) << describe(body);
        }
    };
    for (std::size_t length = 0; length <= 100; ++length) {
        auto data = literal_text(length, 3 * length);
        const std::string text(data.begin(), data.end());
        expect_frame(head + text + std::string(CLOSE), true);
        expect_frame(stream_head + text + std::string(CLOSE), true);
        for (const std::string_view tail : other_tails)
            expect_frame(head + text + std::string(tail), false);
        // The quote early, with the closing one still at the end, and every
        // other kind of byte anywhere in the text.
        for (std::size_t at = 0; at < length; ++at) {
            for (const char c : NOT_LITERAL) {
                std::string changed = text;
                changed[at] = c;
                expect_frame(head + changed + std::string(CLOSE), false);
            }
        }
    }
}

}  // namespace
}  // namespace qel::ipc
