/*
 * Turns window events into actions on the menu panel and queues the resulting setting changes for
 * the runtime program. OnEvent toggles the panel with F1, drags it by its title strip and, when a
 * button is released where it was pressed, calls press, which changes FSR 3 at once and appends a
 * key and value to the queue. kel_gpu_menu_take removes these pairs, oldest first. PlaceLocked has
 * to run once with the menu shown before OnEvent accepts pointer events. Entry points that touch
 * the state lock its mutex, and helpers given a State rely on that lock.
 */
#include "gpu/ingame_menu.h"

#include "gpu/ingame_menu_state.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "gpu/fsr_upscale.h"
#include "gpu/overlay_panel.h"

namespace kel::menu_ui {

State& S() {
    static State state;
    return state;
}

namespace {

// Indexed by Button, so the rows must keep the enum's order.
constexpr Rect kButtons[B_COUNT] = {
    {424, 3, 454, 27},    // B_CLOSE
    {348, 74, 448, 104},  // B_FSR
    {308, 112, 348, 142}, // B_SHARP_DOWN
    {408, 112, 448, 142}, // B_SHARP_UP
    {348, 150, 448, 180}, // B_FG
};


int hit_button(const State& s, float x, float y) {
    for (int b = 0; b < B_COUNT; ++b) {
        if (inside(screen_rect(s, kButtons[b]), x, y)) {
            return b;
        }
    }
    return kNoButton;
}

// Sharpening moves in steps of ten, snapping a level in between to the step below it first.
int NextSharpness(int current, bool up) {
    // 47 steps down to 40 or up to 50, and 40 steps down to 30. The clamp keeps 100 from reaching
    // 110 and 0 from reaching -10.
    const int below = current - current % 10;
    int next = up ? below + 10 : (current % 10 != 0 ? below : below - 10);
    return std::clamp(next, 0, 100);
}

void press(State& s, int button) {
    switch (button) {
    case B_CLOSE:
        s.shown = false;
        break;
    case B_FSR: {
        const bool on = !fsr::Enabled();
        fsr::SetEnabled(on);
        s.changes.emplace_back("fsr_aa", on ? "on" : "off");
        break;
    }
    case B_SHARP_DOWN:
    case B_SHARP_UP: {
        const int current = fsr::Sharpness();
        const int next = NextSharpness(current, button == B_SHARP_UP);
        // At either end of the range the level stays the same and nothing is queued.
        if (next != current) {
            fsr::SetSharpness(next);
            s.changes.emplace_back("fsr_sharpness", std::to_string(next));
        }
        break;
    }
    case B_FG:
        // With FSR off a click here changes nothing, matching the greyed "needs FSR" button that
        // DrawPanel shows.
        if (fsr::Enabled()) {
            const bool on = !fsr::FgEnabled();
            fsr::SetFgEnabled(on);
            s.changes.emplace_back("frame_generation", on ? "on" : "off");
        }
        break;
    default:
        break;
    }
}

} // namespace

Rect screen_rect(const State& s, const Rect& r) {
    return {s.ox + r.l * s.k, s.oy + r.t * s.k, s.ox + r.r * s.k, s.oy + r.b * s.k};
}

Rect panel_rect(const State& s) {
    return {s.ox, s.oy, s.ox + W * s.k, s.oy + H * s.k};
}

bool inside(const Rect& rect, float x, float y) {
    // The right and bottom edges are excluded, so rectangles that share an edge never both claim a
    // point.
    return rect.l <= x && x < rect.r && rect.t <= y && y < rect.b;
}

Rect base_rect(int button) {
    // Any other number, kNoButton included, gives an empty rectangle that contains no point.
    return button >= 0 && button < B_COUNT ? kButtons[button] : Rect{0, 0, 0, 0};
}

bool OnEvent(const Platform::Event& event) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    using Platform::EventType;
    if (event.type == EventType::KeyDown) {
        if (event.key != Platform::Key::F1 || event.repeat) {
            return false; // the game keeps every other key, also while the menu is shown
        }
        // A press or drag under way is dropped, so a release arriving after the menu is reopened
        // cannot trigger the old button.
        s.pressed = kNoButton;
        s.dragging = false;
        s.shown = !s.shown;
        std::fprintf(stderr, "MENU visible=%d\n", s.shown ? 1 : 0);
        return true;
    }
    // Before its first drawn frame the panel has no place on the screen to take the pointer from.
    if (!s.shown || !s.placed) {
        return false;
    }
    const float x = event.x;
    const float y = event.y;
    switch (event.type) {
    case EventType::MouseMotion:
        if (s.dragging) {
            s.ox = x - s.drag_x;
            s.oy = y - s.drag_y;
        }
        s.hover = hit_button(s, x, y);
        return s.dragging || inside(panel_rect(s), x, y);
    case EventType::MouseButtonDown:
        if (!inside(panel_rect(s), x, y)) {
            return false;
        }
        if (event.button != Platform::MouseButton::Left) {
            return true;
        }
        s.pressed = hit_button(s, x, y);
        // The close button also lies in the title strip, so a drag starts only where no button was
        // hit.
        if (s.pressed == kNoButton && y < s.oy + TITLE * s.k) {
            s.dragging = true;
            // The grab point stays under the pointer: grabbed at 150 with ox 100, drag_x is 50,
            // and moving to 180 puts ox at 130.
            s.drag_x = x - s.ox;
            s.drag_y = y - s.oy;
        }
        return true;
    case EventType::MouseButtonUp:
        if (s.pressed != kNoButton) {
            // Sliding off the button before releasing cancels the click.
            if (hit_button(s, x, y) == s.pressed) {
                press(s, s.pressed);
            }
            s.pressed = kNoButton;
            s.dragging = false;
            return true;
        }
        if (s.dragging) {
            s.dragging = false;
            return true;
        }
        return inside(panel_rect(s), x, y);
    default:
        return false;
    }
}

bool Shown() {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    return s.shown;
}

void Place(float display_width, float display_height) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    if (s.shown) {
        PlaceLocked(s, display_width, display_height);
    }
}

// The caller holds the mutex, which is not recursive; Draw comes here directly because it already
// has the lock.
void PlaceLocked(State& s, float display_width, float display_height) {
    s.k = overlay::PanelScale(display_height);
    if (!s.placed) {
        s.placed = true;
        s.ox = 28.0f * s.k;
        s.oy = 56.0f * s.k;
    }
    overlay::KeepInside(s.ox, s.oy, W * s.k, H * s.k, display_width, display_height);
}

} // namespace kel::menu_ui

extern "C" int kel_gpu_menu_shown(void) {
    return kel::menu_ui::Shown() ? 1 : 0;
}

// Yields 1 with a change and 0 when none waits. A null or zero-sized buffer is skipped, yet the
// change is still removed; text too long for its buffer is cut and terminated.
extern "C" int kel_gpu_menu_take(char* key, uint64_t key_size, char* value, uint64_t value_size) {
    auto& s = kel::menu_ui::S();
    std::scoped_lock lock{s.mutex};
    if (s.changes.empty()) {
        return 0;
    }
    const auto& [k, v] = s.changes.front();
    if (key != nullptr && key_size != 0) {
        std::snprintf(key, key_size, "%s", k.c_str());
    }
    if (value != nullptr && value_size != 0) {
        std::snprintf(value, value_size, "%s", v.c_str());
    }
    // The names k and v refer into the front entry, so it is removed only after both copies.
    s.changes.pop_front();
    return 1;
}
