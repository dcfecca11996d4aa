// The frame codec over fake streams: exact bytes, the size limit on both
// sides, short and interrupted reads and writes, and faults passed through.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "support/fake_stream.hpp"
#include "support/printers.hpp"
#include "support/socket_names.hpp"
#include "transport/os_error.hpp"
#ifdef _WIN32
#include <windows.h>
#else
#include "support/sigpipe.hpp"
#endif

namespace qel::ipc {
namespace {

using testing::FakeReader;
using testing::FakeWriter;
using testing::frame_bytes;
using testing::ReaderScript;
using testing::WriterScript;

// The exact text matters as well as the content: field order and the absence of white space are
// compared byte for byte, and later tests count offsets in it. With the four-byte length in front,
// the frame is 89 bytes long.
const std::string HELLO_BODY =
    R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";

// Encodes to HELLO_BODY. The inner protocol_version is supplied by Hello itself, since just the
// role is passed here.
Envelope hello_envelope() {
    return Envelope("hello", hello_to_json(Hello(Role::Brain)));
}

// Both expected errors come from the makers in error.hpp, so these tests check which error is
// returned; its wording is pinned by MakersSayTheirWordsExactly.
const IoError EOF_ERROR = short_read();
const IoError WRITE_ZERO = short_write();

// An envelope whose encoded body is exactly `body_len` bytes: the payload is
// a string padded to fit.
Envelope envelope_with_body_len(std::size_t body_len) {
    // Encoding the same envelope with an empty string measures everything but the padding, quotes
    // included. Each 'x' needs no escape and adds exactly one byte. The overhead is 48 bytes, so a
    // body of 16777216 bytes takes 16777168 of them. body_len must be at least the overhead, or
    // the unsigned subtraction wraps round.
    const std::size_t overhead = encode_envelope(Envelope("big", "")).value().size();
    return Envelope("big", boost::json::string(body_len - overhead, 'x'));
}

// Fixes the wire format from both ends: the bytes are compared with a literal, then read back and
// decoded. A mistake made alike in the encoder and decoder would survive a plain round trip but
// not the literal.
TEST(FrameCodec, HelloFrameIsByteExact) {
    // 85 is 0x55, the last byte of the expected prefix below. If the body text changes, this stops
    // the test before the prefix comparison can mislead.
    ASSERT_EQ(HELLO_BODY.size(), 85u);
    FakeWriter writer;
    ASSERT_TRUE(write_frame(writer, hello_envelope()));
    // The length argument of 4 is needed because the prefix starts with NUL bytes; built from the
    // bare literal, the string would be empty.
    EXPECT_EQ(writer.written(), std::string("\x00\x00\x00\x55", 4) + HELLO_BODY);
    // Length and body are two writes, straight from their own buffers, then one flush.
    EXPECT_EQ(writer.calls(), 2u);
    EXPECT_EQ(writer.flushes(), 1u);

    // The reader is fed what the writer really produced, so the two halves of the codec are
    // checked against each other as well.
    FakeReader reader(writer.written());
    auto envelope = read_frame(reader);
    ASSERT_TRUE(envelope) << envelope.error();
    EXPECT_EQ(*envelope, hello_envelope());
    // Names version 1 explicitly, whereas hello_envelope leaves it to Hello's default.
    EXPECT_EQ(hello_from_json(envelope->payload), Hello(1, Role::Brain));
}

// Two frames on one stream show that read_frame takes exactly its own bytes: reading one too many
// or too few in the first would break the length of the second.
TEST(FrameCodec, FramesFollowBackToBack) {
    FakeWriter writer;
    const Envelope second("net-stream-open", boost::json::object{{"conn_id", 1}});
    ASSERT_TRUE(write_frame(writer, hello_envelope()));
    ASSERT_TRUE(write_frame(writer, second));

    FakeReader reader(writer.written());
    EXPECT_EQ(read_frame(reader), hello_envelope());
    EXPECT_EQ(read_frame(reader), second);
    EXPECT_EQ(reader.position(), writer.written().size());
    // A stream that ends cleanly between two frames gives the same error as one cut inside a
    // frame, so a caller cannot tell the two apart by the error.
    EXPECT_EQ(read_frame(reader), std::unexpected(EOF_ERROR));
}

// The limit is inclusive: a body of exactly MAX_FRAME_LEN bytes passes on both sides, and one byte
// more is refused by the writer in the next test and by the reader in
// LengthPrefixIsBigEndianAndBounded.
TEST(FrameCodec, LargestBodyRoundTrips) {
    const Envelope envelope = envelope_with_body_len(MAX_FRAME_LEN);
    FakeWriter writer;
    ASSERT_TRUE(write_frame(writer, envelope));
    ASSERT_EQ(writer.written().size(), 4 + MAX_FRAME_LEN);
    // 01 00 00 00 in big-endian order is 16777216, the value of MAX_FRAME_LEN. It counts the body
    // alone, not the four prefix bytes.
    EXPECT_EQ(writer.written().substr(0, 4), std::string("\x01\x00\x00\x00", 4));

    FakeReader reader(writer.written());
    auto back = read_frame(reader);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, envelope);
}

// The size has to be checked on the finished body before the prefix goes out. Once a prefix is on
// the stream, the reader expects that many bytes and there is no way to take it back.
TEST(FrameCodec, OversizedEnvelopeIsRefusedBeforeAnyWrite) {
    FakeWriter writer;
    EXPECT_EQ(write_frame(writer, envelope_with_body_len(MAX_FRAME_LEN + 1)),
              std::unexpected(IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}));
    EXPECT_EQ(writer.calls(), 0u);
    EXPECT_EQ(writer.flushes(), 0u);

