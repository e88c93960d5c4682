#pragma once

#include "common/types.h"
#include "core/tsc.h"

// Kernel functions the library's own code calls; they are answered from the runtime's host
// services and are not served to the game.
namespace Libraries::Kernel {

u64 sceKernelGetProcessTime();
u64 sceKernelGetProcessTimeCounter();
u64 sceKernelGetProcessTimeCounterFrequency();
int sceKernelUsleep(u32 microseconds);
s32* __Error();
s32 sceKernelGetCompiledSdkVersion(s32* version);
s32 sceKernelIsNeoMode();
void KernelSignalRequest();

} // namespace Libraries::Kernel

namespace Libraries::SystemService {
bool IsSplashVisible();
} // namespace Libraries::SystemService
