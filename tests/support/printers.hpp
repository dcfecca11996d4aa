#pragma once
// Readable gtest output for the library's values and results, found by ADL.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <expected>
#include <ostream>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

inline void PrintTo(const Envelope& envelope, std::ostream* os) {
    *os << "Envelope { protocol_version: " << envelope.protocol_version
        << ", kind: " << quoted(envelope.kind)
        << ", payload: " << boost::json::serialize(envelope.payload) << " }";
}

inline void PrintTo(const Hello& hello, std::ostream* os) {
    *os << "Hello { protocol_version: " << hello.protocol_version << ", role: " << hello.role
        << " }";
}

template <class T, class E>
void PrintTo(const std::expected<T, E>& result, std::ostream* os) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            *os << "Ok";
        } else {
            *os << "Ok(" << ::testing::PrintToString(*result) << ")";
        }
    } else {
        *os << "Err(" << ::testing::PrintToString(result.error()) << ")";
    }
}

}  // namespace qel::ipc
