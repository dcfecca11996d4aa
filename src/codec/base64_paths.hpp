#pragma once
// The base64 codec's implementations, for the tests and fuzzers that hold
// each of them to the scalar one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <qel/ipc/codec/base64.hpp>

namespace qel::ipc {

namespace detail {

// The codec's implementations; decode_base64 and encode_base64 pick the
// fastest that the CPU runs, once per process. Exposed so that tests and
// fuzzers can hold each of them to the scalar one.
enum class Base64Path { Scalar, Ssse3, Avx2, Avx512Vbmi };

std::string_view base64_path_name(Base64Path path);
// The paths this CPU runs, Scalar first, the one decode_base64 and
// encode_base64 use last.
std::span<const Base64Path> base64_paths();
// decode_base64_into by the given path, which must be one of base64_paths().
std::expected<std::size_t, std::string> decode_base64_into(Base64Path path, std::string_view text,
                                                           std::span<std::uint8_t> out);
// encode_base64_into by the given path, which must be one of base64_paths().
std::size_t encode_base64_into(Base64Path path, std::span<const std::uint8_t> bytes,
                               std::span<char> out) noexcept;

}  // namespace detail

}  // namespace qel::ipc
