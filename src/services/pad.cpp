// The pad service: the game's libScePad calls, the host gamepad and the order of one read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "gpu.h"
#include "service_resolvers.h"
#include "services/dialogs.h"
#include "services/guest_pointer.h"
#include "services/identity.h"
#include "services/pad_panel.h"
#include "services/pad_state.h"
#include "services/time_service.h"
#include "settings/pad_map.h"
#include "settings/settings.h"

// Serves the game's controller calls from one host gamepad, the keyboard, the mouse and the panel.
// pad_init starts the gamepad layer and loads settings, pad_open then hands out handle 1, and
// reads need both. A read fills a neutral record in stages: gamepad, pending swipe, keys and
// panel, then mouse modes. The L2 and R2 bits, the panel report and the touch list follow, because
// they depend on what the earlier stages left. Variables in the unnamed namespace carry edges,
// contact ids and orientation from one read to the next, under one lock.
int pad_look_direct = 0;

namespace pad_service {

// The pad calls hold this from the handle check to the last write. The helpers in the unnamed
// namespace take no lock themselves and expect the caller to hold it.
HostLock lock;
Emulation emulation;

namespace {

constexpr const char* kLibPad = "#libScePad#1#libScePad#257";

// The top bit is set in these codes, so the game sees negative numbers. Success is 0, or the
// handle 1 from pad_open.
constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0x80920001);
constexpr std::int32_t kBadHandle = static_cast<std::int32_t>(0x80920003);
constexpr std::int32_t kAlreadyOpen = static_cast<std::int32_t>(0x80920004);
constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(0x80920005);

// Sensor acceleration is divided by this, so the record holds multiples of gravity and a resting
// pad reads about 1.
constexpr float kGravity = 9.80665f;
// Agrees with the byte test "> 30" in read_locked: a raw 3983 scales to 30 and 3984 to 31, so a
// trigger counts as pressed at the same travel in both places.
constexpr std::int16_t kTriggerPressed = 3983;

using Platform::GamepadButton;

// What each gamepad source reads: an SDL button, or (for the two triggers) an axis.
struct Source {
    GamepadButton button;
    int trigger; // -1, or 0 left / 1 right
};
// The position in this table is the source number used by the maps, by SourceNumber and by the
// bits of live.sources, so reordering it changes all of them. Count stands for "no button" in the
// two trigger rows.
constexpr Source kSources[kSourceCount] = {
    {GamepadButton::South, -1},        {GamepadButton::East, -1},         {GamepadButton::West, -1},
    {GamepadButton::North, -1},        {GamepadButton::LeftShoulder, -1}, {GamepadButton::RightShoulder, -1},
    {GamepadButton::Count, 0},         {GamepadButton::Count, 1},         {GamepadButton::LeftStick, -1},
    {GamepadButton::RightStick, -1},   {GamepadButton::Back, -1},         {GamepadButton::Start, -1},
    {GamepadButton::Guide, -1},        {GamepadButton::Misc1, -1},        {GamepadButton::DpadUp, -1},
    {GamepadButton::DpadDown, -1},     {GamepadButton::DpadLeft, -1},     {GamepadButton::DpadRight, -1},
    {GamepadButton::LeftPaddle1, -1},  {GamepadButton::LeftPaddle2, -1},  {GamepadButton::RightPaddle1, -1},
    {GamepadButton::RightPaddle2, -1},
};
// map_sources indexes the map and kSources with the same number, so the two lengths must agree.
static_assert(kSourceCount == kel::pad_map::kSourceCount);

// Targets by number as in the pad_map setting; the analog triggers, the touch targets and the swipes
// are handled by number.
enum Target : int {
    kNone = 0, kL2 = 7, kR2 = 8, kTouch = 17, kTouchLeft = 18, kTouchRight = 19, kSwipeUp = 20,
};
// Zero entries press no button bit: none, the two analog triggers (7 and 8) and the swipes (20 to
// 23). The L2 and R2 bits are missing here because read_locked derives them from the trigger
// bytes.
constexpr std::uint32_t kTargetBits[kel::pad_map::kTargetCount] = {
    0,      Button::Cross, Button::Circle, Button::Square, Button::Triangle, Button::L1,
    Button::R1, 0,         0,              Button::L3,     Button::R3,       Button::Options,
    Button::Ps, Button::Up, Button::Down,  Button::Left,   Button::Right,    Button::Touchpad,
    Button::Touchpad, Button::Touchpad, 0, 0,              0,                0,
};

// PS4 and PS5 controllers: the default layout, their own buttons for options and PS.
constexpr kel::pad_map::PadMap kPlayStationMap = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 11, 12, 0, 13, 14, 15, 16, 0, 0, 0, 0};

