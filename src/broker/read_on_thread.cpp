// A named pipe's reading: the connection's reader thread, started with the
// connection, reads the brain's frames into a bounded queue, and callers
// take from there; the queue's readiness handle is the event loop's.
//
// The state is Open or Ended, changed under the mutex: Ended by the thread
// as a read fails (the brain left, a frame too large...), or by the broker's
// end(), which closes the queue so that the thread stops and no caller
// waits. The thread lets go of the read half as it ends: a named pipe's peer
// sees the end only once both halves are gone.
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

#include "broker/read_side.hpp"
#include "broker/write_side.hpp"
#include "codec/frame_queue.hpp"
#include "codec/frame_reader.hpp"
#include "io/errors.hpp"
#include "io/platform.hpp"
#include "io/wake_timer.hpp"

namespace qel::ipc::detail {

const bool WRITES_TRIED_FIRST = false;

namespace {
constexpr platform::ThreadName READER_THREAD_NAME = "brk-ipc-reader";
}  // namespace

struct ReadSide::State {
    State(Shared& shared_part, IpcReadHalf read_half, std::size_t max_queued_bytes)
        : shared(shared_part), requests(max_queued_bytes), half(std::move(read_half)) {
        frames.emplace(*half, shared.pool);
    }

    // Under the shared mutex.
    void release() noexcept {
        frames.reset();
        half.reset();
    }
    void run() noexcept {
        platform::name_this_thread(READER_THREAD_NAME);
        std::optional<ReadEnding> ending;
        const auto failed = [&](IoError error) {
            return shared.failed(std::move(error), frames->inside_frame(), [] {});
        };
        try {
            // A closed queue means the broker ended the connection.
            while (requests.wait_for_room()) {
                auto frame = frames->next();
                if (!frame) {
                    ending = failed(std::move(frame.error()));
                    break;
                }
                shared.received.add_frame(FRAME_HEADER_LEN + frame->body().size());
                if (!requests.push(QueuedFrame(std::move(*frame))))
                    break;
            }
        } catch (const std::bad_alloc&) {
            ending = failed(out_of_memory());
        }
        // The connection ends before anybody hears why, so that a call made
        // after the error was taken finds it ended.
        if (ending && ending->stops_connection)
            shared.stop_connection(ending->reason, ending->given);
        // The reader's last word, once, after every frame it read.
        if (ending)
            requests.push_error(ending->given);
        {
            std::lock_guard lock(shared.mutex);
            if (const IoError* why = shared.broker_reason())
                shared.reader.ended(ReaderState::Stopped, copy_for_record(*why));
            release();
        }
        shared.reader.stopped();
        requests.finish();
    }
    IoResult<FrameBytes> frame_of(std::expected<IoResult<QueuedFrame>, RecvError> item) {
        if (!item) {
            if (item.error() == RecvError::Timeout)
                return std::unexpected(broker_read_deadline_elapsed());
            std::lock_guard lock(shared.mutex);
            return std::unexpected(shared.reason_now());
        }
        if (!*item) {
            // The reader's last word may be the end that the broker's own
            // shutdown caused: the broker's reason goes first.
            std::lock_guard lock(shared.mutex);
            if (const IoError* why = shared.broker_reason())
                return std::unexpected(*why);
            return std::unexpected(std::move(item->error()));
        }
        return std::move(std::get<FrameBytes>((*item)->content));
    }
    // The broker's own reason, once it ended the connection.
    std::optional<IoError> broker_reason() const {
        std::lock_guard lock(shared.mutex);
        if (const IoError* why = shared.broker_reason())
            return *why;
        return std::nullopt;
    }

    Shared& shared;
    FrameQueue requests;
    // The thread's, until it ends.
    std::optional<IpcReadHalf> half;
    std::optional<FrameReader<IpcReadHalf>> frames;
    // Under the shared mutex.
    std::thread thread;
    // Under the shared mutex: whether the queue's handle was asked for, and
    // the timer that sets it when a keep-alive falls due. Last, so that it
    // goes (and waits for a call in progress) before the queue it nudges.
    bool readiness_asked = false;
    std::optional<WakeTimer> wake_timer;
};

ReadSide::ReadSide(IpcReadHalf half, std::size_t max_queued_bytes, const ConnectionEnd& connection,
                   StopConnection stop_connection)
    : shared_(connection, std::move(stop_connection)),
      state_(std::make_unique<State>(shared_, std::move(half), max_queued_bytes)) {}

ReadSide::~ReadSide() {
    close();
}

IoResult<void> ReadSide::begin() {
    State& s = *state_;
    std::lock_guard lock(shared_.mutex);
    if (s.thread.joinable())
        return {};
    try {
        s.thread = platform::start_thread([&s]() noexcept { s.run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(detail::thread_not_started(READER_THREAD_NAME.c_str(), e.what()));
    }
    platform::name_started_thread(s.thread, READER_THREAD_NAME);
    return {};
}

IoResult<Readiness::Native> ReadSide::readiness() {
    auto handle = state_->requests.readiness();
    if (handle) {
        std::lock_guard lock(shared_.mutex);
        state_->readiness_asked = true;
    }
    return handle;
}

void ReadSide::drop_readiness() noexcept {
    state_->requests.drop_readiness();
}

IoResult<void> ReadSide::wake_at(SteadyClock::time_point when) {
    State& s = *state_;
    std::lock_guard lock(shared_.mutex);
    if (!s.readiness_asked || shared_.ended)
        return {};
    if (!s.wake_timer) {
        auto made = WakeTimer::create(
            [](void* queue) noexcept { static_cast<FrameQueue*>(queue)->nudge(); }, &s.requests);
        if (!made)
            return std::unexpected(std::move(made.error()));
        s.wake_timer.emplace(std::move(*made));
    }
    s.wake_timer->at(when);
    return {};
}

IoResult<FrameBytes> ReadSide::next(Deadline deadline) {
    State& s = *state_;
    if (auto why = s.broker_reason())
        return std::unexpected(std::move(*why));
    return s.frame_of(s.requests.recv(deadline, trim_while_kept(shared_.pool)));
}

IoResult<std::optional<FrameBytes>> ReadSide::try_next() {
    State& s = *state_;
    if (auto why = s.broker_reason())
        return std::unexpected(std::move(*why));
    auto item = s.requests.try_recv();
    if (!item && item.error() == RecvError::Timeout) {
        // Nothing arriving: the moment a waiting owner would give back the
        // receive blocks a burst left mapped.
        shared_.pool.trim();
        return std::nullopt;
    }
    auto frame = s.frame_of(std::move(item));
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    return std::move(*frame);
}

void ReadSide::end() noexcept {
    State& s = *state_;
    {
        std::lock_guard lock(shared_.mutex);
        if (!shared_.end())
            return;
    }
    // Lets go of the reader waiting for room, and of a caller waiting on the
    // queue; a read blocked on the brain is woken by the pipe's shutdown.
    s.requests.close();
}

void ReadSide::close() noexcept {
    State& s = *state_;
    std::thread thread;
    {
        std::lock_guard lock(shared_.mutex);
        thread = std::move(s.thread);
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(shared_.mutex);
    // A thread that never started leaves the half here.
    s.release();
}

QueueStats ReadSide::queue_stats() const noexcept {
    return state_->requests.stats();
}

std::chrono::nanoseconds ReadSide::waited_for_room() const noexcept {
    return state_->requests.waited_for_room();
}

}  // namespace qel::ipc::detail
