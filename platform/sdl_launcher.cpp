/*
 * Answers the launcher's questions to SDL about display scale, gamepad and window state; the open
 * gamepad is the only state kept between calls.
 */
#include <cmath>

#include "platform/sdl_launcher.h"

namespace Platform::Launcher {

float DisplayContentScale() {
    float ddpi = 0.0f;
    if (SDL_GetDisplayDPI(0, &ddpi, nullptr, nullptr) != 0 || !(ddpi > 0.0f)) {
        return 1.0f;
    }
    // 110 DPI gives 4.58, rounded to 5, so 1.25; below 12 DPI this is 0, which the next line turns
    // into 1.0.
    const float scale = std::round(ddpi / 96.0f * 4.0f) / 4.0f;
    return scale > 0.0f ? scale : 1.0f;
}

SDL_GameController* FirstGamepad() {
    static SDL_GameController* open = nullptr;
    if (open != nullptr && !SDL_GameControllerGetAttached(open)) {
        SDL_GameControllerClose(open);
        open = nullptr;
    }
    if (open == nullptr) {
        const int count = SDL_NumJoysticks();
        // Joysticks that SDL has no controller mapping for are skipped, and a failed open moves on
        // to the next.
        for (int i = 0; i < count && open == nullptr; ++i) {
            if (SDL_IsGameController(i)) {
                open = SDL_GameControllerOpen(i);
            }
        }
    }
    return open;
}

int GamepadAxis(SDL_GameController* pad, SDL_GameControllerAxis axis) {
    return SDL_GameControllerGetAxis(pad, axis);
}

bool WindowMinimised(SDL_Window* window) {
    return (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) != 0;
}

} // namespace Platform::Launcher
