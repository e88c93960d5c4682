#pragma once

// The pad panel's one state, shared by its event handling, its entry points and its drawing;
// everything in it is touched under `State::mutex` only.

#include <chrono>
#include <mutex>

#include "common/types.h"
#include "gpu/pad_panel_ui.h"

namespace kel::pad_ui {

using Clock = std::chrono::steady_clock;

struct State {
    State();

    std::mutex mutex;
    bool shown = false;
    bool placed = false;
    bool dragging = false;
    bool touch = false;
    bool over = false;
    int mode = 0;
    int tab = 0;
    int pressed = -1;
    int held = 0;
    float k = 0.0f;
    float ox = 0.0f;
    float oy = 0.0f;
    float px = -1.0f;
    float py = -1.0f;
    float drag_x = 0.0f;
    float drag_y = 0.0f;
    PadPanel out{};
    PadLive live{};
    int hints = 0;
    int kind = 0;
    bool full = false;
    bool acted = false;
    Clock::time_point entered{};
    u32 buttons = 0;
};

State& S();
// Whether button b shows on the current tab.
bool Visible(const State& s, int b);
void PlaceLocked(State& s, float width, float height);

} // namespace kel::pad_ui
