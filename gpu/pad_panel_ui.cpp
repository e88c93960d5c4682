/*
 * Turns mouse events into the controller output held in one shared state and hands that output
 * over through exported C functions. OnEvent divides pointer positions by the panel's scale, so it
 * refuses events until PlaceLocked has set one above zero. Presses write either levels, which last
 * as long as the button, or one-shot requests, which kel_gpu_pad_panel_read clears once copied.
 * The mode itself changes only through EnterMode, which also decides on the hint. Functions that
 * take a State& expect the mutex to be held already; it is not recursive, so they must not call
 * the ones that lock it.
 */
#include "gpu/pad_panel_ui.h"

#include "gpu/pad_panel_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

#include "common/types.h"
#include "gpu/overlay_panel.h"

namespace kel::pad_ui {

State::State() {
    // -1 stands for "no request" here, because 0 is a real value for a swipe and for the hint
    // setting.
    out.swipe = -1;
    out.mode = -1;
    out.sensitivity = 1.0f;
    out.hints = -1;
    // The runtime program's settings, found by name in the whole process.
    using SettingsGet = const char* (*)(const char*);
    // The lookup gives null when nothing loaded exports the name; hints then stay at 0, as they do
    // for any value other than the two compared below.
    const auto get = reinterpret_cast<SettingsGet>(dlsym(RTLD_DEFAULT, "settings_get"));
    const char* value = get != nullptr ? get("hints") : nullptr;
    if (value != nullptr && std::strcmp(value, "always") == 0) {
        hints = 1;
    } else if (value != nullptr && std::strcmp(value, "off") == 0) {
        hints = 2;
    }
}

State& S() {
    // Built on the first call, and the language guarantees a single construction even when threads
    // race, so the settings lookup runs once.
    static State state;
    return state;
}

namespace {

// Indexed by Button, so the order must follow the enum. The eight empty entries are B_LEFT to
// B_SWRIGHT, which base_rect computes instead.
constexpr Rect kFixed[B_COUNT] = {
    {12, 38, 206, 66},   {214, 38, 408, 66},   {384, 3, 414, 27},
    {},                  {},                   {},
    {},                  {},                   {},
    {},                  {},                   {12, 354, 206, 384},
    {214, 354, 408, 384}, {12, 74, 408, 124},  {12, 134, 206, 164},
    {214, 134, 254, 164}, {368, 134, 408, 164}, {12, 474, 408, 504},
};

} // namespace

bool Visible(const State& s, int b) {
    if (b < B_LEFT || b == B_HINTS) {
        return true;
    }
    // The split relies on enum order: B_LEFT to B_OPTIONS belong to tab 0, B_SPRAY to B_MORE to
    // tab 1. B_SPRAY overlaps the touch area, so only the tab keeps them apart.
    return s.tab == 1 ? b > B_OPTIONS : b <= B_OPTIONS;
}

namespace {

// Where the panel's unit point (u, v) lies.
bool InsidePanel(const State& s, float x, float y) {
    return s.ox <= x && x < s.ox + W * s.k && s.oy <= y && y < s.oy + H * s.k;
}

bool InsideUnits(const Rect& r, float u, float v) {
    return r.l <= u && u < r.r && r.t <= v && v < r.b;
}

// Hiding or spray mode lets go of everything held, so that the runtime never sees a button stuck.
void ReleaseHeld(State& s) {
    // Only levels are cleared. A swipe, mode, recentre or hints request not yet read stays queued.
    s.out.options = s.out.click = s.out.touch = s.out.two = 0;
    s.out.left = s.out.right = s.out.both = s.out.centre = 0;
    s.pressed = -1;
    s.held = 0;
    s.dragging = false;
    s.touch = false;
}

// Maps a screen position to 0..1 across the touch area; clamping keeps the finger on the border
// when a drag leaves it. With k = 1 and ox = 100 the area spans 112 to 508, so x = 310 gives 0.5.
void set_finger(State& s, float x, float y, u16 modifiers) {
    const float x0 = s.ox + PAD_X * s.k, y0 = s.oy + PAD_Y * s.k;
    const float x1 = s.ox + (PAD_X + PAD_W) * s.k, y1 = s.oy + (PAD_Y + PAD_H) * s.k;
    s.out.x = std::clamp((x - x0) / (x1 - x0), 0.0f, 1.0f);
    s.out.y = std::clamp((y - y0) / (y1 - y0), 0.0f, 1.0f);
    s.out.two = (modifiers & (Platform::KeyMod::LeftShift | Platform::KeyMod::RightShift)) != 0 ? 1 : 0;
}

// Called with down and later up for the same button. Level buttons follow both; the rest act on
// down alone.
void press(State& s, int b, bool down) {
    const int v = down ? 1 : 0;
    switch (b) {
    case B_TAB_TOUCH:
    case B_TAB_SPRAY:
        if (down) {
            s.tab = b == B_TAB_SPRAY ? 1 : 0;
        }
        break;
    case B_LEFT:
        s.out.left = v;
        break;
    case B_BOTH:
        s.out.both = v;
        break;
    case B_RIGHT:
        s.out.right = v;
        break;
    case B_CLICK:
        s.out.centre = v;
        break;
    case B_OPTIONS:
        s.out.options = v;
        break;
    default:
        if (!down) {
            break;
        }
        if (b >= B_UP && b <= B_SWRIGHT) {
            s.out.swipe = b - B_UP;
        } else if (b == B_MOUSE) {
            // This is only a request to the reader; s.mode stays as it is until
            // kel_gpu_pad_panel_mode is called.
            s.out.mode = 1;
        } else if (b == B_SPRAY) {
            s.out.mode = 2;
        } else if (b == B_RECENTRE) {
            // The limits lie halfway between steps of 0.1, so rounding cannot allow an extra one:
            // 0.3 still drops to 0.2 and 1.9 still rises to 2.0, then it stops.
            s.out.recentre = 1;
        } else if (b == B_LESS && s.out.sensitivity > 0.25f) {
            s.out.sensitivity -= 0.1f;
        } else if (b == B_MORE && s.out.sensitivity < 1.95f) {
            s.out.sensitivity += 0.1f;
        } else if (b == B_HINTS) {
            s.hints = (s.hints + 1) % 3;
            s.out.hints = s.hints;
        }
        break;
    }
}

// Auto hints show a mode's full caption the first three times the mode is entered; the counts
// live in a small text file so that they outlast the run.
void BeginHint(State& s, int index) {
    s.acted = false;
    s.entered = Clock::now();
    s.buttons = ~0u;
    if (s.hints != 0) {
        s.full = s.hints == 1;
        return;
    }
    int counts[2] = {0, 0};
    const std::string path = HintsFile();
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        // A partial match may have filled the first count already, so both are reset.
        if (std::fscanf(f, "touchpad %d spray %d", &counts[0], &counts[1]) != 2) {
            counts[0] = counts[1] = 0;
        }
        std::fclose(f);
    }
    int& count = counts[index - 1];
    // Stored counts 0, 1 and 2 give the full caption and become 1, 2 and 3; the fourth entry reads
    // 3 and leaves the file alone.
    s.full = count <= 2;
    if (s.full) {
        ++count;
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "touchpad %d spray %d\n", counts[0], counts[1]);
            std::fclose(f);
        }
    }
}