// Positions in kSources that touch_layer needs. The d-pad must stay four consecutive entries from
// kSourceUp in the order up, down, left, right, since the offset is used directly as the swipe
// direction.
enum SourceNumber : int { kSourceA = 0, kSourceLt = 6, kSourceLs = 8, kSourceRs = 9, kSourceUp = 14 };

// Set even when the gamepad layer fails to start, so pad_open still succeeds and the keyboard can
// play.
bool initialized = false;
bool opened = false;
bool sdl_ready = false;
// Null while no gamepad is in use. scan opens it and forget_pad closes it.
Platform::Gamepad sdl_pad = nullptr;
bool sdl_gyro = false;
bool scanned = false;
// Milliseconds, while sensor_tick below is in nanoseconds.
std::uint64_t scan_tick = 0;
// Zero means no earlier sample, which gives the next sample a time step of zero.
std::uint64_t sensor_tick = 0;
// Orientation as (x, y, z, w), integrated from the gyro over successive reads; it starts as the
// identity.
float quaternion[4] = {0, 0, 0, 1};
float stick_dead_left = 0.1f;
float stick_dead_right = 0.1f;
kel::pad_map::PadMap pad_map = kel::pad_map::kDefaultMap;
// Whether each source was pressed at the previous read, so a source mapped to a swipe starts one
// swipe per press.
bool source_was[kSourceCount] = {};
bool touch_layer_was[4] = {};
// Whether each finger slot was down at the previous read. A slot going from up to down is what
// earns a new contact id.
bool was_touch[2] = {};
std::uint8_t contact_id[2] = {};
std::uint8_t next_touch = 1;
std::uint64_t touch_start = 0;
// Swipe direction asked for by the gamepad, 0 to 3, or -1 for none. read_locked starts it and puts
// -1 back.
int pad_swipe = -1;
PadLive live;

// Reads a percentage as a fraction of full deflection: "15" gives 0.15. A missing or empty
// setting, trailing text, or a number outside 0 to 50 gives 0.1.
float dead_zone(const char* key) {
    const char* text = settings_get(key);
    if (text == nullptr || *text == '\0') {
        return 0.1f;
    }
    char* end = nullptr;
    const double percent = std::strtod(text, &end);
    const double zone = percent / 100.0;
    return *end == '\0' && zone >= 0.0 && zone <= 0.5 ? static_cast<float>(zone) : 0.1f;
}

// Applies one round dead zone to both axes together, which keeps the stick's direction, and
// rescales the rest so output grows from the centre instead of jumping. With dead 0.1 and x at
// 0.55, s is 0.45 / 0.9 / 0.55 = 0.909, so x becomes 0.5 and the byte 191.
void stick(std::int16_t axis_x, std::int16_t axis_y, float dead, std::uint8_t* out_x, std::uint8_t* out_y) {
    const float x = static_cast<float>(axis_x) / 32767.0f;
    const float y = static_cast<float>(axis_y) / 32767.0f;
    const float m = std::sqrt(x * x + y * y);
    // This also catches a length of zero, which would otherwise be a divisor below.
    if (m <= dead) {
        *out_x = 128;
        *out_y = 128;
        return;
    }
    const float s = (m - dead) / (1.0f - dead) / m;
    const auto byte = [s](float v) {
        // Diagonals can be longer than 1 and the axis minimum is -32768, so the result can leave 0
        // to 255. It is clamped before the conversion, which is undefined outside the byte's
        // range.
        const float scaled = std::fmin(std::fmax(v * s * 127.5f + 127.5f, 0.0f), 255.0f);
        return static_cast<std::uint8_t>(std::nearbyint(scaled));
    };
    *out_x = byte(x);
    *out_y = byte(y);
}

