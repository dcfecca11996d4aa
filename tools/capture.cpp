#include "capture.hpp"

#include <array>
#include <boost/json/object.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <qel/ipc/codec/frame_cutter.hpp>

#include "json_lines.hpp"

namespace qel::ipc::tool {

namespace {

constexpr std::array<char, 8> HEADER = {'Q', 'E', 'L', 'C', 'A', 'P', '1', '\n'};
constexpr std::size_t RECORD_HEAD = 1 + 8 + 4;

IoError file_error(const std::string& path, int error) {
    const ErrorKind kind = error == ENOENT   ? ErrorKind::NotFound
                           : error == EACCES ? ErrorKind::PermissionDenied
                                             : ErrorKind::Other;
    return IoError(kind, path + ": " + std::strerror(error));
}

IoError not_a_capture(const std::string& path, const std::string& why) {
    return IoError(ErrorKind::InvalidData, path + ": " + why);
}

[[noreturn]] void stop(JsonLines& out, const IoError& error) {
    out.print_error(error);
    out.exit(1);
}

}  // namespace

IoResult<Capture*> Capture::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return std::unexpected(file_error(path, errno));
    if (std::fwrite(HEADER.data(), 1, HEADER.size(), file) != HEADER.size() ||
        std::fflush(file) != 0) {
        const int error = errno;
        std::fclose(file);
        return std::unexpected(file_error(path, error));
    }
    // Lives as long as the process, which ends through _Exit.
    return new Capture(file);
}

void Capture::passed(Direction direction, std::int64_t t_us, std::span<const std::byte> bytes) {
    record(direction == Direction::BrainToBroker ? 'b' : 'k', t_us, bytes);
}

void Capture::connected(std::int64_t t_us) {
    record('c', t_us, {});
}

void Capture::record(char type, std::int64_t t_us, std::span<const std::byte> bytes) {
    std::array<unsigned char, RECORD_HEAD> head{};
    head[0] = static_cast<unsigned char>(type);
    const auto time = static_cast<std::uint64_t>(t_us);
    for (std::size_t i = 0; i < 8; ++i)
        head[1 + i] = static_cast<unsigned char>(time >> (56 - 8 * i));
    const auto length = static_cast<std::uint32_t>(bytes.size());
    for (std::size_t i = 0; i < 4; ++i)
        head[9 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    const std::lock_guard lock(mutex_);
    if (failed_)
        return;
    if (std::fwrite(head.data(), 1, head.size(), file_) != head.size() ||
        // An empty record has no bytes, and may have no pointer to them.
        (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) ||
        std::fflush(file_) != 0) {
        // A full disk stops the capture, never the forwarding; said once.
        failed_ = true;
        std::fprintf(stderr, "qel-ipc: capture: %s; going on without it\n", std::strerror(errno));
    }
}

namespace {

// The frames of one connection as the proxy's lines show them.
struct Replayed {
    explicit Replayed(bool data_len_only)
        : brain(Direction::BrainToBroker, data_len_only),
          broker(Direction::BrokerToBrain, data_len_only) {}
    FrameLog brain;
    FrameLog broker;
    FrameCutter from_brain;
    FrameCutter from_broker;
};

}  // namespace

void run_replay(const ReplayArgs& args) {
    JsonLines out;
    std::FILE* file = std::fopen(args.path.c_str(), "rb");
    if (file == nullptr)
        stop(out, file_error(args.path, errno));
    std::array<char, HEADER.size()> header{};
    if (std::fread(header.data(), 1, header.size(), file) != header.size() || header != HEADER)
        stop(out, not_a_capture(args.path, "not a capture of qel-ipc proxy"));
    std::optional<Replayed> connection;
    std::vector<std::byte> bytes;
    for (;;) {
        std::array<unsigned char, RECORD_HEAD> head{};
        const std::size_t got = std::fread(head.data(), 1, head.size(), file);
        if (got == 0 && std::feof(file))
            out.exit(0);
        if (got != head.size())
            stop(out, not_a_capture(args.path, "the capture is cut short"));
        std::uint64_t time = 0;
        for (std::size_t i = 0; i < 8; ++i)
            time = time << 8 | head[1 + i];
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < 4; ++i)
            length = length << 8 | head[9 + i];
        const auto t_us = static_cast<std::int64_t>(time);
        const char type = static_cast<char>(head[0]);
        if (length > MAX_CAPTURE_RECORD || (type != 'b' && type != 'k' && type != 'c'))
            stop(out, not_a_capture(args.path, "a record that no proxy writes"));
        bytes.resize(length);
        if (length != 0 && std::fread(bytes.data(), 1, length, file) != length)
            stop(out, not_a_capture(args.path, "the capture is cut short"));
        if (type == 'c' || !connection) {
            connection.emplace(args.data_len_only);
            out.print(boost::json::object{{"brain", "connected"}});
            if (type == 'c')
                continue;
        }
        FrameLog& log = type == 'b' ? connection->brain : connection->broker;
        FrameCutter& frames = type == 'b' ? connection->from_brain : connection->from_broker;
        frames.feed(std::span<const std::byte>(bytes),
                    [&](std::uint32_t frame_length, const IoResult<std::string_view>& body) {
                        out.print(log.line(t_us, frame_length, body));
                    });
    }
}

}  // namespace qel::ipc::tool
