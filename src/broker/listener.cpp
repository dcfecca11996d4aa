#include <memory>
#include <utility>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/transport/handshake.hpp>

#include "broker/link.hpp"
#include "io/no_throw.hpp"

namespace qel::ipc {

namespace {

#ifdef _WIN32
// A named pipe's reads stay on the reader thread.
constexpr bool READS_ON_CALLER = false;
#else
constexpr bool READS_ON_CALLER = true;
#endif

}  // namespace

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
        auto [read_half, write_half] = split(std::move(*stream));
        auto link = detail::make_link(std::move(read_half), std::move(write_half), options_);
        // The handle joins the threads and ends the connection on any
        // failure below.
        BrainConnection brain(link);
        if (!READS_ON_CALLER) {
            if (auto started = detail::start_link_reader(*link); !started)
                return std::unexpected(std::move(started.error()));
        }

        auto first = detail::next_link_envelope(*link, deadline);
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
        detail::set_hello(*link, *hello);

        if (auto older = last_.lock(); older && detail::link_connected(*older)) {
            switch (options_.when_connected) {
                case WhenBrainConnected::ReplaceOlder:
                    detail::end_link(*older, brain_replaced());
                    break;
                case WhenBrainConnected::KeepBoth:
                    break;
                case WhenBrainConnected::RefuseNewer:
                    return std::unexpected(brain_already_connected());
            }
        }
        if (auto started = detail::start_link_writer(*link); !started)
            return std::unexpected(std::move(started.error()));
        last_ = link;
        return brain;
    });
}

}  // namespace qel::ipc
