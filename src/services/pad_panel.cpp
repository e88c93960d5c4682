/*
 * Keeps five entry points of the on-screen panel and passes calls on to those that are set,
 * answering with defaults otherwise. Setting a mode both informs the panel and switches the host
 * mouse, and the remembered mode then decides whether raw motion is handed out.
 */
#include "services/pad_panel.h"

#include "platform/input.h"

namespace {

// Bound once when the GPU library starts, before any game thread reads the pad.
KelGpuPadPanelToggle panel_toggle;
KelGpuPadPanelRead panel_read;
KelGpuPadPanelMode panel_mode;
KelGpuPadPanelCovers panel_covers;
KelGpuPadPanelReport panel_report;
int shown_mode;

bool relative(int mode) {
    return mode == 2 || mode == 3;
}

} // namespace

void pad_panel_bind(KelGpuPadPanelToggle toggle, KelGpuPadPanelRead read, KelGpuPadPanelMode mode,
                    KelGpuPadPanelCovers covers, KelGpuPadPanelReport report) {
    panel_toggle = toggle;
    panel_read = read;
    panel_mode = mode;
    panel_covers = covers;
    panel_report = report;
}

void pad_panel_report(const PadLive& live) {
    if (panel_report != nullptr) {
        panel_report(&live);
    }
}

void pad_panel_toggle(void*) {
    if (panel_toggle != nullptr) {
        panel_toggle();
    }
}

int pad_panel_covers() {
    return panel_covers != nullptr && panel_covers() != 0 ? 1 : 0;
}

void pad_panel_set_mode(int mode) {
    // Stored unchanged, so mode 3 still yields raw motion although the panel is told 0.
    shown_mode = mode;
    if (panel_mode != nullptr) {
        // The panel draws aim like no mouse mode at all.
        panel_mode(mode == 3 ? 0 : mode);
    }
    Platform::SetRelativeMouse(relative(mode) && Platform::KeyboardFocus() != nullptr);
}

void pad_panel_read(PadPanel* panel) {
    *panel = PadPanel{};
    // Filled before the call, so without a bound reader the mode stays -1, distinct from mode 0,
    // which means off.
    panel->swipe = -1;
    panel->mode = -1;
    panel->sensitivity = 1.0f;
    panel->hints = -1;
    if (panel_read != nullptr) {
        panel_read(panel);
    }
}

int pad_panel_raw(float* dx, float* dy) {
    *dx = 0.0f;
    *dy = 0.0f;
    if (!relative(shown_mode)) {
        return 0;
    }
    Platform::RelativeMotion(dx, dy);
    return 1;
}
