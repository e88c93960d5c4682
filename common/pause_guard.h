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

// True while the native paths must stay off: while the game is paused and for hold_ms after.
bool Blocked();
// The same decision at a given steady-clock time; Blocked() passes the current time.
bool BlockedAt(s64 now_ms);

} // namespace kel::pause_guard
