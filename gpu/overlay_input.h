#pragma once

// What the overlay screens poll from the input layer themselves, besides the window's events.
// Kept apart from the event types, whose mouse-button names the input layer uses too.

#include <cstdint>

namespace kel::overlay {

// Per open gamepad, the left stick's vertical and horizontal values (-32768..32767) and the
// buttons the dialog navigates with.
struct PadReading {
    int16_t stick_x, stick_y;
    bool up, down, left, right;
    bool south, east, left_shoulder, right_shoulder;
};
// Reads the open gamepads, at most `capacity`; yields how many were read.
int ReadOpenPads(PadReading* pads, int capacity);

// The mouse buttons held now, as SDL's button-mask bits.
uint32_t MouseButtons();

} // namespace kel::overlay
