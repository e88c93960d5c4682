#include <cstring>

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "platform/sdl_window.h"

namespace Platform {

namespace {

void SetError(std::string* error, const char* what) {
    if (error) {
        *error = std::string(what) + ": " + SDL_GetError();
    }
}

SDL_Window* Sdl(void* handle) {
    return static_cast<SDL_Window*>(handle);
}

} // namespace

bool InitVideo(std::string* error) {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SetError(error, "SDL video init failed");
        return false;
    }
    return true;
}

std::unique_ptr<Window> Window::Create(const char* title, s32 width, s32 height,
                                       std::string* error) {
    if (!InitVideo(error)) {
        return nullptr;
    }
    SDL_Window* window =
        SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                         SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (!window) {
        SetError(error, "SDL window creation failed");
        return nullptr;
    }
    return std::unique_ptr<Window>(new Window(window));
}

Window::Window(void* handle_) : handle{handle_} {}

Window::~Window() {
    SDL_DestroyWindow(Sdl(handle));
}

PixelSize Window::GetPixelSize() const {
    PixelSize size{};
    SDL_Vulkan_GetDrawableSize(Sdl(handle), &size.width, &size.height);
    return size;
}

Frontend::WindowSystemInfo Window::GetWindowSystemInfo() const {
    Frontend::WindowSystemInfo info{};
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(Sdl(handle), &wm)) {
        return info;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver && std::strcmp(driver, "x11") == 0) {
        info.type = Frontend::WindowSystemType::X11;
        info.display_connection = wm.info.x11.display;
        info.render_surface = static_cast<uintptr_t>(wm.info.x11.window);
    } else {
        info.type = Frontend::WindowSystemType::Wayland;
        info.display_connection = wm.info.wl.display;
        info.render_surface = reinterpret_cast<uintptr_t>(wm.info.wl.surface);
    }
    s32 window_width = 0;
    s32 window_height = 0;
    SDL_GetWindowSize(Sdl(handle), &window_width, &window_height);
    const PixelSize pixels = GetPixelSize();
    info.render_surface_scale =
        window_width > 0 ? static_cast<float>(pixels.width) / static_cast<float>(window_width)
                         : 1.0f;
    return info;
}

} // namespace Platform
