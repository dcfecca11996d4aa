// The compact reading of data frames against the general one.
//
// The input is cut at line feeds into frame bodies, fed in order to two
// intakes: one reads each body as the brain does (accept_compact, and where
// that declines, decode_envelope and accept), the other always the general
// way. After every body both must agree: the same event or the same error
// with the same text, and the same counters. The bodies the brain's reader
// hands over undecoded (literal data frames, envelopes of plain members) must
// be envelopes; the compact reading takes every literal data frame and
// nothing the reader decodes. Every scan for literal text that this CPU runs must find
// what the scalar one finds, in the whole input, in each line and its data
// text, and for each body.
//
// A line whose first byte is below 0x80 is a body as it stands. One starting
// at 0x80 or above is put into the compact shape, so the fuzzer spends its
// time near it:
//   byte 0: bit 0 output / net-stream-data, bits 1-2 the seq: the line's
//           byte 1 as digits, or those digits with a byte of the line put
//           before them ("-", "0", ...); bit 3 an id of 19 or 20 digits
//   the rest of the line: the data_b64 text, whatever it holds.

#include <cstdint>
#include <string>
#include <string_view>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/frame/envelope.hpp>

#include "fuzz_check.hpp"
#include "msg/compact_frame.hpp"
#include "msg/flat_record.hpp"

using namespace qel::ipc;

namespace {

using Accepted = std::optional<IoResult<BrainEvent>>;

Accepted read_general(EventIntake& intake, std::string_view body) {
    auto envelope = decode_envelope(body);
    if (!envelope)
        return IoResult<BrainEvent>(std::unexpected(std::move(envelope.error())));
    return intake.accept(std::move(*envelope));
}

Accepted read_as_the_brain_does(EventIntake& intake, std::string_view body) {
    if (auto compact = intake.accept_compact(body))
        return std::move(*compact);
    return read_general(intake, body);
}

std::string body_of(std::string_view line) {
    const auto first = static_cast<std::uint8_t>(line[0]);
    if (first < 0x80)
        return std::string(line);
    auto byte = [&](std::size_t i) -> std::uint8_t {
        return i < line.size() ? static_cast<std::uint8_t>(line[i]) : 0;
    };
    std::string seq = std::to_string(byte(1));
    if (first & 2)
        seq.insert(seq.begin(), static_cast<char>(byte(2)));
    if (first & 4)
        seq += static_cast<char>(byte(3));
    const std::string id = (first & 8) ? "1844674407370955161" + std::to_string(byte(2) % 10)
                                       : std::to_string(byte(2) % 4);
    const std::string_view data = line.size() > 4 ? line.substr(4) : std::string_view{};
    std::string body = R"({"protocol_version":1,"kind":")";
    body += (first & 1) ? R"(net-stream-data","payload":{"stream_id":)"
                        : R"(output","payload":{"session_id":)";
    body += id;
    body += R"(,"seq":)";
    body += seq;
    body += R"(,"data_b64":")";
    body += data;
    body += R"("}})";
    return body;
}

// Every scan finds the same first byte that is not literal as the scalar one.
void check_scans(std::string_view text) {
    const std::size_t scalar = detail::literal_prefix(detail::LiteralScan::Scalar, text);
    for (const auto scan : detail::literal_scans()) {
        FUZZ_CHECK(detail::literal_prefix(scan, text) == scalar,
                   std::string(detail::literal_scan_name(scan)) + " differs from scalar", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    check_scans(rest);
    EventIntake brain;
    EventIntake general;
    while (!rest.empty()) {
        const std::size_t cut = rest.find('\n');
        const std::string_view line = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        if (line.empty())
            continue;
        const std::string body = body_of(line);
        check_scans(line);
        if (line.size() > 4)
            check_scans(line.substr(4));
        // The brain's reader hands over undecoded exactly what the compact
        // reading takes, and it must be an envelope.
        const bool literal = is_literal_data_frame(body);
        for (const auto scan : detail::literal_scans()) {
            FUZZ_CHECK(detail::is_literal_data_frame(scan, body) == literal,
                       std::string(detail::literal_scan_name(scan)) +
                           " differs from the reader on the body",
                       body);
        }
        if (literal) {
            FUZZ_CHECK(decode_envelope(body).has_value(), "a literal data frame is no envelope",
                       body);
        }
        // And so are the bodies of plain members it lets through, which the
        // compact reading may take as well.
        const bool flat_shape = flat::has_shape(body);
        if (flat_shape) {
            FUZZ_CHECK(decode_envelope(body).has_value(), "a body of plain members is no envelope",
                       body);
        }
        EventIntake copy = brain;
        const bool taken = copy.accept_compact(body).has_value();
        FUZZ_CHECK(!literal || taken, "the compact reading left a literal data frame", body);
        FUZZ_CHECK(!taken || literal || flat_shape,
                   "the compact reading took what the reader decodes", body);
        const Accepted got = read_as_the_brain_does(brain, body);
        const Accepted want = read_general(general, body);
        FUZZ_CHECK(got.has_value() == want.has_value(), "one reading dropped a repeat", body);
        if (got && want) {
            FUZZ_CHECK(got->has_value() == want->has_value(), "one reading failed", body);
            if (!got->has_value()) {
                FUZZ_CHECK(got->error() == want->error(), "different errors", body,
                           got->error().diagnostic(), want->error().diagnostic());
            } else {
                FUZZ_CHECK(**got == **want, "different events", body);
            }
        }
        FUZZ_CHECK(brain.next_output_seq() == general.next_output_seq() &&
                       brain.stream_next_seq() == general.stream_next_seq() &&
                       brain.presence_next_seq() == general.presence_next_seq(),
                   "the counters differ", body);
    }
    return 0;
}
