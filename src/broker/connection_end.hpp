#pragma once
// The broker's end of one brain connection, the one place its reason is
// kept: set once, by the connection (BrainConnection::Link::end), and never
// changed after. Both directions hold a reference to it and ask it why they
// ended before they give a failure of their own.
//
// The connection changes it only under its own end lock, and sets the
// reason before the state leaves Open, with a release store. A direction
// asks it through broker_reason(), an acquire load of the state and no
// lock: it may ask under its own lock, and no order between the
// connection's lock and a direction's is ever taken.

#include <atomic>
#include <cstdint>
#include <optional>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc::detail {

enum class EndState : std::uint8_t { Open, Ending, Ended };

struct ConnectionEnd {
    // The broker's reason, once it ended the connection; nothing before.
    // From any thread, under any lock.
    const IoError* broker_reason() const noexcept {
        if (state.load(std::memory_order_acquire) == EndState::Open)
            return nullptr;
        return &*reason;
    }

    // The rest is the connection's, under its end lock.
    std::atomic<EndState> state{EndState::Open};
    std::optional<IoError> reason;
    // Ending with a goodbye on its way, which close() gives its grace.
    bool last_word = false;
    // close() joining the threads, and done with it.
    bool joining = false;
    bool joined = false;
};

}  // namespace qel::ipc::detail
