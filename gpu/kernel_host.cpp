/*
 * Answers these kernel calls from the runtime's host services, the system's sleep or fixed values.
 */
#include "gpu/kernel_host.h"

#include <cerrno>
#include <ctime>

#include "core/memory.h"

namespace Libraries::Kernel {

u64 sceKernelGetProcessTime() {
    return Core::Host().process_time_us();
}

u64 sceKernelGetProcessTimeCounter() {
    return Core::Host().process_time_us();
}

u64 sceKernelGetProcessTimeCounterFrequency() {
    // Matches the counter above, which counts microseconds.
    return 1'000'000;
}

int sceKernelUsleep(u32 microseconds) {
    // 1,500,000 microseconds become 1 s and 500,000,000 ns, keeping the nanoseconds below the one
    // second nanosleep accepts.
    timespec left{static_cast<time_t>(microseconds / 1'000'000),
                  static_cast<long>(microseconds % 1'000'000) * 1000};
    // An interrupted sleep writes the remaining time back into left, so the loop resumes with
    // that.
    while (microseconds != 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

s32* __Error() {
    return Core::Host().errno_location();
}

s32 sceKernelGetCompiledSdkVersion(s32* version) {
    if (version == nullptr) {
        return static_cast<s32>(0x80020016);
    }
    *version = static_cast<s32>(Core::Host().sdk_version);
    return 0;
}

s32 sceKernelIsNeoMode() {
    return 0;
}

void KernelSignalRequest() {}

} // namespace Libraries::Kernel

namespace Libraries::SystemService {
bool IsSplashVisible() {
    return false;
}
} // namespace Libraries::SystemService
