#pragma once

// The pad panel (F5): a touch area, touchpad and swipe buttons, the mouse-touchpad and spray modes
// and a live picture of the controller, for players without a touchpad. The runtime program
// reports the controller and reads the panel's output through the library's exports; the window
// thread offers it mouse events. One mutex guards everything.

#include <string>

#include "kel_pad_panel.h"
#include "platform/events.h"

namespace kel::pad_ui {

enum Button : int {
    B_TAB_TOUCH = 0,
    B_TAB_SPRAY,
    B_CLOSE,
    B_LEFT,
    B_BOTH,
    B_RIGHT,
    B_CLICK,
    B_UP,
    B_DOWN,
    B_SWLEFT,
    B_SWRIGHT,
    B_MOUSE,
    B_OPTIONS,
    B_SPRAY,
    B_RECENTRE,
    B_LESS,
    B_MORE,
    B_HINTS,
    B_COUNT,
};

inline constexpr float W = 420.0f;
inline constexpr float H = 660.0f;
inline constexpr float TITLE = 30.0f;
inline constexpr float PAD_X = 12.0f;
inline constexpr float PAD_Y = 74.0f;
inline constexpr float PAD_W = 396.0f;
inline constexpr float PAD_H = 194.0f;
inline constexpr float LIVE_Y = 520.0f;

struct Rect {
    float l, t, r, b;
};
// A button's rectangle in panel units.
Rect base_rect(int button);

bool OnEvent(const Platform::Event& event);
bool Shown();
// Scale and placement for a display of the given size, done at each drawn frame while shown.
void Place(float display_width, float display_height);

struct Placement {
    float ox, oy, k;
};
Placement CurrentPlacement();
// The hint setting (0 auto, 1 always, 2 off), the current mode hint (0 none, 1 touchpad, 2 spray)
// and whether its full caption applies.
struct HintState {
    int hints, kind;
    bool full;
};
HintState CurrentHints();

// Path of the counter of full hints shown per mode.
std::string HintsFile();

// The hint boxes drawn while the panel is hidden, centred across a display of the given size, at
// its top or near its bottom: a one-line chip, and a caption with a title over body lines.
void DrawChip(float width, float height, bool top, const char* text);
void DrawCaption(float width, float height, bool top, const char* title, const char* body);

} // namespace kel::pad_ui

extern "C" {
__attribute__((visibility("default"))) void kel_gpu_pad_panel_toggle(void);
__attribute__((visibility("default"))) void kel_gpu_pad_panel_report(const PadLive* live);
__attribute__((visibility("default"))) void kel_gpu_pad_panel_read(PadPanel* panel);
__attribute__((visibility("default"))) void kel_gpu_pad_panel_mode(int mode);
__attribute__((visibility("default"))) int kel_gpu_pad_panel_covers(void);
}
