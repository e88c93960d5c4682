// The pad service: one PS4 controller for user 1, assembled at every read from a host gamepad, the
// keyboard and mouse emulation and the on-screen pad panel.
#pragma once

#include <cstdint>

#include "kel_pad_panel.h"

namespace Platform {
struct KeyboardMouse;
}

namespace pad_service {

struct Touch {
    std::uint16_t x;
    std::uint16_t y;
    std::uint8_t id;
    std::uint8_t reserved[3];
};

// The guest's state record.
struct PadData {
    std::uint32_t buttons;
    std::uint8_t lx, ly, rx, ry;
    std::uint8_t l2, r2;
    std::uint8_t pad[2];
    float orientation[4];
    float acceleration[3];
    float angular[3];
    std::uint8_t touch_count;
    std::uint8_t touch_pad[3];
    std::uint32_t held;
    Touch touch[2];
    std::uint8_t connected;
    std::uint8_t pad2[3];
    std::uint64_t timestamp;
    std::uint8_t extension[16];
    std::uint8_t connected_count;
    std::uint8_t reserved[2];
    std::uint8_t unique_length;
    std::uint8_t unique[12];
};
static_assert(sizeof(PadData) == 120 && __builtin_offsetof(PadData, touch) == 60 &&
              __builtin_offsetof(PadData, connected) == 76 && __builtin_offsetof(PadData, timestamp) == 80 &&
              __builtin_offsetof(PadData, connected_count) == 104);

// The guest's controller information record.
struct PadInfo {
    float density;
    std::uint16_t width;
    std::uint16_t height;
    std::uint8_t left_dead;
    std::uint8_t right_dead;
    std::uint8_t type;
    std::uint8_t count;
    std::uint8_t connected;
    std::uint8_t pad[3];
    std::int32_t device_class;
    std::uint8_t reserved[8];
};
static_assert(sizeof(PadInfo) == 28 && __builtin_offsetof(PadInfo, device_class) == 16);

// Button bits of PadData::buttons.
namespace Button {
inline constexpr std::uint32_t L3 = 0x2, R3 = 0x4, Options = 0x8, Up = 0x10, Right = 0x20, Down = 0x40,
                               Left = 0x80, L2 = 0x100, R2 = 0x200, L1 = 0x400, R1 = 0x800,
                               Triangle = 0x1000, Circle = 0x2000, Cross = 0x4000, Square = 0x8000,
                               Ps = 0x10000, Touchpad = 0x100000;
}

std::int32_t pad_init();
std::int32_t pad_open(std::int32_t user, std::int32_t type, std::int32_t index, const void* parameter);
std::int32_t pad_close(std::int32_t handle);
std::int32_t pad_info(std::int32_t handle, PadInfo* info);
std::int32_t pad_read(std::int32_t handle, PadData* data);
std::int32_t pad_vibration(std::int32_t handle, const std::uint8_t* motors);
std::int32_t pad_light(std::int32_t handle, const std::uint8_t* rgb);

// One read with the keyboard and mouse state and the time (process microseconds) given: what
// pad_read does after taking them from the host.
std::int32_t pad_read_with(std::int32_t handle, PadData* data, const Platform::KeyboardMouse& input,
                           std::uint64_t timestamp);

// The mouse mode: 0 off, 1 touchpad, 2 spray, 3 aim.
int pad_mouse_mode();
// The simulated controller's yaw and pitch in spray mode.
void pad_spray_angles(float* yaw, float* pitch);

} // namespace pad_service

// Hands the mouse motion collected for the mouse-look patch over (clearing it); 1 in aim mode.
int pad_look_take(float* dx, float* dy);
// Set once the mouse-look patch is installed: the pad then leaves camera motion to it.
extern int pad_look_direct;
// The graffiti patch saw the game draw graffiti now.
void pad_graffiti_seen();
// Stores one setting's value in the settings file, editing only its line.
void save_setting(const char* key, const char* value);