// Full travel, 32767, gives 255 and half travel, 16384, gives 127. The product is formed as an
// int, so it doesn't overflow 16 bits.
std::uint8_t trigger_value(std::int16_t axis) {
    return axis <= 0 ? 0 : static_cast<std::uint8_t>(axis * 255 / 32767);
}

// Produces a connected controller at rest: centred sticks, identity orientation, 1 g on the y
// axis. The zeroed touch_count matters too, because write_touches appends to it.
void reset(PadData* data, std::uint64_t timestamp) {
    std::memset(data, 0, sizeof(*data));
    data->lx = data->ly = data->rx = data->ry = 128;
    data->orientation[3] = 1.0f;
    data->acceleration[1] = 1.0f;
    data->connected = 1;
    data->connected_count = 1;
    data->timestamp = timestamp;
}

void forget_pad() {
    Platform::GamepadClose(sdl_pad);
    sdl_pad = nullptr;
    sdl_gyro = false;
}

// Starts a newly opened gamepad afresh: the next touch gets a new contact id and the time since
// the old pad's last sample is not integrated.
void reset_sensors() {
    was_touch[0] = was_touch[1] = false;
    quaternion[0] = quaternion[1] = quaternion[2] = 0.0f;
    quaternion[3] = 1.0f;
    sensor_tick = 0;
}

// Switches to the gamepad the platform picks, if it isn't the one already open. With nothing to
// pick, the current one stays.
void scan() {
    scanned = true;
    // Recorded before the early returns, so a failed or fruitless scan also waits a second before
    // the next.
    scan_tick = Platform::InputClockNs() / 1000000;
    const int index = Platform::GamepadPick();
    if (index < 0 || (sdl_pad != nullptr && Platform::GamepadIndexId(index) == Platform::GamepadId(sdl_pad))) {
        return;
    }
    char error[256];
    // The new pad is opened before the old one is closed, so a failed open leaves the current pad
    // working.
    Platform::Gamepad pad = Platform::GamepadOpen(index, error, sizeof(error));
    if (pad == nullptr) {
        std::fprintf(stderr, "PAD open failed: %s\n", error);
        return;
    }
    if (sdl_pad != nullptr) {
        forget_pad();
    }
    sdl_pad = pad;
    reset_sensors();
    bool accel = false;
    sdl_gyro = Platform::GamepadEnableSensors(pad, &accel);
    Platform::GamepadDescription d{};
    Platform::GamepadDescribe(pad, &d);
    std::fprintf(stderr,
                 "PAD selected name=%s joystick=%s type=%d vendor=%04x product=%04x touchpads=%d gyro=%d accel=%d\n",
                 d.name, d.joystick, d.type, d.vendor, d.product, d.touchpads, d.gyro ? 1 : 0, d.accel ? 1 : 0);
}

// A lost gamepad triggers a scan at once. Otherwise scans run at most once a second, which is also
// how a newly picked pad replaces a working one.
void select_gamepad() {
    Platform::GamepadUpdate();
    if (sdl_pad != nullptr && !Platform::GamepadConnected(sdl_pad)) {
        std::fprintf(stderr, "PAD disconnected\n");
        forget_pad();
        scan();
    } else if (!scanned || Platform::InputClockNs() / 1000000 - scan_tick >= 1000) {
        scan();
    }
}

