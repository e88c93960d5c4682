#include "heap_settings.h"

#include <malloc.h>

namespace {

// The largest threshold glibc accepts for serving a block from its own mapping.
constexpr int kMmapThreshold = 32 << 20;
// Far above any heap top a frame frees, so that a heap is never shrunk.
constexpr int kTrimThreshold = 1 << 30;
constexpr int kTopPad = 16 << 20;

} // namespace

// A frame allocates and frees the same amounts again and again: the driver's command memory at
// each command-pool reset, the recorder's streams, the compile workers' per-thread heaps. glibc's
// defaults hand the top of a heap back to the system whenever a free leaves more than 128 KiB
// there, and serve blocks above a moving threshold from mappings of their own that every free
// unmaps; each of these costs a system call now and a page fault for every page touched again on
// the next frame. Here the heaps keep what they have grown to, blocks up to 32 MiB stay inside
// them, and the main heap grows 16 MiB at a time, so that steady frames reuse memory that is
// already mapped. A thread's heap still grows a page range at a time the first time it reaches a
// new size; it no longer shrinks back. Memory held stays bounded by the largest frame's.
void heap_settings_apply() {
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    mallopt(M_TOP_PAD, kTopPad);
}
