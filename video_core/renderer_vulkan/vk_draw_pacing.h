#pragma once

// Pacing of the draw entry: when open work is submitted while draws keep coming, and how many
// draws of compiling pipelines one guest frame may skip. Each thread keeps its own state.
#include "common/types.h"

namespace Vulkan {

// Open work is submitted at the first `Every`-th call after it has been open `IntervalNs`; only
// those calls read the clock after the tick was first seen.
struct PeriodicClock {
    static constexpr u32 Every = 8;
    static constexpr u64 IntervalNs = 500'000;

    u64 tick = 0;
    u64 since_ns = 0;
    u32 calls = 0;

    // Whether this call submits; `current_tick` is the tick the next submission signals and
    // `now_ns` reads the steady clock in nanoseconds.
    template <typename Clock>
    bool Due(u64 current_tick, Clock&& now_ns) {
        if (current_tick != tick) {
            tick = current_tick;
            since_ns = now_ns();
        }
        if (++calls % Every != 0) {
            return false;
        }
        const u64 now = now_ns();
        if (now - since_ns < IntervalNs) {
            return false;
        }
        since_ns = now;
        return true;
    }

    // After the submission: the tick now open starts a new window at the time of the check.
    void Submitted(u64 current_tick) {
        tick = current_tick;
    }
};

// The per-frame cap of skip mode.
struct SkipBudget {
    static constexpr u32 FrameCap = 0xFFFFFFFF;

    u64 frame = ~u64{0};
    u32 skips = 0;

    // True when this draw is skipped; past `cap` skips in one guest frame the rest are drawn.
    bool Take(u64 guest_frame, u32 cap = FrameCap) {
        if (frame != guest_frame) {
            frame = guest_frame;
            skips = 1;
            return true;
        }
        if (skips == cap) {
            return false;
        }
        ++skips;
        return true;
    }
};

} // namespace Vulkan
