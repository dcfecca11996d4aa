/*
 * Turns peers that have sent their first frame into brain connections. Binding wraps the listening
 * socket in the pending peers, which yield a stream together with the body of its first frame. The
 * waiting and the polling accept both pass that pair to one admission step, which checks the
 * Hello, starts the link and then settles what happens to the brain accepted before. Everything
 * lives behind one owning pointer, null once the handle is moved from, so calls test it before
 * use.
 */
#include <memory>
#include <optional>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/codec/frame_codec.hpp>
#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "broker/link.hpp"
#include "io/no_throw.hpp"
#include "transport/pending_peers.hpp"

namespace qel::ipc {

// The policy over the connections: a Hello whole is checked here, and only
// a Hello accepted makes a connection.
struct BrokerListener::State {
    detail::PendingPeers peers;
    BrokerOptions options;
    // The last brain accepted, to replace or refuse.
    std::weak_ptr<BrainConnection::Link> last;
};

IoResult<BrainConnection> BrokerListener::admit(IpcStream stream, std::string_view first_body) {
    auto first = decode_envelope(first_body);
    if (!first)
        return std::unexpected(std::move(first.error()));
    auto hello = check_hello(*first, Role::Brain);
    if (!hello)
        return std::unexpected(std::move(hello.error()));

    auto link = std::make_shared<BrainConnection::Link>(std::move(stream), *hello, state_->options);
    // The handle joins the threads and ends the connection on any failure
    // below.
    BrainConnection brain(link);
    // The Hello was read before the link existed, so it is counted by hand, header included: a
    // 40-byte body counts as FRAME_HEADER_LEN + 40.
    link->count_hello(FRAME_HEADER_LEN + first_body.size());
    if (auto begun = link->begin(); !begun)
        return std::unexpected(std::move(begun.error()));
    // Looked at only once the new link has begun, so a newcomer that fails to start never
    // displaces a working brain. An older link already destroyed or disconnected counts as none,
    // whatever the policy.
    if (auto older = state_->last.lock(); older && older->connected()) {
        switch (state_->options.when_connected) {
            case WhenBrainConnected::ReplaceOlder:
                older->end(brain_replaced(), Goodbye::REPLACED);
                break;
            case WhenBrainConnected::KeepBoth:
                break;
            case WhenBrainConnected::RefuseNewer:
                // Returning destroys `brain`, which ends the link just begun; `last` still names
                // the older one.
                return std::unexpected(brain_already_connected());
        }
    }
    state_->last = link;
    return brain;
}

BrokerListener::BrokerListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
BrokerListener::BrokerListener(BrokerListener&&) noexcept = default;
BrokerListener& BrokerListener::operator=(BrokerListener&&) noexcept = default;
// Defaulted here, where State is complete, as unique_ptr needs to delete it.
BrokerListener::~BrokerListener() = default;

IoResult<BrokerListener> BrokerListener::bind(std::string_view name, BrokerOptions options) {
    return or_out_of_memory([&]() -> IoResult<BrokerListener> {
        auto listener = qel::ipc::bind(name);
        if (!listener)
            return std::unexpected(std::move(listener.error()));
        auto peers = detail::PendingPeers::create(
            std::move(*listener), {options.hello_timeout, options.max_pending_hellos});
        if (!peers)
            return std::unexpected(std::move(peers.error()));
        // `last` starts empty, so the first brain meets no policy.
        return BrokerListener(std::make_unique<State>(State{std::move(*peers), options, {}}));
    });
}

IoResult<BrainConnection> BrokerListener::accept(Deadline deadline) {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<BrainConnection> {
        auto outcome = state_->peers.next(deadline);
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        // The outer result is the wait's own failure, the inner one a single peer's.
        if (!*outcome)
            return std::unexpected(std::move(outcome->error()));
        return admit(std::move((*outcome)->stream), (*outcome)->body);
    });
}

IoResult<std::optional<BrainConnection>> BrokerListener::try_accept() {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return or_out_of_memory([&]() -> IoResult<std::optional<BrainConnection>> {
        auto outcome = state_->peers.try_next();
        if (!outcome)
            return std::unexpected(std::move(outcome.error()));
        // Nothing ready is a success without a value, not an error.
        if (!*outcome)
            return std::nullopt;
        if (!**outcome)
            return std::unexpected(std::move((*outcome)->error()));
        auto brain = admit(std::move((**outcome)->stream), (**outcome)->body);
        if (!brain)
            return std::unexpected(std::move(brain.error()));
        return std::optional<BrainConnection>(std::move(*brain));
    });
}

IoResult<BrokerListener::ReadinessHandle> BrokerListener::readiness_handle() const {
    if (!state_)
        return std::unexpected(handle_moved_from());
    return state_->peers.readiness();
}

std::size_t BrokerListener::pending_hellos() const noexcept {
    return state_ ? state_->peers.pending() : 0;
}

const BrokerOptions& BrokerListener::options() const noexcept {
    // Static, because the reference returned must outlive the call. Otherwise it points into the
    // State and lasts as long as that does.
    static const BrokerOptions DEFAULTS;
    return state_ ? state_->options : DEFAULTS;
}

}  // namespace qel::ipc
