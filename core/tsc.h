#pragma once

#include "common/types.h"

// The library's one reader of the time-stamp counter and its one source of the counter's
// frequency: the runtime's, so that every count the library hands out converts to time exactly as
// the game's own counter reads do.
namespace Libraries::Kernel {

// The time-stamp counter, read between load fences so that it neither runs ahead of nor lags the
// code around it.
u64 sceKernelReadTsc();
// The runtime's measured frequency of that counter, in Hz.
u64 sceKernelGetTscFrequency();

} // namespace Libraries::Kernel
