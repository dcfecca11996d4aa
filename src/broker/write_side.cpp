#include "broker/write_side.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>

#include "io/errors.hpp"
#include "io/platform.hpp"

namespace qel::ipc::detail {

namespace {

constexpr platform::ThreadName WRITER_THREAD_NAME = "brk-ipc-writer";
// Frames the writer hands to one gathered write at most.
constexpr std::size_t WRITE_BATCH = 64;

// Waits on `cv` until `done()` holds, until `until` at most (no limit when
// absent). False when the deadline came first. A deadline that has come is
// not waited for at all: a timed wait until an instant already past still
// puts the thread to sleep in the kernel, for its timer slack (some 50 µs
// on Linux), and a refused send under WhenWritesBackUp::Refuse, whose
// deadline is the moment of the call, must come back at once.
template <class Done>
bool wait_until_done(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     Deadline until, Done done) {
    if (!until) {
        cv.wait(lock, done);
        return true;
    }
    while (!done()) {
        if (SteadyClock::now() >= *until)
            return false;
        cv.wait_until(lock, *until);
    }
    return true;
}

std::span<const std::byte> bytes_of(const std::string& frame) noexcept {
    return std::as_bytes(std::span(frame.data(), frame.size()));
}

}  // namespace

WriteSide::WriteSide(IpcWriteHalf half, std::size_t max_queued_bytes,
                     const ConnectionEnd& connection)
    : connection_(connection), queue_(max_queued_bytes), half_(std::move(half)) {}

WriteSide::~WriteSide() {
    close();
}

void WriteSide::set_state(WriteState next) noexcept {
    state_ = next;
    if (ended(next))
        stopped_.store(true, std::memory_order_release);
    follow_room();
    room_.notify_all();
    work_.notify_all();
    written_.notify_all();
}

void WriteSide::follow_room() noexcept {
    if (!room_ready_)
        return;
    const bool room = ended(state_) || queue_.has_room();
    if (room == room_signalled_)
        return;
    if (room)
        room_ready_->set();
    else
        room_ready_->clear();
    room_signalled_ = room;
}

IoResult<void> WriteSide::begin() {
    if (WRITES_TRIED_FIRST)
        return {};
    std::lock_guard lock(mutex_);
    return start_writer();
}

IoResult<void> WriteSide::start_writer() {
    if (state_ != WriteState::Direct)
        return {};
    try {
        thread_ = platform::start_thread([this]() noexcept { run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(detail::thread_not_started(WRITER_THREAD_NAME.c_str(), e.what()));
    }
    platform::name_started_thread(thread_, WRITER_THREAD_NAME);
    set_state(WriteState::Queued);
    return {};
}

std::string WriteSide::take_buffer() {
    std::lock_guard lock(mutex_);
    return queue_.take_buffer();
}

void WriteSide::give_back(std::string buffer) noexcept {
    std::lock_guard lock(mutex_);
    queue_.keep(std::move(buffer));
}

WriteSide::Room WriteSide::wait_for_room(Deadline until) {
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return ended(state_) || queue_.has_room(); };
    if (!wait_until_done(room_, lock, until, has_room))
        return Room::Full;
    return ended(state_) ? Room::Ended : Room::Free;
}

IoResult<void> WriteSide::put(std::string frame) {
    std::unique_lock lock(mutex_);
    if (ended(state_)) {
        queue_.keep(std::move(frame));
        return std::unexpected(reason_locked());
    }
    if (WRITES_TRIED_FIRST && queue_.idle()) {
        // Nothing waits and nothing is being written: this sender writes
        // it, and the writer thread, if there is one, has nothing to do.
        const auto piece = bytes_of(frame);
        auto wrote = half_->write_vectored_now(std::span(&piece, 1));
        if (!wrote) {
            // The connection broke as the writer thread would have found:
            // the writing is over.
            end_locked(&wrote.error(), std::nullopt);
            queue_.keep(std::move(frame));
            return std::unexpected(reason_locked());
        }
        queue_.count_passing(frame);
        if (*wrote == frame.size()) {
            sent_.add_frame(frame.size());
            queue_.keep(std::move(frame));
            return {};
        }
        // The rest goes through the queue, whose writer starts now if it
        // has not.
        auto started = start_writer();
        if (started) {
            try {
                queue_.push(std::move(frame), *wrote);
            } catch (const std::bad_alloc&) {
                // The brain has part of a frame that nothing can finish.
                started = std::unexpected(out_of_memory());
            }
        }
        if (!started) {
            end_locked(&started.error(), std::nullopt);
            return std::unexpected(reason_locked());
        }
    } else {
        // The caller found room under its send lock, which every frame that
        // takes room holds.
        if (!queue_.has_room()) {
            queue_.keep(std::move(frame));
            return std::unexpected(write_deadline_elapsed());
        }
        queue_.push(std::move(frame));
    }
    follow_room();
    // Woken after the lock is let go, so the writer does not wake only to
    // wait for it.
    lock.unlock();
    work_.notify_one();
    return {};
}

IoResult<void> WriteSide::drain(Deadline deadline) {
    std::unique_lock lock(mutex_);
    // Ended, nothing more is written for the caller: a last word on its way
    // is the connection's, and may wait on a brain that stopped reading.
    const auto done = [&] { return ended(state_) || queue_.idle(); };
    if (!wait_until_done(written_, lock, deadline, done))
        return std::unexpected(write_deadline_elapsed());
    if (ended(state_))
        return std::unexpected(reason_locked());
    return {};
}

IoResult<Readiness::Native> WriteSide::room_readiness() {
    std::lock_guard lock(mutex_);
    if (!room_ready_) {
        auto made = Readiness::create();
        if (!made)
            return std::unexpected(std::move(made.error()));
        room_ready_.emplace(std::move(*made));
        room_signalled_ = false;
        follow_room();
    }
    return room_ready_->native();
}

void WriteSide::drop_room_readiness() noexcept {
    std::lock_guard lock(mutex_);
    room_ready_.reset();
}

bool WriteSide::take(std::vector<std::string>& batch, std::size_t& skip, bool& final) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] { return ended(state_) || !queue_.empty(); });
    // After a last word, what is left goes out first.
    if (state_ == WriteState::Ended || queue_.empty())
        return false;
    final = state_ == WriteState::LastWord;
    skip = queue_.take(batch, WRITE_BATCH);
    return true;
}

