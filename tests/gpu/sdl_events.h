#pragma once

// SDL events pushed onto SDL's own queue and read back through the window layer, as the window
// thread sees them, then offered to one overlay's event handler.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "platform/events.h"

namespace overlay_test {

// SDL ends each poll cycle with a marker of its own, so the queue is read until it reports empty.
template <typename Handler>
bool Offer(SDL_Event e, Handler&& on_event) {
    EXPECT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    Platform::Event event;
    int translated = 0;
    bool consumed = false;
    while (Platform::PollEvent(&event)) {
        if (event.type != Platform::EventType::Other) {
            ++translated;
            consumed = on_event(event);
        }
    }
    EXPECT_EQ(translated, 1) << "one event pushed, one read back";
    return consumed;
}

inline SDL_Event Key(SDL_Keycode key, bool repeat = false) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    e.key.repeat = repeat ? 1 : 0;
    return e;
}

// For a wheel event, y is the vertical amount.
inline SDL_Event Mouse(Uint32 type, int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.x = x;
        e.motion.y = y;
    } else if (type == SDL_MOUSEWHEEL) {
        e.wheel.y = y;
        e.wheel.preciseY = static_cast<float>(y);
    } else {
        e.button.x = x;
        e.button.y = y;
        e.button.button = button;
    }
    return e;
}

} // namespace overlay_test
