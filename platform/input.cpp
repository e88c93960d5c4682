/*
 * Wraps SDL2's game controller, keyboard and mouse calls behind plain types and opaque `void*`
 * handles, so callers need no SDL header. Gamepad work starts with `GamepadInit`; a device index
 * then goes through `GamepadOpen` to become a handle, which the other gamepad calls take until
 * `GamepadClose`. Controller state is polled: `GamepadUpdate` refreshes SDL's copy and
 * `GamepadRead` takes a snapshot of it. Keyboard and mouse reads depend on SDL's video subsystem
 * and on the window that has focus. The device list, focus and input state live in SDL, not here.
 */
#include "platform/input.h"

#include <SDL2/SDL.h>
#include <cstdio>

namespace Platform {

namespace {

// The cast is unchecked, so the handle must be one that `GamepadOpen` or `OpenGamepads` produced.
SDL_GameController* Sdl(Gamepad pad) {
    return static_cast<SDL_GameController*>(pad);
}

SDL_Window* SdlWindow(void* window) {
    return static_cast<SDL_Window*>(window);
}

// SDL's buttons in GamepadButton order; SDL numbers its paddles in Xbox Elite order (upper right,
// upper left, lower right, lower left).
constexpr SDL_GameControllerButton kButtons[] = {
    SDL_CONTROLLER_BUTTON_A,          SDL_CONTROLLER_BUTTON_B,          SDL_CONTROLLER_BUTTON_X,
    SDL_CONTROLLER_BUTTON_Y,          SDL_CONTROLLER_BUTTON_LEFTSHOULDER, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER,
    SDL_CONTROLLER_BUTTON_LEFTSTICK,  SDL_CONTROLLER_BUTTON_RIGHTSTICK, SDL_CONTROLLER_BUTTON_BACK,
    SDL_CONTROLLER_BUTTON_START,      SDL_CONTROLLER_BUTTON_GUIDE,      SDL_CONTROLLER_BUTTON_MISC1,
    SDL_CONTROLLER_BUTTON_DPAD_UP,    SDL_CONTROLLER_BUTTON_DPAD_DOWN,  SDL_CONTROLLER_BUTTON_DPAD_LEFT,
    SDL_CONTROLLER_BUTTON_DPAD_RIGHT, SDL_CONTROLLER_BUTTON_PADDLE2,    SDL_CONTROLLER_BUTTON_PADDLE4,
    SDL_CONTROLLER_BUTTON_PADDLE1,    SDL_CONTROLLER_BUTTON_PADDLE3,    SDL_CONTROLLER_BUTTON_TOUCHPAD,
};
// Catches a missing or extra entry, but not a wrong order: the tables are indexed by enum value,
// so index 16, `LeftPaddle1`, must hold `PADDLE2`.
static_assert(sizeof(kButtons) / sizeof(kButtons[0]) == static_cast<int>(GamepadButton::Count));

constexpr SDL_GameControllerAxis kAxes[] = {
    SDL_CONTROLLER_AXIS_LEFTX,       SDL_CONTROLLER_AXIS_LEFTY,        SDL_CONTROLLER_AXIS_RIGHTX,
    SDL_CONTROLLER_AXIS_RIGHTY,      SDL_CONTROLLER_AXIS_TRIGGERLEFT,  SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
};
static_assert(sizeof(kAxes) / sizeof(kAxes[0]) == static_cast<int>(GamepadAxis::Count));

// Shared by the scan, which knows the type by device index before opening, and by the query on an
// open gamepad. Other PlayStation controller types yield false.
bool IsPlayStation(SDL_GameControllerType type) {
    return type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
}

} // namespace

// Hints that SDL reads while a subsystem starts must be set before that start, so before
// `GamepadInit` for the gamepad ones.
void InputHint(const char* name, const char* value) {
    SDL_SetHint(name, value);
}

bool GamepadInit(char* error, unsigned error_size) {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
        std::snprintf(error, error_size, "%s", SDL_GetError());
        return false;
    }
    // Controller events derive from joystick events, so both are switched off. State then has to
    // be refreshed through `GamepadUpdate`.
    SDL_GameControllerEventState(SDL_IGNORE);
    SDL_JoystickEventState(SDL_IGNORE);
    return true;
}

void GamepadUpdate() {
    SDL_GameControllerUpdate();
}

