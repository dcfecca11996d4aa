#pragma once
// The broker's writing to one brain, one object under one mutex: on the
// sender's thread while the connection takes each frame whole at once; once
// it does not (and always on Windows, whose named pipes have no write that
// can be tried without waiting), through the write queue (WriteQueue) and
// the connection's writer thread, "brk-ipc-writer"; and the broker's last
// word (the goodbye) as the connection ends.
//
// The writing is one state, changed only in set_state() under mutex_:
//
//   Direct ──a frame the connection did not take whole, or begin() where
//            every frame goes through the thread; writer started──▶ Queued
//   Direct, Queued ──end() with a last word that did not go out whole at
//            once; writer started if need be──▶ LastWord
//   Direct, Queued ──a write failed, or end() otherwise──▶ Ended
//   LastWord ──the last word written, a write failed, or close()──▶ Ended
//
//   state     who writes                       put(frame)        the write half
//   Direct    the sender, at once, without     written whole, or open
//             waiting; no thread               the rest queued
//                                              as the state
//                                              moves on
//   Queued    the writer thread; a sender      written at once   open
//             while nothing waits              while nothing
//                                              waits, else
//                                              queued
//   LastWord  the writer thread: the frame it  fails with the    reads stopped, so that
//             is in, then the last word, in    reason            no read waits on the
//             place of the frames that wait                      brain; shut once the
//                                                                last word is out
//   Ended     nobody                           fails with the    shut, and dropped once
//                                              reason            no thread can use it
//
// The reason is the first end's, given from LastWord on. The broker's own is
// not kept here: it lives in the connection's end (ConnectionEnd), which the
// writing holds a reference to and asks without a lock. The writing keeps
// only a write error it found itself, and only when it found it before the
// broker ended the connection; a writing that the broker ended gives the
// broker's reason, or closed_by_broker() when nobody set one (the writing
// closed on its own). Drain, the waits
// for room and the room readiness handle let go of their callers at once
// from LastWord on: the last word is the connection's, and may wait on a
// brain that stopped reading.
//
// A thread that cannot be started ends the writing with its error: the
// frame it was for was cut, and nobody waits on a queue nothing empties.
// Senders are taken one at a time by the caller's send lock; put() never
// waits, so that lock is never held across a wait (wait_for_room comes
// first, without it). A sender's write at once is made under mutex_, so the
// writer thread, the end and close() find no write in progress but their
// own.
//
// The waits are condition variables on mutex_, not the WakeWord that the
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
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/connection_end.hpp"
#include "broker/write_queue.hpp"
#include "io/readiness.hpp"
#include "io/tally.hpp"

namespace qel::ipc::detail {

// Whether a send may try to write its frame at once. A named pipe has no
// write that can be tried without waiting: there every frame goes through
// the writer thread, started with the connection. Defined beside the
// platform's reading (read_on_demand.cpp, read_on_thread.cpp).
extern const bool WRITES_TRIED_FIRST;

enum class WriteState : std::uint8_t { Direct, Queued, LastWord, Ended };

class WriteSide {
  public:
    WriteSide(IpcWriteHalf half, std::size_t max_queued_bytes, const ConnectionEnd& connection);
    WriteSide(const WriteSide&) = delete;
    WriteSide& operator=(const WriteSide&) = delete;
    ~WriteSide();

    // Starts the writer thread where frames always go through it.
    IoResult<void> begin();

    // ---- Senders, under the caller's send lock except the waits.
    // An empty buffer to build the next frame in, a kept one if there is one.
    std::string take_buffer();
    // A buffer that was not handed on after all.
    void give_back(std::string buffer) noexcept;
    enum class Room { Free, Full, Ended };
    // Waits until less than the bound is charged, until `until` at most (no
    // limit when absent; a past instant does not wait). Takes nothing: a
    // sender waits here without its send lock, so that other senders and
    // readers of its counters are not held up.
    Room wait_for_room(Deadline until);
    // Writes the frame (its length in front) or queues it; never waits. A
    // frame queued when the bound is charged already is refused with
    // write_deadline_elapsed() (the caller looks for room first), and every
    // frame once the writing has ended, with its reason. A buffer not
    // queued is kept for the next frame.
    IoResult<void> put(std::string frame);
    // Waits until every frame queued so far is written. TimedOut
    // write_deadline_elapsed() by the deadline; the end's reason at once
    // once ended, a last word still on its way or not.
    IoResult<void> drain(Deadline deadline);

