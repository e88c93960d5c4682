// State the pad read and its keyboard and mouse emulation share; everything here is used under the
// pad lock only.
#pragma once

#include <atomic>
#include <cstdint>

#include "host_lock.h"
#include "platform/input.h"
#include "services/pad.h"

namespace pad_service {

inline constexpr int kSourceCount = 22;
inline constexpr std::uint16_t kTouchWidth = 1919;
inline constexpr std::uint16_t kTouchHeight = 941;

// The touch contacts and the record one read builds.
struct Frame {
    PadData* data;
    bool down[2];
    std::uint16_t x[2];
    std::uint16_t y[2];
    std::uint64_t timestamp;   // process microseconds
    bool gamepad_gyro;         // an open gamepad has a gyroscope
};

inline void touch(Frame& frame, int contact, std::uint16_t x, std::uint16_t y) {
    frame.down[contact] = true;
    frame.x[contact] = x;
    frame.y[contact] = y;
}

// Fixed simulated-touch positions.
inline constexpr std::uint16_t kLeftX = 480, kRightX = 1440, kCentreX = 960, kTouchY = 471;

struct Emulation {
    int mouse_mode = 0;
    int back = 0;
    bool hold_active = false;
    int hold_back = 0;
    bool hold_was = false;
    bool mode_keys[4] = {};   // F6, F7, F5, F4
    bool swipe_keys[4] = {};
    void* game_window = nullptr;
    bool title_known = false;
    char title[256] = {};
    bool mouse_touch = false;
    bool mouse_anchored = false;
    float mouse_anchor_x = 0.0f;
    float mouse_anchor_y = 0.0f;
    float motion[2] = {};     // mouse motion of the current read
    float spray[2] = {};      // yaw, pitch
    std::uint64_t spray_tick = 0;
    bool spray_wait_release = false;
    float look[2] = {};
    int look_unread = 0;
    float aim_debt[2] = {};
    float aim_time = 0.0f;
    std::uint8_t aim_out[2] = {128, 128};
    int aim_default = -1;
    std::atomic<std::uint64_t> graffiti_ns{0}; // written by the graffiti hooks without the lock
    int graffiti_back = -1;
    int menu_back = -1;
    float aim_scale = -1.0f;
    int swipe_direction = -1;
    std::uint64_t swipe_started = 0;
    float panel_sensitivity = 1.0f;
};

extern HostLock lock;
extern Emulation emulation;
// Forgets contact 0's identity, so that the next touch of it is a new one.
void forget_contact_zero();

// The keyboard, the mouse and the panel's requests, after the gamepad.
void emulate_input(Frame& frame, const Platform::KeyboardMouse& input);
// Menu and graffiti gating, the spray and aim steps and the swipe animation, after the menu's changes.
void emulate_modes(Frame& frame, const Platform::KeyboardMouse& input);
void start_swipe(Frame& frame, int direction);
void set_mouse_mode(int mode, void* window);
// The simulated controller of spray mode: turns by (dx, dy) mouse units over dt seconds and writes its
// orientation, angular velocity and felt gravity; shakes at 6 Hz while `shake`.
void pad_spray_step(PadData* data, float dx, float dy, float dt, bool shake, double seconds);
// One step of the gamepad's orientation (x, y, z, w) turning at omega (rad/s, in its own frame).
void advance_orientation(float q[4], const float omega[3], float dt);
// Aim mode's mouse motion over dt seconds: fed to the mouse-look patch, or steering the right stick.
void aim_motion(PadData* data, float dx, float dy, float dt);

} // namespace pad_service
