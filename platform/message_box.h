#pragma once

namespace Platform {

// Shows a simple information box with one button and no parent window, and returns when the user
// closes it; false at once when no box can be shown (no display).
bool ShowMessageBox(const char* title, const char* text);

} // namespace Platform