// A hint begins only when the kind changes, so repeating a mode, or moving between 1 and 4, does
// not use up another counted showing.
void EnterMode(State& s, int m) {
    s.mode = m;
    if (m == 2) {
        ReleaseHeld(s);
        s.tab = 1;
        if (s.kind == 2) {
            return;
        }
        s.kind = 2;
        BeginHint(s, 2);
        return;
    }
    const int kind = (m == 1 || m == 4) ? 1 : 0;
    if (kind == s.kind) {
        return;
    }
    s.kind = kind;
    if (kind != 0) {
        BeginHint(s, 1);
    }
}

} // namespace

Rect base_rect(int b) {
    if (b >= B_LEFT && b <= B_SWRIGHT) {
        // Four columns 101 units apart and rows 38 apart. B_UP is four after B_LEFT, so column 0,
        // row 1: {12, 316, 105, 346}.
        const int c = (b - B_LEFT) % 4, r = (b - B_LEFT) / 4;
        const float l = 12.0f + 101.0f * float(c), t = 278.0f + 38.0f * float(r);
        return {l, t, l + 93.0f, t + 30.0f};
    }
    return b >= 0 && b < B_COUNT ? kFixed[b] : Rect{};
}

std::string HintsFile() {
    const char* dir = std::getenv("KEL_USER_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) + "/hints-seen" : "hints-seen";
}

bool OnEvent(const Platform::Event& event) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    if (!s.shown || s.mode == 2 || !(s.k > 0.0f)) {
        return false;
    }
    using Platform::EventType;
    const bool left = event.button == Platform::MouseButton::Left;
    const bool right = event.button == Platform::MouseButton::Right;
    switch (event.type) {
    case EventType::MouseMotion:
        s.px = event.x;
        s.py = event.y;
        if (s.dragging) {
            s.ox += s.px - s.drag_x;
            s.oy += s.py - s.drag_y;
            s.drag_x = s.px;
            s.drag_y = s.py;
        }
        if (s.touch) {
            set_finger(s, s.px, s.py, event.modifiers);
        }
        s.over = InsidePanel(s, s.px, s.py);
        // A touch, drag or press that began on the panel keeps consuming motion after the pointer
        // leaves it.
        return s.over || s.touch || s.dragging || s.pressed >= 0;
    case EventType::MouseButtonDown: {
        if (!left && !right) {
            return s.over;
        }
        s.px = event.x;
        s.py = event.y;
        if (!InsidePanel(s, s.px, s.py)) {
            s.over = false;
            return false;
        }
        // Counts accepted left and right presses, including those that hit nothing, so that their
        // releases are consumed too.
        ++s.held;
        s.over = true;
        const float u = (s.px - s.ox) / s.k, v = (s.py - s.oy) / s.k;
        if (s.tab == 0 && InsideUnits({PAD_X, PAD_Y, PAD_X + PAD_W, PAD_Y + PAD_H}, u, v)) {
            s.touch = true;
            s.out.touch = 1;
            set_finger(s, s.px, s.py, event.modifiers);
            if (right) {
                s.out.click = 1;
            }
            return true;
        }
        if (!left) {
            return true;
        }
        // Buttons are tried before the title bar, since B_CLOSE lies inside it and would otherwise
        // start a drag.
        for (int b = 0; b < B_COUNT; ++b) {
            if (!Visible(s, b) || !InsideUnits(base_rect(b), u, v)) {
                continue;
            }
            if (b == B_CLOSE) {
                s.shown = false;
                ReleaseHeld(s);
            } else {
                press(s, b, true);
                s.pressed = b;
            }
            return true;
        }
        if (v < TITLE) {
            s.dragging = true;
            s.drag_x = s.px;
            s.drag_y = s.py;
        }
        return true;
    }
    case EventType::MouseWheel:
        return s.over;
    case EventType::MouseButtonUp:
        if ((!left && !right) || s.held <= 0) {
            return false;
        }
        --s.held;
        if (right) {
            s.out.click = 0;
        } else if (s.pressed >= 0) {
            press(s, s.pressed, false);
            s.pressed = -1;
            s.dragging = false;
        } else {
            s.dragging = false;
        }
        // The finger lifts with the last button: with left and right down, releasing right ends
        // the click but the touch lasts until left is up.
        if (s.held == 0) {
            s.touch = false;
            s.out.click = s.out.touch = s.out.two = 0;
        }
        return true;
    default:
        return false;
    }
}

