#pragma once
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past
// U+10FFFF, no sequence cut short.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qel::ipc::detail {

// The length (1 to 4) of the well-formed sequence that starts at text[i], or 0
// when the bytes there are not one.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) noexcept {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The second byte's range depends on the lead; it rules out overlong
    // forms, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length)
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

// The offset of the first byte that does not begin a well-formed sequence, or
// text.size() when the whole text is UTF-8. ASCII goes eight bytes at a time.
inline std::size_t utf8_valid_prefix(std::string_view text) noexcept {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.size() - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & HIGH_BITS) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0)
            return i;
        i += length;
    }
    return i;
}

inline bool is_utf8(std::string_view text) noexcept {
    return utf8_valid_prefix(text) == text.size();
}

}  // namespace qel::ipc::detail
