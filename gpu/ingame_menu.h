#pragma once

// The in-game menu (F1): three FSR 3 controls that act at once on the FSR 3 switches and queue
// their setting changes for the runtime program. Events arrive on the window thread, the runtime
// program takes the queue from its own thread; one mutex guards everything.

#include <cstdint>

#include "platform/events.h"

namespace kel::menu_ui {

// Buttons, in hit-testing and drawing order.
enum Button : int {
    B_CLOSE = 0,
    B_FSR,
    B_SHARP_DOWN,
    B_SHARP_UP,
    B_FG,
    B_COUNT,
};
inline constexpr int kNoButton = -1;

// Panel size and title height in layout units; one unit is `k` pixels.
inline constexpr float W = 460.0f;
inline constexpr float H = 482.0f;
inline constexpr float TITLE = 30.0f;
inline constexpr float ROW = 38.0f;
inline constexpr int ROWS = 3;

struct Rect {
    float l, t, r, b;
};
bool inside(const Rect& rect, float x, float y);
// A button's rectangle in layout units relative to the panel's corner.
Rect base_rect(int button);

// True when the menu consumed the event.
bool OnEvent(const Platform::Event& event);
bool Shown();

// Where the panel sits and how large it is, for a display of the given size: the scale follows
// the display height, the first show places the panel, every frame keeps it inside the display.
void Place(float display_width, float display_height);

} // namespace kel::menu_ui

extern "C" {
__attribute__((visibility("default"))) int kel_gpu_menu_shown(void);
__attribute__((visibility("default"))) int kel_gpu_menu_take(char* key, uint64_t key_size, char* value,
                                                             uint64_t value_size);
}
