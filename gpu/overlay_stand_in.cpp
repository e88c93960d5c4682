// Stand-in until the save-data dialog exists: it is never shown, so it consumes no event.
#include "gpu/overlay_events.h"

namespace kel::save_ui {
bool OnEvent(const Platform::Event&) {
    return false;
}
} // namespace kel::save_ui
