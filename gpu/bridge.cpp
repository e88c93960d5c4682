// Entry points through which the runtime program resolves imports, announces mappings and hands
// over faults and CPU-side writes of guest memory.
#include <time.h>
#include <ucontext.h>

#include "common/perf.h"
#include "common/singleton.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "gpu/fault_path.h"
#include "kel_gpu.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

#define KEL_EXPORT extern "C" __attribute__((visibility("default")))

KEL_EXPORT uint64_t kel_gpu_resolve(const char* identity) {
    return Core::Loader::ResolveIdentity(identity);
}

KEL_EXPORT void kel_gpu_map(uint64_t address, uint64_t size, uint8_t* backing) {
    Core::MemoryManager::MapFromHost(address, size, backing);
}

KEL_EXPORT int kel_gpu_fault(void* context, uint64_t address) {
    auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
    return dispatch->DispatchAccessViolation(context, reinterpret_cast<void*>(address)) ? 1 : 0;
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

namespace VideoCore {

bool GuestFaultSignalHandler(void* context, void* fault_address) {
    // Once the renderer owns a page manager, its watches decide.
    if (PageManager::IsActive()) {
        return PageManagerFaultHandler(context, fault_address);
    }
    Vulkan::Rasterizer* rasterizer =
        Common::Singleton<Core::MemoryManager>::Instance()->GetRasterizer();
    if (rasterizer == nullptr) {
        return false;
    }
    const auto* ucontext = static_cast<const ucontext_t*>(context);
    const VAddr address = reinterpret_cast<VAddr>(fault_address);
    const u64 length = FaultLength(address);
    const bool write = (ucontext->uc_mcontext.gregs[REG_ERR] & 2) != 0;
    const bool locks_held = rasterizer->PrepareDrawPipeFault(write);
    if (write) {
        // Without a page manager there are no shader-resource write watches, so only the
        // rasterizer decides.
        if (!rasterizer->InvalidateMemory(address, length, locks_held)) {
            return false;
        }
        Common::Perf::Add(Common::Perf::Counter::FaultWrites, 1);
        return true;
    }
    const u64 rip = static_cast<u64>(ucontext->uc_mcontext.gregs[REG_RIP]);
    if (!rasterizer->ReadMemory(address, length, locks_held, rip)) {
        return false;
    }
    Common::Perf::Add(Common::Perf::Counter::FaultReads, 1);
    return true;
}

void RegisterGuestFaultHandler() {
    Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(
        GuestFaultSignalHandler, Core::SignalDispatch::PageManagerPriority);
}

} // namespace VideoCore
