#pragma once
// A listener that has no room for one more connection: connected to until a
// connect that may not wait is refused, the connections kept and never
// accepted. On Linux that is its backlog (SOMAXCONN connections and one),
// on Windows its one free pipe instance.
//
//   std::vector<IpcStream> waiting;
//   ASSERT_NO_FATAL_FAILURE(testing::fill_listener(name, waiting));

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <qel/ipc/transport/local_socket.hpp>

#include "support/printers.hpp"

namespace qel::ipc::testing {

inline void fill_listener(const std::string& name, std::vector<IpcStream>& waiting) {
    // Far more than any backlog the kernel allows by default.
    constexpr int MOST = 20000;
    for (int i = 0; i < MOST; ++i) {
        auto client = connect(name, std::chrono::nanoseconds::zero());
        if (!client) {
            ASSERT_EQ(client.error(), connect_deadline_elapsed()) << "after " << i;
            ASSERT_GT(i, 0) << "the listener took no connection at all";
            return;
        }
        waiting.push_back(std::move(*client));
    }
    FAIL() << "the listener took " << MOST << " connections without accepting one";
}

}  // namespace qel::ipc::testing
