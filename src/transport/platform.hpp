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
IoResult<std::size_t> write_some(Connection& connection, std::span<const std::byte> bytes);
// Takes a prefix of the pieces' concatenation; 0 only when they are all empty.
IoResult<std::size_t> write_some_gathered(Connection& connection,
                                          std::span<const std::span<const std::byte>> pieces);

// Ends the connection in both directions at once, waking a read or write
// blocked on another thread; later reads return 0 and later writes fail.
// The descriptor or handle stays open until the Connection is destroyed.
void shutdown_connection(Connection& connection) noexcept;

IoResult<ListenerPtr> bind_listener(std::string_view name);
// Waits no later than the deadline (without limit when absent); nobody by
// then is accept_deadline_elapsed().
IoResult<std::shared_ptr<Connection>> accept_connection(const Listener& listener,
                                                        Deadline deadline);
IoResult<std::shared_ptr<Connection>> connect_to(std::string_view name);

}  // namespace qel::ipc::detail
