#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/types.h"
#include "platform/window_system_info.h"

namespace Platform {

// Starts SDL's video subsystem once per process; false (with the reason in `error`) when SDL
// cannot open a display.
bool InitVideo(std::string* error = nullptr);
// Shuts the video subsystem down again, so that the next InitVideo chooses a driver afresh.
void QuitVideo();
// Frees what SDL keeps for the calling thread, such as its error text. SDL frees that itself only
// for threads it started, so a thread of ours that called into SDL calls this before it ends.
void ReleaseThreadState();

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
    // The title last given to the window, safe to read from any thread: SDL's own copy may only
    // be read on the thread that sets it.
    std::string GetTitle() const;
    bool IsFullscreen() const;
    // False (with the reason in `error`) when the window system refuses.
    bool SetFullscreen(bool fullscreen, std::string* error = nullptr);

private:
    Window(void* handle, const char* title);

    void* handle; // SDL_Window*
    mutable std::mutex title_mutex;
    std::string title;
};

} // namespace Platform
