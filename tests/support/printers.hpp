/*
 * Each overload writes one value on a single line. The one for std::expected passes its value or
 * error back to gtest, so a record inside a result is printed by its own overload.
 */
#pragma once
// Readable gtest output for the library's values and results, found by ADL.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <expected>
#include <ostream>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/frame/hello.hpp>
#include <qel/ipc/io/error.hpp>
#include <qel/ipc/msg/record_json.hpp>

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

// Any declared record prints as its name and JSON form:
// NetStreamOpened {"stream_id":5,"conn_id":1}
template <HasRecordCodec R>
void PrintTo(const R& record, std::ostream* os) {
    // A record that fails to serialize prints the error message in place of the JSON.
    const auto text = serialize_json(encode_record(record));
    *os << record_name<R> << ' ' << (text ? *text : text.error().message());
}

// std::expected lives in std, so lookup gets here only through T or E: one of them must bring in
// qel::ipc.
template <class T, class E>
void PrintTo(const std::expected<T, E>& result, std::ostream* os) {
    // A void result holds no value to print.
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
