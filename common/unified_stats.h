#pragma once

#include "common/types.h"

// Statistics of the unified guest heap, counted by the command processor and the caches and
// reported on standard error while the heap is in use.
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
