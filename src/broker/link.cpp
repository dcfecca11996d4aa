#include "broker/link.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/msg/catalogue.hpp>
#include <qel/ipc/msg/record_json.hpp>

namespace qel::ipc {

namespace {
// How long close() lets a goodbye on its way reach a brain that is slow to
// read before it cuts it short.
constexpr auto LAST_WORD_GRACE = std::chrono::milliseconds(100);
// The shortest keep-alive interval: a shorter one counts as this.
constexpr auto SHORTEST_KEEPALIVE = std::chrono::milliseconds(1);

// A frame of the connection's own (a goodbye, a keep-alive), sealed and ready
// to write; nothing when the record does not encode. Memory it cannot have
// is std::bad_alloc, for the caller, who goes on without the frame.
template <class Record>
std::optional<std::string> connection_frame(const Record& word) {
    std::string frame(FRAME_HEADER_LEN, '\0');
    if (!append_envelope(frame, PROTOCOL_VERSION, Record::KIND, encode_record(word)) ||
        !seal_frame(frame)) {
        return std::nullopt;
    }
    return frame;
}

std::optional<SteadyClock::duration> keepalive_of(const BrokerOptions& options) {
    if (!options.keepalive_interval || options.keepalive_interval->count() <= 0)
        return std::nullopt;
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::max<std::chrono::nanoseconds>(*options.keepalive_interval, SHORTEST_KEEPALIVE));
}
}  // namespace

BrainConnection::Link::Link(IpcStream stream, const Hello& peer_hello,
                            const BrokerOptions& broker_options)
    : Link(split(std::move(stream)), peer_hello, broker_options) {}

BrainConnection::Link::Link(std::pair<IpcReadHalf, IpcWriteHalf> halves, const Hello& peer_hello,
                            const BrokerOptions& broker_options)
    : hello(peer_hello),
      options(broker_options),
      read(std::move(halves.first), broker_options.max_request_queue_bytes, ending_,
           [this](const IoError& reason, const IoError& fault) {
               // A frame too large is the frame codec's InvalidData; anything
               // else that stops the reading has no goodbye of its own.
               end(reason, fault.kind() == ErrorKind::InvalidData ? Goodbye::FRAME_TOO_LARGE
                                                                  : std::string_view{});
           }),
      write(std::move(halves.second), broker_options.max_write_queue_bytes, ending_),
      keepalive_interval(keepalive_of(broker_options)),
      last_word_(SteadyClock::now().time_since_epoch().count()) {}

BrainConnection::Link::~Link() {
    close();
}

IoResult<void> BrainConnection::Link::begin() {
    // Where the platform reads or writes on the connection's threads alone
    // (a named pipe), they start here.
    if (auto started = write.begin(); !started)
        return started;
    return read.begin();
}

IoResult<void> BrainConnection::Link::room_for_send() {
    Deadline room_until = SteadyClock::now();
    if (options.when_full == WhenWritesBackUp::Wait && options.write_timeout)
        room_until = SteadyClock::now() + *options.write_timeout;
    else if (options.when_full == WhenWritesBackUp::Wait)
        room_until = std::nullopt;
    switch (write.wait_for_room(room_until)) {
        case detail::WriteSide::Room::Free:
            return {};
        case detail::WriteSide::Room::Full:
            switch (options.when_full) {
                case WhenWritesBackUp::Wait:
                    return std::unexpected(write_deadline_elapsed());
                case WhenWritesBackUp::Refuse:
                    return std::unexpected(write_queue_full());
                case WhenWritesBackUp::DropBrain:
                    end(brain_dropped(write.bound()), Goodbye::DROPPED, write.bound());
                    break;
            }
            break;
        case detail::WriteSide::Room::Ended:
            break;
    }
    return std::unexpected(write.failure().value_or(closed_by_broker()));
}

