#pragma once

#include <atomic>
#include <utility>

#include "common/types.h"

namespace DebugStateType {

// Process-wide statistics of the GPU library, read by the overlay.
struct DebugStateImpl {
    bool is_using_fsr{};
    // The flipped game image's size and the size of the frame it was drawn into.
    std::pair<u32, u32> game_resolution{};
    std::pair<u32, u32> output_resolution{};
    std::atomic<u64> draws{};
    std::atomic<u64> dispatches{};
    // Game frames presented, not counting blank or generated frames.
    std::atomic<u64> flip_count{};
    u64 frame_draws{};
    u64 frame_dispatches{};

    void IncDrawCall() {
        draws.fetch_add(1, std::memory_order_relaxed);
    }
    void IncDispatch() {
        dispatches.fetch_add(1, std::memory_order_relaxed);
    }
};

} // namespace DebugStateType

extern DebugStateType::DebugStateImpl DebugStateInstance;
