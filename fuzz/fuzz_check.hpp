#pragma once
// What the fuzz targets share: a check that stops the run with a readable
// line when a property fails, and a byte stream whose read sizes the input
// chooses.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/io/error.hpp>

// A failed property is a crash for libFuzzer, which keeps the input.
#define FUZZ_CHECK(condition, ...)                                                             \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ::qel::ipc::fuzz::explain(__VA_ARGS__);                                            \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace qel::ipc::fuzz {

inline void explain_one(std::string_view what) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(what.size()), what.data());
}
template <class... Texts>
void explain(const Texts&... texts) {
    (explain_one(texts), ...);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Hands out `data` in reads whose sizes come from a cycle of caps; a cap of
// zero stands for a read that fails with Interrupted (the codec must retry
// it), never twice in a row. Ends with reads of zero bytes.
class ChoppedReader {
  public:
    ChoppedReader(std::string_view data, std::vector<std::uint8_t> caps)
        : data_(data), caps_(std::move(caps)) {
        if (caps_.empty())
            caps_.push_back(0xff);
    }

    IoResult<std::size_t> read(std::span<std::byte> buffer) {
        const std::uint8_t cap = caps_[call_++ % caps_.size()];
        if (cap == 0 && !interrupted_ && position_ < data_.size() && !buffer.empty()) {
            interrupted_ = true;
            return std::unexpected(IoError(ErrorKind::Interrupted, "fuzz interruption"));
        }
        interrupted_ = false;
        // Caps of 0 (after an interruption) and 0xff mean "as much as asked".
        const std::size_t limit = cap == 0 || cap == 0xff ? buffer.size() : std::size_t{cap};
        const std::size_t n = std::min({buffer.size(), limit, data_.size() - position_});
        std::memcpy(buffer.data(), data_.data() + position_, n);
        position_ += n;
        return n;
    }

    std::size_t position() const noexcept { return position_; }
    bool used_up() const noexcept { return position_ == data_.size(); }

  private:
    std::string_view data_;
    std::vector<std::uint8_t> caps_;
    std::size_t call_ = 0;
    std::size_t position_ = 0;
    bool interrupted_ = false;
};

// Collects what the codec writes.
class StringWriter {
  public:
    IoResult<std::size_t> write(std::span<const std::byte> bytes) {
        out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return bytes.size();
    }
    IoResult<void> flush() { return {}; }
    const std::string& text() const noexcept { return out_; }

  private:
    std::string out_;
};

}  // namespace qel::ipc::fuzz
