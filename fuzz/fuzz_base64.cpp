// The strict base64 codec: the decoder against a loose reference, each encoder
// against the scalar one and the decoder.
//
// The input is taken as text. Property: decode_base64 accepts it exactly
// when some bytes encode to it, and then gives those bytes. The reference
// decodes loosely (any length, any unused bits), so re-encoding what it gives
// reproduces the text only when the text is canonical. Every decoding path
// that this CPU runs (the SIMD block decoders) must give exactly what the
// scalar one gives, bytes or fault text.
//
// The input is also taken as bytes. Every encoding path must write what the
// scalar one writes, exactly base64_encoded_length characters into a buffer
// of that size and no more, refuse a buffer one character short without
// writing to it, and give a text that decodes back to the bytes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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

// The text by one path, in a buffer of exactly its size, so that AddressSanitizer
// sees any store past it; empty when the path refuses the buffer.
std::optional<std::string> encode_by(detail::Base64Path path, std::span<const std::uint8_t> bytes) {
    const std::size_t length = base64_encoded_length(bytes.size());
    const auto out = std::make_unique<char[]>(length);
    if (detail::encode_base64_into(path, bytes, std::span(out.get(), length)) != length)
        return std::nullopt;
    return std::string(out.get(), length);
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
    const std::string encoded = encode_base64(bytes);
    FUZZ_CHECK(encoded.size() == base64_encoded_length(size), "encoded to the wrong length");
    auto back = decode_base64(encoded);
    FUZZ_CHECK(back.has_value() && *back == bytes, "bytes did not survive encode and decode");

    const auto reference = encode_by(detail::Base64Path::Scalar, bytes);
    FUZZ_CHECK(reference == encoded, "the scalar path differs from encode_base64");
    for (const auto path : detail::base64_paths()) {
        const std::string name(detail::base64_path_name(path));
        FUZZ_CHECK(encode_by(path, bytes) == reference, name + " encodes other than scalar");
        if (size > 0) {
            // Filled to the brim, so a write past the end would show.
            std::vector<char> short_out(encoded.size() - 1, '~');
            FUZZ_CHECK(detail::encode_base64_into(path, bytes, short_out) == 0,
                       name + " took a buffer one short");
            FUZZ_CHECK(std::ranges::count(short_out, '~') == std::ssize(short_out),
                       name + " wrote into a buffer it refused");
        }
    }
    return 0;
}
