// A stand-in GPU library with an overlay menu, a pad panel and a save-data dialog: the menu is shown
// for the first reads and hands over one setting change; the panel prints what each read reports,
// holds the options button and asks, once, for a touch at its centre; a dialog, once open, never
// gets an answer. With KEL_FAKE_PAD_WINDOW set it opens a window that takes keyboard focus, as the
// game window would.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kel_dialog.h"
#include "kel_gpu.h"
#include "kel_pad_panel.h"

namespace {
int menu_polls;
bool change_given;
bool request_given;
} // namespace

extern "C" {

__attribute__((visibility("default"))) int kel_gpu_initialize(const KelGpuCallbacks*) {
    if (std::getenv("KEL_FAKE_PAD_WINDOW") == nullptr) {
        return 0;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        return -1;
    }
    SDL_Window* window = SDL_CreateWindow("Emberfall", 0, 0, 640, 360, SDL_WINDOW_SHOWN);
    const Uint64 deadline = SDL_GetTicks64() + 20000;
    while (window != nullptr && SDL_GetKeyboardFocus() != window && SDL_GetTicks64() < deadline) {
        SDL_RaiseWindow(window);
        SDL_SetWindowInputFocus(window);
        SDL_PumpEvents();
        SDL_Delay(10);
    }
    return window != nullptr && SDL_GetKeyboardFocus() == window ? 0 : -1;
}

__attribute__((visibility("default"))) uint64_t kel_gpu_resolve(const char*) {
    return 0;
}

__attribute__((visibility("default"))) int kel_gpu_fault(void*, uint64_t) {
    return 0;
}

__attribute__((visibility("default"))) void kel_gpu_map(uint64_t, uint64_t, uint8_t*) {}

__attribute__((visibility("default"))) int kel_gpu_menu_shown() {
    return ++menu_polls <= 1 ? 1 : 0;
}

__attribute__((visibility("default"))) int kel_gpu_menu_take(char* key, uint64_t key_size, char* value,
                                                             uint64_t value_size) {
    if (change_given) {
        return 0;
    }
    change_given = true;
    std::snprintf(key, key_size, "%s", "hints");
    std::snprintf(value, value_size, "%s", "off");
    return 1;
}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_report(const PadLive* live) {
    std::printf("FAKE_PANEL live connected=%d contacts=%d,%d xy=%u,%u click=%d\n", live->connected,
                live->contacts[0], live->contacts[1], live->xy[0][0], live->xy[0][1], live->click);
    std::fflush(stdout);
}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_read(PadPanel* panel) {
    panel->options = 1;
    if (!request_given) {
        request_given = true;
        panel->touch = 1;
        panel->x = 0.5f;
        panel->y = 0.5f;
    }
}

__attribute__((visibility("default"))) int kel_gpu_dialog_open(const KelDialog*) {
    return 0;
}

__attribute__((visibility("default"))) int kel_gpu_dialog_poll(KelDialogResult*) {
    return 0;
}

__attribute__((visibility("default"))) void kel_gpu_dialog_close() {}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_mode(int mode) {
    std::printf("FAKE_PANEL mode=%d\n", mode);
}

__attribute__((visibility("default"))) int kel_gpu_pad_panel_covers() {
    return 0;
}

__attribute__((visibility("default"))) void kel_gpu_pad_panel_toggle() {
    std::printf("FAKE_PANEL toggle\n");
}

} // extern "C"
