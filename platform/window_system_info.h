#pragma once

#include "common/types.h"

namespace Frontend {

enum class WindowSystemType : u8 {
    Headless = 0,
    Windows = 1,
    X11 = 2,
    Wayland = 3,
    Metal = 4,
};

// What a graphics API needs to present into a window. Only X11 and Wayland can present here.
struct WindowSystemInfo {
    // The X11 Display* or the Wayland wl_display*.
    void* display_connection = nullptr;
    // The X11 window id or the Wayland wl_surface*.
    uintptr_t render_surface = 0;
    float render_surface_scale = 1.0f;
    WindowSystemType type = WindowSystemType::Headless;
};

} // namespace Frontend
