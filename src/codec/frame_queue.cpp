#include "codec/frame_queue.hpp"

#include <atomic>
#include <boost/json/storage_ptr.hpp>

#include "frame/json_memory.hpp"
#include "io/frame_queue_impl.hpp"

namespace qel::ipc {

namespace {

// The memory of one decoded payload: owned by the payload's storage, so it
// lives as long as the payload on whichever thread that ends, and counting
// what the payload takes. It tells the decoder where it lies, since the
// shared resource that holds it keeps it out of reach.
class PayloadMemory final : public boost::json::memory_resource {
  public:
    explicit PayloadMemory(const PayloadMemory*& self) noexcept { self = this; }

    std::size_t in_use() const noexcept { return counted_.in_use(); }

  private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        return counted_.allocate(n, align);
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        counted_.deallocate(p, n, align);
    }
    bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
        return this == &other;
    }

    detail::CountingResource counted_;
};

// A PayloadMemory as allocated: within a shared resource, which adds a vtable
// pointer and a reference count.
constexpr std::size_t PAYLOAD_MEMORY_BYTES =
    sizeof(PayloadMemory) + sizeof(boost::json::memory_resource) + sizeof(std::atomic<std::size_t>);

}  // namespace

IoResult<QueuedFrame> QueuedFrame::decode(const FrameBytes& frame) {
    const PayloadMemory* memory = nullptr;
    auto envelope =
        decode_envelope(frame.body(), boost::json::make_shared_resource<PayloadMemory>(memory));
    if (!envelope)
        return std::unexpected(std::move(envelope.error()));
    return QueuedFrame(std::move(*envelope),
                       frame.charge() + memory->in_use() + PAYLOAD_MEMORY_BYTES);
}

template class BasicFrameQueue<QueuedFrame>;

}  // namespace qel::ipc
