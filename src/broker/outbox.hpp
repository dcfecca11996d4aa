#pragma once
// The frames waiting to be written to one brain, between the threads that
// send (any number) and the brain's writer thread (one).
//
// Each frame is a buffer holding its length and its body, ready to go out
// as it stands. A frame is charged its bytes and SLOT_CHARGE from the
// moment it is queued until the writer has written it, so the bound covers
// the batch being written too. Buffers the writer is done with are kept for
// the next frames, a few and small ones only: a small frame built in the
// buffer of a large one is charged its own bytes, not the room it was
// given, and the room the kept buffers lend out is KEPT_BYTES at most.
//
// The waits are condition variables on one mutex, not the WakeWord that the
// brain's frame queue sleeps on. That word has one sleeper and one waker and
// saves, on every frame handed to a consumer asleep, the third futex call a
// condition variable makes. Here the senders waiting for room and the
// callers of drain may be any number, each let go at once (notify_all, which
// costs nothing with nobody waiting), and the one sleeper the word would
// suit, the writer, is woken for a batch rather than a frame, and not at all
// while sends write directly: the call it would save is off the data path.
// Timed waits are wait_until on the steady clock: asleep in the kernel until
// the deadline, never woken before it. A deadline that has come already is
// not waited for: the call looks once and returns.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>

#include "io/readiness.hpp"
#include "io/tally.hpp"

namespace qel::ipc {

class Outbox {
  public:
    // What a frame costs the queue itself: its slot in the queue, and as
    // much again for the queue's growth.
    static constexpr std::size_t SLOT_CHARGE = 2 * sizeof(std::string);
    // Buffers kept for reuse: at most this many, of at most this capacity
    // each and KEPT_BYTES in all. Enough for the frames a stream keeps in
    // flight, so that a steady stream of 64 KiB events takes its buffers
    // from here rather than from the heap, whose top the allocator would
    // otherwise hand back and fault in again frame after frame.
    static constexpr std::size_t KEPT_BUFFERS = 32;
    static constexpr std::size_t KEPT_BUFFER_CAPACITY = 256 * 1024;
    static constexpr std::size_t KEPT_BYTES = 2 * 1024 * 1024;
    // What the writer takes in one batch at most, in buffer capacity (a
    // frame larger than this goes in a batch of its own): half the kept
    // bytes. A sender that outruns its brain fills the queue to its bound,
    // and each batch written frees room for as much again; a batch no
    // larger than half of what is kept is kept whole even while the
    // sender has not yet taken up the buffers of the batch before it, so
    // the queue's frames come from kept buffers instead of from the heap.
    static constexpr std::size_t BATCH_BYTES = KEPT_BYTES / 2;

    explicit Outbox(std::size_t bound) : bound_(bound) { kept_.reserve(KEPT_BUFFERS); }
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // ---- Senders
    // An empty buffer to build the next frame in, a kept one if there is one.
    std::string take_buffer();
    // A buffer that was not queued after all.
    void give_back(std::string buffer) noexcept;

    enum class Room { Free, Full, Ended };
    // Waits until the queue holds less than `bound` bytes, until `until` at
    // most (no limit when absent; a past instant does not wait). Queues
    // nothing: a sender waits here without its send lock, so that other
    // senders and readers of its counters are not held up.
    Room wait_for_room(Deadline until);

    enum class Pushed { Queued, NoRoom, Ended };
    // Queues the frame unless the queue holds `bound` bytes or more, waiting
    // for room until `room_until` (no limit when absent; a past instant does
    // not wait). A frame not queued is kept as a buffer for the next one.
    Pushed push(std::string frame, Deadline room_until);
    // A sender may write a frame itself when nothing is queued or being
    // written, so that it need not wake the writer: begin_direct charges the
    // frame as queued and holds the writer off; false when frames wait or
    // are being written, or the queue has ended. end_direct is told how
    // much went out: the rest, if any, is queued for the writer (unless the
    // queue has ended meanwhile), and a frame wholly written is kept as a
    // buffer for the next one.
    bool begin_direct(const std::string& frame);
    // False when the queue ended meanwhile and the rest of the frame was
    // dropped.
    bool end_direct(std::string frame, std::size_t written);
    // Waits until every frame queued so far is written. TimedOut
    // write_deadline_elapsed() by the deadline; the end's reason at once
    // once ended, a last word still on its way or not.
    IoResult<void> drain(Deadline deadline);
    // Waits until nothing is left to write, a last word included, or the
    // writer has been let go, until `until` at most. For the end's grace.
    void wait_written(SteadyClock::time_point until);

