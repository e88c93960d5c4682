#pragma once

#include <atomic>

#include "common/types.h"

namespace kel {

// The runtime program's current value of a setting, or null when the setting has no value or the
// process does not export settings_get. Binds settings_get once; does not cache values.
const char* Setting(const char* key);

} // namespace kel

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

namespace kel::unified {

enum class Stat : u32 {
    Reads = 0,
    UntouchedReads = 1,
    Writes = 2,
    ImageSources = 3,
    CpWrites = 4,
    CpWriteBytes = 5,
    CpWritesTouched = 6,
    FencesDeferred = 7,
    FencesOutside = 8,
    FencesFlushed = 9,
    CpLabelWaits = 10,
    CpReadSyncs = 11,
    CpReadWaitNs = 12,
    StatCount = 13,
};

// The unified guest heap is in use (setting gpu_memory); fixed when the library is loaded.
extern bool enabled;

void Add(Stat stat, u64 amount);
// Prints a report on standard error when one is due (every 5 s while the heap is in use).
void MaybeReport();
// The report as MaybeReport prints it, taking and clearing the counters; `frames` is at least 1.
void Report(u64 frames);

constexpr u64 RangeBase() {
    return 0x20000000;
}
constexpr u64 RangeSize() {
    return 0x20000000;
}

} // namespace kel::unified

namespace kel::fsr {

// Switches of the presenter's FSR 3 glue, set once when the library is loaded.
extern std::atomic<bool> g_enabled;
extern std::atomic<bool> g_fg_enabled;
extern std::atomic<int> g_sharpness;

} // namespace kel::fsr

namespace kel {

// Reads the settings the library fixes at load time and installs the fatal-error hooks. Runs from
// the library's static initialisation; exposed so that tests can run it against their settings.
void LoadTimeSettings();

} // namespace kel