int OpenGamepads(Gamepad* pads, int capacity) {
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) {
        return 0;
    }
    int found = 0;
    const int devices = SDL_NumJoysticks();
    for (int i = 0; i < devices && found < capacity; ++i) {
        if (SDL_IsGameController(i) != SDL_TRUE) {
            continue;
        }
        // The lookup yields null for a device that is attached but not opened, which skips it. It
        // adds no reference, so the handles written here stay owned by whoever opened them.
        if (SDL_GameController* pad = SDL_GameControllerFromInstanceID(SDL_JoystickGetDeviceInstanceID(i))) {
            pads[found++] = pad;
        }
    }
    return found;
}

// With a plain joystick at index 0, another gamepad at 1 and a PS5 controller at 2, the result is
// 2; without the PS5 controller it is 1.
int GamepadPick() {
    const int count = SDL_NumJoysticks();
    int first = -1;
    for (int i = 0; i < count; ++i) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        if (IsPlayStation(SDL_GameControllerTypeForIndex(i))) {
            return i;
        }
        if (first < 0) {
            first = i;
        }
    }
    return first;
}

// Indices shift as devices come and go, while an instance id stays with one connection, so compare
// ids rather than indices.
std::int32_t GamepadIndexId(int index) {
    return SDL_JoystickGetDeviceInstanceID(index);
}

std::int32_t GamepadId(Gamepad pad) {
    return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(Sdl(pad)));
}

// SDL counts opens: opening a device again returns the same handle, and each successful open needs
// its own `GamepadClose`. `error` is written only on failure.
Gamepad GamepadOpen(int index, char* error, unsigned error_size) {
    SDL_GameController* pad = SDL_GameControllerOpen(index);
    if (pad == nullptr) {
        std::snprintf(error, error_size, "%s", SDL_GetError());
    }
    return pad;
}

void GamepadClose(Gamepad pad) {
    SDL_GameControllerClose(Sdl(pad));
}

bool GamepadConnected(Gamepad pad) {
    return SDL_GameControllerGetAttached(Sdl(pad)) == SDL_TRUE;
}

bool GamepadIsPlayStation(Gamepad pad) {
    return IsPlayStation(SDL_GameControllerGetType(Sdl(pad)));
}

// The two results are independent: a pad with only an accelerometer yields false with `*accel`
// true.
bool GamepadEnableSensors(Gamepad pad, bool* accel) {
    *accel = SDL_GameControllerSetSensorEnabled(Sdl(pad), SDL_SENSOR_ACCEL, SDL_TRUE) == 0;
    return SDL_GameControllerSetSensorEnabled(Sdl(pad), SDL_SENSOR_GYRO, SDL_TRUE) == 0;
}

void GamepadDescribe(Gamepad pad, GamepadDescription* description) {
    SDL_GameController* controller = Sdl(pad);
    const char* name = SDL_GameControllerName(controller);
    const char* joystick = SDL_JoystickName(SDL_GameControllerGetJoystick(controller));
    // Null names become empty strings. The pointers are SDL's own, not copies, so don't use them
    // after the gamepad is closed.
    description->name = name != nullptr ? name : "";
    description->joystick = joystick != nullptr ? joystick : "";
    description->type = static_cast<int>(SDL_GameControllerGetType(controller));
    description->vendor = SDL_GameControllerGetVendor(controller);
    description->product = SDL_GameControllerGetProduct(controller);
    description->touchpads = SDL_GameControllerGetNumTouchpads(controller);
    description->gyro = SDL_GameControllerHasSensor(controller, SDL_SENSOR_GYRO) == SDL_TRUE;
    description->accel = SDL_GameControllerHasSensor(controller, SDL_SENSOR_ACCEL) == SDL_TRUE;
}

