#pragma once
// What each platform file (posix.cpp, win32.cpp) provides to the portable
// transport code in local_socket.cpp.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include <qel/ipc/io/deadline.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/transport/local_socket.hpp>

#include "transport/os_error.hpp"

namespace qel::ipc::detail {

class Connection;

// The longest socket name, in bytes, the platform's facility can hold.
// bind and connect refuse a longer one, an empty one and one with a NUL byte
// before the platform code sees it.
extern const std::size_t MAX_NAME_LEN;

// Zero means the peer has closed (a broken pipe on read counts as that).
IoResult<std::size_t> read_some(Connection& connection, std::span<std::byte> buffer);
// read_some waiting until the deadline at most: what has arrived is taken
// even at or past it; nothing by then is socket_read_deadline_elapsed().
IoResult<std::size_t> read_some_until(Connection& connection, std::span<std::byte> buffer,
                                      SteadyClock::time_point deadline);
// Whether the peer has closed its end (or we shut the connection down),
// asked without waiting; bytes it sent before may still be unread.
bool peer_has_closed(const Connection& connection) noexcept;
IoResult<std::size_t> write_some(Connection& connection, std::span<const std::byte> bytes);
// Takes a prefix of the pieces' concatenation; 0 only when they are all empty.
IoResult<std::size_t> write_some_gathered(Connection& connection,
                                          std::span<const std::span<const std::byte>> pieces);

// write_some_gathered without waiting: what the connection takes now, 0
// when it takes nothing now.
IoResult<std::size_t> write_gathered_now(Connection& connection,
                                         std::span<const std::span<const std::byte>> pieces);

// Ends the connection in both directions at once, waking a read or write
// blocked on another thread; later reads return 0 and later writes fail.
// The descriptor or handle stays open until the Connection is destroyed.
void shutdown_connection(Connection& connection) noexcept;
// Ends the reading direction alone: a read blocked on another thread
// returns 0, as does every later read; writes go on.
void stop_reads(Connection& connection) noexcept;

IoResult<ListenerPtr> bind_listener(std::string_view name);
// Waits no later than the deadline (without limit when absent); nobody by
// then is accept_deadline_elapsed().
IoResult<std::shared_ptr<Connection>> accept_connection(const Listener& listener,
                                                        Deadline deadline);
// Waits no later than the deadline for the listener to take the connection
// (room in its backlog, a free pipe instance); no room by then is
// connect_deadline_elapsed(). A deadline that has passed still connects
// when that needs no wait.
IoResult<std::shared_ptr<Connection>> connect_to(std::string_view name,
                                                 SteadyClock::time_point deadline);

}  // namespace qel::ipc::detail
