#include "check_peer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include <qel/ipc/codec/frame_cutter.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/stream.hpp>

#include "json_lines.hpp"

namespace qel::ipc::tool::check {

namespace {

// What one read asks for at most.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// How much of a body a report quotes.
constexpr std::size_t QUOTED_BODY = 120;

}  // namespace

std::string length_only(std::uint32_t length) {
    std::string bytes;
    for (const std::byte byte : encode_frame_length(length))
        bytes += static_cast<char>(byte);
    return bytes;
}

std::string frame_bytes(std::string_view body) {
    std::string bytes = length_only(static_cast<std::uint32_t>(body.size()));
    bytes += body;
    return bytes;
}

std::string envelope_text(std::string_view kind, std::string_view payload_json) {
    return fmt::format(R"({{"protocol_version":1,"kind":"{}","payload":{}}})", kind, payload_json);
}

std::string envelope_frame(std::string_view kind, std::string_view payload_json) {
    return frame_bytes(envelope_text(kind, payload_json));
}

Peer::Peer(IpcStream stream) : Peer(split(std::move(stream))) {}

Peer::Peer(std::pair<IpcReadHalf, IpcWriteHalf> halves)
    : read_(std::move(halves.first)), write_(std::move(halves.second)) {}

IoResult<void> Peer::write(std::string_view bytes, Deadline deadline) {
    // The write blocks while the peer does not read; a watchdog shuts the
    // connection at the deadline, which releases it.
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool fired = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        const auto finished = [&] { return done; };
        if (deadline) {
            if (wake.wait_until(lock, *deadline, finished))
                return;
        } else {
            wake.wait(lock, finished);
            return;
        }
        fired = true;
        write_.shutdown();
    });
    auto written = write_all(write_, std::as_bytes(std::span(bytes.data(), bytes.size())));
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_one();
    watchdog.join();
    if (fired) {
        ended_ = true;
        return std::unexpected(
            IoError(ErrorKind::TimedOut, "the peer took nothing more by the deadline"));
    }
    return written;
}

IoResult<void> Peer::write_in_pieces(std::string_view bytes, std::size_t piece,
                                     std::chrono::milliseconds pause, Deadline deadline) {
    while (!bytes.empty()) {
        const std::size_t take = std::min(piece, bytes.size());
        if (auto written = write(bytes.substr(0, take), deadline); !written)
            return written;
        bytes.remove_prefix(take);
        if (!bytes.empty())
            std::this_thread::sleep_for(pause);
    }
    return {};
}

Seen Peer::next(Deadline deadline) {
    for (;;) {
        const auto front = FrameCutter::look(std::as_bytes(std::span(buffer_)));
        if (front.front == FrameCutter::Front::TooLarge) {
            ended_ = true;
            return Seen{Seen::What::Fault, {}, frame_too_large(front.length)};
        }
        if (front.front == FrameCutter::Front::Whole) {
            Seen seen{Seen::What::Frame, buffer_.substr(FRAME_HEADER_LEN, front.length), {}};
            buffer_.erase(0, front.whole());
            return seen;
        }
        if (ended_)
            return Seen{Seen::What::Closed, {}, {}};
        std::array<std::byte, READ_CHUNK> chunk;
        auto got = read_.read(chunk, deadline);
        if (!got) {
            if (got.error().kind() == ErrorKind::TimedOut)
                return Seen{Seen::What::Silent, {}, {}};
            ended_ = true;
            // A peer that closed with bytes of ours unread resets the
            // connection: it has ended it all the same.
            if (got.error().kind() == ErrorKind::ConnectionReset && buffer_.empty())
                return Seen{Seen::What::Closed, {}, {}};
            return Seen{Seen::What::Fault, {}, std::move(got.error())};
        }
        if (*got == 0) {
            ended_ = true;
            if (!buffer_.empty())
                return Seen{Seen::What::Fault, {}, short_read()};
            return Seen{Seen::What::Closed, {}, {}};
        }
        buffer_.append(reinterpret_cast<const char*>(chunk.data()), *got);
    }
}

void Peer::close() noexcept {
    write_.shutdown();
    ended_ = true;
}

std::string describe_frame(std::string_view body) {
    auto envelope = decode_envelope(body);
    std::string text = body.size() > QUOTED_BODY ? std::string(body.substr(0, QUOTED_BODY)) + "..."
                                                 : std::string(body);
    if (!envelope)
        return fmt::format("a body that is no envelope ({})", envelope.error().message());
    return fmt::format("a frame of kind {}: {}", quoted(envelope->kind), text);
}

[[noreturn]] void run_script(std::string_view command, const std::vector<Case>& script,
                             const CheckArgs& args,
                             const std::function<std::optional<std::string>()>& stop_after) {
    JsonLines out;
    for (const std::string& wanted : args.cases) {
        if (std::ranges::none_of(script, [&](const Case& c) { return c.name == wanted; })) {
            std::cerr << "qel-ipc " << command << ": no case named " << quoted(wanted)
                      << " (see 'qel-ipc " << command << " --help')" << std::endl;
            out.exit(2);
        }
    }
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::optional<std::string> stopped;
    for (const Case& c : script) {
        if (!args.cases.empty() && std::ranges::find(args.cases, c.name) == args.cases.end())
            continue;
        Verdict verdict = stopped ? fail("not run: " + *stopped) : c.run();
        ++(verdict.pass ? passed : failed);
        out.print(boost::json::object{
            {"case", c.name}, {"result", verdict.pass ? "pass" : "fail"}, {"seen", verdict.seen}});
        if (!stopped)
            stopped = stop_after();
    }
    out.print("summary", boost::json::object{
                             {"cases", passed + failed}, {"passed", passed}, {"failed", failed}});
    out.exit(failed == 0 ? 0 : 1);
}

}  // namespace qel::ipc::tool::check
