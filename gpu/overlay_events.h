#pragma once

#include "platform/events.h"

// The overlays' share of the window's events, asked in this order before the window handles an
// event itself. True when the overlay consumed the event.
namespace kel::save_ui {
bool OnEvent(const Platform::Event& event);
}
namespace kel::menu_ui {
bool OnEvent(const Platform::Event& event);
}
namespace kel::pad_ui {
bool OnEvent(const Platform::Event& event);
}
