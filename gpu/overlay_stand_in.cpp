// Stand-in until the overlay exists: no dialog or pad panel is ever shown, so neither consumes an
// event.
#include "gpu/overlay_events.h"

namespace kel::save_ui {
bool OnEvent(const Platform::Event&) {
    return false;
}
} // namespace kel::save_ui
namespace kel::pad_ui {
bool OnEvent(const Platform::Event&) {
    return false;
}
} // namespace kel::pad_ui
