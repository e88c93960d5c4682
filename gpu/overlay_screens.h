#pragma once

// The overlay screens as the overlay core drives them on the present thread, inside a Dear ImGui
// frame: drawn in the order save-data dialog, pad panel, in-game menu.

struct ImGuiIO;
struct ImFont;

namespace kel::save_ui {
// Loads the screens' interface fonts into the atlas; once, before any drawing.
void LoadFonts(ImGuiIO& io);
void Draw(float width, float height, float dt);
// True while the dialog is open.
bool Active();
// The interface fonts the dialog, the menu and the pad panel draw with; null before `LoadFonts`.
ImFont* UiFont(bool bold);
} // namespace kel::save_ui

namespace kel::pad_ui {
void Draw(float width, float height);
bool Shown();
} // namespace kel::pad_ui

namespace kel::menu_ui {
void Draw(float width, float height);
bool Shown();
} // namespace kel::menu_ui
