// Entry points through which the runtime program resolves imports, announces mappings and hands
// over faults and CPU-side writes of guest memory.
#include <time.h>

#include "common/singleton.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "kel_gpu.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#define KEL_EXPORT extern "C" __attribute__((visibility("default")))

KEL_EXPORT uint64_t kel_gpu_resolve(const char* identity) {
    return Core::Loader::ResolveIdentity(identity);
}

KEL_EXPORT void kel_gpu_map(uint64_t address, uint64_t size, uint8_t* backing) {
    Core::MemoryManager::MapFromHost(address, size, backing);
}

namespace {
// Made when the library loads: the fault entry runs inside a signal handler, where making it
// would allocate.
Core::SignalDispatch* const g_signal_dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
} // namespace

// Runs inside the runtime program's signal handler; every handler it reaches is safe there.
KEL_EXPORT int kel_gpu_fault(void* context, uint64_t address) {
    return g_signal_dispatch->DispatchAccessViolation(context, reinterpret_cast<void*>(address))
               ? 1
               : 0;
}

KEL_EXPORT int kel_gpu_invalidate(uint64_t address, uint64_t size) {
    // Smaller writes are left to the fault path.
    if (size < 4096 || Core::HostBacking(address, size) == nullptr) {
        return 0;
    }
    Vulkan::Rasterizer* rasterizer =
        Common::Singleton<Core::MemoryManager>::Instance()->GetRasterizer();
    if (rasterizer == nullptr) {
        return 0;
    }
    return rasterizer->InvalidateMemory(address, size, false) ? 1 : 0;
}

KEL_EXPORT int kel_gpu_readback(uint64_t address, uint64_t size) {
    Vulkan::Rasterizer* rasterizer =
        Common::Singleton<Core::MemoryManager>::Instance()->GetRasterizer();
    if (size == 0 || Core::HostBacking(address, size) == nullptr || rasterizer == nullptr) {
        return 0;
    }
    Core::NoteReadbackHint(address);
    rasterizer->ReadMemory(address, size, false, 0);
    return 1;
}

KEL_EXPORT uint64_t KelImageBase() {
    return Core::Host().image_base;
}

KEL_EXPORT void KelPreciseSleepUs(uint32_t microseconds) {
    const timespec duration{static_cast<time_t>(microseconds / 1'000'000),
                            static_cast<long>(microseconds % 1'000'000) * 1000};
    // Not resumed after a signal: callers poll again anyway.
    clock_nanosleep(CLOCK_MONOTONIC, 0, &duration, nullptr);
}
