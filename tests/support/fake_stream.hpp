#pragma once
// In-memory byte streams for driving the codec (or anything written against
// ByteReader / ByteWriter) through short reads, short writes and faults.
//
//   FakeReader reader(frame_bytes(body));         // whole frame in one read
//   FakeReader slow(bytes, {.max_per_read = 1});  // one byte per read
//   FakeReader flaky(bytes, {.max_per_read = 1, .interrupt_between = true});
//   FakeReader split(bytes, {.read_sizes = {5}});  // 5 bytes, then the rest
//   FakeReader cut(bytes, {.fail_at = 6, .error = IoError{ErrorKind::TimedOut, "t"}});
//
//   EndlessFrames flood(1000);                   // frames of 1000 bytes, for ever
//
//   FakeWriter sink({.max_per_write = 3});        // takes 3 bytes per call
//   FakeWriter full({.zero_after = 4});           // takes 4 bytes, then 0
//   FakeWriter gone({.fail_after = 0, .error = IoError{ErrorKind::BrokenPipe, "b"}});
//   sink.written() holds every byte taken, sink.flushes() counts flush calls.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc::testing {

struct ReaderScript {
    // At most this many bytes per read call.
    std::size_t max_per_read = SIZE_MAX;
    // Caps for the first reads, one per call (to cut the data at chosen
    // offsets); later reads fall back to max_per_read.
    std::vector<std::size_t> read_sizes{};
    // Every read that would deliver data first fails once with Interrupted.
    bool interrupt_between = false;
    // Once this many bytes have been handed out, every read fails with error.
    std::optional<std::size_t> fail_at{};
    IoError error{ErrorKind::Other, "scripted read failure"};
};

// Hands out its bytes by the script, then reports the end of the stream
// (a read of zero bytes).
class FakeReader {
  public:
    explicit FakeReader(std::string data, ReaderScript script = {})
        : data_(std::move(data)), script_(std::move(script)) {}

    IoResult<std::size_t> read(std::span<std::byte> buffer) {
        ++calls_;
        if (script_.fail_at && position_ >= *script_.fail_at)
            return std::unexpected(script_.error);
        if (script_.interrupt_between && !interrupted_ && !buffer.empty() &&
            position_ < data_.size()) {
            interrupted_ = true;
            return std::unexpected(IoError(ErrorKind::Interrupted, "scripted interruption"));
        }
        interrupted_ = false;
        const std::size_t cap =
            reads_ < script_.read_sizes.size() ? script_.read_sizes[reads_] : script_.max_per_read;
        ++reads_;
        std::size_t n = std::min({buffer.size(), cap, data_.size() - position_});
        if (script_.fail_at)
            n = std::min(n, *script_.fail_at - position_);
        std::memcpy(buffer.data(), data_.data() + position_, n);
        position_ += n;
        return n;
    }

    // Bytes handed out so far.
    std::size_t position() const noexcept { return position_; }
    std::size_t calls() const noexcept { return calls_; }

  private:
    std::string data_;
    ReaderScript script_;
    std::size_t position_ = 0;
    std::size_t calls_ = 0;
    std::size_t reads_ = 0;  // calls that got past the faults
    bool interrupted_ = false;
};

struct WriterScript {
    // At most this many bytes per write call.
    std::size_t max_per_write = SIZE_MAX;
    // Every write first fails once with Interrupted.
    bool interrupt_between = false;
    // Once this many bytes have been taken, every write takes zero bytes
    // (after MAX_ZERO_WRITES of those, writes fail with Other).
    std::optional<std::size_t> zero_after{};
    // Once this many bytes have been taken, every write fails with error.
    std::optional<std::size_t> fail_after{};
    IoError error{ErrorKind::Other, "scripted write failure"};
    // When set, flush fails with this error.
    std::optional<IoError> flush_error{};
};

// Records what it takes, by the script.
class FakeWriter {
  public:
    static constexpr std::size_t MAX_ZERO_WRITES = 100;

    explicit FakeWriter(WriterScript script = {}) : script_(std::move(script)) {}

    IoResult<std::size_t> write(std::span<const std::byte> bytes) {
        ++calls_;
        if (script_.fail_after && written_.size() >= *script_.fail_after)
            return std::unexpected(script_.error);
        if (script_.zero_after && written_.size() >= *script_.zero_after) {
            // A caller that keeps offering would loop forever; end it here.
            if (++zero_writes_ > MAX_ZERO_WRITES) {
                return std::unexpected(
                    IoError(ErrorKind::Other, "fake writer: offered again after taking nothing"));
            }
            return 0;
        }
        if (script_.interrupt_between && !interrupted_ && !bytes.empty()) {
            interrupted_ = true;
            return std::unexpected(IoError(ErrorKind::Interrupted, "scripted interruption"));
        }
        interrupted_ = false;
        std::size_t n = std::min(bytes.size(), script_.max_per_write);
        for (std::optional<std::size_t> limit : {script_.fail_after, script_.zero_after}) {
            if (limit)
                n = std::min(n, *limit - written_.size());
        }
        written_.append(reinterpret_cast<const char*>(bytes.data()), n);
        return n;
    }

    IoResult<void> flush() {
        ++flushes_;
        if (script_.flush_error)
            return std::unexpected(*script_.flush_error);
        return {};
    }

    const std::string& written() const noexcept { return written_; }
    std::size_t calls() const noexcept { return calls_; }
    std::size_t flushes() const noexcept { return flushes_; }

  private:
    WriterScript script_;
    std::string written_;
    std::size_t calls_ = 0;
    std::size_t flushes_ = 0;
    std::size_t zero_writes_ = 0;
    bool interrupted_ = false;
};

// A frame's length as it goes on the wire, for a frame whose body the test
// writes itself (or never does).
inline std::string length_bytes(std::uint32_t length) {
    std::string bytes;
    for (const std::byte byte : encode_frame_length(length))
        bytes += static_cast<char>(byte);
    return bytes;
}

// Four big-endian length bytes followed by the body.
inline std::string frame_bytes(std::string_view body) {
    return length_bytes(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// Endless frames of `body_size` bytes, made as they are read (a body may be
// as large as the largest frame without being held anywhere): each body is
// `fill` throughout, or without one its frame's number's last byte (0 for
// the first frame).
class EndlessFrames {
  public:
    explicit EndlessFrames(std::uint32_t body_size, std::optional<char> fill = std::nullopt)
        : header_(length_bytes(body_size)), body_size_(body_size), fill_(fill) {}

    IoResult<std::size_t> read(std::span<std::byte> buffer) {
        const std::size_t whole = FRAME_HEADER_LEN + body_size_;
        std::size_t n = 0;
        while (n < buffer.size()) {
            const std::size_t at = offset_ % whole;
            if (at < FRAME_HEADER_LEN) {
                buffer[n++] = static_cast<std::byte>(header_[at]);
                ++offset_;
                continue;
            }
            const std::size_t run = std::min(buffer.size() - n, whole - at);
            const auto byte = fill_ ? static_cast<unsigned char>(*fill_)
                                    : static_cast<unsigned char>(offset_ / whole & 0xff);
            std::memset(buffer.data() + n, byte, run);
            n += run;
            offset_ += run;
        }
        return n;
    }

  private:
    std::string header_;
    std::uint32_t body_size_;
    std::optional<char> fill_;
    std::size_t offset_ = 0;
};

}  // namespace qel::ipc::testing