void GamepadRead(Gamepad pad, GamepadState* state) {
    SDL_GameController* controller = Sdl(pad);
    *state = GamepadState{};
    for (int i = 0; i < static_cast<int>(GamepadAxis::Count); ++i) {
        state->axes[i] = SDL_GameControllerGetAxis(controller, kAxes[i]);
    }
    for (int i = 0; i < static_cast<int>(GamepadButton::Count); ++i) {
        state->buttons[i] = SDL_GameControllerGetButton(controller, kButtons[i]) != 0;
    }
    state->touchpads = SDL_GameControllerGetNumTouchpads(controller);
    if (state->touchpads > 0) {
        state->fingers = SDL_GameControllerGetNumTouchpadFingers(controller, 0);
        // The arrays hold two fingers, while `fingers` keeps the reported count and can be larger,
        // so it must not be used as a bound for them.
        for (int f = 0; f < 2 && f < state->fingers; ++f) {
            Uint8 down = 0;
            float pressure = 0.0f;
            if (SDL_GameControllerGetTouchpadFinger(controller, 0, f, &down, &state->finger_x[f], &state->finger_y[f],
                                                    &pressure) == 0) {
                // A failed read leaves the finger up, as the reset above set it.
                state->finger_down[f] = down != 0;
            }
        }
    }
    // Valid only if the sensor was enabled, see `GamepadEnableSensors`, and the read succeeded;
    // otherwise the three values mean nothing.
    state->gyro_valid = SDL_GameControllerIsSensorEnabled(controller, SDL_SENSOR_GYRO) &&
                        SDL_GameControllerGetSensorData(controller, SDL_SENSOR_GYRO, state->gyro, 3) == 0;
    state->accel_valid = SDL_GameControllerIsSensorEnabled(controller, SDL_SENSOR_ACCEL) &&
                         SDL_GameControllerGetSensorData(controller, SDL_SENSOR_ACCEL, state->accel, 3) == 0;
}

void GamepadRumble(Gamepad pad, std::uint16_t low, std::uint16_t high, std::uint32_t ms) {
    SDL_GameControllerRumble(Sdl(pad), low, high, ms);
}

void GamepadSetLed(Gamepad pad, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    SDL_GameControllerSetLED(Sdl(pad), red, green, blue);
}

void* KeyboardFocus() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetKeyboardFocus() : nullptr;
}

void ReadKeyboardMouse(KeyboardMouse* input) {
    *input = KeyboardMouse{};
    input->focus = KeyboardFocus();
    // Without focus everything stays zeroed, so a key held while the window loses focus reads as
    // released.
    if (input->focus == nullptr) {
        return;
    }
    int count = 0;
    const Uint8* keys = SDL_GetKeyboardState(&count);
    // Bounded by both SDL's array and ours.
    for (int i = 0; i < count && i < Scancode::Count; ++i) {
        input->keys[i] = keys[i] != 0;
    }
    const Uint32 sdl = SDL_GetMouseState(&input->mouse_x, &input->mouse_y);
    // The bits add up: left and right held together give 1 | 4 = 5.
    input->buttons |= (sdl & SDL_BUTTON_LMASK) ? MouseButton::Left : 0;
    input->buttons |= (sdl & SDL_BUTTON_MMASK) ? MouseButton::Middle : 0;
    input->buttons |= (sdl & SDL_BUTTON_RMASK) ? MouseButton::Right : 0;
    input->buttons |= (sdl & SDL_BUTTON_X1MASK) ? MouseButton::Side1 : 0;
    input->buttons |= (sdl & SDL_BUTTON_X2MASK) ? MouseButton::Side2 : 0;
    SDL_GetWindowSize(SdlWindow(input->focus), &input->width, &input->height);
}

std::uint32_t MouseButtons() {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        return 0;
    }
    // SDL's button masks are the same bits as MouseButton's.
    return SDL_GetMouseState(nullptr, nullptr) &
           (SDL_BUTTON_LMASK | SDL_BUTTON_MMASK | SDL_BUTTON_RMASK | SDL_BUTTON_X1MASK | SDL_BUTTON_X2MASK);
}

void WarpMouse(void* window, int x, int y) {
    SDL_WarpMouseInWindow(SdlWindow(window), x, y);
}

const char* WindowTitle(void* window) {
    return SDL_GetWindowTitle(SdlWindow(window));
}

void SetWindowTitle(void* window, const char* title) {
    SDL_SetWindowTitle(SdlWindow(window), title);
}

void SetRelativeMouse(bool on) {
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE);
    }
}

// SDL resets its total on each call, so two callers would split the motion between them. Moves of
// 5 and 3 to the right give 8 on the next call, then 0 if the mouse rests.
void RelativeMotion(float* dx, float* dy) {
    int x = 0;
    int y = 0;
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        SDL_GetRelativeMouseState(&x, &y);
    }
    *dx = static_cast<float>(x);
    *dy = static_cast<float>(y);
}

std::uint64_t InputClockNs() {
    static const Uint64 frequency = SDL_GetPerformanceFrequency();
    const Uint64 counter = SDL_GetPerformanceCounter();
    // The product needs 128 bits: at a 1 GHz counter, 64 bits would overflow once the counter
    // passed about 18 seconds. For example, 25,000,000 ticks at 10 MHz give 2,500,000,000 ns.
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(counter) * 1000000000u / frequency);
}

} // namespace Platform
