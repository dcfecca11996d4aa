#pragma once
// Everything one brain connection holds, shared by the handle, its threads
// and (weakly) the listener that accepted it: the reading, the writing, the
// numbered streams and the counts. The threads are joined before it goes.
//
// The connection ends once, for the first of: the broker's own reason
// (close, replaced, dropped, a fault of the brain's that stops the reading),
// kept once in its end state by end() and asked by both directions, or the
// brain's leaving (or a write that failed), which the direction that found
// it keeps. connected() is false from then on.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "broker/connection_end.hpp"
#include "broker/read_side.hpp"
#include "broker/sequence.hpp"
#include "broker/write_side.hpp"
#include "io/tally.hpp"

namespace qel::ipc {

struct BrainConnection::Link {
    // A brain whose Hello was read and accepted.
    Link(IpcStream stream, const Hello& peer_hello, const BrokerOptions& broker_options);
    Link(std::pair<IpcReadHalf, IpcWriteHalf> halves, const Hello& peer_hello,
         const BrokerOptions& broker_options);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();

    // Starts the threads a connection always has on this platform.
    IoResult<void> begin();

    // Builds one frame in a buffer of the write queue and hands it to the
    // writing, once there is room. `build(frame, counter)` appends the body
    // after the length's room and gives the number the frame carries, read
    // from `counter` (the sequence `mark` names, nullptr for none) or from
    // the record; the counter moves past it once the frame is handed on.
    // The send lock is taken only once there is room, and held while the
    // frame is numbered, built and handed on.
    template <class Build>
    IoResult<void> send(Build&& build, detail::SequenceMark mark);

    // Ends the connection for a reason of the broker's, after a goodbye if
    // the options ask for one (`goodbye`: its reason spelling). The first
    // reason stays, and its goodbye with it: a second end, from another
    // thread, waits until the first has ended both directions.
    void end(const IoError& reason, std::string_view goodbye = {},
             std::optional<std::uint64_t> write_queue_bytes = std::nullopt) noexcept;
    // Not ended by the broker, and neither direction found the brain gone.
    bool connected() const noexcept;
    // Ends with closed_by_broker() and joins both threads; from any
    // number of threads at once, each returning once it is done.
    void close() noexcept;

    // ---- Keep-alive (options.keepalive_interval; all of it nothing when
    // off). The broker's calls that take the brain's frames write them: a
    // wait wakes when one is due, writes it and waits on; a call that does
    // not wait writes one that is due first, and arms the readiness
    // handle's timer for the next.

    // The brain's next frame by the deadline, keeping the brain alive
    // meanwhile.
    IoResult<FrameBytes> next_frame(Deadline deadline);
    // The same without waiting.
    IoResult<std::optional<FrameBytes>> try_next_frame();
    // The read side's handle, its timer armed for the next keep-alive.
    IoResult<Readiness::Native> readiness();
    // Writes a keep-alive if one is due now, and gives the moment the next
    // is due.
    SteadyClock::time_point keep_alive() noexcept;
    // Something went to the brain now: the next keep-alive is due an
    // interval later.
    void spoke() noexcept {
        if (keepalive_interval)
            last_word_.store(SteadyClock::now().time_since_epoch().count(),
                             std::memory_order_relaxed);
    }

    // Counts a request of this kind taken.
    void count_request(std::string_view kind) noexcept;
    // Counts the Hello, which the listener read, among the frames received.
    void count_hello(std::size_t wire_bytes) noexcept { read.count_frame(wire_bytes); }

    Hello hello;
    const BrokerOptions options;
    detail::ReadSide read;
    detail::WriteSide write;

    // The broker's end of the connection: one state, changed in end() and
    // close() alone, under end_mutex, which is held across no other call:
    //
    //   Open ──end(): the first reason, and whether a last word goes out──▶
    //   Ending ──both directions ended──▶ Ended
    //
    //   state    end()                       close()
    //   Open     this call ends it           ends it, then joins the threads
    //   Ending   waits until Ended           waits until Ended, then joins
    //   Ended    returns at once             joins, or waits for the close
    //                                        that is joining
    //
    // One reason thus ends both directions: the reading's end wakes a server
    // that may close at once, and its close must not say its own goodbye in
    // the first one's place. The brain's leaving, or a write that failed, is
    // no end of the broker's: the direction that found it keeps it, as long
    // as it came before the broker's end, and connected() asks them too.
    //
    // The state and the broker's reason are a detail::ConnectionEnd
    // (connection_end.hpp), the one place that reason is kept: both
    // directions hold a reference to it and ask it, without a lock, when
    // they say why they ended (their own failure if they found it before the
    // broker's end, the broker's reason otherwise).
    using EndState = detail::EndState;

    // Taken by every send once it has room, so frames go out in the order
    // their numbers say.
    mutable std::mutex send_mutex;
    detail::Sequences sequences;

    // Moved by whoever takes requests, one thread at a time or not.
    std::array<detail::Tally, BRAIN_TO_BROKER_KINDS.size() + 1> requests_taken;
    detail::Tally decode_failures;
    detail::Tally keepalives_sent;
    // The interval as the options give it, at 1 ms at least; none when off.
    const std::optional<SteadyClock::duration> keepalive_interval;

  private:
    // Whether a send may go on once it waited for room: NoRoom ends the
    // connection under DropBrain.
    IoResult<void> room_for_send();

    mutable std::mutex end_mutex_;
    std::condition_variable end_changed_;
    detail::ConnectionEnd ending_;

    // When the broker last wrote to the brain, or last found a keep-alive
    // due and needless (frames waiting): the steady clock's count. Written
    // by every send, read by the calls that keep the brain alive.
    std::atomic<SteadyClock::rep> last_word_;
};

template <class Build>
IoResult<void> BrainConnection::Link::send(Build&& build, detail::SequenceMark mark) {
    for (;;) {
        if (auto room = room_for_send(); !room)
            return room;
        std::lock_guard lock(send_mutex);
        if (auto why = write.failure())
            return std::unexpected(std::move(*why));
        // Another sender took the room between the wait and the lock: wait
        // again, without the lock.
        if (write.queued_bytes() >= write.bound())
            continue;
        // Made before anything is written, so that moving it on afterwards
        // cannot fail.
        detail::NumberCounter* counter = sequences.reserve(mark);
        std::string frame = write.take_buffer();
        frame.resize(FRAME_HEADER_LEN);
        auto seq = build(frame, counter);
        if (!seq) {
            write.give_back(std::move(frame));
            return std::unexpected(std::move(seq.error()));
        }
        if (auto sealed = seal_frame(frame); !sealed) {
            write.give_back(std::move(frame));
            return sealed;
        }
        if (auto put = write.put(std::move(frame)); !put)
            return put;
        if (counter != nullptr)
            counter->passed(*seq);
        spoke();
        return {};
    }
}

}  // namespace qel::ipc
