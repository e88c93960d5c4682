#pragma once

// The in-game menu's one state, shared by its event handling, its entry points and its drawing;
// everything in it is touched under `State::mutex` only.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "gpu/ingame_menu.h"

namespace kel::menu_ui {

struct State {
    std::mutex mutex;
    bool shown = false;
    bool placed = false;
    bool dragging = false;
    int pressed = kNoButton;
    int hover = kNoButton;
    float k = 1.0f;
    float ox = 0.0f;
    float oy = 0.0f;
    float drag_x = 0.0f;
    float drag_y = 0.0f;
    std::deque<std::pair<std::string, std::string>> changes;
    // The last statistics sample (0: never sampled) and the rates worked out at it.
    uint64_t sample_ns = 0;
    uint64_t flips = 0;
    uint64_t presents = 0;
    uint64_t generated = 0;
    double real_fps = 0.0;
    double shown_fps = 0.0;
    double generated_fps = 0.0;
};

State& S();
Rect screen_rect(const State& s, const Rect& r);
Rect panel_rect(const State& s);
void PlaceLocked(State& s, float display_width, float display_height);

} // namespace kel::menu_ui
