/*
 * Reads the processor's time-stamp counter between fences and asks the runtime for its frequency,
 * which needs the host callbacks set first.
 */
#include "core/tsc.h"

#include <x86intrin.h>

#include "core/memory.h"

namespace Libraries::Kernel {

u64 sceKernelReadTsc() {
    _mm_lfence();
    const u64 tsc = __rdtsc();
    _mm_lfence();
    return tsc;
}

u64 sceKernelGetTscFrequency() {
    return Core::Host().tsc_frequency();
}

} // namespace Libraries::Kernel
