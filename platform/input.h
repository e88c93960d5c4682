#pragma once
#include <cstdint>

namespace Platform {

// Host input for the pad service: gamepads, the keyboard and the mouse. The state read here is what
// the window system last delivered; the game window's thread pumps the events.

// Gamepad buttons, named by position.
enum class GamepadButton : int {
    South, East, West, North, LeftShoulder, RightShoulder, LeftStick, RightStick, Back, Start, Guide,
    Misc1, DpadUp, DpadDown, DpadLeft, DpadRight, LeftPaddle1, LeftPaddle2, RightPaddle1, RightPaddle2,
    Touchpad, Count
};
enum class GamepadAxis : int { LeftX, LeftY, RightX, RightY, LeftTrigger, RightTrigger, Count };

struct GamepadState {
    std::int16_t axes[static_cast<int>(GamepadAxis::Count)];
    bool buttons[static_cast<int>(GamepadButton::Count)];
    int touchpads;      // touchpads the gamepad has
    int fingers;        // fingers its first touchpad reports (at most 2 are read)
    bool finger_down[2];
    float finger_x[2];  // 0..1 as reported
    float finger_y[2];
    bool gyro_valid;
    float gyro[3];      // rad/s
    bool accel_valid;
    float accel[3];     // m/s^2
};

struct GamepadDescription {
    const char* name;
    const char* joystick;
    int type;
    std::uint16_t vendor;
    std::uint16_t product;
    int touchpads;
    bool gyro;
    bool accel;
};

using Gamepad = void*;

void InputHint(const char* name, const char* value);
// Starts the gamepad subsystem with its events switched off (the caller polls); false with the reason.
bool GamepadInit(char* error, unsigned error_size);
void GamepadUpdate();
// The gamepads this process has open, at most `capacity` of them; yields how many were written.
// Safe to call when the gamepad subsystem never started (yields 0).
int OpenGamepads(Gamepad* pads, int capacity);
// The device index of the gamepad a scan picks: the first PS4 or PS5 controller, else the first
// gamepad; -1 when none is attached.
int GamepadPick();
// The instance id of a device index or an open gamepad, to tell whether the pick is already open.
std::int32_t GamepadIndexId(int index);
std::int32_t GamepadId(Gamepad pad);
Gamepad GamepadOpen(int index, char* error, unsigned error_size);
void GamepadClose(Gamepad pad);
bool GamepadConnected(Gamepad pad);
bool GamepadIsPlayStation(Gamepad pad);
// Enables the motion sensors; true when the gyroscope could be enabled.
bool GamepadEnableSensors(Gamepad pad, bool* accel);
void GamepadDescribe(Gamepad pad, GamepadDescription* description);
void GamepadRead(Gamepad pad, GamepadState* state);
void GamepadRumble(Gamepad pad, std::uint16_t low, std::uint16_t high, std::uint32_t ms);
void GamepadSetLed(Gamepad pad, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Keyboard scancodes (USB usage numbers) the pad emulation reads.
namespace Scancode {
inline constexpr int A = 4, D = 7, E = 8, F = 9, G = 10, I = 12, J = 13, K = 14, L = 15, M = 16, O = 18,
                     Q = 20, R = 21, S = 22, T = 23, U = 24, W = 26, X = 27, Z = 29;
inline constexpr int Key1 = 30, Key2 = 31, Key3 = 32, Key4 = 33;
inline constexpr int Escape = 41, Tab = 43, Space = 44;
inline constexpr int F4 = 61, F5 = 62, F6 = 63, F7 = 64, F8 = 65;
inline constexpr int Right = 79, Left = 80, Down = 81, Up = 82;
inline constexpr int LeftCtrl = 224, LeftShift = 225, LeftAlt = 226, RightShift = 229;
inline constexpr int Count = 512;
} // namespace Scancode

// Mouse button bits of MouseState.
namespace MouseButton {
inline constexpr std::uint32_t Left = 1, Middle = 2, Right = 4, Side1 = 8, Side2 = 16;
}

// The window of this process that has keyboard focus, or null.
void* KeyboardFocus();

// The keyboard and mouse as the pad emulation reads them at one read.
struct KeyboardMouse {
    void* focus;                  // the window with keyboard focus, null for none
    bool keys[Scancode::Count];   // by scancode
    int mouse_x, mouse_y;         // pointer position in the focused window
    std::uint32_t buttons;        // MouseButton bits
    int width, height;            // the focused window's size
};
void ReadKeyboardMouse(KeyboardMouse* input);
// The mouse buttons held now as the window system last saw them (MouseButton bits), whichever
// window has focus; 0 without a window system.
std::uint32_t MouseButtons();

void WarpMouse(void* window, int x, int y);
const char* WindowTitle(void* window);
void SetWindowTitle(void* window, const char* title);
// Relative mouse mode confines and hides the pointer and reports motion only.
void SetRelativeMouse(bool on);
// Relative motion since the previous call.
void RelativeMotion(float* dx, float* dy);
// A steady clock in nanoseconds.
std::uint64_t InputClockNs();

} // namespace Platform
