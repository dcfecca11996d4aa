// The strict base64 decoder against a loose reference.
//
// The input is taken as text. Property: decode_base64 accepts it exactly
// when some bytes encode to it, and then gives those bytes. The reference
// decodes loosely (any length, any unused bits), so re-encoding what it gives
// reproduces the text only when the text is canonical. The input is also
// taken as bytes, which must survive encode and decode. Every decoding path
// that this CPU runs (the SIMD block decoders) must give exactly what the
// scalar one gives, bytes or fault text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/codec/base64.hpp>

#include "codec/base64_paths.hpp"
#include "fuzz_check.hpp"

using namespace qel::ipc;

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Up to two '=' at the end, alphabet symbols before them, bits packed
// greedily; nothing else is looked at.
std::optional<std::vector<std::uint8_t>> loose_decode(std::string_view text) {
    std::size_t end = text.size();
    for (int i = 0; i < 2 && end > 0 && text[end - 1] == '='; ++i)
        --end;
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const auto symbol = ALPHABET.find(text[i]);
        if (symbol == std::string_view::npos)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(symbol);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_by(detail::Base64Path path,
                                                                std::string_view text) {
    std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
    auto decoded = detail::decode_base64_into(path, text, out);
    if (!decoded)
        return std::unexpected(std::move(decoded.error()));
    out.resize(*decoded);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    auto strict = decode_base64(text);
    auto loose = loose_decode(text);
    const bool canonical = loose && encode_base64(*loose) == text;
    FUZZ_CHECK(strict.has_value() == canonical,
               strict ? "accepted a text that is not canonical base64"
                      : "refused canonical base64: " + strict.error());
    if (strict) {
        FUZZ_CHECK(*strict == *loose, "decoded to other bytes than the reference");
    } else {
        FUZZ_CHECK(!strict.error().empty(), "a refusal without a description");
    }

    const auto scalar = decode_by(detail::Base64Path::Scalar, text);
    FUZZ_CHECK(scalar == strict, "the scalar path differs from decode_base64");
    for (const auto path : detail::base64_paths()) {
        FUZZ_CHECK(decode_by(path, text) == scalar,
                   std::string(detail::base64_path_name(path)) + " differs from scalar");
    }

    const std::vector<std::uint8_t> bytes(data, data + size);
    auto back = decode_base64(encode_base64(bytes));
    FUZZ_CHECK(back.has_value() && *back == bytes, "bytes did not survive encode and decode");
    return 0;
}
