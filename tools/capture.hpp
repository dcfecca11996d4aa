#pragma once
// A capture of what the proxy passed on, both ways, written as it goes
// (`qel-ipc proxy --capture FILE`) and read back by `qel-ipc replay FILE`,
// which prints the frame lines the proxy prints.
//
// The file: the eight bytes "QELCAP1\n", then records one after another,
// each a type byte, the time (microseconds of the monotonic clock, eight
// bytes big-endian), a length (four bytes big-endian) and that many bytes:
//   'b'  bytes passed from the brain to the broker
//   'k'  bytes passed from the broker to the brain
//   'c'  a brain's connection began (no bytes)
// The bytes are those the receiver was given, as they were given (pieces of
// frames, faults included), so a capture shows what each end read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>

#include <qel/ipc/io/error.hpp>

#include "frame_log.hpp"

namespace qel::ipc::tool {

class Capture {
  public:
    // Creates or empties the file and writes its header.
    static IoResult<Capture*> open(const std::string& path);

    // Each record is written and flushed before the call returns, so a
    // proxy that is killed loses at most the record it was writing.
    void passed(Direction direction, std::int64_t t_us, std::span<const std::byte> bytes);
    void connected(std::int64_t t_us);

  private:
    explicit Capture(std::FILE* file) : file_(file) {}
    void record(char type, std::int64_t t_us, std::span<const std::byte> bytes);

    std::mutex mutex_;
    // Never closed: the process ends through _Exit, each record flushed.
    std::FILE* file_;
    bool failed_ = false;
};

// The most bytes one record may hold: a whole frame, which a direction with
// faults passes on at once.
inline constexpr std::size_t MAX_CAPTURE_RECORD = 4 + 16 * 1024 * 1024;

struct ReplayArgs {
    std::string path;
    bool data_len_only = false;
};

[[noreturn]] void run_replay(const ReplayArgs& args);

}  // namespace qel::ipc::tool
