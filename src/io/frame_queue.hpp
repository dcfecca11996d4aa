#pragma once
// The queue between a reader thread (the only producer) and its owner (the
// only consumer): frames in the order they were read, then the reader's
// last error, if it ended on one. What a frame is belongs to its reader
// (codec/frame_queue.hpp's QueuedFrame); the queue asks of it only that it
// moves and says what it is charged (a `charge` in bytes).
//
// Unbounded unless given a bound in bytes: then the reader waits before its
// next frame while the frames queued are charged that many bytes or more
// (see queued_bytes), so that a brain that stops taking events stops reading
// and the broker's writes wait in the kernel. Nothing is dropped and the
// order is kept. A reader waiting for room is let go when the consumer
// closes the queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <qel/ipc/io/error.hpp>
#include <qel/ipc/io/stats.hpp>

#include "io/readiness.hpp"
#include "io/receive_pool.hpp"

namespace qel::ipc {

// Why a receive ended with neither a frame nor the producer's error.
enum class RecvError {
    // The deadline passed with nothing queued.
    Timeout,
    // Nothing is queued and the producer is done, so nothing ever will be.
    Disconnected,
};

// What an idle consumer does for its producer, such as giving back memory:
// a call made after each stretch of `after` spent waiting with nothing
// arriving, for as long as the call says there is more to do. Once it says
// there is not, the wait sleeps on until its deadline or an arrival, so an
// idle consumer with nothing left to give back wakes once.
struct IdleCall {
    std::chrono::nanoseconds after{0};
    // Whether to be called again after the next stretch of this wait.
    bool (*call)(void* context) noexcept = nullptr;
    void* context = nullptr;
};

// The idle call of an owner whose frames come in `pool`'s blocks: once a
// window it gives back the blocks a burst left mapped, until none is kept;
// none at all when none is kept now. So a wait with nothing to give back
// wakes once, at its deadline or for what arrives.
inline IdleCall trim_while_kept(ReceivePool& pool) noexcept {
    if (pool.kept_bytes() == 0)
        return {};
    return {ReceivePool::DEFAULT_WINDOW,
            [](void* context) noexcept {
                auto& blocks = *static_cast<ReceivePool*>(context);
                blocks.trim();
                return blocks.kept_bytes() != 0;
            },
            &pool};
}

template <class Frame>
class BasicFrameQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // The most frames a run pushed with another to follow holds before its
    // consumer, if asleep, is woken anyway: a read of small frames can bring
    // thousands, and the first of them waits for the cutting of the others
    // only this long.
    static constexpr std::size_t RUN_MOST = 32;

    // Without a bound (or with 0) the producer never waits.
    explicit BasicFrameQueue(std::optional<std::size_t> max_queued_bytes = std::nullopt);
    BasicFrameQueue(const BasicFrameQueue&) = delete;
    BasicFrameQueue& operator=(const BasicFrameQueue&) = delete;
    ~BasicFrameQueue();

    // ---- Producer ----
    // Waits while the bound is reached, having first woken a consumer asleep
    // while frames are queued (the end of a run). False once the consumer is
    // gone.
    bool wait_for_room();
    // Queues the frame; false (and the frame dropped) once the consumer is
    // gone. With `another_follows` the producer holds its next frame already
    // and pushes it straight after, with no read or other wait in between: a
    // consumer asleep in recv is then woken once for the whole run, by its
    // last push (the one without it), or by push_error, finish or
    // wait_for_room, whichever comes first, instead of by the first frame;
    // at the latest by the run's RUN_MOST-th frame, which ends the run.
    // So an owner that keeps up with its reader on one CPU takes a read's
    // frames for one wake-up rather than one each. A consumer that is not
    // asleep takes each frame as soon as it is queued, and the readiness
    // handle is set at the first.
    bool push(Frame frame, bool another_follows = false);
    // Queues the producer's last word: an error handed over after every
    // frame, once. False (and the error dropped) once the consumer is gone.
    bool push_error(IoError error);
    // The producer is done: once everything is taken, recv is Disconnected.
    void finish();

    // ---- Consumer ----
    // The next frame, or the producer's error (once), waiting until the
    // deadline at most (without limit when absent). A queued item is
    // delivered even when the deadline has passed. Timeout: nothing by the
    // deadline. Disconnected: the producer ended and everything was taken.
    //
    // A timed wait sleeps in the kernel until the deadline itself (a futex
    // on Linux, a condition variable on the steady clock elsewhere) and
    // costs one wake-up: never before the deadline, typically late by the
    // kernel's timer slack (about 50 µs on Linux) plus scheduling. A frame
    // or the end arriving meanwhile wakes it at once.
    //
    // While it waits with nothing arriving, the consumer makes `idle`'s call
    // (with the queue's lock released) after each stretch of `idle.after`,
    // until the call answers false: each call costs one more wake-up.
    std::expected<IoResult<Frame>, RecvError> recv(std::optional<Clock::time_point> deadline,
                                                   IdleCall idle = {});
    // The consumer is gone: what is queued is dropped, a waiting producer
    // let go, a consumer waiting in recv woken, and every later recv is
    // Disconnected.
    void close();
    // Whether a consumer is asleep in recv now, waiting for a frame: for a
    // test that must know a wait has begun.
    bool consumer_asleep() const noexcept;
    // How many times the producer (or a close) has woken a consumer asleep in
    // recv: for a test that counts hand-offs. From any thread.
    std::uint64_t consumer_wakes() const noexcept;

    // ---- Consumer in an event loop ----
    // recv without waiting: what recv would give at once, Timeout meaning
    // that nothing is queued now.
    std::expected<IoResult<Frame>, RecvError> try_recv();
    // A handle that is set exactly while try_recv would give something other
    // than Timeout: a frame or the producer's error is queued, or the
    // producer is done, or the queue is closed. Made at the first call (the
    // queue keeps it until drop_readiness); until then no push or recv pays
    // for it. Its set and clear happen under the queue's lock, as the state
    // changes, so a waiter woken by it finds what it was woken for.
    IoResult<Readiness::Native> readiness();
    // Closes the handle, for a consumer that goes while its producer may
    // still run; readiness() is not to be called after it.
    void drop_readiness() noexcept;
    // Sets the handle until the next try_recv, whatever the queue holds: for
    // an owner that is to call in at a moment of its own (a keep-alive
    // due). From any thread.
    void nudge() noexcept;

    // What the frames queued now are charged: the sum of their `charge`
    // (for QueuedFrame, what it keeps of its receive block, the memory of a
    // decoded payload, and its slot). Not counted: what the producer holds
    // outside the queue, nor a frame taken but not yet dropped. The bound is
    // passed by at most the charge of the last frame pushed.
    std::size_t queued_bytes() const noexcept;
    // Frames and bytes (as queued_bytes counts them) now, and the most ever
    // held after a push. From any thread.
    QueueStats stats() const noexcept;
    // The time the producer spent in wait_for_room with the bound reached.
    std::chrono::nanoseconds waited_for_room() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qel::ipc
