// Keyboard and mouse emulation inside each pad read: keys become buttons, sticks, triggers and touches;
// the mouse is off, a touchpad finger, a tilted controller for the spray can, or the right stick.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gpu.h"
#include "services/pad_panel.h"
#include "services/pad_state.h"
#include "settings/settings.h"

namespace pad_service {

namespace {

namespace Key = Platform::Scancode;
namespace Mouse = Platform::MouseButton;

// Applies keyboard, mouse and panel input to the record being built, in two steps per read.
// emulate_input handles keys, measures mouse motion and carries out panel requests; emulate_modes
// then settles the mode and spends that motion as controller tilt or right stick, with a running
// swipe written last. The shared emulation state holds the motion between the steps and the modes
// to go back to. Mode changes go through set_mouse_mode, so a mode starts without leftovers. The
// read path runs with the pad lock already held, while the accessors near the end take it
// themselves.
enum Mode : int { kOff = 0, kTouchpad = 1, kSpray = 2, kAim = 3 };

// Pairs a key with the bit it adds to the buttons; keys add to what the gamepad pressed and don't
// clear anything.
struct KeyButton {
    int key;
    std::uint32_t bit;
};
constexpr KeyButton kKeys[] = {
    {Key::Space, Button::Cross}, {Key::LeftShift, Button::Circle}, {Key::F, Button::Square},
    {Key::E, Button::Triangle},  {Key::Q, Button::L1},             {Key::R, Button::R1},
    {Key::LeftCtrl, Button::L3}, {Key::M, Button::R3},             {Key::Escape, Button::Options},
    {Key::Up, Button::Up},       {Key::Right, Button::Right},      {Key::G, Button::Down},
    {Key::Left, Button::Left},
};

// Keys that push a stick byte to one end; a later key of a pair wins.
struct KeyStick {
    int key;
    int axis; // 0 lx, 1 ly, 2 rx, 3 ry
    std::uint8_t value;
};
constexpr KeyStick kStickKeys[] = {
    {Key::A, 0, 0}, {Key::D, 0, 255}, {Key::W, 1, 0}, {Key::S, 1, 255},
    {Key::J, 2, 0}, {Key::L, 2, 255}, {Key::I, 3, 0}, {Key::K, 3, 255},
};

// The index is the swipe direction: up, down, left, right.
constexpr int kSwipeKeys[4] = {Key::Key1, Key::Key2, Key::Key3, Key::Key4};
// F6 (touchpad), F7 (spray), F5 (panel), F4 (aim), in the order of Emulation::mode_keys.
constexpr int kModeKeys[4] = {Key::F6, Key::F7, Key::F5, Key::F4};

// Swipes are timed with the read's timestamp in microseconds, so one lasts 0.45 s.
constexpr std::uint64_t kSwipeUs = 450000;
// Just under half a second on the input clock. Spraying counts as going on for this long after the
// last sighting.
constexpr std::uint64_t kGraffitiNs = 499999999;
constexpr float kTwoPi = 6.2831855f;

// Both tables are indexed by Mode, so a mode passed to set_mouse_mode must lie in 0 to 3.
const char* const kModeNames[4] = {"off", "touchpad", "spray", "aim"};
const char* const kTitleSuffix[4] = {"", "  [touchpad: mouse]", "  [spray: mouse]", "  [aim: mouse]"};

Emulation& e = emulation;

std::uint8_t* stick_byte(PadData* data, int axis) {
    std::uint8_t* bytes[4] = {&data->lx, &data->ly, &data->rx, &data->ry};
    return bytes[axis];
}

// Left uses finger slot 0 and right slot 1, so both can be down at once, as F8 does. The centre
// press shares slot 0 with left.
void press_left(Frame& frame) {
    touch(frame, 0, kLeftX, kTouchY);
    frame.data->buttons |= Button::Touchpad;
}

void press_right(Frame& frame) {
    touch(frame, 1, kRightX, kTouchY);
    frame.data->buttons |= Button::Touchpad;
}

void press_centre(Frame& frame) {
    touch(frame, 0, kCentreX, kTouchY);
    frame.data->buttons |= Button::Touchpad;
}

float clamp(float v, float low, float high) {
    return v < low ? low : v > high ? high : v;
}

// Positions beyond either side are pinned to the edge, which keeps a drag outside the window on
// the touchpad.
std::uint16_t scaled(float v, std::uint16_t scale) {
    return static_cast<std::uint16_t>(clamp(v, 0.0f, 1.0f) * scale);
}

// True only in the read where a key goes down. It also stores the current state, so it has to be
// called on each focused read, not just when the answer is wanted.
bool edge(bool down, bool* was) {
    const bool pressed = down && !*was;
    *was = down;
    return pressed;
}

// Held keys overwrite stick and trigger bytes from the gamepad, while buttons are added. The mode
// keys come after that and act once per press.
void keyboard(Frame& frame, const Platform::KeyboardMouse& input) {
    PadData* data = frame.data;
    const bool* keys = input.keys;
    for (const KeyStick& k : kStickKeys) {
        if (keys[k.key]) {
            *stick_byte(data, k.axis) = k.value;
        }
    }
    for (const KeyButton& k : kKeys) {
        if (keys[k.key]) {
            data->buttons |= k.bit;
        }
    }
    if (keys[Key::U]) {
        data->l2 = 255;
    }
    if (keys[Key::O]) {
        data->r2 = 255;
    }
    if (keys[Key::Z] || keys[Key::Tab]) {
        press_left(frame);
    }
    if (keys[Key::X]) {
        press_right(frame);
    }
    if (keys[Key::F8]) {
        press_left(frame);
        press_right(frame);
    }
    if (keys[Key::T]) {
        press_centre(frame);
    }
    for (int d = 0; d < 4; ++d) {
        if (edge(keys[kSwipeKeys[d]], &e.swipe_keys[d])) {
            start_swipe(frame, d);
        }
    }
    void* window = input.focus;
    if (edge(keys[kModeKeys[0]], &e.mode_keys[0])) {
        // Only off and aim are remembered as the mode to return to. From aim, F6, F7 and F7 again
        // give touchpad, spray and then aim, because going from touchpad to spray leaves back
        // alone.
        if (e.mouse_mode == kOff || e.mouse_mode == kAim) {
            e.back = e.mouse_mode;
            set_mouse_mode(kTouchpad, window);
        } else {
            set_mouse_mode(e.mouse_mode == kTouchpad ? e.back : kTouchpad, window);
        }
    }
    const bool hold = keys[Key::LeftAlt];
    if (hold && !e.hold_was && e.mouse_mode != kTouchpad) {
        e.hold_back = e.mouse_mode;
        // Set before the mode change, since set_mouse_mode reads it to tell the panel that the
        // touchpad is only held.
        e.hold_active = true;
        set_mouse_mode(kTouchpad, window);
    } else if (!hold && e.hold_was && e.hold_active) {
        e.hold_active = false;
        // Releasing Alt goes back only if the touchpad is still the mode; a mode chosen during the
        // hold stays.
        if (e.mouse_mode == kTouchpad) {
            set_mouse_mode(e.hold_back, window);
        }
    }
    e.hold_was = hold;
    if (edge(keys[kModeKeys[1]], &e.mode_keys[1])) {
        if (e.mouse_mode == kOff || e.mouse_mode == kAim) {
            e.back = e.mouse_mode;
            set_mouse_mode(kSpray, window);
        } else {
            set_mouse_mode(e.mouse_mode == kSpray ? e.back : kSpray, window);
        }
    }
    // Negative until the first focused read, which turns aim on unless mouse_aim starts with '0'.
    // A mode already chosen in this read is left alone.
    if (e.aim_default < 0) {
        const char* aim = settings_get("mouse_aim");
        e.aim_default = aim != nullptr && aim[0] == '0' ? 0 : 1;
        if (e.aim_default == 1 && e.mouse_mode == kOff) {
            set_mouse_mode(kAim, window);
        }
    }
    if (edge(keys[kModeKeys[3]], &e.mode_keys[3])) {
        set_mouse_mode(e.mouse_mode == kAim ? kOff : kAim, window);
    }
    if (edge(keys[kModeKeys[2]], &e.mode_keys[2])) {
        pad_panel_toggle(window);
    }
}

// Keys released while unfocused would go unseen, so their remembered states are cleared. Dropping
// the anchor keeps the pointer's position on return from being taken as motion.
void lose_focus() {
    e.swipe_direction = -1;
    e.mouse_touch = false;
    e.mouse_anchored = false;
    for (bool& key : e.mode_keys) {
        key = false;
    }
    for (bool& key : e.swipe_keys) {
        key = false;
    }
    e.hold_was = false;
}

void mouse(Frame& frame, const Platform::KeyboardMouse& input) {
    // Motion belongs to one read only, so it is cleared even when the mouse is off.
    e.motion[0] = e.motion[1] = 0.0f;
    if (e.mouse_mode == kOff || input.width <= 0 || input.height <= 0) {
        return;
    }
    const int x = input.mouse_x;
    const int y = input.mouse_y;
    const std::uint32_t buttons = input.buttons;
    if (e.mouse_mode == kTouchpad) {
        const bool covered = pad_panel_covers() != 0;
        const bool inside = x >= 0 && y >= 0 && x < input.width && y < input.height;
        const bool held = (buttons & (Mouse::Left | Mouse::Right)) != 0;
        // A touch has to begin inside the window, but once down it may be dragged outside and
        // follows along the edge. A covering panel ends it.
        if (!covered && held && (inside || e.mouse_touch)) {
            e.mouse_touch = true;
            touch(frame, 0, scaled((static_cast<float>(x) + 0.5f) / static_cast<float>(input.width), kTouchWidth),
                  scaled((static_cast<float>(y) + 0.5f) / static_cast<float>(input.height), kTouchHeight));
            // The left button only touches; the right one touches and clicks.
            if (buttons & Mouse::Right) {
                frame.data->buttons |= Button::Touchpad;
            }
        } else {
            e.mouse_touch = false;
        }
        if (!covered && (buttons & (Mouse::Middle | Mouse::Side1 | Mouse::Side2)) != 0) {
            frame.data->r2 = 255;
        }
        return;
    }
    const float centre_x = static_cast<float>(input.width / 2);
    const float centre_y = static_cast<float>(input.height / 2);
    // Motion is the distance from the centre, where the pointer was put last time. In a window
    // 1280 wide, a pointer at 652 gives 12 and is moved back to 640. The first read after a mode
    // change only sets the anchor, so no jump is reported.
    if (e.mouse_anchored) {
        e.motion[0] = static_cast<float>(x) - e.mouse_anchor_x;
        e.motion[1] = static_cast<float>(y) - e.mouse_anchor_y;
    }
    e.mouse_anchored = true;
    e.mouse_anchor_x = centre_x;
    e.mouse_anchor_y = centre_y;
    if (static_cast<float>(x) != centre_x || static_cast<float>(y) != centre_y) {
        Platform::WarpMouse(input.focus, input.width / 2, input.height / 2);
    }
    float dx = 0.0f;
    float dy = 0.0f;
    // When the panel supplies raw motion, it replaces the pointer distance and is not added to it.
    if (pad_panel_raw(&dx, &dy) != 0) {
        e.motion[0] = dx;
        e.motion[1] = dy;
    }
    // The middle button recentres the simulated controller.
    if (e.mouse_mode == kSpray && (buttons & Mouse::Middle) != 0) {
        e.spray[0] = e.spray[1] = 0.0f;
    }
}

void panel_requests(Frame& frame) {
    PadPanel panel;
    pad_panel_read(&panel);
    PadData* data = frame.data;
    e.panel_sensitivity = panel.sensitivity;
    if (panel.touch) {
        touch(frame, 0, scaled(panel.x, kTouchWidth), scaled(panel.y, kTouchHeight));
        if (panel.two) {
            // The second finger mirrors the first: x at 0.3 puts it at 0.7 on the same height.
            touch(frame, 1, scaled(1.0f - panel.x, kTouchWidth), scaled(panel.y, kTouchHeight));
        }
    }
    if (panel.left || panel.both) {
        press_left(frame);
    }
    if (panel.right || panel.both) {
        press_right(frame);
    }
    if (panel.centre) {
        press_centre(frame);
    }
    if (panel.click) {
        data->buttons |= Button::Touchpad;
        // A click needs a finger to go with it, so one is placed in the centre if nothing else is
        // touching.
        if (!frame.down[0] && !frame.down[1]) {
            touch(frame, 0, kCentreX, kTouchY);
        }
    }
    if (panel.options) {
        data->buttons |= Button::Options;
    }
    // Values outside the range mean no request; mode and hints below work the same way.
    if (panel.swipe >= 0 && panel.swipe <= 3) {
        start_swipe(frame, panel.swipe);
    }
    if (panel.mode >= 0 && panel.mode <= 3) {
        // Choosing the active mode again leaves it for the remembered one, as the F6 and F7 keys
        // do.
        if (panel.mode == e.mouse_mode) {
            set_mouse_mode(e.back, e.game_window);
        } else {
            if (e.mouse_mode == kOff || e.mouse_mode == kAim) {
                e.back = e.mouse_mode;
            }
            set_mouse_mode(panel.mode, e.game_window);
        }
    }
    if (panel.recentre) {
        e.spray[0] = e.spray[1] = 0.0f;
    }
    if (panel.hints >= 0 && panel.hints <= 2) {
        static const char* const kHints[3] = {"auto", "always", "off"};
        settings_set("hints", kHints[panel.hints]);
        save_setting("hints", kHints[panel.hints]);
    }
}

// Rotates v by the unit quaternion q = (x, y, z, w).
void rotate(const float q[4], const float v[3], float out[3]) {
    // Computes t = 2 (q x v) and then v + w t + q x t, which equals the full quaternion product
    // for a unit q only.
    const float tx = 2.0f * (q[1] * v[2] - q[2] * v[1]);
    const float ty = 2.0f * (q[2] * v[0] - q[0] * v[2]);
    const float tz = 2.0f * (q[0] * v[1] - q[1] * v[0]);
    out[0] = v[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
    out[1] = v[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
    out[2] = v[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
}

// Quaternion product a b: used as a rotation, b acts first and then a.
void multiply(const float a[4], const float b[4], float out[4]) {
    out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// The simulated controller tilted by yaw and pitch, its angular velocity and the gravity it feels.
} // namespace

// Moves the simulated controller by dx and dy, then writes the orientation, turning rate and
// gravity such a controller would report. The three must agree, so all come from the same q.
void pad_spray_step(PadData* data, float dx, float dy, float dt, bool shake, double seconds) {
    const float yaw0 = e.spray[0];
    const float pitch0 = e.spray[1];
    // One unit of motion turns 0.0008 rad, so 100 units give 0.08 until the limit of 0.7. Pitch
    // subtracts dy because window y grows downwards.
    e.spray[0] = clamp(yaw0 + dx * 0.0008f, -0.7f, 0.7f);
    e.spray[1] = clamp(pitch0 - dy * 0.0008f, -0.5f, 0.5f);
    const float yaw = e.spray[0];
    const float pitch = e.spray[1];
    const float ry[4] = {0.0f, std::sin(-yaw / 2.0f), 0.0f, std::cos(-yaw / 2.0f)};
    const float rx[4] = {std::sin(pitch / 2.0f), 0.0f, 0.0f, std::cos(pitch / 2.0f)};
    // A quarter turn about z that is applied first, so the controller is held on its side before
    // pitch and yaw tilt it.
    const float rz[4] = {0.0f, 0.0f, 0.70710677f, 0.70710677f};
    float yx[4];
    multiply(ry, rx, yx);
    float q[4];
    multiply(yx, rz, q);
    for (int i = 0; i < 4; ++i) {
        data->orientation[i] = q[i];
    }
    float world[3] = {};
    // The first step after a mode change has dt 0 and reports no rotation. The rate uses the
    // clamped angles, so pushing against a limit gives none either.
    if (dt > 0.0f) {
        const float dpitch = pitch - pitch0;
        const float dyaw = yaw - yaw0;
        world[0] = std::cos(yaw) * dpitch / dt;
        world[1] = -dyaw / dt;
        world[2] = std::sin(yaw) * dpitch / dt;
    }
    // The conjugate turns world directions into the controller's own axes. At zero yaw and pitch,
    // up comes out as (1, 0, 0), so gravity rests on x.
    const float conjugate[4] = {-q[0], -q[1], -q[2], q[3]};
    rotate(conjugate, world, data->angular);
    const float up[3] = {0.0f, 1.0f, 0.0f};
    rotate(conjugate, up, data->acceleration);
    if (shake) {
        // 37.699 is 12 pi, six shakes a second. The phase follows the timestamp in double
        // precision, so it runs on smoothly between reads.
        const double phase = seconds * 37.699111842;
        data->acceleration[0] += static_cast<float>(1.6 * std::sin(phase));
        data->angular[2] += static_cast<float>(4.0 * std::cos(phase));
    }
}

namespace {

// Seconds since the last mode step: 0 right after a mode change and at most 0.1, so a long pause
// can't cause a leap. Spray and aim share the tick, as only one of them runs in a read.
float step_seconds(std::uint64_t timestamp) {
    float dt = e.spray_tick != 0 ? static_cast<float>(timestamp - e.spray_tick) / 1000000.0f : 0.0f;
    e.spray_tick = timestamp;
    return dt < 0.1f ? dt : 0.1f;
}

// Turns a stick byte into mouse-like motion with a dead zone of 0.15 and a squared curve. Full
// right, 255, moves 1000 units a second, or 16 in 0.016 s; a centred 128 gives 0.
float stick_axis(std::uint8_t byte, float dt) {
    const float v = (static_cast<float>(byte) - 127.5f) / 127.5f;
    const float m = std::fabs(v) < 0.15f ? 0.0f : (std::fabs(v) - 0.15f) / 0.85f;
    return std::copysign(m * m * 1000.0f * dt, v);
}

void spray(Frame& frame, const Platform::KeyboardMouse& input) {
    PadData* data = frame.data;
    const float dt = step_seconds(frame.timestamp);
    float f = e.panel_sensitivity;
    // Either Shift key slows the aim to about a third for fine work.
    if (input.focus != nullptr && (input.keys[Key::LeftShift] || input.keys[Key::RightShift])) {
        f *= 0.35f;
    }
    const std::uint32_t buttons = input.focus != nullptr ? input.buttons : 0;
    bool paint = false;
    bool shake = false;
    // A button already held on entering spray mode neither paints nor shakes until left and right
    // are both up. Losing focus counts as up.
    if (e.spray_wait_release) {
        if ((buttons & (Mouse::Left | Mouse::Right)) == 0) {
            e.spray_wait_release = false;
        }
    } else {
        paint = (buttons & Mouse::Left) != 0;
        shake = (buttons & Mouse::Right) != 0;
    }
    float dx = e.motion[0] + stick_axis(data->rx, dt);
    float dy = e.motion[1] + stick_axis(data->ry, dt);
    // The right stick has been spent on tilting, so it is centred for the game. L2 likewise
    // becomes the shake and is cleared before read_locked derives its button bit.
    data->rx = data->ry = 128;
    if (data->l2 > 30) {
        shake = true;
    }
    data->l2 = 0;
    pad_spray_step(data, dx * f, dy * f, dt, shake, static_cast<double>(frame.timestamp) / 1e6);
    if (paint) {
        data->r2 = 255;
    }
}

float aim_scale() {
    // Motion units per second that mean full deflection, worked out once and kept. A sensitivity
    // of 200 gives 1200, so less motion is needed; a missing, unreadable or non-positive one gives
    // 2400.
    if (e.aim_scale < 0.0f) {
        const char* text = settings_get("mouse_sensitivity");
        const double sensitivity = text != nullptr ? std::strtod(text, nullptr) : 0.0;
        e.aim_scale = sensitivity > 0.0 ? static_cast<float>(2400.0 / (sensitivity / 100.0)) : 2400.0f;
    }
    return e.aim_scale;
}

} // namespace

void aim_motion(PadData* data, float dx, float dy, float dt) {
    const float motion[2] = {dx, dy};
    if (pad_look_direct) {
        // If nobody has collected the motion for more than two reads, the old sum is dropped. The
        // camera then doesn't swing by a pile of stale motion when collecting resumes.
        if (++e.look_unread > 2) {
            e.look[0] = e.look[1] = 0.0f;
        }
        e.look[0] += motion[0];
        e.look[1] += motion[1];
        return;
    }
    const float k = aim_scale();
    e.aim_time += dt;
    // Motion goes in as a debt that stick deflection pays off over time, so a quick flick too
    // large for one step is spread over later reads.
    e.aim_debt[0] += motion[0];
    e.aim_debt[1] += motion[1];
    // Reads closer together than 4 ms are pooled, because dividing by a tiny time gives erratic
    // deflections. Until then the last output is repeated.
    if (e.aim_time >= 0.004f) {
        for (int i = 0; i < 2; ++i) {
            // The share of full deflection needed to pay the debt now. With k 2400, 19.2 units
            // over 16 ms is 19.2 / 38.4 = 0.5.
            const float s = clamp(e.aim_debt[i] / (e.aim_time * k), -1.0f, 1.0f);
            // What this step pays is taken off, and the remainder is capped at a quarter second of
            // full deflection, 600 units at the default scale. The camera therefore stops soon
            // after the hand does.
            e.aim_debt[i] = clamp(e.aim_debt[i] - k * s * e.aim_time, -0.25f * k, 0.25f * k);
            // Real movement starts at 0.03 so that it isn't lost near the centre, and tiny shares
            // count as none. A share of 0.5 becomes 0.515, byte 193.
            const float a = std::fabs(s) < 0.002f ? 0.0f : std::copysign(0.03f + 0.97f * std::fabs(s), s);
            e.aim_out[i] = static_cast<std::uint8_t>(std::nearbyint(a * 127.5f + 127.5f));
        }
        e.aim_time = 0.0f;
    }
    // 128 means the mouse has nothing to say on this axis, so the gamepad's or keyboard's value
    // stays.
    if (e.aim_out[0] != 128) {
        data->rx = e.aim_out[0];
    }
    if (e.aim_out[1] != 128) {
        data->ry = e.aim_out[1];
    }
}

namespace {

void aim(Frame& frame, const Platform::KeyboardMouse& input) {
    PadData* data = frame.data;
    const float dt = step_seconds(frame.timestamp);
    const bool focused = input.focus != nullptr;
    // Without focus the step still runs with zero motion, so the remaining debt is paid off and
    // the output returns to the centre.
    aim_motion(data, focused ? e.motion[0] : 0.0f, focused ? e.motion[1] : 0.0f, dt);
    if (focused) {
        if (input.buttons & Mouse::Left) {
            data->r2 = 255;
        }
        if (input.buttons & Mouse::Right) {
            data->l2 = 255;
        }
        if (input.buttons & Mouse::Middle) {
            data->buttons |= Button::R3;
        }
    }
}

// Draws one moving finger over whatever else touched the pad. It runs at the end of emulate_modes,
// so nothing there can overwrite it.
void swipe(Frame& frame) {
    if (e.swipe_direction < 0) {
        return;
    }
    const float g = static_cast<float>(frame.timestamp - e.swipe_started) / static_cast<float>(kSwipeUs);
    frame.down[1] = false;
    if (frame.timestamp - e.swipe_started >= kSwipeUs) {
        e.swipe_direction = -1;
        // The read that ends the swipe lifts the finger, so the game sees a release.
        frame.down[0] = false;
        return;
    }
    // A click during the stroke would turn the swipe into a press, so it is removed.
    frame.data->buttons &= ~Button::Touchpad;
    // The finger travels from 15% to 85% of the pad, or the reverse; halfway, at 225000
    // microseconds, both are at 0.5. Direction 0 uses backward because y grows downwards, so the
    // finger moves up.
    const float forward = clamp(0.15f + 0.7f * g, 0.0f, 1.0f);
    const float backward = clamp(0.85f - 0.7f * g, 0.0f, 1.0f);
    switch (e.swipe_direction) {
    case 0: touch(frame, 0, 959, static_cast<std::uint16_t>(backward * kTouchHeight)); break;
    case 1: touch(frame, 0, 959, static_cast<std::uint16_t>(forward * kTouchHeight)); break;
    case 2: touch(frame, 0, static_cast<std::uint16_t>(backward * kTouchWidth), 470); break;
    default: touch(frame, 0, static_cast<std::uint16_t>(forward * kTouchWidth), 470); break;
    }
}

} // namespace

// Switches the mode and clears the motion, tilt, anchor and timing of the previous one. The
// callers store the mode to return to before calling, as it is overwritten here.
void set_mouse_mode(int mode, void* window) {
    e.mouse_mode = mode;
    e.mouse_touch = false;
    e.mouse_anchored = false;
    e.spray_tick = 0;
    e.aim_debt[0] = e.aim_debt[1] = 0.0f;
    e.aim_time = 0.0f;
    e.look[0] = e.look[1] = 0.0f;
    e.spray[0] = e.spray[1] = 0.0f;
    e.aim_out[0] = e.aim_out[1] = 128;
    // The click that was down when spray began, perhaps on the panel, must not start painting.
    e.spray_wait_release = mode == kSpray;
    std::fprintf(stderr, "PAD_MOUSE mode=%s\n", kModeNames[mode]);
    // The panel gets 4 for a touchpad that lasts only while Alt is held.
    pad_panel_set_mode(mode == kTouchpad && e.hold_active ? 4 : mode);
    if (mode == kSpray) {
        float dx = 0.0f;
        float dy = 0.0f;
        pad_panel_raw(&dx, &dy);
    }
    if (window != nullptr) {
        // The title is read once, before any suffix is added, so suffixes replace each other
        // instead of piling up.
        if (!e.title_known) {
            const char* title = Platform::WindowTitle(window);
            std::snprintf(e.title, sizeof(e.title), "%s", title != nullptr ? title : "");
            e.title_known = true;
        }
        const std::string title = std::string(e.title) + kTitleSuffix[mode];
        Platform::SetWindowTitle(window, title.c_str());
    }
}

// Replaces a running swipe and starts its clock at this read. Forgetting slot 0 gives the stroke
// its own contact id even if a finger was already down.
void start_swipe(Frame& frame, int direction) {
    e.swipe_direction = direction;
    e.swipe_started = frame.timestamp;
    forget_contact_zero();
}

void emulate_input(Frame& frame, const Platform::KeyboardMouse& input) {
    if (input.focus != nullptr) {
        // Kept for mode changes that come from the panel, the menu or graffiti, when the window
        // may not have focus.
        e.game_window = input.focus;
        keyboard(frame, input);
        mouse(frame, input);
    } else {
        lose_focus();
        e.motion[0] = e.motion[1] = 0.0f;
    }
    // Runs with or without focus, after the keys, so the panel can still act when the game window
    // is in the background.
    panel_requests(frame);
}

void emulate_modes(Frame& frame, const Platform::KeyboardMouse& input) {
    if (gpu_menu_shown()) {
        // -1 means nothing is stored. The mode is saved once when the menu appears, even if it is
        // off, and put back when it closes, so the mouse is free in between.
        if (e.menu_back < 0) {
            e.menu_back = e.mouse_mode;
            if (e.mouse_mode != kOff) {
                set_mouse_mode(kOff, e.game_window);
            }
        }
    } else if (e.menu_back >= 0) {
        if (e.menu_back != kOff) {
            set_mouse_mode(e.menu_back, e.game_window);
        }
        e.menu_back = -1;
    }
    const std::uint64_t now = Platform::InputClockNs();
    // A gamepad with a gyro can be tilted for real, so graffiti doesn't switch the mouse mode for
    // it.
    const bool painting = e.graffiti_ns != 0 && now - e.graffiti_ns <= kGraffitiNs && !frame.gamepad_gyro;
    if (painting) {
        // Touchpad mode is left as it is. Otherwise the current mode is saved once, for example
        // aim, and comes back when graffiti hasn't been seen for half a second.
        if (e.graffiti_back < 0 && e.mouse_mode != kTouchpad) {
            e.graffiti_back = e.mouse_mode;
            set_mouse_mode(kSpray, e.game_window);
        }
    } else if (e.graffiti_back >= 0) {
        // Goes back only if spray is still on and wasn't the player's own choice beforehand; a
        // mode picked meanwhile stays.
        if (e.graffiti_back != kSpray && e.mouse_mode == kSpray) {
            set_mouse_mode(e.graffiti_back, e.game_window);
        }
        e.graffiti_back = -1;
    }
    if (e.mouse_mode == kSpray) {
        spray(frame, input);
    } else if (e.mouse_mode == kAim) {
        aim(frame, input);
    }
    swipe(frame);
}

int pad_mouse_mode() {
    host_lock(&lock);
    const int mode = e.mouse_mode;
    host_unlock(&lock);
    return mode;
}

void pad_spray_angles(float* yaw, float* pitch) {
    // Both angles are copied under the lock, so they belong to the same read.
    host_lock(&lock);
    *yaw = e.spray[0];
    *pitch = e.spray[1];
    host_unlock(&lock);
}

} // namespace pad_service

int pad_look_take(float* dx, float* dy) {
    using namespace pad_service;
    // Copying and clearing under one lock means motion added by a read is neither lost nor handed
    // over twice.
    host_lock(&lock);
    *dx = emulation.look[0];
    *dy = emulation.look[1];
    emulation.look[0] = emulation.look[1] = 0.0f;
    // Tells aim_motion that the motion is being collected, so it goes on adding it up.
    emulation.look_unread = 0;
    const int aiming = emulation.mouse_mode == 3 ? 1 : 0;
    host_unlock(&lock);
    return aiming;
}

void pad_graffiti_seen() {
    const std::uint64_t now = Platform::InputClockNs();
    // Zero is kept for "not seen yet", so a clock reading of zero is stored as 1.
    pad_service::emulation.graffiti_ns = now != 0 ? now : 1;
}