    // The stream is untouched, so the next frame goes out whole.
    ASSERT_TRUE(write_frame(writer, hello_envelope()));
    EXPECT_EQ(writer.written(), frame_bytes(HELLO_BODY));
}

// JSON has no form for NaN, so encoding fails. The zero call count shows that the whole body is
// encoded before the first write.
TEST(FrameCodec, UnencodablePayloadIsRefusedBeforeAnyWrite) {
    FakeWriter writer;
    boost::json::array payload{1, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(write_frame(writer, Envelope("x", payload)),
              std::unexpected(IoError{ErrorKind::InvalidData,
                                      "cannot encode a NaN or infinite number as JSON"}));
    EXPECT_EQ(writer.calls(), 0u);
}

// Each case puts the bad bytes in a different place, because the message has to say where they
// are: the kind, a string value or an object key.
TEST(FrameCodec, TextThatIsNotUtf8IsRefusedBeforeAnyWrite) {
    struct Case {
        const char* name;
        Envelope envelope;
        std::string message;
    };
    // The three inputs are malformed in different ways: 0xFF occurs nowhere in UTF-8, 0xC3 opens a
    // two-byte sequence that "(" does not continue, and 0x9B is a continuation byte with nothing
    // before it. The payload messages locate the fault by path, where "/by" is the member and the
    // empty path is the payload itself. A bad key is reported by the path of the object holding
    // it.
    const Case cases[] = {
        {"kind", Envelope("k\xFF", nullptr), R"(kind "k\xff" is not valid UTF-8)"},
        {"payload string", Envelope("k", boost::json::object{{"by", "\xC3("}}),
         R"(payload string at "/by" is not valid UTF-8)"},
        {"payload key", Envelope("k", boost::json::object{{"\x9B", 1}}),
         R"(payload object at "" has a key that is not valid UTF-8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWriter writer;
        EXPECT_EQ(write_frame(writer, c.envelope),
                  std::unexpected(IoError{ErrorKind::InvalidData, c.message}));
        EXPECT_EQ(writer.calls(), 0u);
        EXPECT_EQ(writer.flushes(), 0u);
    }
}

// What read_frame makes of a length prefix, and how far it reads: a refused
// length consumes the four bytes and nothing more, so the bytes behind it are
// still on the stream.
TEST(FrameCodec, LengthPrefixIsBigEndianAndBounded) {
    // A good frame placed behind each tested one. Reading it afterwards proves that the stream
    // stopped at the right byte.
    const std::string next = frame_bytes(HELLO_BODY);
    // 256 bytes: the hello body padded with trailing white space.
    const std::string body_256 = HELLO_BODY + std::string(256 - HELLO_BODY.size(), ' ');
    struct Case {
        const char* name;
        std::string bytes;
        IoResult<Envelope> expected;
        std::size_t consumed;
    };
    // The last case settles the byte order: 00 00 01 00 is 256 in big-endian but would be 65536 in
    // little-endian. Its body is the 85-byte hello plus 171 spaces, which count as part of the
    // frame. A zero length is within the limit, so it is refused by the JSON parser and not by the
    // size check.
    const Case cases[] = {
        {"01 00 00 01 is one byte over the limit", std::string("\x01\x00\x00\x01", 4) + next,
         std::unexpected(IoError{ErrorKind::InvalidData, "frame too large: 16777217 bytes"}), 4},
        {"ff ff ff ff", std::string("\xff\xff\xff\xff", 4) + next,
         std::unexpected(IoError{ErrorKind::InvalidData, "frame too large: 4294967295 bytes"}), 4},
        {"00 00 00 00 holds no document", std::string(4, '\0') + next,
         std::unexpected(IoError{ErrorKind::InvalidData,
                                 "EOF while parsing a value at line 1 column 1 (byte offset 0)"}),
         4},
        {"00 00 01 00 announces 256 bytes", std::string("\x00\x00\x01\x00", 4) + body_256 + next,
         hello_envelope(), 4 + 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader(c.bytes);
        EXPECT_EQ(read_frame(reader), c.expected);
        // For a refused length the position is 4: the announced body is not skipped. Here the next
        // frame starts right there, which is why the second read succeeds.
        EXPECT_EQ(reader.position(), c.consumed);
        // The frame behind is intact.
        EXPECT_EQ(read_frame(reader), hello_envelope());
    }
}

// The loop stops one short of the 89-byte frame, so at least one byte is missing in every round.
// Cut 0 is the empty stream, and cut 4 has a complete length with no body.
TEST(FrameCodec, StreamEndingEarlyIsUnexpectedEof) {
    const std::string frame = frame_bytes(HELLO_BODY);
    // Every cut: inside the length (0, 1, 3 bytes), right after it, inside the body.
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        FakeReader reader(frame.substr(0, cut));
        EXPECT_EQ(read_frame(reader), std::unexpected(EOF_ERROR));
    }
}

// However the bytes arrive (cut at any offset, one per read, with
// interruptions between them) the frame reads the same.
TEST(FrameCodec, ShortAndInterruptedReadsGiveTheSameEnvelope) {
    // Starts at 1 and ends before the full size, so that the frame really is split in two parts in
    // each round.
    const std::string frame = frame_bytes(HELLO_BODY);
    for (std::size_t at = 1; at < frame.size(); ++at) {
        for (bool interrupt : {false, true}) {
            SCOPED_TRACE("split at " + std::to_string(at) + (interrupt ? ", interrupted" : ""));
            FakeReader reader(frame, {.read_sizes = {at}, .interrupt_between = interrupt});
            EXPECT_EQ(read_frame(reader), hello_envelope());
            EXPECT_EQ(reader.position(), frame.size());
        }
    }
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "one byte per read, interrupted" : "one byte per read");
        FakeReader reader(frame, {.max_per_read = 1, .interrupt_between = interrupt});
        EXPECT_EQ(read_frame(reader), hello_envelope());
        // Without interruptions 89 bytes take 89 reads: there is no extra read after the last
        // byte, which could block on a live stream. With them each byte costs one interrupted call
        // and one that delivers, so 178.
        EXPECT_EQ(reader.calls(), interrupt ? 2 * frame.size() : frame.size());
    }
}

