#pragma once

#include <memory>
#include <string>

#include "common/types.h"
#include "platform/window_system_info.h"

namespace Platform {

// Starts SDL's video subsystem once per process; false (with the reason in `error`) when SDL
// cannot open a display.
bool InitVideo(std::string* error = nullptr);
// Shuts the video subsystem down again, so that the next InitVideo chooses a driver afresh.
void QuitVideo();

struct PixelSize {
    s32 width;
    s32 height;
};

// A resizable top-level window that Vulkan can present into.
class Window {
public:
    // Null (with the reason in `error`) when the window cannot be created.
    static std::unique_ptr<Window> Create(const char* title, s32 width, s32 height,
                                          std::string* error = nullptr, bool fullscreen = false);
    ~Window();

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Size of the drawable area in pixels, which differs from the window size on scaled displays.
    PixelSize GetPixelSize() const;

    // Native handles of the window: X11 when SDL runs on the x11 video driver, Wayland otherwise.
    Frontend::WindowSystemInfo GetWindowSystemInfo() const;

    // Asks the window system for a new client size; the change reaches the surface asynchronously.
    void SetSize(s32 width, s32 height);

    void SetTitle(const char* title);
    std::string GetTitle() const;
    bool IsFullscreen() const;
    // False (with the reason in `error`) when the window system refuses.
    bool SetFullscreen(bool fullscreen, std::string* error = nullptr);

private:
    explicit Window(void* handle);

    void* handle; // SDL_Window*
};

} // namespace Platform