IoResult<void> WriteSide::write_batch(IpcWriteHalf& half,
                                      std::span<std::span<const std::byte>> pieces, bool head_begun,
                                      bool final) {
    std::size_t at = 0;
    bool begun = head_begun;
    const auto stopped = [&] { return stopped_.load(std::memory_order_acquire); };
    // Moves past what went out.
    const auto advance = [&](std::size_t taken) {
        while (taken > 0 && at < pieces.size()) {
            const std::size_t n = std::min(taken, pieces[at].size());
            pieces[at] = pieces[at].subspan(n);
            taken -= n;
            begun = true;
            if (pieces[at].empty()) {
                ++at;
                begun = false;
            }
        }
    };
    while (at < pieces.size()) {
        // Ended since the batch was taken: the frame begun is finished, and
        // no other begun.
        const bool stopping = !final && stopped();
        if (stopping && !begun)
            return {};
        const auto offered = pieces.subspan(at, stopping ? 1 : pieces.size() - at);
        auto now = half.write_vectored_now(offered);
        if (!now)
            return std::unexpected(std::move(now.error()));
        if (*now > 0) {
            advance(*now);
            continue;
        }
        // The connection takes nothing now (a named pipe never does): the
        // rest of this frame alone, waiting for the brain, so that an end
        // meanwhile finds the writer at a frame's boundary.
        if (!begun && !final && stopped())
            return {};
        auto wrote = half.write_vectored(pieces.subspan(at, 1));
        if (!wrote) {
            if (wrote.error().kind() == ErrorKind::Interrupted)
                continue;
            return std::unexpected(std::move(wrote.error()));
        }
        if (*wrote == 0)
            return std::unexpected(short_write());
        advance(*wrote);
    }
    return {};
}

