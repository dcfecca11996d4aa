#pragma once
// The two ways to read a frame body that must always agree: as the brain
// does (from the bytes, where the intake's accept_compact takes the body;
// decode_envelope and accept otherwise), and always the general way.

#include <optional>
#include <string_view>
#include <utility>

#include <qel/ipc/brain/intake.hpp>
#include <qel/ipc/frame/envelope.hpp>

namespace qel::ipc::testing {

using Accepted = std::optional<IoResult<BrainEvent>>;

struct Reading {
    Accepted outcome;
    // Whether accept_compact took the body.
    bool from_bytes = false;
};

inline Accepted read_general(EventIntake& intake, std::string_view body) {
    auto envelope = decode_envelope(body);
    if (!envelope)
        return IoResult<BrainEvent>(std::unexpected(std::move(envelope.error())));
    return intake.accept(std::move(*envelope));
}

inline Reading read_as_the_brain_does(EventIntake& intake, std::string_view body) {
    if (auto taken = intake.accept_compact(body))
        return {std::move(*taken), true};
    return {read_general(intake, body), false};
}

}  // namespace qel::ipc::testing
