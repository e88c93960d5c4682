// What the launcher's window showed in its last frame, seen from outside the product: the tests'
// executable is linked with the linker's symbol wrapping (see CMakeLists.txt beside this file), so
// that Dear ImGui's item registration, ID hashing and text drawing, and the renderer's present,
// pass through screen_items.cpp first. The launcher itself carries nothing of this.
#pragma once

#include <string>
#include <vector>

#include <imgui.h>

namespace Launcher::Test {

// One widget or text of the last frame that showed on screen (at least in part), in drawing order.
// `name` is the label Dear ImGui was given, after the names of the IDs it was pushed under that
// are known ("performance_mode/##v" for the combo "##v" under PushID("performance_mode"),
// "tabs/GAME" for the tab "GAME" of the tab bar "tabs"); a text item is named by its text; an item
// without ID or text (a spacer, a drawing) has the empty name. A text item also has `font`, the
// name Dear ImGui gave the font it was drawn with ("Oswald.ttf, 44px" for a font file).
struct ScreenItem {
    std::string name;
    ImGuiID id;
    float x0, y0, x1, y1;
    std::string window;
    std::string font;
};

const std::vector<ScreenItem>& ScreenItems();

// The rectangle of the launcher's settings page (the child window that scrolls), if it was drawn.
bool PageRect(float& x0, float& y0, float& x1, float& y1);

// The frame as it was about to be presented, read back from the renderer.
struct ScreenPixels {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
};

// Asks for the next presented frame to be read back; it lands in CapturedPixels().
void CaptureNextFrame();
const ScreenPixels& CapturedPixels();

} // namespace Launcher::Test
