/*
 * Opens the game's window and turns platform events into state other threads can read.
 * Construction starts video, creates the window and records its real pixel size. After that the
 * polling loop feeds each event to the overlays and, if none takes it, to the window's own
 * shortcuts, which change the atomic size, open flag and FPS switch.
 */
#include "gpu/game_window.h"

#include <cstdio>
#include <stdexcept>

#include "gpu/overlay_events.h"
#include "gpu/settings_access.h"

// Default visibility and the header's C linkage export this under its plain name, so other modules
// can find it.
__attribute__((visibility("default"))) std::atomic<bool> kel_show_fps{false};

Frontend::WindowSDL* g_window = nullptr;

namespace Frontend {

WindowSDL::WindowSDL(s32 width_, s32 height_, std::string title)
    : width{width_}, height{height_}, base_title{std::move(title)} {
    std::string error;
    if (!Platform::InitVideo(&error)) {
        throw std::runtime_error(error);
    }
    const char* fullscreen_setting = kel::Setting("fullscreen");
    // A missing setting, or one that starts with anything but 1, means windowed.
    const bool fullscreen = fullscreen_setting != nullptr && fullscreen_setting[0] == '1';
    window = Platform::Window::Create(base_title.c_str(), width_, height_, &error, fullscreen);
    if (!window) {
        throw std::runtime_error(error);
    }
    // The window may not get the size asked for, fullscreen above all, so the stored size comes
    // from the window itself.
    const Platform::PixelSize pixels = window->GetPixelSize();
    width = pixels.width;
    height = pixels.height;
    std::fprintf(stderr, "WINDOW_MODE fullscreen=%d size=%dx%d\n", fullscreen ? 1 : 0,
                 pixels.width, pixels.height);
    window_info = window->GetWindowSystemInfo();
}

void WindowSDL::SetTitle(const std::string& title) {
    window->SetTitle(title.c_str());
}

bool WindowSDL::PollEvents() {
    Platform::Event event;
    while (Platform::PollEvent(&event)) {
        HandleEvent(event);
    }
    return is_open;
}

void WindowSDL::HandleEvent(const Platform::Event& event) {
    // The order is the priority: the first overlay to take an event hides it from the rest and
    // from the window, quit and resize events included.
    if (kel::save_ui::OnEvent(event) || kel::menu_ui::OnEvent(event) ||
        kel::pad_ui::OnEvent(event)) {
        return;
    }
    switch (event.type) {
    case Platform::EventType::KeyDown: {
        // Without this, holding F9 or Alt+Return would toggle again on each key repeat.
        if (event.repeat) {
            break;
        }
        const bool alt = (event.modifiers & (Platform::KeyMod::LeftAlt | Platform::KeyMod::RightAlt)) != 0;
        if (event.key == Platform::Key::Return && alt) {
            std::string error;
            if (!window->SetFullscreen(!window->IsFullscreen(), &error)) {
                std::fprintf(stderr, "WINDOW_MODE toggle failed: %s\n", error.c_str());
            }
        } else if (event.key == Platform::Key::F9) {
            const bool visible = !kel_show_fps.load();
            kel_show_fps = visible;
            std::fprintf(stderr, "FPS_OVERLAY visible=%d tick_ms=%llu\n", visible ? 1 : 0,
                         static_cast<unsigned long long>(Platform::GetTicksMs()));
        } else if (event.key == Platform::Key::F10) {
            std::printf("PERF_MARK tick_ms=%llu\n",
                        static_cast<unsigned long long>(Platform::GetTicksMs()));
            // Flushed so that the mark reaches a piped log at once.
            std::fflush(stdout);
        }
        break;
    }
    case Platform::EventType::Quit:
    case Platform::EventType::WindowCloseRequested:
        // Only the flag changes here; PollEvents still drains the queue before it reports the
        // window closed.
        is_open = false;
        break;
    case Platform::EventType::PixelSizeChanged:
        width = event.width;
        height = event.height;
        break;
    case Platform::EventType::MouseMotion:
    case Platform::EventType::MouseButtonDown:
    case Platform::EventType::MouseButtonUp:
    case Platform::EventType::MouseWheel:
    case Platform::EventType::GamepadAxisMotion:
    case Platform::EventType::GamepadButtonDown:
    case Platform::EventType::GamepadButtonUp:
    case Platform::EventType::Other:
        break;
    }
}

} // namespace Frontend
