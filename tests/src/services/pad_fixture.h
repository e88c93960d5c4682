// Helpers of the pad tests: the service opened in this process, SDL virtual gamepads, a focused
// window under the test's X server and keyboard and mouse states built for one read.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "launcher/private_display.h"
#include "platform/input.h"
#include "services/pad.h"

namespace pad_test {

using pad_service::PadData;

// pad_init and pad_open, checked.
inline void open_pad() {
    ASSERT_EQ(pad_service::pad_init(), 0);
    ASSERT_EQ(pad_service::pad_open(1, 0, 0, nullptr), 1);
}

inline PadData read(const Platform::KeyboardMouse& input, std::uint64_t timestamp) {
    PadData data{};
    EXPECT_EQ(pad_service::pad_read_with(1, &data, input, timestamp), 0);
    return data;
}

inline Platform::KeyboardMouse no_focus() {
    return Platform::KeyboardMouse{};
}

// A virtual gamepad SDL treats as a game controller; the vendor and product pick its kind.
class VirtualPad {
public:
    VirtualPad(std::uint16_t vendor, std::uint16_t product) {
        SDL_InitSubSystem(SDL_INIT_JOYSTICK);
        SDL_VirtualJoystickDesc desc{};
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
        desc.vendor_id = vendor;
        desc.product_id = product;
        desc.name = "virtual pad";
        desc.userdata = this;
        desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
            static_cast<VirtualPad*>(self)->rumble[0] = low;
            static_cast<VirtualPad*>(self)->rumble[1] = high;
            return 0;
        };
        desc.SetLED = [](void* self, Uint8 red, Uint8 green, Uint8 blue) {
            auto* pad = static_cast<VirtualPad*>(self);
            pad->led[0] = red;
            pad->led[1] = green;
            pad->led[2] = blue;
            return 0;
        };
        index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(index);
        EXPECT_NE(joystick, nullptr) << SDL_GetError();
        // SDL takes the first value it sees of an axis as its rest position: make that the idle one.
        release_all();
        SDL_JoystickUpdate();
    }
    ~VirtualPad() { detach(); }
    void button(SDL_GameControllerButton which, bool down) {
        SDL_JoystickSetVirtualButton(joystick, which, down ? 1 : 0);
    }
    // Sticks take the value as it is; SDL spreads a trigger's 0..32767 over the whole raw axis, so the
    // raw value is the smallest that SDL turns into the trigger value asked for.
    void axis(SDL_GameControllerAxis which, std::int16_t value) {
        if (which == SDL_CONTROLLER_AXIS_TRIGGERLEFT || which == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
            const int spread = value <= 0 ? 0 : static_cast<int>((static_cast<std::int64_t>(value) * 65535 + 32766) / 32767);
            SDL_JoystickSetVirtualAxis(joystick, which, static_cast<std::int16_t>(spread - 32768));
        } else {
            SDL_JoystickSetVirtualAxis(joystick, which, value);
        }
    }
    void release_all() {
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
            button(static_cast<SDL_GameControllerButton>(b), false);
        }
        for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
            axis(static_cast<SDL_GameControllerAxis>(a), 0);
        }
    }
    void detach() {
        if (joystick != nullptr) {
            const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
            SDL_JoystickClose(joystick);
            joystick = nullptr;
            for (int i = 0; i < SDL_NumJoysticks(); ++i) {
                if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                    SDL_JoystickDetachVirtual(i);
                }
            }
        }
    }

    // What the service asked of the pad's motors and light.
    Uint16 rumble[2] = {};
    Uint8 led[3] = {};

private:
    int index = -1;
    SDL_Joystick* joystick = nullptr;
};

inline constexpr std::uint16_t kSonyVendor = 0x054C, kDualShock4 = 0x05C4;
// A vendor and product of no known controller, so that SDL lays the virtual pad out as created.
inline constexpr std::uint16_t kGenericVendor = 0x1209, kGenericProduct = 0x7A01;

// A window that holds keyboard focus on an X server of the test's own, so that tests running at the
// same time cannot take the focus or move the pointer.
class FocusedWindow {
public:
    FocusedWindow(int width, int height) {
        EXPECT_TRUE(display.Start()) << "Xvfb did not start";
        EXPECT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("Emberfall", 0, 0, width, height, SDL_WINDOW_SHOWN);
        EXPECT_NE(window, nullptr) << SDL_GetError();
        const Uint64 deadline = SDL_GetTicks64() + 20000;
        while (SDL_GetKeyboardFocus() != window && SDL_GetTicks64() < deadline) {
            SDL_RaiseWindow(window);
            SDL_SetWindowInputFocus(window);
            SDL_PumpEvents();
            SDL_Delay(10);
        }
        EXPECT_EQ(SDL_GetKeyboardFocus(), window) << "the window never got keyboard focus";
    }
    ~FocusedWindow() {
        SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // The input of one read: the keys given held, the pointer and its buttons.
    Platform::KeyboardMouse input(std::initializer_list<int> keys = {}, int x = 0, int y = 0,
                                  std::uint32_t buttons = 0) const {
        Platform::KeyboardMouse in{};
        in.focus = window;
        for (int key : keys) {
            in.keys[key] = true;
        }
        in.mouse_x = x;
        in.mouse_y = y;
        in.buttons = buttons;
        SDL_GetWindowSize(window, &in.width, &in.height);
        return in;
    }
    const char* title() const { return SDL_GetWindowTitle(window); }

    Launcher::Test::PrivateDisplay display;
    SDL_Window* window = nullptr;
};

} // namespace pad_test
