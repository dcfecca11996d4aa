#pragma once
// What the listener asks of one brain's connection, which it makes once the
// brain's Hello is whole and checked. BrainLink is the connection's own; the
// listener holds it only through these calls and a shared_ptr.

#include <cstddef>
#include <memory>

#include <qel/ipc/broker/broker.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/transport/local_socket.hpp>

namespace qel::ipc::detail {

std::shared_ptr<BrainLink> make_link(IpcReadHalf read_half, IpcWriteHalf write_half,
                                     const BrokerOptions& options);
void set_hello(BrainLink& link, const Hello& hello);
bool link_connected(const BrainLink& link) noexcept;
// Ends the connection for the broker's reason: the first reason stays.
void end_link(BrainLink& link, IoError why) noexcept;
IoResult<void> start_link_writer(BrainLink& link);
// Moves the reading to the connection's reader thread for good.
IoResult<void> start_link_reader(BrainLink& link);
// Counts the Hello, which the listener read, among the frames received.
void count_hello(BrainLink& link, std::size_t wire_bytes) noexcept;

}  // namespace qel::ipc::detail