TEST(FrameCodec, ShortAndInterruptedWritesGiveTheSameBytes) {
    const std::string frame = frame_bytes(HELLO_BODY);
    // Sizes 1, 2 and 3 split the four-byte length as well as the body; 3 leaves a single byte of
    // the length over. Sizes 5 and 64 are larger than the length, so they split just the body, 64
    // leaving 21 of its 85 bytes for a second write.
    for (std::size_t per_write :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{64}}) {
        for (bool interrupt : {false, true}) {
            SCOPED_TRACE(std::to_string(per_write) + " bytes per write" +
                         (interrupt ? ", interrupted" : ""));
            FakeWriter writer({.max_per_write = per_write, .interrupt_between = interrupt});
            ASSERT_TRUE(write_frame(writer, hello_envelope()));
            EXPECT_EQ(writer.written(), frame);
            // However many writes the frame takes, the flush comes once, after the last of them.
            EXPECT_EQ(writer.flushes(), 1u);
        }
    }
}

// Interruptions are on in each round, so this also separates the two kinds of failure: an
// interrupted read is tried again, while a time-out or a reset ends the frame and reaches the
// caller as the same error.
TEST(FrameCodec, ReadFailuresPassThroughUnchanged) {
    const std::string frame = frame_bytes(HELLO_BODY);
    const IoError timed_out = read_deadline_elapsed();
    const IoError reset = os_error(ECONNRESET);
    for (const IoError& error : {timed_out, reset}) {
        // In the length, right after it, inside the body.
        for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{40}}) {
            // SIZE_MAX puts no cap on a read, so the failure meets a large request; with one byte
            // per read it comes after a run of short ones. Offset 40 lies 36 bytes into the body.
            for (std::size_t per_read : {std::size_t{1}, SIZE_MAX}) {
                SCOPED_TRACE(error.diagnostic() + " after " + std::to_string(at) + " bytes, " +
                             std::to_string(per_read) + " per read");
                FakeReader reader(frame, {.max_per_read = per_read,
                                          .interrupt_between = true,
                                          .fail_at = at,
                                          .error = error});
                EXPECT_EQ(read_frame(reader), std::unexpected(error));
                // Bytes taken before the failure are gone from the stream. A second read_frame
                // would therefore start in the middle of a frame.
                EXPECT_EQ(reader.position(), at);
            }
        }
    }
}