    // ---- The writer
    // Moves up to `most` frames into `batch` (which must be empty), waiting
    // for one, the first always and the others while their buffers' capacity
    // stays within BATCH_BYTES, and sets `skip` to the bytes of the first
    // already written by a sender. False once ended: nothing more will be
    // written. A batch taken before the end may be cut short by it (see
    // stopped()); one taken after it, what a last word leaves to write, is
    // to be written whole: `final` says which.
    bool take(std::vector<std::string>& batch, std::size_t most, std::size_t& skip, bool& final);
    // Ended since the writer took its batch: it begins no frame of that
    // batch from now on, and finishes only the one it is in. Read between
    // its writes.
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // The batch is out: its charge goes, its buffers are kept or freed, and
    // `batch` is left empty.
    void written(std::vector<std::string>& batch) noexcept;

    // ---- A sender in an event loop
    // A handle set exactly while wait_for_room would not wait: the queue
    // holds less than `bound` bytes, or it has ended. Made at the first
    // call; until then nothing pays for it. Set and cleared under the lock,
    // as the charge crosses the bound.
    IoResult<Readiness::Native> room_readiness();
    // Closes the handle, for a handle owner that goes first.
    void drop_room_readiness() noexcept;

    // ---- Anyone
    // Nothing more is queued or written: frames waiting are dropped, waiting
    // senders and the writer let go. The first reason is the one kept.
    //
    // With a `last` frame, the writer is not let go yet: the frames waiting
    // that no write has begun are dropped (those of its batch too), `last`
    // takes their place, and the writer finishes the frame it is in and
    // then writes `last` before take() tells it that the queue has ended;
    // `last_written` of its bytes went out already. Senders are refused
    // from now on all the same. A later end() without one lets the writer
    // go at once.
    void end(IoError reason, std::optional<std::string> last = std::nullopt,
             std::size_t last_written = 0) noexcept;
    std::optional<IoError> ended() const;
    std::size_t queued_bytes() const noexcept;
    std::size_t bound() const noexcept { return bound_; }
    // Frames and bytes waiting now (the batch being written included) and
    // the most ever, from any thread.
    QueueStats stats() const noexcept;

  private:
    // Keeps the buffer for a later frame if there is room. Under the lock.
    void keep(std::string&& buffer) noexcept;
    static std::size_t charge_of(const std::string& frame) noexcept {
        return frame.size() + SLOT_CHARGE;
    }
    // Charges one more frame. Under the lock.
    void charge(const std::string& frame) noexcept;
    // Follows the room with the handle, if there is one. Under the lock,
    // after every change of the charge or the end.
    void follow_room() noexcept;

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable work_;
    std::condition_variable written_;
    std::deque<std::string> frames_;
    std::vector<std::string> kept_;
    std::size_t kept_bytes_ = 0;
    // Charged: the frames queued and the batch being written. Written under
    // the lock, read without it.
    std::atomic<std::size_t> charged_{0};
    // Frames handed to the writer, or being written by a sender, and not yet
    // written.
    std::size_t in_flight_ = 0;
    // Bytes of the first queued frame that a sender wrote already.
    std::size_t head_written_ = 0;
    // Frames charged: queued, or in the batch being written.
    std::size_t charged_frames_ = 0;
    // For stats(): written under the lock, read without it.
    detail::Tally frames_charged_;
    detail::Tally high_water_frames_;
    detail::Tally high_water_bytes_;
    std::optional<IoError> ended_;
    // Ended, with a last frame still to be written.
    bool last_word_ = false;
    // Set with ended_, read by the writer without the lock.
    std::atomic<bool> stopped_{false};
    std::optional<Readiness> room_ready_;
    bool room_signalled_ = false;
};

}  // namespace qel::ipc
