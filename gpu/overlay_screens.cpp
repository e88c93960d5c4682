#include "gpu/imgui_display.h"
#include "gpu/overlay_screens.h"

namespace ImGui::Core {

// Each screen's flag is read under that screen's own lock, one after the other.
bool MustKeepDrawing() {
    if (kel::save_ui::Active()) {
        return true;
    }
    if (kel::pad_ui::Shown()) {
        return true;
    }
    return kel::menu_ui::Shown();
}

} // namespace ImGui::Core
