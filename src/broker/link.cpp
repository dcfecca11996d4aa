#include "broker/link.hpp"

#include <chrono>
#include <cstring>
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
}  // namespace

BrainConnection::Link::Link(IpcStream stream, const Hello& peer_hello,
                            const BrokerOptions& broker_options)
    : Link(split(std::move(stream)), peer_hello, broker_options) {}

BrainConnection::Link::Link(std::pair<IpcReadHalf, IpcWriteHalf> halves, const Hello& peer_hello,
                            const BrokerOptions& broker_options)
    : hello(peer_hello),
      options(broker_options),
      read(std::move(halves.first), broker_options.max_request_queue_bytes,
           [this](const IoError& reason, const IoError& fault) {
               // A frame too large is the frame codec's InvalidData; anything
               // else that stops the reading has no goodbye of its own.
               end(reason, fault.kind() == ErrorKind::InvalidData ? Goodbye::FRAME_TOO_LARGE
                                                                  : std::string_view{});
           }),
      write(std::move(halves.second), broker_options.max_write_queue_bytes) {}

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
        case Outbox::Room::Free:
            return {};
        case Outbox::Room::Full:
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
        case Outbox::Room::Ended:
            break;
    }
    return std::unexpected(write.failure().value_or(closed_by_broker()));
}

void BrainConnection::Link::end(const IoError& reason, std::string_view goodbye,
                                std::optional<std::uint64_t> write_queue_bytes) noexcept {
    std::lock_guard ending(end_mutex);
    std::optional<std::string> last;
    // The reading may have ended already (a frame too large ends it first):
    // what matters is whether the brain can still be written to.
    if (options.say_goodbye && !goodbye.empty() && write.open()) {
        try {
            std::string frame(FRAME_HEADER_LEN, '\0');
            const Goodbye word{std::string(goodbye), write_queue_bytes};
            if (append_envelope(frame, PROTOCOL_VERSION, Goodbye::KIND, encode_record(word)) &&
                seal_frame(frame)) {
                last = std::move(frame);
            }
        } catch (const std::bad_alloc&) {
            // Ended without a last word, then.
        }
    }
    // The reading first, so that the reader takes the shutdown for the
    // broker's end, not for the brain's.
    read.end(reason);
    if (last) {
        // No sender is writing while the last word takes the queue's place;
        // a send never holds this lock across a wait.
        std::lock_guard lock(send_mutex);
        write.end(reason, std::move(last));
    } else {
        write.end(reason);
    }
}

void BrainConnection::Link::close() noexcept {
    // A second close waits for the first: the threads are joined, and the
    // halves let go, once.
    std::lock_guard closing(close_mutex);
    end(closed_by_broker(), Goodbye::CLOSED);
    write.close(SteadyClock::now() + LAST_WORD_GRACE);
    read.close();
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
