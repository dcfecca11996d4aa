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

}  // namespace

WriteSide::WriteSide(IpcWriteHalf half, std::size_t max_queued_bytes)
    : outbox_(max_queued_bytes), half_(std::move(half)) {}

WriteSide::~WriteSide() {
    close();
}

void WriteSide::set_state(WriteState next, std::optional<IoError> reason) noexcept {
    state_ = next;
    if (next == WriteState::Ended && !reason_)
        reason_ = std::move(reason);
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

IoResult<void> WriteSide::put(std::string frame) {
    if (WRITES_TRIED_FIRST && outbox_.begin_direct(frame)) {
        const std::size_t size = frame.size();
        IoResult<std::size_t> wrote = 0;
        std::optional<IoError> failed;
        {
            // The lock keeps the write half from going while this thread
            // writes, and the state from changing under the write.
            std::lock_guard lock(mutex_);
            if (state_ == WriteState::Ended) {
                failed = reason_;
            } else {
                const auto piece = std::as_bytes(std::span(frame.data(), frame.size()));
                wrote = half_->write_vectored_now(std::span(&piece, 1));
                if (!wrote) {
                    failed = wrote.error();
                } else if (*wrote < size) {
                    // The rest goes through the queue, whose writer starts
                    // now if it has not.
                    if (auto started = start_writer(); !started)
                        failed = started.error();
                }
            }
        }
        const std::size_t written = wrote ? *wrote : 0;
        if (written == size)
            sent_.add_frame(size);
        if (failed) {
            // The connection broke as the writer thread would have found, or
            // the frame is cut: the writing is over either way.
            end(*failed);
            outbox_.end_direct(std::move(frame), written);
            return std::unexpected(failure().value_or(*failed));
        }
        if (!outbox_.end_direct(std::move(frame), written))
            return std::unexpected(failure().value_or(closed_by_broker()));
        return {};
    }
    switch (outbox_.push(std::move(frame), SteadyClock::now())) {
        case Outbox::Pushed::Queued:
            return {};
        case Outbox::Pushed::NoRoom:
            // The caller found room under its send lock, which every frame
            // that takes room holds.
            return std::unexpected(write_deadline_elapsed());
        case Outbox::Pushed::Ended:
            break;
    }
    return std::unexpected(failure().value_or(closed_by_broker()));
}

IoResult<void> WriteSide::write_batch(IpcWriteHalf& half,
                                      std::span<std::span<const std::byte>> pieces, bool head_begun,
                                      bool final) {
    std::size_t at = 0;
    bool begun = head_begun;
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
        const bool stopping = !final && outbox_.stopped();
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
        if (!begun && !final && outbox_.stopped())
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
        while (outbox_.take(batch, WRITE_BATCH, skip, final)) {
            pieces.clear();
            for (const auto& frame : batch)
                pieces.push_back(std::as_bytes(std::span(frame.data(), frame.size())));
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
            outbox_.written(batch);
            if (!wrote) {
                // The connection broke: later sends hear why, and the reader
                // is woken to end too.
                end(wrote.error());
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        end(out_of_memory());
    }
    // The queue has ended: after a last word, the connection is shut only
    // now.
    std::lock_guard lock(mutex_);
    half_->shutdown();
    half_.reset();
}

IoResult<void> WriteSide::drain(Deadline deadline) {
    auto drained = outbox_.drain(deadline);
    if (!drained && drained.error().kind() != ErrorKind::TimedOut) {
        if (auto why = failure())
            return std::unexpected(std::move(*why));
    }
    return drained;
}

bool WriteSide::end(const IoError& reason, std::optional<std::string> last) noexcept {
    bool lingers = false;
    std::size_t last_written = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ == WriteState::Ended)
            return false;
        bool threaded = state_ == WriteState::Queued;
        if (last && half_ && !threaded && WRITES_TRIED_FIRST) {
            // Nothing is queued without a writer thread: the last word goes
            // as far as the connection takes it now, and the rest through a
            // writer started for it, which waits for the brain.
            const auto piece = std::as_bytes(std::span(last->data(), last->size()));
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
        set_state(WriteState::Ended, copy_for_record(reason));
        lingers = last && half_ && threaded;
        if (lingers) {
            // A read blocked on the brain ends now; the connection is shut
            // once the last word is out.
            half_->stop_reads();
        } else if (half_) {
            // Wakes the reader blocked on the brain and the writer blocked
            // on a brain that does not read; with no writer thread, nobody
            // else would drop the half.
            half_->shutdown();
            if (!threaded)
                half_.reset();
        }
    }
    // Lets the writer go, after the last word if there is one; it shuts and
    // drops the write half as it leaves.
    outbox_.end(copy_for_record(reason), lingers ? std::move(last) : std::nullopt, last_written);
    return true;
}

std::optional<IoError> WriteSide::failure() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

bool WriteSide::open() const noexcept {
    std::lock_guard lock(mutex_);
    return state_ != WriteState::Ended && half_ && !half_->peer_closed();
}

void WriteSide::close(SteadyClock::time_point last_word_until) noexcept {
    if (last_word_until > SteadyClock::now())
        outbox_.wait_written(last_word_until);
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        // A last word still going out is cut short.
        if (half_)
            half_->shutdown();
        thread = std::move(thread_);
    }
    outbox_.end(closed_by_broker());
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(mutex_);
    half_.reset();
}

}  // namespace qel::ipc::detail
