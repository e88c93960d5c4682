// kel_gpu_initialize: takes over the runtime's host services, arms the game-specific start-up
// hooks, records the game and the library's folders, fixes the tuning switches and waits for the
// window thread to report.
#include <cstdio>
#include <string>

#include "common/elf_info.h"
#include "common/host_layers.h"
#include "common/path_util.h"
#include "common/perf_tuning.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/signal_dispatch.h"
#include "gpu/entry.h"
#include "gpu/native_passes.h"
#include "gpu/settings_access.h"
#include "gpu/window_thread.h"
#include "kel_gpu.h"

namespace kel {

bool AcceptCallbacks(const KelGpuCallbacks* callbacks) {
    return callbacks != nullptr && callbacks->struct_size == sizeof(KelGpuCallbacks) &&
           callbacks->backing != nullptr && callbacks->clamp != nullptr &&
           callbacks->visit_mappings != nullptr && callbacks->protect != nullptr &&
           callbacks->mapping_epoch != nullptr && callbacks->mapping_lock_shared != nullptr &&
           callbacks->mapping_unlock_shared != nullptr;
}

void ArmPauseGuard(const KelGpuCallbacks& host) {
    const u64 offset = pause_guard::CounterOffset;
    const u64 address = host.image_base + offset;
    // The counter exists only in the one game build this runs; any other image (a smaller or
    // different executable) keeps the guard off rather than reading outside its mapping.
    u8* const backing = host.clamp(address, sizeof(u32)) == sizeof(u32)
                            ? host.backing(address, sizeof(u32))
                            : nullptr;
    if (backing == nullptr) {
        std::fprintf(stderr, "PAUSE_GUARD off: counter eboot+0x%llx is outside the mapped image\n",
                     static_cast<unsigned long long>(offset));
        return;
    }
    const auto* counter = reinterpret_cast<const u32*>(address);
    pause_guard::counter = counter;
    std::fprintf(stderr, "PAUSE_GUARD on: counter eboot+0x%llx = %u, hold %lld ms\n",
                 static_cast<unsigned long long>(offset), *counter,
                 static_cast<long long>(pause_guard::hold_ms));
}

void RecordGame(const KelGpuCallbacks& host) {
    auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    info->initialized = true;
    info->game_serial = host.serial;
    info->title = host.title;
    info->app_ver = "01.00";
    info->sdk_ver = host.sdk_version;
    info->psf_attributes.raw = host.psf_attributes;
}

void SetUserFolders(const std::filesystem::path& user_dir) {
    for (u32 n = 0; n < Common::FS::NumPathTypes; ++n) {
        Common::FS::SetUserPath(static_cast<Common::FS::PathType>(n),
                                user_dir / ("gpu-" + std::to_string(n)));
    }
    Common::FS::SetUserPath(Common::FS::PathType::UserDir, user_dir);
}

void FixTuning() {
    auto& t = Common::Perf::GetTuning();
    t.async_pipelines = 0;
    t.stream_dedup = true;
    t.stream_static = true;
    t.sync_memo = true;
    t.spec_memo = true;
    t.region_summary = true;
    t.tex_memo = true;
    t.skip_redundant_binds = true;
    t.shader_params_memo = true;
    t.skip_empty_draws = true;
    t.pipeline_key_memo = true;
    t.rt_memo = true;
    t.reuse_buffer_checks = true;
    t.large_read_memo = true;
    t.real_occlusion = true;
    t.readback_window_bytes = 0x80000;
    t.threaded_recording = true;
    t.recorder_spin_us = 20;
    t.multi_draw = true;
    t.command_pool_memory = true;
    t.readback_queue = true;
    t.asc_yield_packets = 0;
    t.asc_queue = false;
    t.async_uploads = true;
    t.async_written_uploads = true;
    t.scout = true;
    t.scout_fast = true;
    t.bind_prefetch = true;
    t.stage_memo = true;
    t.fast_draw = true;
}

} // namespace kel

extern "C" __attribute__((visibility("default"))) int kel_gpu_initialize(
    const KelGpuCallbacks* callbacks) {
    if (!kel::AcceptCallbacks(callbacks)) {
        return -1;
    }
    Core::SetHostCallbacks(*callbacks);
    // Created here, before any other thread: the fault path reaches them from signal handlers,
    // where they must not be created.
    Common::Singleton<Core::MemoryManager>::Instance();
    Common::Singleton<Core::SignalDispatch>::Instance();
    const KelGpuCallbacks& host = Core::Host();
    MemoryPatcher::g_eboot_address = host.image_base;
    kel::ArmPauseGuard(host);
    kel::native_passes::Install(host.image_base);
    kel::RecordGame(host);
    try {
        kel::SetUserFolders(host.user_dir);
    } catch (const std::exception& e) {
        // A folder that cannot be created leaves the library without its caches: refuse to start.
        std::fprintf(stderr, "GPU initialization failed: %s\n", e.what());
        return -1;
    }
    kel::FixTuning();
    return kel::StartWindowThread();
}
