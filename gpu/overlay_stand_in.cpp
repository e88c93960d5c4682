// Stand-in until the overlay screens exist: no dialog, menu or pad panel is ever shown, so none of
// them draws, loads fonts or consumes an event.
#include "gpu/overlay_events.h"
#include "gpu/overlay_screens.h"

namespace kel::save_ui {
bool OnEvent(const Platform::Event&) {
    return false;
}
void LoadFonts(ImGuiIO&) {}
void Draw(float, float, float) {}
bool Active() {
    return false;
}
} // namespace kel::save_ui
namespace kel::menu_ui {
bool OnEvent(const Platform::Event&) {
    return false;
}
void Draw(float, float) {}
bool Shown() {
    return false;
}
} // namespace kel::menu_ui
namespace kel::pad_ui {
bool OnEvent(const Platform::Event&) {
    return false;
}
void Draw(float, float) {}
bool Shown() {
    return false;
}
} // namespace kel::pad_ui