// A write that takes zero bytes has to be an error: treating it as progress would repeat the same
// write without end.
TEST(FrameCodec, WriteFailuresStopTheFrame) {
    const std::string frame = frame_bytes(HELLO_BODY);
    const IoError broken = os_error(EPIPE);
    struct Case {
        const char* name;
        WriterScript script;
        IoError expected;
        std::size_t written;
    };
    // The cases inside the length also cap each write, so that part of the prefix is accepted
    // first. With a cap of 3, the first write takes three of the four bytes and the next one
    // fails. Offsets 30 and 50 fall 26 and 46 bytes into the body.
    const Case cases[] = {
        {"zero bytes taken at once", {.zero_after = 0}, WRITE_ZERO, 0},
        {"zero bytes taken inside the length",
         {.max_per_write = 1, .zero_after = 2},
         WRITE_ZERO,
         2},
        {"zero bytes taken at the body", {.zero_after = 4}, WRITE_ZERO, 4},
        {"zero bytes taken inside the body", {.zero_after = 30}, WRITE_ZERO, 30},
        {"broken pipe at once", {.fail_after = 0, .error = broken}, broken, 0},
        {"broken pipe inside the length",
         {.max_per_write = 3, .interrupt_between = true, .fail_after = 3, .error = broken},
         broken,
         3},
        {"broken pipe inside the body", {.fail_after = 50, .error = broken}, broken, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWriter writer(c.script);
        EXPECT_EQ(write_frame(writer, hello_envelope()), std::unexpected(c.expected));
        // What was accepted before the fault stays on the stream as a partial frame; nothing is
        // rolled back.
        EXPECT_EQ(writer.written(), frame.substr(0, c.written));
        // The later steps do not run.
        EXPECT_EQ(writer.flushes(), 0u);
    }
}

// By the time the flush fails the whole frame has been handed over, so an error from write_frame
// does not mean that no bytes went out.
TEST(FrameCodec, FlushFailureIsReturned) {
    const IoError error{ErrorKind::Other, "flush failed"};
    FakeWriter writer({.flush_error = error});
    EXPECT_EQ(write_frame(writer, hello_envelope()), std::unexpected(error));
    EXPECT_EQ(writer.written(), frame_bytes(HELLO_BODY));
}

// ---- Gathered writes ------------------------------------------------------

// A FakeWriter that also takes gathered writes: each write_vectored call
// concatenates what it is offered and hands it to the script, after cutting
// it to the next of `takes` (one cap per call that takes bytes, then none). Records the
// sizes of the pieces of every call.
class FakeGatheredWriter {
  public:
    // With no takes the writer is limited by the script alone. Takes serve to stop chosen calls at
    // chosen offsets, while max_per_write in the script caps every call alike.
    explicit FakeGatheredWriter(WriterScript script = {}, std::vector<std::size_t> takes = {})
        : inner_(std::move(script)), takes_(std::move(takes)) {}

    // Still works, but is counted apart, so a test can show that the codec did not fall back to
    // plain writes.
    IoResult<std::size_t> write(std::span<const std::byte> bytes) {
        ++plain_calls_;
        return inner_.write(bytes);
    }

    // Joining the pieces lets the plain FakeWriter apply its script to a gathered call, so limits
    // and faults count bytes across piece boundaries. A cap of 7 on pieces of 4 and 85 bytes takes
    // the whole length and three bytes of the body.
    IoResult<std::size_t> write_vectored(std::span<const std::span<const std::byte>> pieces) {
        std::vector<std::size_t> sizes;
        std::vector<std::byte> joined;
        for (const auto piece : pieces) {
            sizes.push_back(piece.size());
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        // Recorded before the script runs, so calls that are interrupted or fail appear in the
        // list too.
        offered_.push_back(std::move(sizes));
        const std::size_t cap = takes_used_ < takes_.size() ? takes_[takes_used_] : SIZE_MAX;
        auto taken = inner_.write(std::span(joined).first(std::min(cap, joined.size())));
        // An interrupted call leaves the cap in place for the retry. Otherwise the interruption
        // would use up the cap and the retry would take everything.
        if (taken)
            ++takes_used_;
        return taken;
    }

    IoResult<void> flush() { return inner_.flush(); }

    const std::string& written() const noexcept { return inner_.written(); }
    std::size_t flushes() const noexcept { return inner_.flushes(); }
    std::size_t plain_calls() const noexcept { return plain_calls_; }
    // Piece sizes offered by each write_vectored call.
    const std::vector<std::vector<std::size_t>>& offered() const noexcept { return offered_; }

  private:
    FakeWriter inner_;
    std::vector<std::size_t> takes_;
    std::size_t takes_used_ = 0;
    std::size_t plain_calls_ = 0;
    std::vector<std::vector<std::size_t>> offered_;
};

// These two hold the tests to their paths: the FakeWriter tests above cover a writer without
// gathered writes, and the ones below cover a writer with them. If FakeWriter gained
// write_vectored, the plain path would silently lose its tests.
static_assert(GatheredByteWriter<FakeGatheredWriter>);
static_assert(!GatheredByteWriter<FakeWriter>);

// The piece sizes 4 and 85 show that the length and body were not copied into one buffer first,
// which would appear as a single piece of 89.
TEST(FrameCodecGathered, LengthAndBodyGoOutInOneCallFromTheirOwnBuffers) {
    FakeGatheredWriter writer;
    ASSERT_TRUE(write_frame(writer, hello_envelope()));
    EXPECT_EQ(writer.written(), frame_bytes(HELLO_BODY));
    EXPECT_EQ(writer.offered(), (std::vector<std::vector<std::size_t>>{{4, HELLO_BODY.size()}}));
    EXPECT_EQ(writer.plain_calls(), 0u);
    EXPECT_EQ(writer.flushes(), 1u);
}

// The first call stops at every offset of the frame; the next one must
// offer exactly the rest, from inside the right piece.
TEST(FrameCodecGathered, PartialWritesResumeAtEveryOffset) {
    const std::string frame = frame_bytes(HELLO_BODY);
    for (std::size_t at = 1; at < frame.size(); ++at) {
        for (bool interrupt : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "first call takes " << at << (interrupt ? ", interrupted" : ""));
            // The one cap applies to the first call that takes bytes; the second call may take all
            // that is left.
            FakeGatheredWriter writer({.interrupt_between = interrupt}, {at});
            ASSERT_TRUE(write_frame(writer, hello_envelope()));
            EXPECT_EQ(writer.written(), frame);
            EXPECT_EQ(writer.flushes(), 1u);
            // An interrupted call is offered again unchanged.
            const std::vector<std::size_t> first{4, HELLO_BODY.size()};
            // Stopping at 2 leaves two bytes of the length and the whole body, {2, 85}. At 4 the
            // length is used up and its piece is dropped, leaving {85}; at 50 the rest is {39}.
            const std::vector<std::size_t> rest =
                at < 4 ? std::vector<std::size_t>{4 - at, HELLO_BODY.size()}
                       : std::vector<std::size_t>{frame.size() - at};
            const auto expected =
                interrupt ? std::vector<std::vector<std::size_t>>{first, first, rest, rest}
                          : std::vector<std::vector<std::size_t>>{first, rest};
            EXPECT_EQ(writer.offered(), expected);
        }
    }
}

// A zero-byte write or a failure after any number of bytes: the same error
// as over a plain writer, the same bytes on the stream, and no flush.
TEST(FrameCodecGathered, FaultsAtEveryOffsetStopTheFrame) {
    const std::string frame = frame_bytes(HELLO_BODY);
    const IoError broken = os_error(EPIPE);
    for (std::size_t at = 0; at < frame.size(); ++at) {
        // Seven bytes per write makes the first call straddle the length and the body, one byte
        // splits everything, and SIZE_MAX lets a single call run up to the fault.
        for (std::size_t per_write : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
            SCOPED_TRACE(::testing::Message()
                         << "after " << at << " bytes, " << per_write << " per write");
            FakeGatheredWriter zero({.max_per_write = per_write, .zero_after = at});
            EXPECT_EQ(write_frame(zero, hello_envelope()), std::unexpected(WRITE_ZERO));
            EXPECT_EQ(zero.written(), frame.substr(0, at));
            EXPECT_EQ(zero.flushes(), 0u);

            FakeGatheredWriter gone({.max_per_write = per_write,
                                     .interrupt_between = true,
                                     .fail_after = at,
                                     .error = broken});
            EXPECT_EQ(write_frame(gone, hello_envelope()), std::unexpected(broken));
            EXPECT_EQ(gone.written(), frame.substr(0, at));
            EXPECT_EQ(gone.flushes(), 0u);
            // A failed gathered write is not tried again through the plain one, which could put
            // bytes on the stream twice.
            EXPECT_EQ(gone.plain_calls(), 0u);
        }
    }
}

TEST(FrameCodecGathered, FlushFailureIsReturned) {
    const IoError error{ErrorKind::Other, "flush failed"};
    FakeGatheredWriter writer({.flush_error = error});
    EXPECT_EQ(write_frame(writer, hello_envelope()), std::unexpected(error));
    EXPECT_EQ(writer.written(), frame_bytes(HELLO_BODY));
}

// Works on write_all_vectored directly, since write_frame does not offer it empty pieces in any of
// these tests.
TEST(WriteAllVectored, SkipsEmptyPiecesAndEndsWithAllConsumed) {
    const std::string a = "ab", b = "cde";
    struct Case {
        const char* name;
        std::vector<std::string_view> pieces;
        std::size_t per_write;
        std::vector<std::vector<std::size_t>> offered;
    };
    // Leading empty pieces are dropped before a call, while those further back are passed along.
    // With two bytes per call, {2, 0, 3, 0} loses "ab" and the empty piece after it to become {3,
    // 0}, then {1, 0}. Pieces with no bytes at all lead to no call, as a call that takes zero
    // bytes would count as a failed write.
    const Case cases[] = {
        {"nothing at all", {"", ""}, SIZE_MAX, {}},
        {"empty pieces around", {"", a, "", b, ""}, SIZE_MAX, {{2, 0, 3, 0}}},
        {"two per call", {"", a, "", b, ""}, 2, {{2, 0, 3, 0}, {3, 0}, {1, 0}}},
        {"one per call", {a, b}, 1, {{2, 3}, {1, 3}, {3}, {2}, {1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::span<const std::byte>> pieces;
        for (const auto piece : c.pieces)
            pieces.push_back(std::as_bytes(std::span(piece)));
        FakeGatheredWriter writer({.max_per_write = c.per_write});
        ASSERT_TRUE(write_all_vectored(writer, std::span(pieces)));
        std::string joined;
        for (const auto piece : c.pieces)
            joined += piece;
        EXPECT_EQ(writer.written(), joined);
        EXPECT_EQ(writer.offered(), c.offered);
        // The function moves the caller's spans forward in place as bytes are taken. Anyone who
        // needs the pieces afterwards must keep a copy of the spans.
        for (const auto piece : pieces)
            EXPECT_TRUE(piece.empty());
        // Flushing is left to the caller; in the frame path write_frame does it.
        EXPECT_EQ(writer.flushes(), 0u);
    }
}

// The socket halves take the gathered path: frames arrive whole and in
// order, and a gone peer is the same BrokenPipe as with plain writes.
TEST(FrameCodecGathered, OverARealSocket) {
    // Checked at compile time, because a socket type that lost its gathered write would still pass
    // the byte comparisons below over the plain path.
    static_assert(GatheredByteWriter<IpcWriteHalf> && GatheredByteWriter<IpcStream>);
    const std::string name = testing::fresh_socket_name();
    auto listener = qel::ipc::bind(name);
    ASSERT_TRUE(listener) << listener.error();
    auto client = connect(name);
    ASSERT_TRUE(client) << client.error();
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error();
    auto [client_read, client_write] = split(std::move(*client));
    const Envelope big = envelope_with_body_len(4 << 20);
    // Bigger than the socket buffers (1 MiB asked for, which Linux doubles),
    // so the kernel takes it in parts.
    std::thread writer([&client_write, &big] {
        // The writes need their own thread: the 4 MiB frame cannot finish until someone reads, so
        // writing and reading on one thread would block for good.
        EXPECT_TRUE(write_frame(client_write, hello_envelope()));
        EXPECT_TRUE(write_frame(client_write, big));
    });
    EXPECT_EQ(read_frame(*server), hello_envelope());
    EXPECT_EQ(read_frame(*server), big);
    // The join comes before the server end is dropped, so both frames are through and the write
    // below is the first to meet a closed peer.
    writer.join();

    { auto gone = std::move(*server); }
#ifdef _WIN32
    EXPECT_EQ(write_frame(client_write, hello_envelope()),
              std::unexpected(os_error(ERROR_NO_DATA)));
#else
    // By default a POSIX write to a closed socket raises SIGPIPE, which ends the process. The
    // write has to report EPIPE as an ordinary error with no signal raised.
    auto [written, raised, blocked] = testing::write_watching_sigpipe(
        [&client_write] { return write_frame(client_write, hello_envelope()); });
    ASSERT_TRUE(blocked);
    EXPECT_FALSE(raised);
    EXPECT_EQ(written, std::unexpected(os_error(EPIPE)));
#endif
}

// Only the body rules that belong to framing; the envelope's own rules are in
// frame_test.
TEST(FrameCodec, BodyIsExactlyOneDocument) {
    struct Case {
        const char* name;
        std::string body;
        IoResult<Envelope> expected;
    };
    // Positions in the messages count from the start of the body, without the length prefix; the
    // offset starts at 0 and the column at 1. The second document follows 85 body bytes and one
    // space, so its brace is at offset 86, column 87. White space alone is reported as incomplete
    // JSON, unlike the zero-length body in LengthPrefixIsBigEndianAndBounded, which has its own
    // message.
    const Case cases[] = {
        {"trailing spaces and line feed", HELLO_BODY + "  \n", hello_envelope()},
        {"leading white space", "\n\t " + HELLO_BODY, hello_envelope()},
        {"a second document", HELLO_BODY + " {}",
         std::unexpected(IoError{ErrorKind::InvalidData,
                                 "trailing characters at line 1 column 87 (byte offset 86)"})},
        {"only white space", "   ",
         std::unexpected(IoError{ErrorKind::InvalidData,
                                 "incomplete JSON at line 1 column 4 (byte offset 3)"})},
        {"cut-off document", HELLO_BODY.substr(0, 60),
         std::unexpected(IoError{ErrorKind::InvalidData,
                                 "incomplete JSON at line 1 column 61 (byte offset 60)"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReader reader(frame_bytes(c.body));
        EXPECT_EQ(read_frame(reader), c.expected);
    }
}

// The quoted form carries peer-controlled text into logs and terminals: it
// must come out as UTF-8 with no control character left raw.
TEST(IoErrorTest, QuotedFormEscapesEveryControlCharacter) {
    struct Case {
        const char* name;
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain and non-ASCII text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"quotes and backslashes", R"(say "hi"\)", R"("say \"hi\"\\")"},
        {"C0 controls and DEL", "a\nb\tc\r\x01\x1B[2J\x7F", R"("a\nb\tc\r\u{1}\u{1b}[2J\u{7f}")"},
        {"C1 controls",
         "\xC2\x80\xC2\x85\xC2\x9B"
         "31m\xC2\x9F",
         R"("\u{80}\u{85}\u{9b}31m\u{9f}")"},
        {"no-break space is not a control", "\xC2\xA0", "\"\xC2\xA0\""},
        {"lone byte 0x9B",
         "a\x9B"
         "31m",
         R"("a\x9b31m")"},
        {"byte 0xFF", "\xFF", R"("\xff")"},
        {"sequence cut short", "\xE2\x82", R"("\xe2\x82")"},
        {"overlong slash", "\xC0\xAF", R"("\xc0\xaf")"},
        {"UTF-16 surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"C1 control encoded overlong", "\xE0\x82\x9B", R"("\xe0\x82\x9b")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::ipc::quoted(c.text), c.quoted);
    }
    // The diagnostic form quotes its message by the same rules, so the valid U+009B and the lone
    // byte 0x9B remain distinguishable there.
    EXPECT_EQ(IoError(ErrorKind::InvalidData, "bad \xC2\x9B kind \x9B").diagnostic(),
              R"(IoError { kind: InvalidData, message: "bad \u{9b} kind \x9b" })");
}

// The one place that holds the makers to their words: every other test
// compares against the makers.
TEST(IoErrorTest, MakersSayTheirWordsExactly) {
    struct Row {
        IoError made;
        ErrorKind kind;
        const char* message;
    };
    // The arguments of socket_name_too_long are the actual length and then the limit. Two makers
    // share UnexpectedEof and differ in their words alone, so the text is what tells them apart.
    const Row rows[] = {
        {short_read(), ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
        {short_write(), ErrorKind::WriteZero, "failed to write whole buffer"},
        {out_of_memory(), ErrorKind::OutOfMemory, "out of memory"},
        {reader_ended(), ErrorKind::UnexpectedEof, "brain IPC reader thread ended (conn closed)"},
        {read_deadline_elapsed(), ErrorKind::TimedOut, "brain IPC read deadline elapsed"},
        {socket_name_empty(), ErrorKind::InvalidInput, "socket name is empty"},
        {socket_name_has_nul(), ErrorKind::InvalidInput, "socket name contains a NUL byte"},
        {socket_name_too_long(120, 107), ErrorKind::InvalidInput,
         "socket name is 120 bytes long, longer than 107 bytes"},
        {socket_name_not_utf8(), ErrorKind::InvalidInput, "socket name is not valid UTF-8"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(row.made, IoError(row.kind, row.message));
    }
}

// An error from a maker carries no system code, and its diagnostic leaves the code field out. One
// from os_error has the code in the message, the diagnostic and raw_os_error.
TEST(IoErrorTest, DisplayDiagnosticAndOsErrors) {
    const IoError timed_out = read_deadline_elapsed();
    EXPECT_EQ(timed_out.message(), "brain IPC read deadline elapsed");
    EXPECT_EQ(timed_out.diagnostic(),
              R"(IoError { kind: TimedOut, message: "brain IPC read deadline elapsed" })");
    EXPECT_EQ(timed_out.raw_os_error(), std::nullopt);

#ifdef _WIN32
    GTEST_SKIP() << "OS errors are Win32 codes there (win32_transport_test covers them)";
#endif
    const IoError pipe = os_error(EPIPE);
    EXPECT_EQ(pipe.kind(), ErrorKind::BrokenPipe);
    EXPECT_EQ(pipe.raw_os_error(), EPIPE);
    EXPECT_EQ(pipe.message(), "Broken pipe (os error 32)");
    // The raw string needs its own delimiter x, because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(pipe.diagnostic(),
              R"x(IoError { kind: BrokenPipe, message: "Broken pipe (os error 32)", code: 32 })x");
}

TEST(IoErrorTest, ErrnoMapsToTheExpectedKind) {
#ifdef _WIN32
    GTEST_SKIP() << "OS errors are Win32 codes there (win32_transport_test covers them)";
#endif
    struct Case {
        int error_number;
        ErrorKind kind;
    };
    // The mapping is not one to one: EACCES and EPERM both become PermissionDenied. EIO stands for
    // the codes without a kind of their own, which fall to Uncategorized.
    const Case cases[] = {
        {ENOENT, ErrorKind::NotFound},
        {EACCES, ErrorKind::PermissionDenied},
        {EPERM, ErrorKind::PermissionDenied},
        {ECONNREFUSED, ErrorKind::ConnectionRefused},
        {ECONNRESET, ErrorKind::ConnectionReset},
        {EPIPE, ErrorKind::BrokenPipe},
        {EADDRINUSE, ErrorKind::AddrInUse},
        {EINVAL, ErrorKind::InvalidInput},
        {ETIMEDOUT, ErrorKind::TimedOut},
        {EINTR, ErrorKind::Interrupted},
        {EAGAIN, ErrorKind::WouldBlock},
        {ENOMEM, ErrorKind::OutOfMemory},
        {EIO, ErrorKind::Uncategorized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_number);
        EXPECT_EQ(kind_from_os_error(c.error_number), c.kind);
    }
}

}  // namespace
}  // namespace qel::ipc