// Scales a 0 to 1 position to touchpad units; 1 and above give scale itself. Infinity and NaN give
// 0, since neither can be converted to an integer.
std::uint16_t touch_coordinate(float v, std::uint16_t scale) {
    if (!std::isfinite(v) || v < 0.0f) {
        return 0;
    }
    return static_cast<std::uint16_t>(std::fmin(v, 1.0f) * scale);
}

void motion(Frame& frame, const Platform::GamepadState& state) {
    PadData* data = frame.data;
    float omega[3] = {};
    if (state.gyro_valid) {
        for (int i = 0; i < 3; ++i) {
            // The orientation feeds back into itself, so a single NaN rate would spoil all later
            // reads; it is taken as no rotation.
            omega[i] = std::isfinite(state.gyro[i]) ? state.gyro[i] : 0.0f;
            data->angular[i] = omega[i];
        }
    }
    // Without an accelerometer the pad is reported as lying still, with 1 g on y.
    const float accel[3] = {state.accel_valid ? state.accel[0] : 0.0f, state.accel_valid ? state.accel[1] : kGravity,
                            state.accel_valid ? state.accel[2] : 0.0f};
    for (int i = 0; i < 3; ++i) {
        data->acceleration[i] = accel[i] / kGravity;
    }
    const std::uint64_t now = Platform::InputClockNs();
    const double dt = sensor_tick != 0 ? static_cast<double>(now - sensor_tick) / 1e9 : 0.0;
    sensor_tick = now;
    // The first sample (dt 0) and gaps of 0.1 s or more are skipped, since one rate says little
    // about a long pause. The orientation then stays as it was.
    if (dt > 0.0 && dt < 0.1) {
        advance_orientation(quaternion, omega, static_cast<float>(dt));
    }
    std::memcpy(data->orientation, quaternion, sizeof(quaternion));
}

// Both stick clicks held make a touch layer on a pad without a touchpad: the d-pad swipes, A clicks
// and the right stick moves the finger.
void touch_layer(Frame& frame, bool pressed[kSourceCount]) {
    if (!(pressed[kSourceLs] && pressed[kSourceRs])) {
        // Forgetting the directions lets one that is held when the layer is next entered count as
        // a fresh swipe.
        std::memset(touch_layer_was, 0, sizeof(touch_layer_was));
        return;
    }
    for (int d = 0; d < 4; ++d) {
        const bool down = pressed[kSourceUp + d];
        if (down && !touch_layer_was[d]) {
            pad_swipe = d;
        }
        touch_layer_was[d] = down;
        // Cleared so that map_sources, which runs next, doesn't press the d-pad as well; A and the
        // stick clicks are cleared for the same reason.
        pressed[kSourceUp + d] = false;
    }
    if (pressed[kSourceA]) {
        frame.data->buttons |= Button::Touchpad;
        pressed[kSourceA] = false;
    }
    // The stick byte becomes a position across the touchpad: a centred 128 gives 128 / 255 = 0.502
    // of the width. This must come before the stick is recentred below.
    touch(frame, 0, static_cast<std::uint16_t>(frame.data->rx / 255.0f * kTouchWidth),
          static_cast<std::uint16_t>(frame.data->ry / 255.0f * kTouchHeight));
    frame.data->rx = frame.data->ry = 128;
    pressed[kSourceLs] = pressed[kSourceRs] = false;
}

