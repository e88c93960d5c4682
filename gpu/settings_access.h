#pragma once

#include <atomic>

#include "common/types.h"
#include "common/unified_stats.h"
#include "common/host_setting.h"
#include "gpu/fsr_upscale.h"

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



namespace kel {

// Reads the settings the library fixes at load time and installs the fatal-error hooks. Runs from
// the library's static initialisation; exposed so that tests can run it against their settings.
void LoadTimeSettings();

} // namespace kel
