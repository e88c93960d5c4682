#pragma once

// What the in-game menu and the save-data dialog hold, read from their state under its lock as
// their own drawing reads it.

#include <mutex>

#include "gpu/ingame_menu_state.h"
#include "gpu/save_dialog_state.h"

namespace overlay_test {

// The menu panel's corner and scale.
struct Placement {
    float ox, oy, k;
};
inline Placement MenuPlacement() {
    kel::menu_ui::State& s = kel::menu_ui::S();
    std::scoped_lock lock{s.mutex};
    return {s.ox, s.oy, s.k};
}

// The frame rates the menu worked out at its last statistics sample.
struct Rates {
    double real_fps, shown_fps, generated_fps;
};
inline Rates MenuRates() {
    kel::menu_ui::State& s = kel::menu_ui::S();
    std::scoped_lock lock{s.mutex};
    return {s.real_fps, s.shown_fps, s.generated_fps};
}

// The dialog's focused row or button.
inline int DialogFocus() {
    kel::save_ui::State& s = kel::save_ui::S();
    std::scoped_lock lock{s.mutex};
    return s.focus;
}

// The dialog's copy of the last request; read while no open can race it.
inline const KelDialog& DialogRequest() {
    return *kel::save_ui::S().dialog;
}

} // namespace overlay_test
