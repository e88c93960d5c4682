#pragma once

#include "common/types.h"

namespace Platform {

enum class EventType : u32 {
    Other = 0,
    KeyDown,
    Quit,
    WindowCloseRequested,
    PixelSizeChanged,
    MouseMotion,
    MouseButtonDown,
    MouseButtonUp,
    MouseWheel,
    GamepadAxisMotion,
    GamepadButtonDown,
    GamepadButtonUp,
};

// Key codes and modifier bits as the window layer reports them.
namespace Key {
inline constexpr s32 Return = 13;
inline constexpr s32 F1 = 0x4000003a;
inline constexpr s32 F9 = 0x40000042;
inline constexpr s32 F10 = 0x40000043;
} // namespace Key
namespace KeyMod {
inline constexpr u16 LeftAlt = 0x0100;
inline constexpr u16 RightAlt = 0x0200;
inline constexpr u16 LeftShift = 0x0001;
inline constexpr u16 RightShift = 0x0002;
} // namespace KeyMod

// One window-system event, reduced to what the game window and its overlays look at.
struct Event {
    EventType type = EventType::Other;
    s32 key = 0;      // KeyDown: the key code
    u16 modifiers = 0; // KeyDown and mouse events: the modifier bits held
    bool repeat = false;
    s32 width = 0;  // PixelSizeChanged: the new size in pixels
    s32 height = 0;
    float x = 0.0f; // Mouse events: the pointer in the window's pixels
    float y = 0.0f;
    u8 button = 0; // MouseButtonDown/Up: 1 left, 2 middle, 3 right
    float wheel = 0.0f; // MouseWheel: the vertical amount, above 0 away from the user
    // Gamepad events (only while the gamepad subsystem delivers events): the button or axis as a
    // `GamepadButton` or `GamepadAxis` of the input layer, and an axis's value.
    s32 pad_control = -1;
    s16 axis_value = 0;
};

// The gamepad controls the events name, numbered as the input layer's `GamepadButton` and
// `GamepadAxis`.
namespace PadControl {
inline constexpr s32 South = 0, East = 1, LeftShoulder = 4, RightShoulder = 5;
inline constexpr s32 DpadUp = 12, DpadDown = 13, DpadLeft = 14, DpadRight = 15;
inline constexpr s32 LeftX = 0, LeftY = 1;
} // namespace PadControl

namespace MouseButton {
inline constexpr u8 Left = 1;
inline constexpr u8 Right = 3;
}

// Takes the next pending event of the process's window system; false when none is pending.
bool PollEvent(Event* event);

// Milliseconds since the window system started.
u64 GetTicksMs();

// The window system's last error text.
const char* LastError();

} // namespace Platform
