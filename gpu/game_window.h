#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/types.h"
#include "platform/events.h"
#include "platform/sdl_window.h"
#include "platform/window_system_info.h"

extern "C" std::atomic<bool> kel_show_fps;

namespace Frontend {

// The game's one window. Only the window thread polls its events; the size and open flag are read
// by the renderer's threads.
class WindowSDL {
public:
    // Raises std::runtime_error with the window system's text when no window can be made.
    WindowSDL(s32 width, s32 height, std::string title);

    s32 GetWidth() const {
        return width.load();
    }
    s32 GetHeight() const {
        return height.load();
    }
    bool IsOpen() const {
        return is_open.load();
    }
    const WindowSystemInfo& GetWindowInfo() const {
        return window_info;
    }
    Platform::Window& GetSDLWindow() {
        return *window;
    }
    const std::string& GetBaseTitle() const {
        return base_title;
    }
    void SetTitle(const std::string& title);

    // Drains the pending events; returns whether the window is still open.
    bool PollEvents();
    // One event: offered to the overlays first, then the window's own shortcuts.
    void HandleEvent(const Platform::Event& event);

private:
    std::atomic<s32> width;
    std::atomic<s32> height;
    std::atomic<bool> is_open{true};
    std::string base_title;
    std::unique_ptr<Platform::Window> window;
    WindowSystemInfo window_info{};
};

} // namespace Frontend

// The one game window, set by the window thread before the served libraries start.
extern Frontend::WindowSDL* g_window;
