#pragma once
// The broker's writing to one peer (WriteSide) that reads nothing, charged
// past its bound: it holds one frame larger than the connection takes, which
// its writer thread cannot finish while the peer does not read, so no room
// ever comes and no drain ends. A failed set-up fails the test (see
// broker_side.hpp). Make it on the test's own thread.
//
//   testing::StalledWriting stalled(64);
//   EXPECT_EQ(stalled.write->wait_for_room(SteadyClock::now()),
//             detail::WriteSide::Room::Full);

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include <qel/ipc/transport/local_socket.hpp>

#include "broker/connection_end.hpp"
#include "broker/write_side.hpp"
#include "broker_side.hpp"
#include "socket_names.hpp"

namespace qel::ipc::testing {

struct StalledWriting {
    // More than a socket's or a pipe's buffers hold.
    static constexpr std::size_t STALLING_FRAME = std::size_t{16} << 20;

    explicit StalledWriting(std::size_t bound) {
        const std::string name = fresh_socket_name();
        listener.emplace(set_up(qel::ipc::bind(name), "bind"));
        peer.emplace(set_up(qel::ipc::connect(name), "connect"));
        auto halves = split(
            set_up(listener->accept(SteadyClock::now() + std::chrono::seconds(10)), "accept"));
        read_half.emplace(std::move(halves.first));
        write.emplace(std::move(halves.second), bound, connection);
        if (auto began = write->begin(); !began) {
            ADD_FAILURE() << "the writer's start failed: " << began.error();
            throw SetUpFailed("stalled writing");
        }
        if (auto put = write->put(std::string(STALLING_FRAME, 'x')); !put) {
            ADD_FAILURE() << "the stalling frame failed: " << put.error();
            throw SetUpFailed("stalled writing");
        }
        if (write->queued_bytes() < bound) {
            ADD_FAILURE() << "the stalling frame went out whole";
            throw SetUpFailed("stalled writing");
        }
    }

    // The broker ends the connection for `why`, as the connection does: its
    // reason set first, then the writing ended.
    void end(IoError why) {
        connection.reason.emplace(std::move(why));
        connection.state.store(detail::EndState::Ended, std::memory_order_release);
        write->end();
    }

    std::optional<IpcListener> listener;
    // The peer, which never reads.
    std::optional<IpcStream> peer;
    std::optional<IpcReadHalf> read_half;
    // The connection's end, which the writing asks: it outlives the writing.
    detail::ConnectionEnd connection;
    // First to go: its close joins the writer thread.
    std::optional<detail::WriteSide> write;
};

}  // namespace qel::ipc::testing
