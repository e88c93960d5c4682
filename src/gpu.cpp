/*
 * Connects the host program to a separately loaded GPU library through function pointers fetched
 * by symbol name. gpu_bind fills the pointers from a dlopen handle, and the forwarders test their
 * pointer before calling through it, so a call made too early, or for a symbol the library lacks,
 * gets a fixed fallback answer. The pointers are plain globals without a lock, so binding must
 * finish before other threads use the forwarders. The window width calculation stands apart and
 * touches none of this state.
 */
#include "gpu.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_tls.h"
#include "memory.h"
#include "services/pad_panel.h"
#include "services/time_service.h"
#include "settings/settings.h"

namespace {

KelGpuResolve bound_resolve;
KelGpuFault bound_fault;
KelGpuReadback bound_readback;
KelGpuInvalidate bound_invalidate;
KelGpuFileOpened bound_file_opened;
KelGpuDialogOpen bound_dialog_open;
KelGpuDialogPoll bound_dialog_poll;
KelGpuDialogClose bound_dialog_close;
KelGpuDialogActive bound_dialog_active;
KelGpuMenuShown bound_menu_shown;
KelGpuMenuTake bound_menu_take;

// T must be the exact function pointer type of the symbol, since the cast checks nothing; a symbol
// that dlsym cannot find comes back as null.
template <typename T>
T lookup(void* library, const char* name) {
    return reinterpret_cast<T>(dlsym(library, name));
}

} // namespace

uint32_t gpu_window_width(const char* resolution) {
    unsigned w = 0;
    unsigned h = 0;
    // Zero in either number is refused here, which also keeps the division below from dividing by
    // zero.
    if (resolution == nullptr || std::sscanf(resolution, "%ux%u", &w, &h) != 2 || w == 0 || h == 0) {
        return 1280;
    }
    // "1100x700" gives 1131.43, cut to 1131, and clearing the low bit makes it 1130.
    const double width = double(w) / double(h) * 720.0;
    return uint32_t(width) & ~1u;
}

bool gpu_bind(void* library) {
    bound_resolve = lookup<KelGpuResolve>(library, "kel_gpu_resolve");
    bound_fault = lookup<KelGpuFault>(library, "kel_gpu_fault");
    bound_readback = lookup<KelGpuReadback>(library, "kel_gpu_readback");
    bound_invalidate = lookup<KelGpuInvalidate>(library, "kel_gpu_invalidate");
    bound_file_opened = lookup<KelGpuFileOpened>(library, "kel_gpu_file_opened");
    bound_dialog_open = lookup<KelGpuDialogOpen>(library, "kel_gpu_dialog_open");
    bound_dialog_poll = lookup<KelGpuDialogPoll>(library, "kel_gpu_dialog_poll");
    bound_dialog_close = lookup<KelGpuDialogClose>(library, "kel_gpu_dialog_close");
    bound_dialog_active = lookup<KelGpuDialogActive>(library, "kel_gpu_dialog_active");
    bound_menu_shown = lookup<KelGpuMenuShown>(library, "kel_gpu_menu_shown");
    bound_menu_take = lookup<KelGpuMenuTake>(library, "kel_gpu_menu_take");
    // The other entry points are optional: their forwarders fall back when the pointer is null.
    return bound_resolve != nullptr && bound_fault != nullptr;
}

uint64_t gpu_resolve(const char* identity) {
    return bound_resolve != nullptr ? bound_resolve(identity) : 0;
}

int gpu_handle_fault(void* context, uint64_t address) {
    return bound_fault != nullptr ? bound_fault(context, address) : 0;
}

int gpu_readback(uint64_t address, uint64_t size) {
    return bound_readback != nullptr ? bound_readback(address, size) : 0;
}

int gpu_invalidate(uint64_t address, uint64_t size) {
    return bound_invalidate != nullptr ? bound_invalidate(address, size) : 0;
}

void gpu_file_opened(const char* guest_path) {
    if (bound_file_opened != nullptr) {
        bound_file_opened(guest_path);
    }
}

int gpu_dialog_available() {
    // Open, poll and close are needed together to run a dialog through to its end; the active
    // query is not required.
    return bound_dialog_open != nullptr && bound_dialog_poll != nullptr && bound_dialog_close != nullptr;
}

int gpu_dialog_open(const KelDialog* dialog) {
    return bound_dialog_open != nullptr ? bound_dialog_open(dialog) : -1;
}

int gpu_dialog_poll(KelDialogResult* result) {
    return bound_dialog_poll != nullptr ? bound_dialog_poll(result) : -1;
}

void gpu_dialog_close() {
    if (bound_dialog_close != nullptr) {
        bound_dialog_close();
    }
}

int gpu_dialog_active() {
    return bound_dialog_active != nullptr ? bound_dialog_active() : 0;
}

int gpu_menu_shown() {
    return bound_menu_shown != nullptr ? bound_menu_shown() : 0;
}

int gpu_menu_take(char* key, uint64_t key_size, char* value, uint64_t value_size) {
    return bound_menu_take != nullptr ? bound_menu_take(key, key_size, value, value_size) : 0;
}
