#pragma once

#include <cstddef>
#include <cstdint>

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

// PrefetchForWrite for every line that [at, at + bytes) touches, the last one included when
// `at` does not start a line.
[[gnu::always_inline]] inline void PrefetchLinesForWrite(const void* at, std::size_t bytes) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t end = begin + bytes;
    // A pre-walk record of two stages is ten lines: four to a step.
#pragma GCC unroll 4
    for (std::uintptr_t line = begin & ~std::uintptr_t{63}; line < end; line += 64) {
        PrefetchForWrite(reinterpret_cast<const void*>(line));
    }
}

} // namespace Common
