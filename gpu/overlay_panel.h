#pragma once

// What the overlay's movable panels share: their scale follows the display height, and they are
// kept inside the display, a panel larger than the display pinned at its top-left corner.

#include <algorithm>

namespace kel::overlay {

inline float PanelScale(float display_height) {
    return std::clamp(display_height / 1200.0f, 0.7f, 1.6f);
}

inline void KeepInside(float& ox, float& oy, float width, float height, float display_width,
                       float display_height) {
    ox = std::clamp(ox, 0.0f, std::max(0.0f, display_width - width));
    oy = std::clamp(oy, 0.0f, std::max(0.0f, display_height - height));
}

} // namespace kel::overlay
