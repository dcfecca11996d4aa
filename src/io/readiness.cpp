/*
 * Moving leaves NONE in the source, so that release() closes a handle from its last owner alone.
 */
#include "io/readiness.hpp"

#include <utility>

namespace qel::ipc {

Readiness::Readiness(Readiness&& other) noexcept : native_(std::exchange(other.native_, NONE)) {}

Readiness& Readiness::operator=(Readiness&& other) noexcept {
    // Without this check, a self-move would keep a closed handle.
    if (this != &other) {
        release();
        native_ = std::exchange(other.native_, NONE);
    }
    return *this;
}

Readiness::~Readiness() {
    release();
}

}  // namespace qel::ipc
