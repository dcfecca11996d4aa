/*
 * Backs the portable listener, stream and half handles with the platform functions of
 * platform.hpp. bind and connect check the name before the platform code runs, then wrap the
 * listener or connection it returns. accept and connect yield an IpcStream, which split turns into
 * a read half and a write half over the same connection. Operations that return a result report
 * handle_moved_from() on an emptied handle, while the shutdown calls do nothing there. Platform
 * errors pass through unchanged.
 */
#include <algorithm>
#include <chrono>
#include <string>

#include <qel/ipc/transport/local_socket.hpp>

#include "transport/pending_peers.hpp"
#include "transport/platform.hpp"

namespace qel::ipc {

// The same refusals on every platform, only the length limit is the
// platform's own.
IoResult<void> check_socket_name(std::string_view name) {
    if (name.empty())
        return std::unexpected(socket_name_empty());
    if (name.find('\0') != std::string_view::npos)
        return std::unexpected(socket_name_has_nul());
    // The Linux code copies the name into sun_path without a length test of its own, so this bound
    // keeps that copy inside the array. The limit there is 107 bytes: 108 less the leading NUL.
    if (name.size() > detail::MAX_NAME_LEN)
        return std::unexpected(socket_name_too_long(name.size(), detail::MAX_NAME_LEN));
    return {};
}

IoResult<IpcStream> IpcListener::accept() const {
    // An absent deadline means waiting without limit.
    return accept(std::nullopt);
}

IoResult<IpcStream> IpcListener::accept(Deadline deadline) const {
    if (!impl_)
        return std::unexpected(handle_moved_from());
    auto connection = detail::accept_connection(*impl_, deadline);
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    return IpcStream(std::move(*connection));
}

IpcStream::IpcStream(std::shared_ptr<detail::Connection> connection)
    : connection_(std::move(connection)) {}

IoResult<std::size_t> IpcStream::read(std::span<std::byte> buffer) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return detail::read_some(*connection_, buffer);
}
IoResult<std::size_t> IpcStream::write(std::span<const std::byte> bytes) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return detail::write_some(*connection_, bytes);
}
IoResult<std::size_t> IpcStream::write_vectored(
    std::span<const std::span<const std::byte>> pieces) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    // May take only a prefix of the pieces: on Linux one call sends at most 8, so with 10 pieces
    // the caller must send the rest again.
    return detail::write_some_gathered(*connection_, pieces);
}
// Nothing is buffered above the system: every write has already gone out.
IoResult<void> IpcStream::flush() {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return {};
}
// A moved-from handle has nothing to end.
void IpcStream::shutdown() noexcept {
    if (connection_)
        detail::shutdown_connection(*connection_);
}

IoResult<std::size_t> IpcReadHalf::read(std::span<std::byte> buffer) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return detail::read_some(*connection_, buffer);
}
IoResult<std::size_t> IpcReadHalf::read(std::span<std::byte> buffer, Deadline deadline) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    if (!deadline)
        return detail::read_some(*connection_, buffer);
    // A deadline already past still takes bytes that have arrived; only an empty connection gives
    // the timeout error.
    return detail::read_some_until(*connection_, buffer, *deadline);
}
bool IpcReadHalf::peer_closed() const noexcept {
    // Nothing is left to hear from on a moved-from half.
    if (!connection_)
        return true;
    return detail::peer_has_closed(*connection_);
}
void IpcReadHalf::shutdown() noexcept {
    // Ends both directions, so the write half of the same connection fails from here on too.
    if (connection_)
        detail::shutdown_connection(*connection_);
}
IoResult<std::size_t> IpcWriteHalf::write(std::span<const std::byte> bytes) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return detail::write_some(*connection_, bytes);
}
IoResult<std::size_t> IpcWriteHalf::write_vectored(
    std::span<const std::span<const std::byte>> pieces) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return detail::write_some_gathered(*connection_, pieces);
}
IoResult<std::size_t> IpcWriteHalf::write_vectored_now(
    std::span<const std::span<const std::byte>> pieces) {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    // A result of 0 for pieces that are not empty means there is no room now, not that the peer
    // has gone.
    return detail::write_gathered_now(*connection_, pieces);
}
bool IpcWriteHalf::peer_closed() const noexcept {
    if (!connection_)
        return true;
    // On Linux, an earlier stop_reads on this side is not mistaken for the peer closing.
    return detail::peer_has_closed(*connection_);
}
IoResult<void> IpcWriteHalf::flush() {
    if (!connection_)
        return std::unexpected(handle_moved_from());
    return {};
}
void IpcWriteHalf::shutdown() noexcept {
    if (connection_)
        detail::shutdown_connection(*connection_);
}
void IpcWriteHalf::stop_reads() noexcept {
    // Wakes a read blocked on the other half, which then returns 0, while this half can go on
    // writing.
    if (connection_)
        detail::stop_reads(*connection_);
}

IoResult<IpcListener> bind(std::string_view name) {
    if (auto checked = check_socket_name(name); !checked)
        return std::unexpected(std::move(checked.error()));
    auto listener = detail::bind_listener(name);
    if (!listener)
        return std::unexpected(std::move(listener.error()));
    return IpcListener(std::move(*listener));
}

IoResult<IpcStream> connect(std::string_view name, std::chrono::nanoseconds timeout) {
    // Taken first, so that the whole timeout counts from the call.
    const auto now = SteadyClock::now();
    if (auto checked = check_socket_name(name); !checked)
        return std::unexpected(std::move(checked.error()));
    // A negative timeout counts as zero: -5 ms makes the deadline now, and connect_to still makes
    // one try that does not wait. The range test below subtracts because now + wait could itself
    // overflow for a huge timeout.
    const auto wait = std::chrono::duration_cast<SteadyClock::duration>(
        std::max(timeout, std::chrono::nanoseconds::zero()));
    // An instant past the clock's range: as late as it goes.
    const auto deadline =
        wait > SteadyClock::time_point::max() - now ? SteadyClock::time_point::max() : now + wait;
    auto connection = detail::connect_to(name, deadline);
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    return IpcStream(std::move(*connection));
}

std::pair<IpcReadHalf, IpcWriteHalf> split(IpcStream stream) {
    // The connection is moved out and then shared, so dropping one half leaves the other working.
    // Splitting a moved-from stream gives two halves that both act as moved-from.
    auto shared = std::move(stream.connection_);
    return {IpcReadHalf(shared), IpcWriteHalf(shared)};
}

}  // namespace qel::ipc
