#pragma once

#include <atomic>

#include "common/types.h"

namespace kel::pause_guard {

// The game's pause counter (non-zero while paused); null while the guard is off.
extern std::atomic<const u32*> counter;
extern std::atomic<bool> active;
extern std::atomic<u64> engaged;
extern std::atomic<s64> last_paused_ms;
inline constexpr s64 hold_ms = 3000;
// Offset of the counter in the game's image.
inline constexpr u64 CounterOffset = 0x1D1F7FC;

// Blocked() past its common case: a counter is watched and the game is paused or the guard held.
bool BlockedWatched();

// True while the native paths must stay off: while the game is paused and for hold_ms after.
// Asked by every draw: the common case, nothing watched or not paused and not held, is decided in
// line without reading the clock.
inline bool Blocked() {
    const u32* const watched = counter.load(std::memory_order_relaxed);
    if (watched == nullptr || (__atomic_load_n(watched, __ATOMIC_RELAXED) == 0 && !active.load())) {
        return false;
    }
    return BlockedWatched();
}
// The same decision at a given steady-clock time; Blocked() passes the current time.
bool BlockedAt(s64 now_ms);

} // namespace kel::pause_guard