void BrainConnection::Link::end(const IoError& reason, std::string_view goodbye,
                                std::optional<std::uint64_t> write_queue_bytes) noexcept {
    std::optional<std::string> last;
    // The reading may have ended already (a frame too large ends it first):
    // what matters is whether the brain can still be written to.
    if (options.say_goodbye && !goodbye.empty() && write.open()) {
        try {
            last = connection_frame(Goodbye{std::string(goodbye), write_queue_bytes});
        } catch (const std::bad_alloc&) {
            // Ended without a last word, then.
        }
    }
    {
        std::unique_lock lock(end_mutex_);
        if (ending_.state.load(std::memory_order_relaxed) != EndState::Open) {
            // The first end goes on: this one waits until both directions
            // have ended.
            end_changed_.wait(lock, [&] {
                return ending_.state.load(std::memory_order_relaxed) == EndState::Ended;
            });
            return;
        }
        ending_.reason.emplace(detail::copy_for_record(reason));
        ending_.last_word = last.has_value();
        // After the reason: the directions read it once they see the state
        // leave Open.
        ending_.state.store(EndState::Ending, std::memory_order_release);
    }
    // The reading first, so that the reader takes the shutdown for the
    // broker's end, not for the brain's. A sender writing at once does so
    // under the writing's own lock: the last word takes the queue's place
    // between two frames.
    read.end();
    write.end(std::move(last));
    {
        std::lock_guard lock(end_mutex_);
        ending_.state.store(EndState::Ended, std::memory_order_release);
    }
    end_changed_.notify_all();
}

bool BrainConnection::Link::connected() const noexcept {
    {
        std::lock_guard lock(end_mutex_);
        if (ending_.state.load(std::memory_order_relaxed) != EndState::Open)
            return false;
    }
    return !read.ended() && write.open();
}

void BrainConnection::Link::close() noexcept {
    end(closed_by_broker(), Goodbye::CLOSED);
    bool last_word = false;
    {
        // A second close waits for the first: the threads are joined, and
        // the halves let go, once.
        std::unique_lock lock(end_mutex_);
        if (ending_.joining) {
            end_changed_.wait(lock, [&] { return ending_.joined; });
            return;
        }
        ending_.joining = true;
        last_word = ending_.last_word;
    }
    write.close(last_word ? SteadyClock::now() + LAST_WORD_GRACE : SteadyClock::time_point::min());
    read.close();
    {
        std::lock_guard lock(end_mutex_);
        ending_.joined = true;
    }
    end_changed_.notify_all();
}

SteadyClock::time_point BrainConnection::Link::keep_alive() noexcept {
    const auto due = [&] {
        return SteadyClock::time_point(
                   SteadyClock::duration(last_word_.load(std::memory_order_relaxed))) +
               *keepalive_interval;
    };
    const SteadyClock::time_point now = SteadyClock::now();
    if (now < due())
        return due();
    std::optional<std::string> frame;
    try {
        frame = connection_frame(KeepAlive{static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*keepalive_interval).count())});
    } catch (const std::bad_alloc&) {
        // Tried again an interval later.
        frame.reset();
    }
    // Under the send lock, as every frame, and never waiting for room:
    // frames still queued are the brain's to read, and a keep-alive behind
    // them says nothing.
    std::lock_guard lock(send_mutex);
    // Another call wrote one, or a send went out, meanwhile.
    if (now < due())
        return due();
    if (frame && write.queued_bytes() == 0 && write.put(std::move(*frame)))
        keepalives_sent.add_shared();
    // Written, needless or failed (the connection's end then shows in the
    // reading as well): the next is due an interval from now, so that no
    // call finds one due again at once.
    last_word_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    return now + *keepalive_interval;
}

IoResult<FrameBytes> BrainConnection::Link::next_frame(Deadline deadline) {
    if (!keepalive_interval)
        return read.next(deadline);
    for (;;) {
        // One that came due while no call waited goes first, so that a
        // brain whose frames keep the caller busy still hears from it.
        const SteadyClock::time_point due = keep_alive();
        if (deadline && *deadline <= due)
            return read.next(deadline);
        auto frame = read.next(due);
        if (frame || frame.error() != broker_read_deadline_elapsed())
            return frame;
    }
}

IoResult<std::optional<FrameBytes>> BrainConnection::Link::try_next_frame() {
    if (keepalive_interval) {
        // A handle that cannot have its timer still tells of every frame,
        // and the next call tries again.
        (void)read.wake_at(keep_alive());
    }
    return read.try_next();
}

IoResult<Readiness::Native> BrainConnection::Link::readiness() {
    auto handle = read.readiness();
    if (handle && keepalive_interval) {
        if (auto armed = read.wake_at(keep_alive()); !armed)
            return std::unexpected(std::move(armed.error()));
    }
    return handle;
}

void BrainConnection::Link::count_request(std::string_view kind) noexcept {
    // The last place stands for kinds nobody knows.
    std::size_t place = BRAIN_TO_BROKER_KINDS.size();
    for (std::size_t i = 0; i < BRAIN_TO_BROKER_KINDS.size(); ++i) {
        if (BRAIN_TO_BROKER_KINDS[i] == kind)
            place = i;
    }
    requests_taken[place].add_shared();
}

}  // namespace qel::ipc