// Turns pressed sources into buttons, trigger bytes, touches and swipes according to the map.
// Several sources may share a target, so buttons are combined and the larger trigger value wins.
void map_sources(Frame& frame, const bool pressed[kSourceCount], const std::uint8_t triggers[2],
                 const kel::pad_map::PadMap& map) {
    PadData* data = frame.data;
    for (int i = 0; i < kSourceCount; ++i) {
        const int target = map[i];
        std::uint8_t* trigger = target == kL2 ? &data->l2 : target == kR2 ? &data->r2 : nullptr;
        // An analog trigger mapped to L2 or R2 keeps its travel, and is copied even below the
        // pressed threshold.
        if (trigger != nullptr && kSources[i].trigger >= 0) {
            const std::uint8_t value = triggers[kSources[i].trigger];
            *trigger = value > *trigger ? value : *trigger;
        }
        if (!pressed[i]) {
            source_was[i] = false;
            continue;
        }
        if (trigger != nullptr) {
            // A plain button mapped to a trigger has no travel and pulls it fully. An analog
            // source was handled above.
            if (kSources[i].trigger < 0) {
                *trigger = 255;
            }
        } else if (target >= kSwipeUp) {
            if (!source_was[i]) {
                // Target 20 is direction 0, so target 22 gives direction 2, a swipe to the left.
                pad_swipe = target - kSwipeUp;
            }
        } else {
            data->buttons |= kTargetBits[target];
            if (target == kTouch) {
                touch(frame, 0, kCentreX, kTouchY);
            } else if (target == kTouchLeft) {
                touch(frame, 0, kLeftX, kTouchY);
            } else if (target == kTouchRight) {
                // The right touch uses finger slot 1, so a left and a right target held together
                // appear as two fingers.
                touch(frame, 1, kRightX, kTouchY);
            }
        }
        source_was[i] = true;
    }
}

void read_gamepad(Frame& frame) {
    Platform::GamepadState state{};
    Platform::GamepadRead(sdl_pad, &state);
    PadData* data = frame.data;
    using Platform::GamepadAxis;
    const auto axis = [&state](GamepadAxis a) { return state.axes[static_cast<int>(a)]; };
    stick(axis(GamepadAxis::LeftX), axis(GamepadAxis::LeftY), stick_dead_left, &data->lx, &data->ly);
    stick(axis(GamepadAxis::RightX), axis(GamepadAxis::RightY), stick_dead_right, &data->rx, &data->ry);
    const std::int16_t trigger_axes[2] = {axis(GamepadAxis::LeftTrigger), axis(GamepadAxis::RightTrigger)};
    const std::uint8_t triggers[2] = {trigger_value(trigger_axes[0]), trigger_value(trigger_axes[1])};
    bool pressed[kSourceCount];
    live.connected = 1;
    live.sources = 0;
    for (int i = 0; i < kSourceCount; ++i) {
        // Triggers are compared on the raw axis; other sources take the platform's button state.
        pressed[i] = kSources[i].trigger >= 0 ? trigger_axes[kSources[i].trigger] > kTriggerPressed
                                              : state.buttons[static_cast<int>(kSources[i].button)];
        live.sources |= pressed[i] ? 1u << i : 0u;
    }
    // The panel's copy is taken before touch_layer and the map change anything, so it shows the
    // physical controls.
    live.lx = data->lx;
    live.ly = data->ly;
    live.rx = data->rx;
    live.ry = data->ry;
    live.lt = triggers[0];
    live.rt = triggers[1];

    // PlayStation pads use the fixed layout and skip the touch layer; other pads use the player's
    // map.
    const bool playstation = Platform::GamepadIsPlayStation(sdl_pad);
    if (!playstation) {
        touch_layer(frame, pressed);
    }
    map_sources(frame, pressed, triggers, playstation ? kPlayStationMap : pad_map);
    // The touchpad click isn't among the sources, so it bypasses the map.
    if (state.buttons[static_cast<int>(GamepadButton::Touchpad)]) {
        data->buttons |= Button::Touchpad;
    }
    if (state.touchpads > 0) {
        for (int f = 0; f < 2 && f < state.fingers; ++f) {
            if (state.finger_down[f]) {
                touch(frame, f, touch_coordinate(state.finger_x[f], kTouchWidth),
                      touch_coordinate(state.finger_y[f], kTouchHeight));
            }
        }
    }
    motion(frame, state);
}

