/*
 * Puts SDL's video subsystem, windows and event queue behind the platform layer's own types. A
 * window is created only once video is up, owns its SDL handle until destruction, and supplies the
 * native handles and drawable size that a renderer needs to present into it. Events are taken from
 * SDL's queue one at a time and translated, with mouse positions scaled from window units to
 * pixels. Setup and fullscreen failures come back as null or false, with SDL's error text copied
 * into the caller's string if one was given.
 */
#include <cstring>
#include <iterator>

#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "platform/events.h"
#include "platform/sdl_window.h"

namespace Platform {

namespace {

void SetError(std::string* error, const char* what) {
    // A null `error` means the caller does not want the reason.
    if (error) {
        *error = std::string(what) + ": " + SDL_GetError();
    }
}

SDL_Window* Sdl(void* handle) {
    return static_cast<SDL_Window*>(handle);
}

} // namespace

bool InitVideo(std::string* error) {
    // SDL counts subsystem starts, so a second one here would leave video running after a single
    // QuitVideo.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        SetError(error, "SDL video init failed");
        return false;
    }
    return true;
}

void QuitVideo() {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void ReleaseThreadState() {
    SDL_TLSCleanup();
}

std::unique_ptr<Window> Window::Create(const char* title, s32 width, s32 height,
                                       std::string* error, bool fullscreen) {
    if (!InitVideo(error)) {
        return nullptr;
    }
    // Desktop fullscreen covers the screen at its current resolution and changes no display mode,
    // so width and height then matter only once the window leaves fullscreen.
    SDL_Window* window =
        SDL_CreateWindow(title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                         SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI |
                             (fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0));
    if (!window) {
        SetError(error, "SDL window creation failed");
        return nullptr;
    }
    return std::unique_ptr<Window>(new Window(window, title));
}

// A null title is stored as an empty string, because std::string must not be built from null.
Window::Window(void* handle_, const char* title_) : handle{handle_}, title{title_ ? title_ : ""} {}

Window::~Window() {
    SDL_DestroyWindow(Sdl(handle));
}

PixelSize Window::GetPixelSize() const {
    PixelSize size{};
    SDL_Vulkan_GetDrawableSize(Sdl(handle), &size.width, &size.height);
    return size;
}

void Window::SetSize(s32 width, s32 height) {
    SDL_SetWindowSize(Sdl(handle), width, height);
}

Frontend::WindowSystemInfo Window::GetWindowSystemInfo() const {
    Frontend::WindowSystemInfo info{};
    SDL_SysWMinfo wm;
    // SDL reads the version to learn which layout of the struct the caller was built with, and the
    // query fails if it is not filled in.
    SDL_VERSION(&wm.version);
    if (!SDL_GetWindowWMInfo(Sdl(handle), &wm)) {
        // The type is still Headless here, which tells the caller that no native handles were
        // found.
        return info;
    }
    // wm.info is a union, so the driver name decides which member may be read.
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
    // A window 1920 units wide with 2880 pixels gives 1.5. A zero width would divide by zero, so
    // it counts as unscaled.
    info.render_surface_scale =
        window_width > 0 ? static_cast<float>(pixels.width) / static_cast<float>(window_width)
                         : 1.0f;
    return info;
}

void Window::SetTitle(const char* title_) {
    // The lock spans both the SDL call and the copy, so two callers cannot leave SDL's title and
    // the stored one different.
    std::scoped_lock lock{title_mutex};
    SDL_SetWindowTitle(Sdl(handle), title_);
    title = title_ ? title_ : "";
}

std::string Window::GetTitle() const {
    std::scoped_lock lock{title_mutex};
    return title;
}

bool Window::IsFullscreen() const {
    return (SDL_GetWindowFlags(Sdl(handle)) &
            (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP)) != 0;
}

bool Window::SetFullscreen(bool fullscreen, std::string* error) {
    if (SDL_SetWindowFullscreen(Sdl(handle), fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
        if (error) {
            *error = SDL_GetError();
        }
        return false;
    }
    return true;
}

namespace {

// Mouse events carry window coordinates; the overlays live in the drawable's pixels.
void ToPixels(u32 window_id, s32 x, s32 y, Event* event) {
    // The unscaled position is set first and stands if the window is already gone or has no size.
    event->x = static_cast<float>(x);
    event->y = static_cast<float>(y);
    SDL_Window* window = SDL_GetWindowFromID(window_id);
    if (window == nullptr) {
        return;
    }
    int pixel_w = 0, pixel_h = 0, w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window, &pixel_w, &pixel_h);
    SDL_GetWindowSize(window, &w, &h);
    if (w > 0 && h > 0) {
        // In a window 800 units wide with 1600 pixels, x = 100 becomes 200.
        event->x *= static_cast<float>(pixel_w) / static_cast<float>(w);
        event->y *= static_cast<float>(pixel_h) / static_cast<float>(h);
    }
}

} // namespace

// Returns at once when the queue is empty. An event with no translation still gives true and
// leaves a default Event, so a caller that loops until false drains the queue instead of stopping
// at the first unknown event.
bool PollEvent(Event* event) {
    SDL_Event e;
    if (SDL_PollEvent(&e) == 0) {
        return false;
    }
    *event = Event{};
    switch (e.type) {
    case SDL_KEYDOWN:
        event->type = EventType::KeyDown;
        event->key = e.key.keysym.sym;
        event->modifiers = e.key.keysym.mod;
        event->repeat = e.key.repeat != 0;
        break;
    case SDL_QUIT:
        event->type = EventType::Quit;
        break;
    case SDL_MOUSEMOTION:
        event->type = EventType::MouseMotion;
        // SDL's mouse events carry no modifier keys, so the current keyboard state is read
        // instead.
        event->modifiers = static_cast<u16>(SDL_GetModState());
        ToPixels(e.motion.windowID, e.motion.x, e.motion.y, event);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        event->type = e.type == SDL_MOUSEBUTTONDOWN ? EventType::MouseButtonDown : EventType::MouseButtonUp;
        event->button = e.button.button;
        event->modifiers = static_cast<u16>(SDL_GetModState());
        ToPixels(e.button.windowID, e.button.x, e.button.y, event);
        break;
    case SDL_MOUSEWHEEL:
        event->type = EventType::MouseWheel;
        event->wheel = e.wheel.preciseY;
        break;
    case SDL_CONTROLLERAXISMOTION:
        // SDL's axes come in the input layer's order.
        event->type = EventType::GamepadAxisMotion;
        event->pad_control = e.caxis.axis;
        event->axis_value = e.caxis.value;
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
        // SDL's button numbers to the input layer's, which names the paddles by side.
        constexpr s32 kPadButtons[] = {0, 1, 2, 3, 8, 10, 9, 6, 7, 4, 5, 12, 13, 14, 15, 11, 18, 16, 19, 17, 20};
        event->type = e.type == SDL_CONTROLLERBUTTONDOWN ? EventType::GamepadButtonDown : EventType::GamepadButtonUp;
        // A button number past the end of the table becomes -1 instead of reading beyond it.
        event->pad_control = e.cbutton.button < std::size(kPadButtons) ? kPadButtons[e.cbutton.button] : -1;
        break;
    }
    case SDL_WINDOWEVENT:
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
            event->type = EventType::WindowCloseRequested;
        } else if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
            // The event carries the window size; the renderer needs the drawable size.
            if (SDL_Window* window = SDL_GetWindowFromID(e.window.windowID)) {
                // The type is set only when the window still exists, so a late event for a
                // destroyed one stays a default Event.
                event->type = EventType::PixelSizeChanged;
                SDL_Vulkan_GetDrawableSize(window, &event->width, &event->height);
            }
        }
        break;
    default:
        break;
    }
    return true;
}

// The 64-bit count does not wrap after about 49 days as a 32-bit millisecond count would.
u64 GetTicksMs() {
    return SDL_GetTicks64();
}

// The text belongs to SDL and is kept per thread; a later SDL error on the same thread overwrites
// it, so copy it if it must last.
const char* LastError() {
    return SDL_GetError();
}

} // namespace Platform
