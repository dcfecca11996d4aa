#include "broker/read_side.hpp"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

#include "io/platform.hpp"

namespace qel::ipc::detail {

namespace {
constexpr const char* READER_THREAD_NAME = "broker-ipc-reader";
}  // namespace

ReadSide::ReadSide(IpcReadHalf half, std::size_t max_queued_bytes,
                   std::function<void(const IoError& reason, const IoError& fault)> stop_connection,
                   Spawn spawn)
    : stop_connection_(std::move(stop_connection)),
      spawn_(spawn),
      requests_(max_queued_bytes),
#ifndef _WIN32
      socket_(half.native_handle()),
#endif
      source_(DeadlineReader{std::move(half), std::nullopt}) {
    frames_.emplace(*source_, pool_);
}

ReadSide::~ReadSide() {
    close();
}

void ReadSide::set_state(ReadState next, std::optional<IoError> reason) {
    state_ = next;
    if (next == ReadState::Ended) {
        reason_ = std::move(reason);
#ifndef _WIN32
        if (socket_readiness_)
            socket_readiness_->ended();
#endif
    }
    // A caller waiting for the turn goes to the queue, or gives the reason.
    turn_free_.notify_all();
}

IoResult<void> ReadSide::read_on_thread() {
    std::lock_guard lock(mutex_);
    if (state_ != ReadState::OnDemand)
        return {};
    // Started before the state moves on, under the lock the thread takes
    // first: a spawn that fails leaves OnDemand as it was.
    try {
        thread_ = spawn_([this]() noexcept { run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(
            IoError(ErrorKind::Uncategorized,
                    std::string("spawn ") + READER_THREAD_NAME + " thread: " + e.what()));
    }
    platform::name_started_thread(thread_, READER_THREAD_NAME);
    set_state(ReadState::HandingOver);
    return {};
}

IoResult<Readiness::Native> ReadSide::readiness() {
#ifdef _WIN32
    auto handle = requests_.readiness();
    if (!handle)
        return handle;
    if (auto started = read_on_thread(); !started)
        return std::unexpected(std::move(started.error()));
    return handle;
#else
    std::lock_guard lock(mutex_);
    if (!socket_readiness_) {
        const bool ended = state_ == ReadState::Ended;
        auto made = SocketReadiness::create(ended ? -1 : socket_);
        if (!made)
            return std::unexpected(std::move(made.error()));
        socket_readiness_.emplace(std::move(*made));
        if (ended)
            socket_readiness_->ended();
        // A caller reading now says what it left when it gives the turn back.
        else if (state_ == ReadState::OnDemand && !reading_ && frames_)
            socket_readiness_->holds_frame(frames_->holds_frame());
    }
    return socket_readiness_->native();
#endif
}

void ReadSide::drop_readiness() noexcept {
    requests_.drop_readiness();
#ifndef _WIN32
    std::lock_guard lock(mutex_);
    socket_readiness_.reset();
#endif
}

void ReadSide::turn_given_back() noexcept {
    reading_ = false;
#ifndef _WIN32
    // Frames read ahead of this call keep the handle set though the socket
    // is empty.
    if (socket_readiness_ && frames_)
        socket_readiness_->holds_frame(frames_->holds_frame());
#endif
    turn_free_.notify_all();
}

void ReadSide::run() noexcept {
    platform::name_this_thread(READER_THREAD_NAME);
    {
        std::unique_lock lock(mutex_);
        // A read on demand in progress ends first; what it left in the frame
        // reader comes next, through the queue.
        turn_free_.wait(lock, [&] { return !reading_; });
        if (state_ == ReadState::Ended) {
            // Ended before the thread took over: the read half goes now all
            // the same, or a named pipe's peer would not see the end until
            // the handle goes.
            release_reading();
            requests_.finish();
            return;
        }
        // The deadline of the last read on demand is not the thread's.
        source_->deadline = std::nullopt;
        set_state(ReadState::OnThread);
    }
    std::optional<Ending> ending;
    try {
        // A closed queue means the broker ended the connection.
        while (requests_.wait_for_room()) {
            auto frame = frames_->next();
            if (!frame) {
                ending = reading_failed(std::move(frame.error()));
                break;
            }
            received_.add_frame(FRAME_HEADER_LEN + frame->body().size());
            if (!requests_.push(QueuedFrame(std::move(*frame))))
                break;
        }
    } catch (const std::bad_alloc&) {
        ending = reading_failed(out_of_memory());
    }
    // The connection ends before anybody hears why, so that a call made
    // after the error was taken finds it ended.
    if (ending && ending->stops_connection)
        stop_connection_(ending->reason, ending->given);
    // The reader's last word, once, after every frame it read.
    if (ending)
        requests_.push_error(ending->given);
    {
        std::lock_guard lock(mutex_);
        if (by_broker_)
            reader_.ended(ReaderState::Stopped, copy_for_record(*reason_));
        // The read half goes now, not with the handle: a named pipe's peer
        // sees the end only once both halves are gone.
        release_reading();
    }
    reader_.stopped();
    requests_.finish();
}

std::optional<ReadSide::Ending> ReadSide::reading_failed(IoError error) {
    std::unique_lock lock(mutex_);
    // The broker's own end shuts the connection under the reader: its
    // reason stands.
    if (state_ == ReadState::Ended)
        return std::nullopt;
    Ending ending = ending_of(std::move(error));
    set_state(ReadState::Ended, ending.reason);
    lock.unlock();
    reader_.ended(ReaderState::Ended, copy_for_record(ending.given));
    return ending;
}

ReadSide::Ending ReadSide::ending_of(IoError error) const {
    // A frame too large, or memory the next frame cannot have: the broker
    // gives up on the brain, and says so from then on.
    if (error.kind() == ErrorKind::InvalidData || error == out_of_memory()) {
        IoError reason = reading_stopped(error);
        return {std::move(error), std::move(reason), true};
    }
    // The end of the stream between frames is a brain that left; inside
    // one, a frame cut short, given once.
    if (error.kind() == ErrorKind::UnexpectedEof && !frames_->inside_frame())
        return {brain_closed(), brain_closed(), false};
    return {std::move(error), brain_closed(), false};
}

IoResult<FrameBytes> ReadSide::next(Deadline deadline) {
    std::unique_lock lock(mutex_);
    if (state_ == ReadState::OnDemand) {
        // One caller reads at a time; the others wait for their turn until
        // their own deadline, or until the reading moves to the thread.
        const auto free = [&] { return !reading_ || state_ != ReadState::OnDemand; };
        if (deadline) {
            if (!turn_free_.wait_until(lock, *deadline, free))
                return std::unexpected(broker_read_deadline_elapsed());
        } else {
            turn_free_.wait(lock, free);
        }
    }
    if (state_ != ReadState::OnDemand) {
        lock.unlock();
        return from_queue(deadline);
    }
    reading_ = true;
    lock.unlock();
    auto frame = read_here(deadline);
    lock.lock();
    turn_given_back();
    lock.unlock();
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    if (!*frame)
        return std::unexpected(broker_read_deadline_elapsed());
    return std::move(**frame);
}

IoResult<std::optional<FrameBytes>> ReadSide::try_next() {
    std::unique_lock lock(mutex_);
    if (state_ == ReadState::OnDemand) {
        // Another caller reading on demand may be waiting for the brain:
        // this call does not wait for it, and has nothing now.
        if (reading_)
            return std::nullopt;
        reading_ = true;
        lock.unlock();
        auto frame = read_here(SteadyClock::now());
        if (frame && !*frame)
            pool_.trim();
        lock.lock();
        turn_given_back();
        return frame;
    }
    const bool by_broker = by_broker_;
    lock.unlock();
    if (by_broker)
        return std::unexpected(reason());
    auto item = requests_.try_recv();
    if (!item && item.error() == RecvError::Timeout) {
        // Nothing arriving: the moment a waiting owner would give back the
        // receive blocks a burst left mapped.
        pool_.trim();
        return std::nullopt;
    }
    return frame_of(std::move(item));
}

IoResult<std::optional<FrameBytes>> ReadSide::read_here(Deadline deadline) {
    if (!frames_)
        return std::unexpected(reason());
    source_->deadline = deadline;
    auto frame = frames_->next();
    if (!frame) {
        // Only the deadline times a read out, and the frame reader goes on
        // from where it stood.
        if (frame.error().kind() == ErrorKind::TimedOut && !ended())
            return std::nullopt;
        auto ending = reading_failed(std::move(frame.error()));
        release_reading();
        // Nothing will come through the queue: a readiness handle asked for
        // later is set for good.
        requests_.finish();
        if (!ending)
            return std::unexpected(reason());
        if (ending->stops_connection)
            stop_connection_(ending->reason, ending->given);
        return std::unexpected(std::move(ending->given));
    }
    received_.add_frame(FRAME_HEADER_LEN + frame->body().size());
    return std::move(*frame);
}

IoResult<FrameBytes> ReadSide::from_queue(Deadline deadline) {
    {
        std::lock_guard lock(mutex_);
        if (by_broker_)
            return std::unexpected(*reason_);
    }
    return frame_of(requests_.recv(deadline, trim_while_kept(pool_)));
}

IoResult<FrameBytes> ReadSide::frame_of(std::expected<IoResult<QueuedFrame>, RecvError> item) {
    if (!item) {
        if (item.error() == RecvError::Timeout)
            return std::unexpected(broker_read_deadline_elapsed());
        return std::unexpected(reason());
    }
    if (!*item) {
        // The reader's last word may be the end that the broker's own
        // shutdown caused: the broker's reason goes first.
        std::lock_guard lock(mutex_);
        if (by_broker_)
            return std::unexpected(*reason_);
        return std::unexpected(std::move(item->error()));
    }
    return std::move(std::get<FrameBytes>((*item)->content));
}

IoError ReadSide::reason() const {
    std::lock_guard lock(mutex_);
    return reason_.value_or(brain_closed());
}

void ReadSide::end(const IoError& reason) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (state_ == ReadState::Ended)
            return;
        by_broker_ = true;
        set_state(ReadState::Ended, copy_for_record(reason));
    }
    // Lets go of a reader waiting for room, and of a caller waiting on the
    // queue; a read blocked on the brain is woken by the socket's shutdown.
    requests_.close();
}

void ReadSide::close() noexcept {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    if (thread.joinable())
        thread.join();
    std::unique_lock lock(mutex_);
    // A read on demand that the end woke gives its turn back first.
    turn_free_.wait(lock, [&] { return !reading_; });
    release_reading();
}

bool ReadSide::ended() const {
    std::lock_guard lock(mutex_);
    return state_ == ReadState::Ended;
}

ReaderStats ReadSide::reader_stats() const noexcept {
    ReaderStats stats = reader_.get(requests_.waited_for_room());
    // Read on demand, nobody records that the broker ended the connection
    // until the next read: its reason stands for that record.
    if (stats.state == ReaderState::Running) {
        std::lock_guard lock(mutex_);
        if (by_broker_ && reason_) {
            stats.state = ReaderState::Stopped;
            stats.ended_by = copy_for_record(*reason_);
        }
    }
    return stats;
}

}  // namespace qel::ipc::detail