// Drains the settings changed in the menu, passing each to the running settings and to the
// settings file. The last byte of both buffers is forced to zero so they are terminated strings
// whatever was filled in.
void take_menu_changes() {
    char key[64];
    char value[64];
    while (gpu_menu_take(key, sizeof(key), value, sizeof(value)) != 0) {
        key[sizeof(key) - 1] = '\0';
        value[sizeof(value) - 1] = '\0';
        settings_set(key, value);
        save_setting(key, value);
    }
}

void write_touches(Frame& frame) {
    PadData* data = frame.data;
    // Held time runs from the first finger down after a read with none. A second finger joining,
    // or one of two lifting, doesn't restart it.
    if ((frame.down[0] || frame.down[1]) && !was_touch[0] && !was_touch[1]) {
        touch_start = data->timestamp;
    }
    for (int i = 0; i < 2; ++i) {
        if (frame.down[i]) {
            if (!was_touch[i]) {
                // A contact keeps its id while the finger stays down. Ids run from 1 to 127 and
                // then start again at 1.
                contact_id[i] = next_touch;
                next_touch = next_touch >= 127 ? 1 : next_touch + 1;
            }
            // Entries are packed: if only finger 1 is down, it is written to touch[0] and the
            // count is 1.
            Touch& out = data->touch[data->touch_count++];
            out.x = frame.x[i];
            out.y = frame.y[i];
            out.id = contact_id[i];
        }
        was_touch[i] = frame.down[i];
    }
    if (data->touch_count > 0) {
        data->held = static_cast<std::uint32_t>(data->timestamp - touch_start);
    }
}

void read_locked(PadData* data, const Platform::KeyboardMouse& input, std::uint64_t timestamp) {
    Frame frame{};
    frame.data = data;
    frame.timestamp = timestamp;
    reset(data, timestamp);
    live = PadLive{};
    if (sdl_ready) {
        select_gamepad();
    }
    if (sdl_pad != nullptr) {
        frame.gamepad_gyro = sdl_gyro;
        read_gamepad(frame);
    }
    // Started after the gamepad is read and before emulate_input, so a swipe from the keyboard or
    // panel in the same read replaces it.
    if (pad_swipe >= 0) {
        start_swipe(frame, pad_swipe);
        pad_swipe = -1;
    }
    emulate_input(frame, input);
    take_menu_changes();
    emulate_modes(frame, input);
    // Derived only after the mouse modes ran: spray clears l2 and aim or paint may set a trigger
    // to 255, and the bits must match the final bytes.
    if (data->l2 > 30) {
        data->buttons |= Button::L2;
    }
    if (data->r2 > 30) {
        data->buttons |= Button::R2;
    }
    for (int i = 0; i < 2; ++i) {
        live.contacts[i] = frame.down[i] ? 1 : 0;
        live.xy[i][0] = frame.x[i];
        live.xy[i][1] = frame.y[i];
    }
    live.click = (data->buttons & Button::Touchpad) != 0 ? 1 : 0;
    pad_panel_report(live);
    write_touches(frame);
    // The record is blanked last, so the game sees an idle pad while edges, contact ids and modes
    // have still advanced.
    if (save_dialog_blocking()) {
        reset(data, timestamp);
    }
}

std::int32_t check_handle(std::int32_t handle) {
    return handle == 1 && opened ? 0 : kBadHandle;
}

} // namespace

void advance_orientation(float q[4], const float omega[3], float dt) {
    // q <- normalise(q + dt/2 * (q x (omega, 0))), quaternions as (x, y, z, w).
    const float h = dt * 0.5f;
    const float dx = q[3] * omega[0] + q[1] * omega[2] - q[2] * omega[1];
    const float dy = q[3] * omega[1] + q[2] * omega[0] - q[0] * omega[2];
    const float dz = q[3] * omega[2] + q[0] * omega[1] - q[1] * omega[0];
    const float dw = -(q[0] * omega[0] + q[1] * omega[1] + q[2] * omega[2]);
    const float next[4] = {q[0] + h * dx, q[1] + h * dy, q[2] + h * dz, q[3] + h * dw};
    // A step of this kind slightly lengthens the quaternion, so it is normalised each time. From
    // the identity, 1 rad/s about y for 0.01 s gives (0, 0.005, 0, 1) before division. A zero
    // length leaves q untouched.
    const float length = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2] + next[3] * next[3]);
    if (length > 0.0f) {
        for (int i = 0; i < 4; ++i) {
            q[i] = next[i] / length;
        }
    }
}

