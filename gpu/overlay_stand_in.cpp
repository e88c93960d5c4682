// Stand-in until the screens are drawn: their state machines run, but no frame draws them or loads
// their fonts. The dialog applies its queued inputs once per overlay frame as its drawing will.
#include "gpu/overlay_screens.h"
#include "gpu/save_dialog_ui.h"

namespace kel::save_ui {
void LoadFonts(ImGuiIO&) {}
void Draw(float, float, float) {
    Step(Now());
}
} // namespace kel::save_ui
namespace kel::menu_ui {
void Draw(float, float) {}
} // namespace kel::menu_ui
namespace kel::pad_ui {
void Draw(float, float) {}
} // namespace kel::pad_ui