bool Shown() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return s.shown;
}

void Place(float width, float height) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    if (s.shown) {
        PlaceLocked(s, width, height);
    }
}

void PlaceLocked(State& s, float width, float height) {
    s.k = overlay::PanelScale(height);
    if (!s.placed) {
        s.placed = true;
        // The panel is 420 units wide, so 448 leaves a 28-unit margin on the right. Later calls
        // keep the dragged position and only rescale and confine it.
        s.ox = width - 448.0f * s.k;
        s.oy = 56.0f * s.k;
    }
    overlay::KeepInside(s.ox, s.oy, W * s.k, H * s.k, width, height);
}

Placement CurrentPlacement() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return {s.ox, s.oy, s.k};
}

HintState CurrentHints() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return {s.hints, s.kind, s.full};
}

} // namespace kel::pad_ui

extern "C" void kel_gpu_pad_panel_toggle(void) {
    auto& s = kel::pad_ui::S();
    std::scoped_lock lock{s.mutex};
    s.shown = !s.shown;
    if (!s.shown) {
        kel::pad_ui::ReleaseHeld(s);
    }
}

extern "C" void kel_gpu_pad_panel_report(const PadLive* live) {
    if (live == nullptr) {
        return;
    }
    auto& s = kel::pad_ui::S();
    std::scoped_lock lock{s.mutex};
    s.live = *live;
}

extern "C" void kel_gpu_pad_panel_read(PadPanel* panel) {
    if (panel == nullptr) {
        return;
    }
    auto& s = kel::pad_ui::S();
    std::scoped_lock lock{s.mutex};
    *panel = s.out;
    // Resetting the one-shots delivers each at most once; levels and sensitivity persist. Two
    // swipes between reads leave just the later one.
    s.out.hints = s.out.swipe = s.out.mode = -1;
    s.out.recentre = 0;
}

extern "C" void kel_gpu_pad_panel_mode(int mode) {
    auto& s = kel::pad_ui::S();
    std::scoped_lock lock{s.mutex};
    kel::pad_ui::EnterMode(s, mode);
}

extern "C" int kel_gpu_pad_panel_covers(void) {
    auto& s = kel::pad_ui::S();
    std::scoped_lock lock{s.mutex};
    return s.shown && s.mode != 2 && s.over ? 1 : 0;
}
