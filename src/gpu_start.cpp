// Loading and starting the GPU library beside this program.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gpu.h"
#include "guest_tls.h"
#include "memory.h"
#include "services/pad_panel.h"
#include "services/time_service.h"
#include "settings/settings.h"

namespace {

// Static storage, because callbacks.user_dir points here and the pointer must stay good after
// gpu_start returns.
char user_root[1024];

template <typename T>
T lookup(void* library, const char* name) {
    return reinterpret_cast<T>(dlsym(library, name));
}

} // namespace

int gpu_start(uint32_t sdk_version, uint64_t guest_base) {
    char path[2048];
    // readlink adds no terminator, hence the explicit one below. The 2032-byte cap leaves room for
    // it and for the library name: a slash at index 2031 plus 15 bytes ends at 2046.
    const ssize_t length = readlink("/proc/self/exe", path, 2032);
    if (length <= 0) {
        return -1;
    }
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return -1;
    }
    // Replaces the program's own file name, terminator included: "/opt/kel/kel-probe" becomes
    // "/opt/kel/libkel-gpu.so".
    std::memcpy(slash, "/libkel-gpu.so", sizeof("/libkel-gpu.so"));
    void* library = dlopen(path, RTLD_NOW);
    if (library == nullptr) {
        std::fprintf(stderr, "GPU library load failed: %s\n", dlerror());
        return -1;
    }

    const auto initialize = lookup<KelGpuInitialize>(library, "kel_gpu_initialize");
    // The forwarders now point into the library, so its handle has to stay open from here on.
    const bool bound = gpu_bind(library);
    const auto map = lookup<KelGpuMap>(library, "kel_gpu_map");
    if (initialize == nullptr || !bound || map == nullptr) {
        return -1;
    }

    settings_user_dir(user_root, sizeof(user_root));
    // Zero-initialised, so a callback field not assigned below reaches the library as zero or
    // null.
    KelGpuCallbacks callbacks{};
    callbacks.struct_size = sizeof(KelGpuCallbacks);
    callbacks.sdk_version = sdk_version;
    callbacks.psf_attributes = 0x20800002;
    callbacks.width = gpu_window_width(settings_get("resolution"));
    callbacks.height = 720;
    callbacks.serial = "GAME00001";
    callbacks.title = "Emberfall";
    callbacks.user_dir = user_root;
    callbacks.tsc_frequency = runtime_tsc_frequency;
    callbacks.process_time_us = runtime_process_time_us;
    callbacks.errno_location = runtime_errno;
    callbacks.backing = memory_backing;
    callbacks.clamp = memory_clamp;
    callbacks.visit_mappings = memory_visit;
    callbacks.protect = memory_gpu_protect;
    callbacks.image_base = guest_base;
    callbacks.mapping_epoch = memory_mapping_epoch;
    callbacks.mapping_lock_shared = memory_mapping_lock_shared;
    callbacks.mapping_unlock_shared = memory_mapping_unlock_shared;

    // These lookups are not checked, so a missing panel symbol is passed on as null and does not
    // fail the start.
    pad_panel_bind(lookup<KelGpuPadPanelToggle>(library, "kel_gpu_pad_panel_toggle"),
                   lookup<KelGpuPadPanelRead>(library, "kel_gpu_pad_panel_read"),
                   lookup<KelGpuPadPanelMode>(library, "kel_gpu_pad_panel_mode"),
                   lookup<KelGpuPadPanelCovers>(library, "kel_gpu_pad_panel_covers"),
                   lookup<KelGpuPadPanelReport>(library, "kel_gpu_pad_panel_report"));

    if (initialize(&callbacks) != 0) {
        return -1;
    }
    // Installed after initialize has succeeded, so that the hook cannot call into a library that
    // failed to start.
    memory_set_map_hook(map);
    std::printf("Vulkan renderer initialized; waiting for guest graphics submissions.\n");
    return 0;
}
