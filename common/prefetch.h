#pragma once

#include <cstddef>

#include "common/types.h"

namespace Common {

// Asks for the line holding `at` to be written soon. Memory one thread writes and another core
// read last (a command stream, the pre-walker's records) would, with a read prefetch, arrive
// shared, and the first store would then have to claim the line again. A processor without the
// instruction runs it as a no-op.
[[gnu::always_inline]] inline void PrefetchForWrite(const void* at) {
#if defined(__x86_64__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const u8*>(at)));
#else
    __builtin_prefetch(at, 1);
#endif
}

// PrefetchForWrite for every line of [at, at + bytes).
[[gnu::always_inline]] inline void PrefetchLinesForWrite(const void* at, std::size_t bytes) {
    const u8* const start = static_cast<const u8*>(at);
    // A pre-walk record of two stages is ten lines: four to a step.
#pragma GCC unroll 4
    for (std::size_t offset = 0; offset < bytes; offset += 64) {
        PrefetchForWrite(start + offset);
    }
}

} // namespace Common