// Makes the next touch in slot 0 a new contact with its own id, even if a finger was there at the
// previous read. start_swipe relies on this.
void forget_contact_zero() {
    was_touch[0] = false;
}

// Does its work once; later calls just return 0. A failed gamepad start is logged, not returned,
// and reads then rely on the keyboard, mouse and panel.
std::int32_t pad_init() {
    host_lock(&lock);
    if (!initialized) {
        if (settings_steam_deck()) {
            Platform::InputHint("SDL_JOYSTICK_HIDAPI_STEAMDECK", "1");
        }
        // The hints come before GamepadInit so that they are in place when SDL looks for
        // controllers. This one keeps gamepad input coming while the window is unfocused.
        Platform::InputHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
        Platform::InputHint("SDL_JOYSTICK_HIDAPI_PS4", "1");
        char error[256];
        sdl_ready = Platform::GamepadInit(error, sizeof(error));
        if (!sdl_ready) {
            std::fprintf(stderr, "PAD SDL init failed: %s\n", error);
        }
        stick_dead_left = dead_zone("deadzone_left");
        stick_dead_right = dead_zone("deadzone_right");
        const char* map = settings_get("pad_map");
        kel::pad_map::ParseMap(map != nullptr ? map : "", pad_map);
        initialized = true;
    }
    host_unlock(&lock);
    return 0;
}

// There is one controller and one handle, 1. A second open fails until pad_close, and type and
// index must be 0.
std::int32_t pad_open(std::int32_t user, std::int32_t type, std::int32_t index, const void*) {
    host_lock(&lock);
    std::int32_t result = 1;
    if (!initialized) {
        result = kNotInitialized;
    } else if (user < 0 || type != 0 || index != 0) {
        result = kBadArgument;
    } else if (opened) {
        result = kAlreadyOpen;
    } else {
        opened = true;
    }
    host_unlock(&lock);
    return result;
}

// Only the handle is given up. The host gamepad stays open, so a later pad_open continues with it.
std::int32_t pad_close(std::int32_t handle) {
    host_lock(&lock);
    const std::int32_t result = check_handle(handle);
    if (result == 0) {
        opened = false;
    }
    host_unlock(&lock);
    return result;
}

std::int32_t pad_info(std::int32_t handle, PadInfo* info) {
    host_lock(&lock);
    std::int32_t result = check_handle(handle);
    if (result == 0 && (info == nullptr || !guest_writable(info))) {
        result = kBadArgument;
    }
    if (result == 0) {
        *info = PadInfo{};
        info->density = 44.86f;
        info->width = 1920;
        info->height = 942;
        const char* aim = settings_get("mouse_aim");
        info->left_dead = 10;
        // The right dead zone is 0 while the mouse drives the right stick bytes, where small
        // deflections count. It is 10 when mouse_aim starts with '0' or the mouse-look patch
        // carries the motion instead.
        info->right_dead = (aim != nullptr && aim[0] == '0') || pad_look_direct ? 10 : 0;
        info->count = 1;
        info->connected = 1;
    }
    host_unlock(&lock);
    return result;
}

