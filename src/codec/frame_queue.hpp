#pragma once
// A frame as it waits in the queue between the brain's (or the broker's)
// reader thread and its owner, and that queue: io's BasicFrameQueue made
// for it.
//
// A frame travels either as its bytes, still in the reader's block (a body
// the reader made sure is an envelope, or one in the shape of a data frame,
// whose text the owner's decoding checks; the owner reads either where it
// lies), or as the envelope the reader decoded from it (any other body: its
// block is back already).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>

#include "codec/frame_reader.hpp"
#include "io/frame_queue.hpp"

namespace qel::ipc {

// One frame in the queue, with what it counts against the bound: the memory
// it holds while it waits, and what it costs the queue itself
// (QUEUE_SLOT_CHARGE).
struct QueuedFrame {
    QueuedFrame() = default;
    // A frame moved from holds nothing: a JSON value moved from keeps its
    // memory resource, which would then end on whichever thread drops the
    // husk. And one moved onto is built anew, since a JSON value assigned to
    // keeps its old resource and copies the new payload into it.
    QueuedFrame(QueuedFrame&& other) noexcept
        : charge(std::exchange(other.charge, 0)),
          content(std::exchange(other.content, FrameBytes())) {}
    QueuedFrame& operator=(QueuedFrame&& other) noexcept {
        if (this != &other) {
            std::destroy_at(this);
            std::construct_at(this, std::move(other));
        }
        return *this;
    }
    // Charged what the bytes keep from reuse.
    QueuedFrame(FrameBytes bytes);
    // Charged `held`, what the envelope holds outside itself as the caller
    // counted it, and its kind's heap memory.
    QueuedFrame(Envelope envelope, std::size_t held);

    // The frame's envelope, its payload decoded into memory of its own that
    // counts what it takes. Charged that memory, the kind, and the frame's
    // share of its receive block: the caller may drop the frame, but other
    // frames cut from the same block keep it mapped, and their charges leave
    // this one's bytes out. Faults are decode_envelope's.
    static IoResult<QueuedFrame> decode(const FrameBytes& frame);

    std::size_t charge = 0;
    std::variant<FrameBytes, Envelope> content;
};

// What a frame costs the queue's ring: its slot, and as much again, since the
// ring grows by doubling and may be twice as large as what it holds. Without
// it a flood of small frames would take several times the bound.
inline constexpr std::size_t QUEUE_SLOT_CHARGE = 2 * sizeof(QueuedFrame);

namespace detail {
// Heap memory a string holds: none while its text fits inside the object.
inline std::size_t string_heap_bytes(const std::string& text) noexcept {
    const auto* inside = reinterpret_cast<const char*>(&text);
    const std::less<const char*> before;
    const bool in_place = !before(text.data(), inside) && before(text.data(), inside + sizeof text);
    return in_place ? 0 : text.capacity() + 1;
}
}  // namespace detail

inline QueuedFrame::QueuedFrame(FrameBytes bytes)
    : charge(bytes.charge() + QUEUE_SLOT_CHARGE), content(std::move(bytes)) {}

inline QueuedFrame::QueuedFrame(Envelope envelope, std::size_t held)
    : charge(held + detail::string_heap_bytes(envelope.kind) + QUEUE_SLOT_CHARGE),
      content(std::move(envelope)) {}

// The queue of frames between a reader thread and its owner. Its code is
// made once, in the codec (frame_queue.cpp).
using FrameQueue = BasicFrameQueue<QueuedFrame>;
extern template class BasicFrameQueue<QueuedFrame>;

}  // namespace qel::ipc
