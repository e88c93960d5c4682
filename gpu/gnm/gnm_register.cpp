// The driver's start-up: the command processor, the presenter, the frame gate's interrupt and the
// publication of every served function.
#include <cstdlib>

#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory.h"
#include "core/platform.h"
#include "gpu/game_window.h"
#include "gpu/gnm/gnm_builders.h"
#include "gpu/gnm/gnm_driver.h"
#include "gpu/gnm/gnm_events.h"
#include "gpu/served_libraries.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_presenter.h"

namespace Libraries::GnmDriver {

namespace {

constexpr s32 Unsupported = static_cast<s32>(0x8EEE00FF);

#define KEL_GNM_STUB_Logged(name)                                                                  \
    s32 name() {                                                                                   \
        LOG_ERROR(Lib_GnmDriver, "(STUBBED) called");                                              \
        return 0;                                                                                  \
    }
// These two write no packets; the game cannot use what they return, so they answer like the
// other logged stubs.
#define KEL_GNM_STUB_LoggedDraw(name) KEL_GNM_STUB_Logged(name)
#define KEL_GNM_STUB_Unsupported(name)                                                             \
    s32 name() {                                                                                   \
        return Unsupported;                                                                        \
    }
#define KEL_GNM_STUB_Zero(name)                                                                    \
    s32 name() {                                                                                   \
        return 0;                                                                                  \
    }
#define KEL_GNM_STUB_Interface(name)                                                               \
    s32 name() {                                                                                   \
        return static_cast<s32>(0x80000000);                                                       \
    }
#define KEL_GNM_STUB_Validation(name)                                                              \
    s32 name() {                                                                                   \
        return static_cast<s32>(0x80D13FFF);                                                       \
    }
#define KEL_GNM_STUB_Capture(name)                                                                 \
    s32 name() {                                                                                   \
        return static_cast<s32>(0x80D1500F);                                                       \
    }
#define KEL_GNM_STUB_NoEffect(name)                                                                \
    void name() {}
#define KEL_GNM_STUB(kind, name) KEL_GNM_STUB_##kind(name)
#include "gpu/gnm/gnm_stubs.inc"
#undef KEL_GNM_STUB

u64 sceGnmGetGpuCoreClockFrequency() {
    return 800'000'000;
}

u32 sceGnmGetOffChipTessellationBufferSize() {
    return 0x800000;
}

s32 sceGnmDriverTriggerCapture() {
    return static_cast<s32>(0x80D15001);
}

s32 sceGnmGetDbgGcHandle() {
    return -1;
}

u32 sceGnmBeginWorkload(u32 workload_stream, u64* workload) {
    if (workload == nullptr) {
        return 3;
    }
    *workload = workload_stream <= 15 ? 1 : 0;
    return workload_stream <= 15 ? 0 : 1;
}

u32 sceGnmEndWorkload(u64 workload) {
    return workload == 0 || (workload >> 60) != 0 ? 2 : 0;
}

u32 sceGnmCreateWorkloadStream(u64 name, u32* workload_stream) {
    if (name == 0 || workload_stream == nullptr) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

} // namespace

void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    LOG_INFO(Lib_GnmDriver, "Initializing presenter");
    // The interrupt hub is created on first use without a lock; create it here, before the
    // command-processor thread exists and can signal.
    Common::Singleton<Platform::IrqController>::Instance();
    {
        auto previous = std::move(liverpool);
        liverpool = std::make_unique<AmdGpu::Liverpool>();
    }
    {
        auto previous = std::move(presenter);
        presenter = std::make_unique<Vulkan::Presenter>(g_window, liverpool.get(),
                                                        Vulkan::Presenter::CreateDevice(g_window));
        // The window starts black. Drawing it once here also has the Vulkan driver set up its
        // shader compiler before anything else registers exit handlers, so that those run before
        // the driver's own (see the VideoOut driver's exit handler).
        presenter->Present(presenter->PrepareBlankFrame(true), false, false);
        presenter->FinishPresentation();
        // Installed before the previous presenter goes, so no announcement reaches it.
        VideoOut::SetDisplayBufferSink(
            [target = presenter.get()](const VideoOut::BufferAttributeGroup& group,
                                       VAddr address) {
                target->RegisterDisplayBuffer(group, address);
            });
    }
    sdk_version = static_cast<s32>(Core::Host().sdk_version);
    Common::Singleton<Platform::IrqController>::Instance()->Register(
        Platform::InterruptId::GpuIdle, [](Platform::InterruptId) { ResetSubmissionLock(); },
        nullptr);

#define KEL_GNM_SYMBOL(nid, library, function)                                                     \
    sym->AddSymbol(nid, library, "libSceGnmDriver", Core::Loader::SymbolType::Function,            \
                   reinterpret_cast<u64>(&function));
#include "gpu/gnm/gnm_symbols.inc"
#undef KEL_GNM_SYMBOL
}

} // namespace Libraries::GnmDriver