    // ---- A sender in an event loop
    // A handle set exactly while wait_for_room would not wait: less than the
    // bound is charged, or the writing has ended. Made at the first call;
    // until then nothing pays for it. Set and cleared under the lock, as the
    // charge crosses the bound.
    IoResult<Readiness::Native> room_readiness();
    // Closes the handle, for a handle owner that goes first.
    void drop_room_readiness() noexcept;

    // ---- Anyone
    std::size_t queued_bytes() const noexcept { return queue_.queued_bytes(); }
    std::size_t bound() const noexcept { return queue_.bound(); }
    QueueStats queue_stats() const noexcept { return queue_.stats(); }
    const TrafficTally& sent() const noexcept { return sent_; }

    // The broker ended the connection, its reason set in the connection's
    // end first: ended unless ended already, and frames are refused from
    // now on, what is queued is dropped and the connection is shut in both
    // directions. True if this call ended it.
    //
    // With a `last` frame, the connection is shut only once it is out:
    // written at once as far as the connection takes it, the rest (or, with
    // frames queued, all of it, after the frame being written, in place of
    // the frames that wait) by the writer thread, started for it if need
    // be, waiting for the brain (LastWord). Meanwhile the reading is
    // stopped, so that no read waits on the brain, and close() cuts the
    // last word short.
    bool end(std::optional<std::string> last = std::nullopt) noexcept;
    // Why frames are refused, once ended.
    std::optional<IoError> failure() const;
    // Neither ended nor closed by the brain, asked of the connection.
    bool open() const noexcept;
    // Ends the writing with closed_by_broker() if nothing ended it, joins
    // the writer thread and drops the write half. A last word still going
    // out gets until `last_word_until`, then is cut short.
    void close(SteadyClock::time_point last_word_until = SteadyClock::time_point::min()) noexcept;

  private:
    static constexpr bool ended(WriteState state) noexcept {
        return state == WriteState::LastWord || state == WriteState::Ended;
    }
    // The one place the state changes, with what every change brings: the
    // writer told to stop beginning frames, the room handle followed and
    // every waiter woken. Under mutex_.
    void set_state(WriteState next) noexcept;
    // Direct → Queued. Under mutex_.
    IoResult<void> start_writer();
    // end() under mutex_; `fault`: the write error that ends it, nullptr
    // for the broker's end.
    bool end_locked(const IoError* fault, std::optional<std::string> last) noexcept;
    // Why the writing ended: its own fault, else the broker's reason. Under
    // mutex_, once ended.
    IoError reason_locked() const;
    // Follows the room with the handle, if there is one. Under mutex_, after
    // every change of the charge or the state.
    void follow_room() noexcept;
    // What the writer thread writes next, waiting for it: false once there
    // is nothing more for it to write. `final`: taken after the end.
    bool take(std::vector<std::string>& batch, std::size_t& skip, bool& final);
    void run() noexcept;
    // Writes a batch's pieces in order, as much as the connection takes at
    // once and, when it takes nothing, the rest of one frame waiting for
    // the brain, so that an end that comes meanwhile stops the batch at the
    // frame's end: the frames after it are dropped, not written ahead of a
    // last word. `head_begun`: a sender wrote part of the first already.
    // `final`: taken after the end, written whole.
    IoResult<void> write_batch(IpcWriteHalf& half, std::span<std::span<const std::byte>> pieces,
                               bool head_begun, bool final);

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable work_;
    std::condition_variable written_;
    // Asked without its lock (connection_end.hpp).
    const ConnectionEnd& connection_;
    WriteState state_ = WriteState::Direct;
    // The write error that ended the writing, found before any end of the
    // broker's.
    std::optional<IoError> fault_;
    // Set as the writing ends (LastWord or Ended), read by the writer
    // between its writes without the lock.
    std::atomic<bool> stopped_{false};
    WriteQueue queue_;
    // Present until no frame can go out any more: dropped by the writer
    // thread as it ends, or by whoever ends a writing that has none, so
    // that the brain sees the end as soon as the reading has ended too (a
    // named pipe's peer sees it only then).
    std::optional<IpcWriteHalf> half_;
    std::thread thread_;
    std::optional<Readiness> room_ready_;
    bool room_signalled_ = false;
    // Moved by one writer at a time: a sender writing at once, under
    // mutex_ and while nothing is queued, or the writer thread.
    TrafficTally sent_;
};

}  // namespace qel::ipc::detail
