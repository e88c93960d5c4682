// The launcher's way to SDL and to Dear ImGui's SDL back ends: the one place where it includes
// them. SDL2 stands in for SDL3 here; where SDL2 has no call the launcher needs, the nearest
// equivalent lives below, so a move to SDL3 touches this header and its source only.
#pragma once

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_sdlrenderer.h>

namespace Platform::Launcher {

// Content scale of the primary display (1.0 = 100 %): SDL2 reports no content scale, so it is
// derived from the display's DPI against the 96 DPI of an unscaled desktop, in quarter steps.
// 1.0 when SDL cannot tell.
float DisplayContentScale();

// The first connected gamepad, opened on first use and kept open between calls; null when none
// is connected. A pad that went away is closed and forgotten.
SDL_GameController* FirstGamepad();

// Axis value of `pad` in SDL's range -32768 to 32767.
int GamepadAxis(SDL_GameController* pad, SDL_GameControllerAxis axis);

// Whether the window is minimised.
bool WindowMinimised(SDL_Window* window);

} // namespace Platform::Launcher
