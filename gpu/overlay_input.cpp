/*
 * Polls gamepads and mouse buttons through the platform layer and hands them on in the overlay's
 * own types.
 */
#include "gpu/overlay_input.h"

#include "platform/input.h"

namespace kel::overlay {

int ReadOpenPads(PadReading* pads, int capacity) {
    constexpr int kMost = 16;
    Platform::Gamepad open[kMost];
    // The limit is the smaller of the caller's capacity and the local array, so a capacity of 20
    // still asks for 16.
    const int count = Platform::OpenGamepads(open, capacity < kMost ? capacity : kMost);
    for (int i = 0; i < count; ++i) {
        Platform::GamepadState state;
        Platform::GamepadRead(open[i], &state);
        using Platform::GamepadAxis;
        using Platform::GamepadButton;
        const auto button = [&](GamepadButton b) { return state.buttons[static_cast<int>(b)]; };
        // Filled by position: the order here must follow PadReading's fields, or buttons of the
        // same type would swap without a compile error.
        pads[i] = PadReading{
            state.axes[static_cast<int>(GamepadAxis::LeftX)],
            state.axes[static_cast<int>(GamepadAxis::LeftY)],
            button(GamepadButton::DpadUp),
            button(GamepadButton::DpadDown),
            button(GamepadButton::DpadLeft),
            button(GamepadButton::DpadRight),
            button(GamepadButton::South),
            button(GamepadButton::East),
            button(GamepadButton::LeftShoulder),
            button(GamepadButton::RightShoulder),
        };
    }
    return count;
}

uint32_t MouseButtons() {
    return Platform::MouseButtons();
}

} // namespace kel::overlay
