#pragma once
// Envelopes read one after another into memory that is kept between them:
// the parser, its stacks and a first block for the document are set up
// once, so a small envelope costs no allocation. What a read returns lives
// until the reader's next read or clear().
//
// What a read takes depends only on the document being read. Between reads
// the reader holds its first block, the memory that its recent documents
// needed (so a run of like documents allocates once) and no more: memory a
// rare large document took goes back after a few reads, and at once past
// 8 MiB. A read that cannot get the memory it needs fails with
// out_of_memory() (kind OutOfMemory) and leaves the reader usable.

#include <cstddef>
#include <memory>
#include <string_view>

#include <qel/ipc/frame/envelope.hpp>
#include <qel/ipc/io/error.hpp>

namespace qel::ipc {

class EnvelopeReader {
  public:
    // Documents up to about this size need no memory beyond the first block.
    static constexpr std::size_t KEPT_MEMORY = 16 * 1024;

    EnvelopeReader();
    EnvelopeReader(EnvelopeReader&&) noexcept;
    EnvelopeReader& operator=(EnvelopeReader&&) noexcept;
    ~EnvelopeReader();

    // decode_envelope's verdict on the text, faults and their texts
    // included, with the envelope left where it lies.
    IoResult<EnvelopeView> read(std::string_view text);
    // Drops the last document; gives back what the rules above say to.
    void clear() noexcept;
    // What the reader holds between documents: its first block, the
    // further blocks it keeps and its parser's scratch memory.
    std::size_t held_bytes() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// True only when decode_envelope accepts the text: a check that builds no
// document, for a thread that must tell a malformed body at once but leaves
// the decoding to another. False decides nothing: the text may still be an
// envelope (in the array form, say), which decode_envelope tells.
bool surely_an_envelope(std::string_view text);

}  // namespace qel::ipc
