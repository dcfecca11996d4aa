// The listener's accept policy: which brain is taken, and what happens to
// the one already connected.
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "broker/link.hpp"
#include "io/no_throw.hpp"

namespace qel::ipc {

BrokerListener::BrokerListener(IpcListener listener, BrokerOptions options)
    : listener_(std::move(listener)), options_(options) {}
BrokerListener::BrokerListener(BrokerListener&&) noexcept = default;
BrokerListener& BrokerListener::operator=(BrokerListener&&) noexcept = default;
BrokerListener::~BrokerListener() = default;

IoResult<BrokerListener> BrokerListener::bind(std::string_view name, BrokerOptions options) {
    auto listener = qel::ipc::bind(name);
    if (!listener)
        return std::unexpected(std::move(listener.error()));
    return BrokerListener(std::move(*listener), options);
}

IoResult<BrainConnection> BrokerListener::accept(Deadline deadline) {
    return or_out_of_memory([&]() -> IoResult<BrainConnection> {
        auto stream = listener_.accept(deadline);
        if (!stream)
            return std::unexpected(std::move(stream.error()));
        auto link = std::make_shared<BrainConnection::Link>(std::move(*stream), Hello{Role::Brain},
                                                            options_);
        // The handle joins the threads and ends the connection on any
        // failure below.
        BrainConnection brain(link);
        if (auto begun = link->begin(); !begun)
            return std::unexpected(std::move(begun.error()));

        // Read as any frame is, so that what the brain sent after its Hello
        // stays for its first request.
        auto first = link->read.next(deadline);
        if (!first) {
            if (first.error().kind() == ErrorKind::TimedOut)
                return std::unexpected(accept_deadline_elapsed());
            // A brain gone before its Hello was whole: the end of the stream
            // that read_hello would have met.
            if (first.error() == brain_closed())
                return std::unexpected(short_read());
            return std::unexpected(std::move(first.error()));
        }
        auto hello = check_hello(*first, Role::Brain);
        if (!hello)
            return std::unexpected(std::move(hello.error()));
        link->hello = *hello;

        if (auto older = last_.lock(); older && older->connected()) {
            switch (options_.when_connected) {
                case WhenBrainConnected::ReplaceOlder:
                    older->end(brain_replaced(), Goodbye::REPLACED);
                    break;
                case WhenBrainConnected::KeepBoth:
                    break;
                case WhenBrainConnected::RefuseNewer:
                    return std::unexpected(brain_already_connected());
            }
        }
        last_ = link;
        return brain;
    });
}

}  // namespace qel::ipc