void WriteSide::run() noexcept {
    platform::name_this_thread(WRITER_THREAD_NAME);
    // The half stays while the thread runs: only the thread drops it once
    // the writing is Queued, and only as it ends.
    IpcWriteHalf* half = nullptr;
    {
        std::lock_guard lock(mutex_);
        half = &*half_;
    }
    try {
        std::vector<std::string> batch;
        std::vector<std::span<const std::byte>> pieces;
        batch.reserve(WRITE_BATCH);
        pieces.reserve(WRITE_BATCH);
        std::size_t skip = 0;
        bool final = false;
        while (take(batch, skip, final)) {
            pieces.clear();
            for (const auto& frame : batch)
                pieces.push_back(bytes_of(frame));
            pieces.front() = pieces.front().subspan(skip);
            auto wrote = write_batch(*half, pieces, skip != 0, final);
            if (wrote)
                wrote = half->flush();
            // A frame cut short by an error, or left by the end, is no frame
            // sent.
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (pieces[i].empty())
                    sent_.add_frame(batch[i].size());
            }
            std::lock_guard lock(mutex_);
            queue_.written(batch);
            follow_room();
            room_.notify_all();
            written_.notify_all();
            if (!wrote) {
                // The connection broke: later sends hear why, and the reader
                // is woken to end too.
                end_locked(&wrote.error(), std::nullopt);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(mutex_);
        const IoError no_memory = out_of_memory();
        end_locked(&no_memory, std::nullopt);
    }
    // Nothing more goes out: after a last word, the connection is shut only
    // now.
    std::lock_guard lock(mutex_);
    if (state_ != WriteState::Ended)
        set_state(WriteState::Ended);
    half_->shutdown();
    half_.reset();
}

bool WriteSide::end(std::optional<std::string> last) noexcept {
    std::lock_guard lock(mutex_);
    return end_locked(nullptr, std::move(last));
}

IoError WriteSide::reason_locked() const {
    if (fault_)
        return *fault_;
    if (const IoError* why = connection_.broker_reason())
        return *why;
    return closed_by_broker();
}

bool WriteSide::end_locked(const IoError* fault, std::optional<std::string> last) noexcept {
    if (ended(state_))
        return false;
    // A write error found once the broker had ended the connection is no
    // reason of its own: the broker's came first.
    if (fault != nullptr && connection_.broker_reason() == nullptr)
        fault_.emplace(copy_for_record(*fault));
    bool threaded = state_ == WriteState::Queued;
    std::size_t last_written = 0;
    if (last && half_ && !threaded && WRITES_TRIED_FIRST) {
        // Nothing is queued without a writer thread: the last word goes as
        // far as the connection takes it now, and the rest through a writer
        // started for it, which waits for the brain.
        const auto piece = bytes_of(*last);
        auto wrote = half_->write_vectored_now(std::span(&piece, 1));
        if (wrote && *wrote == last->size()) {
            sent_.add_frame(last->size());
            last.reset();
        } else if (wrote && start_writer()) {
            threaded = true;
            last_written = *wrote;
        } else {
            last.reset();
        }
    }
    const bool lingers_for = last && half_ && threaded;
    // The frames that wait are dropped; a frame a sender began stays ahead
    // of the last word.
    const bool kept_head = queue_.drop_waiting(lingers_for);
    bool lingers = false;
    if (lingers_for) {
        try {
            queue_.push(std::move(*last), kept_head ? 0 : last_written);
            lingers = true;
        } catch (const std::bad_alloc&) {
            // No room for a last word: the end comes without it.
            queue_.drop_waiting(false);
        }
    }
    if (lingers) {
        set_state(WriteState::LastWord);
        // A read blocked on the brain ends now; the connection is shut once
        // the last word is out.
        half_->stop_reads();
    } else {
        set_state(WriteState::Ended);
        if (half_) {
            // Wakes the reader blocked on the brain and the writer blocked
            // on a brain that does not read; with no writer thread, nobody
            // else would drop the half.
            half_->shutdown();
            if (!threaded)
                half_.reset();
        }
    }
    return true;
}

std::optional<IoError> WriteSide::failure() const {
    std::lock_guard lock(mutex_);
    if (!ended(state_))
        return std::nullopt;
    return reason_locked();
}

bool WriteSide::open() const noexcept {
    std::lock_guard lock(mutex_);
    return !ended(state_) && half_ && !half_->peer_closed();
}

void WriteSide::close(SteadyClock::time_point last_word_until) noexcept {
    std::thread thread;
    {
        std::unique_lock lock(mutex_);
        if (last_word_until > SteadyClock::now()) {
            (void)wait_until_done(written_, lock, last_word_until,
                                  [&] { return state_ == WriteState::Ended || queue_.idle(); });
        }
        if (!ended(state_)) {
            end_locked(nullptr, std::nullopt);
        } else if (state_ == WriteState::LastWord) {
            // A last word still going out is cut short.
            queue_.drop_waiting(false);
            set_state(WriteState::Ended);
        }
        if (half_)
            half_->shutdown();
        thread = std::move(thread_);
    }
    // The writer drops the half as it ends; a close that finds no thread to
    // join leaves the half to the thread that has one.
    if (thread.joinable())
        thread.join();
}

}  // namespace qel::ipc::detail