std::int32_t pad_read_with(std::int32_t handle, PadData* data, const Platform::KeyboardMouse& input,
                           std::uint64_t timestamp) {
    host_lock(&lock);
    std::int32_t result = check_handle(handle);
    if (result == 0 && (data == nullptr || !guest_writable(data))) {
        result = kBadArgument;
    }
    if (result == 0) {
        // Built in a local record and copied in one assignment, so the game's memory is written
        // only once all stages are done.
        PadData record;
        read_locked(&record, input, timestamp);
        *data = record;
    }
    host_unlock(&lock);
    return result;
}

// Host input is gathered before the lock is taken in pad_read_with.
std::int32_t pad_read(std::int32_t handle, PadData* data) {
    Platform::KeyboardMouse input;
    Platform::ReadKeyboardMouse(&input);
    return pad_read_with(handle, data, input, runtime_process_time_us());
}

std::int32_t pad_vibration(std::int32_t handle, const std::uint8_t* motors) {
    host_lock(&lock);
    std::int32_t result = check_handle(handle);
    if (result == 0 && (motors == nullptr || !guest_readable(motors, 2))) {
        result = kBadArgument;
    }
    if (result == 0 && sdl_pad != nullptr) {
        // Multiplying by 257 spreads a byte over 16 bits: 255 becomes 65535 and 128 becomes 32896.
        // With no gamepad the call still succeeds.
        Platform::GamepadRumble(sdl_pad, static_cast<std::uint16_t>(motors[0] * 257),
                                static_cast<std::uint16_t>(motors[1] * 257), 1000);
    }
    host_unlock(&lock);
    return result;
}

std::int32_t pad_light(std::int32_t handle, const std::uint8_t* rgb) {
    host_lock(&lock);
    std::int32_t result = check_handle(handle);
    if (result == 0 && (rgb == nullptr || !guest_readable(rgb, 3))) {
        result = kBadArgument;
    }
    if (result == 0 && sdl_pad != nullptr) {
        Platform::GamepadSetLed(sdl_pad, rgb[0], rgb[1], rgb[2]);
    }
    host_unlock(&lock);
    return result;
}

} // namespace pad_service

// Stores one known setting. An unknown key, or a table of more than 64 entries, returns without
// writing.
void save_setting(const char* key, const char* value) {
    int row = -1;
    for (int i = 0; i < settings_entry_count; ++i) {
        if (std::strcmp(settings_entries[i].key, key) == 0) {
            row = i;
        }
    }
    if (row < 0 || settings_entry_count > 64) {
        return;
    }
    // On the heap: the game's threads call in here on stacks of their own size.
    const auto values = std::make_unique<char[][settings_value_size]>(settings_entry_count);
    // An unchanged copy goes to settings_update beside the edited one, so the two differ in a
    // single row.
    const auto saved = std::make_unique<char[][settings_value_size]>(settings_entry_count);
    settings_load(values.get());
    std::memcpy(saved.get(), values.get(), sizeof(char[settings_value_size]) * settings_entry_count);
    // A value longer than the slot is cut to fit, with its terminator kept.
    std::snprintf(values[row], settings_value_size, "%s", value);
    // Only that one line changes: the rest of the file, with its comments and other sections, stays.
    const int written = settings_update(values.get(), saved.get()) == 0 ? 1 : 0;
    std::fprintf(stderr, "SETTINGS %s=%s saved=%d\n", key, value, written);
}

std::uint64_t pad_resolve(const char* identity) {
    using namespace pad_service;
    // Pairs the names the game imports with the functions above. A new call needs a row here to be
    // found.
    static const Served served[] = {
        SERVED_FUNCTION("scePadInit", pad_init),
        SERVED_FUNCTION("scePadOpen", pad_open),
        SERVED_FUNCTION("scePadClose", pad_close),
        SERVED_FUNCTION("scePadGetControllerInformation", pad_info),
        SERVED_FUNCTION("scePadReadState", pad_read),
        SERVED_FUNCTION("scePadSetVibration", pad_vibration),
        SERVED_FUNCTION("scePadSetLightBar", pad_light),
    };
    return served_in_library(identity, kLibPad, served);
}
