#pragma once
// The byte source and sink that the frame codec works over. A socket, a half
// of a split one, or a fake in a test all fit.

#include <concepts>
#include <cstddef>
#include <span>

#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

// read places up to buffer.size() bytes and returns how many; 0 means the
// end of the stream.
template <class R>
concept ByteReader = requires(R& reader, std::span<std::byte> buffer) {
    { reader.read(buffer) } -> std::same_as<IoResult<std::size_t>>;
};

// write takes some prefix of the bytes (possibly fewer than offered) and
// returns how many; flush pushes out whatever the sink holds back.
template <class W>
concept ByteWriter = requires(W& writer, std::span<const std::byte> bytes) {
    { writer.write(bytes) } -> std::same_as<IoResult<std::size_t>>;
    { writer.flush() } -> std::same_as<IoResult<void>>;
};

// A writer that can also take several buffers in one call, as if they were
// one: write_vectored takes some prefix of their concatenation (possibly
// fewer bytes than offered, possibly ending inside any piece) and returns
// how many. It buffers nothing, so flush still has the last word.
template <class W>
concept GatheredByteWriter = ByteWriter<W> &&
    requires(W& writer, std::span<const std::span<const std::byte>> pieces) {
    { writer.write_vectored(pieces) } -> std::same_as<IoResult<std::size_t>>;
};

// Offers the bytes again and again until all are taken. Interrupted writes are
// retried; a write that takes nothing is WriteZero.
template <ByteWriter W>
IoResult<void> write_all(W& writer, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        auto written = writer.write(bytes);
        if (!written) {
            if (written.error().kind() == ErrorKind::Interrupted)
                continue;
            return std::unexpected(std::move(written.error()));
        }
        if (*written == 0) {
            return std::unexpected(short_write());
        }
        bytes = bytes.subspan(*written);
    }
    return {};
}

// write_all over the concatenation of the pieces, offering all that remain
// in each call. The pieces are consumed in place as the writer takes bytes
// (a partial write may end inside any of them); on success all are empty.
// Interrupted writes are retried; a write that takes nothing is WriteZero.
template <GatheredByteWriter W>
IoResult<void> write_all_vectored(W& writer, std::span<std::span<const std::byte>> pieces) {
    for (;;) {
        while (!pieces.empty() && pieces.front().empty())
            pieces = pieces.subspan(1);
        if (pieces.empty())
            return {};
        auto written = writer.write_vectored(pieces);
        if (!written) {
            if (written.error().kind() == ErrorKind::Interrupted)
                continue;
            return std::unexpected(std::move(written.error()));
        }
        if (*written == 0) {
            return std::unexpected(short_write());
        }
        // A writer that claims more than it was offered ends the pieces.
        for (std::size_t taken = *written; taken > 0 && !pieces.empty();) {
            auto& piece = pieces.front();
            const std::size_t n = taken < piece.size() ? taken : piece.size();
            piece = piece.subspan(n);
            taken -= n;
            if (piece.empty())
                pieces = pieces.subspan(1);
        }
    }
}

// One read that brings at least one byte, as many as the reader has ready
// up to the buffer's size. Interrupted reads are retried; the end of the
// stream is short_read().
template <ByteReader R>
IoResult<std::size_t> read_some(R& reader, std::span<std::byte> buffer) {
    for (;;) {
        auto got = reader.read(buffer);
        if (!got) {
            if (got.error().kind() == ErrorKind::Interrupted)
                continue;
            return std::unexpected(std::move(got.error()));
        }
        if (*got == 0)
            return std::unexpected(short_read());
        return *got;
    }
}

// Reads until the buffer is full. Interrupted reads are retried; the end of
// the stream before that is short_read().
template <ByteReader R>
IoResult<void> read_exact(R& reader, std::span<std::byte> buffer) {
    while (!buffer.empty()) {
        auto got = read_some(reader, buffer);
        if (!got)
            return std::unexpected(std::move(got.error()));
        buffer = buffer.subspan(*got);
    }
    return {};
}

}  // namespace qel::ipc
