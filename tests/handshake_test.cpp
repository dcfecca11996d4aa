// send_hello and read_hello over fake streams: the frame each side moves and
// every refusal of the accepting side.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "transport/os_error.hpp"

namespace qel::ipc {
namespace {

using testing::FakeReader;
using testing::FakeWriter;
using testing::frame_bytes;

// Wraps the message as a failed result, so a table row can hold a refusal in the same type that
// read_hello returns and compare the two directly.
IoResult<Hello> invalid(std::string message) {
    return std::unexpected(IoError{ErrorKind::InvalidData, std::move(message)});
}

TEST(SendHello, WritesExactlyTheHelloFrame) {
    struct Case {
        Role role;
        std::string body;
    };
    // The protocol version appears twice: once for the envelope and once inside the Hello payload.
    // Bodies are compared as bytes, so a change in key order or spacing fails the test even if the
    // JSON means the same.
    const Case cases[] = {
        {Role::Brain,
         R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})"},
        {Role::Broker,
         R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh writer for each role keeps the written bytes and the flush count from adding up
        // across cases.
        FakeWriter writer;
        ASSERT_TRUE(send_hello(writer, c.role));
        EXPECT_EQ(writer.written(), frame_bytes(c.body));
        EXPECT_EQ(writer.flushes(), 1u);
    }
}

TEST(SendHello, WriteFailureIsReturnedUnchanged) {
    const IoError gone = os_error(EPIPE);
    FakeWriter broken({.fail_after = 4, .error = gone});
    EXPECT_EQ(send_hello(broken, Role::Brain), std::unexpected(gone));

    // A writer that accepts zero bytes reports no error of its own, so send_hello has to turn the
    // lack of progress into short_write().
    FakeWriter full({.zero_after = 0});
    EXPECT_EQ(send_hello(full, Role::Brain), std::unexpected(short_write()));
}

TEST(ReadHello, OutcomeForEachFirstFrame) {
    // Kind and payload are pasted in as raw JSON text without escaping, so callers pass them
    // already escaped: hel\"lo decodes to a kind containing a quote. The version argument sets the
    // envelope's number, not the Hello's.
    auto frame = [](std::string_view kind, std::string_view payload, int version = 1) {
        return frame_bytes(R"({"protocol_version":)" + std::to_string(version) + R"(,"kind":")" +
                           std::string(kind) + R"(","payload":)" + std::string(payload) + "}");
    };
    struct Case {
        const char* name;
        std::string stream;
        IoResult<Hello> expected;
    };
    // Rows with two faults fix the order of the checks: version 0 with the wrong role must report
    // the version. Versions 2 and 4294967295, the largest u32, pass, so a newer peer is not
    // refused. The cut at 30 bytes leaves the 4-byte length and 26 bytes of body. The malformed
    // body is 8 bytes long, so its end is reported as offset 8, column 9.
    const Case cases[] = {
        {"brain hello", frame("hello", R"({"protocol_version":1,"role":"brain"})"),
         Hello(1, Role::Brain)},
        {"version 2 accepted", frame("hello", R"({"protocol_version":2,"role":"brain"})"),
         Hello(2, Role::Brain)},
        {"positional hello", frame("hello", R"([4294967295,"brain"])"),
         Hello(4294967295u, Role::Brain)},
        // Only the Hello's version counts, not the envelope's own.
        {"envelope version 0", frame("hello", R"({"protocol_version":1,"role":"brain"})", 0),
         Hello(1, Role::Brain)},
        {"kind with a capital", frame("Hello", R"({"protocol_version":1,"role":"brain"})"),
         invalid(R"(expected hello frame, got kind "Hello")")},
        {"another kind", frame("net-stream-open", R"({"conn_id":1})"),
         invalid(R"(expected hello frame, got kind "net-stream-open")")},
        {"kind with a quote", frame(R"(hel\"lo)", "null"),
         invalid(R"(expected hello frame, got kind "hel\"lo")")},
        {"no payload", frame("hello", "null"),
         invalid("invalid type: null, expected struct Hello")},
        {"role spelt with a capital", frame("hello", R"({"protocol_version":1,"role":"Brain"})"),
         invalid("unknown variant `Brain`, expected `broker` or `brain`")},
        {"missing role", frame("hello", R"({"protocol_version":1})"),
         invalid("missing field `role`")},
        {"version 0 and wrong role", frame("hello", R"({"protocol_version":0,"role":"broker"})"),
         invalid("peer protocol version 0 below minimum supported 1")},
        {"broker where brain expected", frame("hello", R"({"protocol_version":1,"role":"broker"})"),
         invalid("expected peer role Brain, got Broker")},
        {"peer closed before sending", "", std::unexpected(short_read())},
        {"peer closed inside the hello",
         frame("hello", R"({"protocol_version":1,"role":"brain"})").substr(0, 30),
         std::unexpected(short_read())},
        {"oversized first frame", testing::length_bytes(MAX_FRAME_LEN + 1),
         invalid("frame too large: 16777217 bytes")},
        {"malformed JSON", frame_bytes("{\"kind\":"),
         invalid("incomplete JSON at line 1 column 9 (byte offset 8)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader whole(c.stream);
        EXPECT_EQ(read_hello(whole, Role::Brain), c.expected);
        // The same, a byte at a time with interruptions.
        FakeReader trickle(c.stream, {.max_per_read = 1, .interrupt_between = true});
        // Matching the result of the whole read shows that short reads are continued, even inside
        // the four-byte length, and that an interruption is retried instead of being returned.
        EXPECT_EQ(read_hello(trickle, Role::Brain), c.expected);
    }
}

TEST(ReadHello, ExpectedRoleIsTheCallers) {
    const std::string broker_hello = frame_bytes(
        R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"broker"}})");
    FakeReader accepted(broker_hello);
    EXPECT_EQ(read_hello(accepted, Role::Broker), Hello(1, Role::Broker));
    // The same bytes in a new reader, since the first one has been consumed; the role argument
    // alone turns acceptance into refusal.
    FakeReader refused(broker_hello);
    EXPECT_EQ(read_hello(refused, Role::Brain), invalid("expected peer role Brain, got Broker"));
}

TEST(ReadHello, ReadsExactlyOneFrame) {
    FakeWriter writer;
    ASSERT_TRUE(send_hello(writer, Role::Brain));
    // Taken before the second frame is written, because the writer's bytes accumulate and this
    // must be the length of the hello alone.
    const std::size_t hello_len = writer.written().size();
    ASSERT_TRUE(write_frame(writer, Envelope("net-stream-open", boost::json::object{})));

    FakeReader reader(writer.written());
    EXPECT_EQ(read_hello(reader, Role::Brain), Hello(1, Role::Brain));
    // Reading ahead would take bytes belonging to the next frame, and the read_frame call below,
    // which starts from the reader's position, would lose its place.
    EXPECT_EQ(reader.position(), hello_len);
    auto next = read_frame(reader);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->kind, "net-stream-open");
}

TEST(ReadHello, ReadFailurePassesThrough) {
    const IoError reset = os_error(ECONNRESET);
    // The body {} is not a valid envelope, so a parse error would differ from the expected one:
    // the test passes only if the stream's own error comes back.
    FakeReader reader(frame_bytes("{}"), {.fail_at = 2, .error = reset});
    EXPECT_EQ(read_hello(reader, Role::Brain), std::unexpected(reset));
}

}  // namespace
}  // namespace qel::ipc
