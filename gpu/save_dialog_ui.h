#pragma once

// The save-data dialog the runtime program opens for the game: the request copy, the answer, the
// input queue fed by the window thread and applied once per drawn frame on the present thread.

#include <cstdint>

#include "kel_dialog.h"
#include "platform/events.h"

namespace kel::save_ui {

enum class Input : int { Up, Down, Left, Right, Accept, Back, PageUp, PageDown };

bool Active();
// True when the dialog consumed the event.
bool OnEvent(const Platform::Event& event);
// Applies the queued inputs at `now` seconds of the dialog clock, as a drawn frame does before it
// draws (without polling the pads). False when no dialog is open any more.
bool Step(double now);
// Seconds of the dialog clock.
double Now();

} // namespace kel::save_ui

extern "C" {
__attribute__((visibility("default"))) int kel_gpu_dialog_open(const KelDialog* request);
__attribute__((visibility("default"))) int kel_gpu_dialog_poll(KelDialogResult* out);
__attribute__((visibility("default"))) void kel_gpu_dialog_close(void);
__attribute__((visibility("default"))) int kel_gpu_dialog_active(void);
}
