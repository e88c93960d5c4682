// The bridge to the GPU library's on-screen pad panel: forwards to its entry points when they are
// bound and answers neutrally when not, and owns the mouse side of the panel's modes.
#pragma once

#include "kel_pad_panel.h"

void pad_panel_bind(KelGpuPadPanelToggle toggle, KelGpuPadPanelRead read, KelGpuPadPanelMode mode,
                    KelGpuPadPanelCovers covers, KelGpuPadPanelReport report);
void pad_panel_report(const PadLive& live);
void pad_panel_toggle(void* game_window);
// 1 when the pointer is over the shown panel.
int pad_panel_covers();
// Mouse modes: 0 off, 1 touchpad, 2 spray, 3 aim, 4 touchpad while held. Spray and aim take the
// mouse in relative mode.
void pad_panel_set_mode(int mode);
// The panel's state with its one-shot requests, defaults when no panel is bound.
void pad_panel_read(PadPanel* panel);
// Relative mouse motion since the previous call while in spray or aim mode (answer 1), else 0.
int pad_panel_raw(float* dx, float* dy);
