/*
 * Draws the launcher's controls page afresh each frame: a keyboard and mouse picture that lights
 * up with live input, then a form of settings. Settings are held as text; a widget reads its value
 * by key, falls back to a default when the text is unusable, and writes back only in a frame where
 * the user changed it. The pad map is parsed at the start, edited by the form's rows through
 * references, and stored after the form has run, so that order matters.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "launcher/launcher.h"
#include "settings/pad_map.h"

namespace Launcher {

using namespace kel::pad_map;

namespace {

// Indexed by Key::group together with kFill: the legend pairs name j with colour j, so both arrays
// and the group numbers in kKeys must keep the same order.
constexpr const char* kKinds[5] = {"movement", "actions", "powers", "touchpad", "game window"};
constexpr ImU32 kFill[5] = {IM_COL32(48, 92, 168, 255), IM_COL32(160, 52, 62, 255),
                            IM_COL32(120, 82, 168, 255), IM_COL32(168, 128, 36, 255),
                            IM_COL32(64, 68, 78, 255)};
// Indexed by Symbol. Slot 0 belongs to None and is not drawn, because the badge code skips keys
// without a symbol.
constexpr ImU32 kShapeColour[5] = {0, IM_COL32(120, 170, 240, 255), IM_COL32(240, 100, 100, 255),
                                   IM_COL32(240, 140, 200, 255), IM_COL32(90, 210, 150, 255)};
constexpr ImU32 kWhite = IM_COL32(245, 246, 248, 255);
constexpr ImU32 kWhiteDim = IM_COL32(245, 246, 248, 215);
constexpr ImU32 kTouchpad = IM_COL32(168, 128, 36, 255);

enum Symbol { None, Cross, Circle, Square, Triangle };

// One key of the picture. Position and width are in key units, scaled to pixels when drawn; an
// empty sub centres the label vertically. lit_by is a scancode, which names a physical position,
// so on another keyboard layout the lit key may carry a different letter than its label.
struct Key {
    const char* label;
    const char* sub;
    float x, y, width;
    int group;
    SDL_Scancode lit_by;
    Symbol symbol;
};

// Neighbours in a row touch: Tab spans 0 to 1.5 and Q starts at 1.5. The right arrow ends furthest
// right, at 14.5, and rows 0 to 3 stop at 7.5, which leaves room for the mouse drawn from 9.4. The
// array size is explicit, so an entry removed without lowering it would leave a zeroed key with a
// null label.
constexpr Key kKeys[32] = {
    {"Esc", "Options", 0, 0, 1, 4, SDL_SCANCODE_ESCAPE, None},
    {"F4", "aim", 2, 0, 1, 4, SDL_SCANCODE_F4, None},
    {"F5", "panel", 3, 0, 1, 4, SDL_SCANCODE_F5, None},
    {"F6", "touchpad", 4, 0, 1, 4, SDL_SCANCODE_F6, None},
    {"F7", "graffiti", 5, 0, 1, 4, SDL_SCANCODE_F7, None},
    {"F9", "fps", 6.5f, 0, 1, 4, SDL_SCANCODE_F9, None},
    {"1", "swipe up", 1, 1, 1, 3, SDL_SCANCODE_1, None},
    {"2", "down", 2, 1, 1, 3, SDL_SCANCODE_2, None},
    {"3", "left", 3, 1, 1, 3, SDL_SCANCODE_3, None},
    {"4", "right", 4, 1, 1, 3, SDL_SCANCODE_4, None},
    {"Tab", "", 0, 2, 1.5f, 3, SDL_SCANCODE_TAB, None},
    {"Q", "L1", 1.5f, 2, 1, 2, SDL_SCANCODE_Q, None},
    {"W", "forward", 2.5f, 2, 1, 0, SDL_SCANCODE_W, None},
    {"E", "subdue", 3.5f, 2, 1, 1, SDL_SCANCODE_E, Triangle},
    {"R", "R1", 4.5f, 2, 1, 2, SDL_SCANCODE_R, None},
    {"T", "pad middle", 5.5f, 2, 1, 3, SDL_SCANCODE_T, None},
    {"A", "left", 1.75f, 3, 1, 0, SDL_SCANCODE_A, None},
    {"S", "back", 2.75f, 3, 1, 0, SDL_SCANCODE_S, None},
    {"D", "right", 3.75f, 3, 1, 0, SDL_SCANCODE_D, None},
    {"F", "melee", 4.75f, 3, 1, 1, SDL_SCANCODE_F, Square},
    {"G", "ultimate", 5.75f, 3, 1, 2, SDL_SCANCODE_G, None},
    {"Shift", "dash", 0, 4, 2.25f, 1, SDL_SCANCODE_LSHIFT, Circle},
    {"Z", "pad left", 2.25f, 4, 1, 3, SDL_SCANCODE_Z, None},
    {"X", "absorb", 3.25f, 4, 1, 3, SDL_SCANCODE_X, None},
    {"M", "R3", 8.25f, 4, 1, 4, SDL_SCANCODE_M, None},
    {"Ctrl", "L3", 0, 5, 1.25f, 4, SDL_SCANCODE_LCTRL, None},
    {"Alt", "hold: touchpad", 2.5f, 5, 1.5f, 3, SDL_SCANCODE_LALT, None},
    {"Space", "jump", 4, 5, 6.25f, 1, SDL_SCANCODE_SPACE, Cross},
    {"^", "", 12.5f, 4, 1, 4, SDL_SCANCODE_UP, None},
    {"<", "", 11.5f, 5, 1, 4, SDL_SCANCODE_LEFT, None},
    {"v", "", 12.5f, 5, 1, 4, SDL_SCANCODE_DOWN, None},
    {">", "", 13.5f, 5, 1, 4, SDL_SCANCODE_RIGHT, None},
};

// Adds 70 to each colour channel, capped at 255 so that no carry spills into the neighbouring
// channel, and makes the result opaque. For example (48, 92, 168) becomes (118, 162, 238).
ImU32 Lighten(ImU32 colour) {
    auto channel = [&](int shift) -> ImU32 {
        const ImU32 c = (colour >> shift) & 0xFF;
        return (c > 185 ? 255 : c + 70) << shift;
    };
    return channel(IM_COL32_R_SHIFT) | channel(IM_COL32_G_SHIFT) | channel(IM_COL32_B_SHIFT) |
           (0xFFu << IM_COL32_A_SHIFT);
}

// Draws `text` centred between x0 and x1, made smaller when it would not fit (never clipped).
void FitText(ImDrawList* draw, const char* text, float x0, float x1, float y, float size,
             ImU32 colour) {
    ImFont* font = ImGui::GetFont();
    float width = font->CalcTextSizeA(size, FLT_MAX, 0, text).x;
    // Keeps 4 pixels free in total. Text 120 wide in a span of 64 has room for 60, so its size is
    // halved; the second measurement gives the centring the width at the new size.
    if (width > x1 - x0 - 4) {
        size *= (x1 - x0 - 4) / width;
        width = font->CalcTextSizeA(size, FLT_MAX, 0, text).x;
    }
    draw->AddText(font, size, ImVec2((x0 + x1 - width) / 2, y), colour, text);
}

void Heading(const char* text) {
    PushFont(Face::Heading, kHeading);
    ImGui::TextUnformatted(text);
    PopFont();
}

// Paints through the window's draw list at absolute screen positions, which doesn't move ImGui's
// layout cursor. The Dummy calls therefore reserve the space, and their heights must follow any
// change to what is drawn.
void KeyboardDiagram() {
    const float F = ImGui::GetFontSize();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // The array belongs to SDL, is indexed by scancode and must not be freed; it changes as SDL
    // events are pumped.
    const Uint8* keys = SDL_GetKeyboardState(nullptr);
    const bool alt = keys[SDL_SCANCODE_LALT] != 0;
    const float avail = ImGui::GetContentRegionAvail().x;
    // Pixels per key unit: capped by the font size, else shrunk so that the widest row fits. With
    // F 16, a width of 1000 gives 54.4 (the cap) and a width of 584 gives 40.
    const float u = std::min(3.4f * F, avail / 14.6f);
    const float g = 0.08f * u;
    const float Ls = 0.95f * F;
    const float Ss = 0.72f * F;
    const float r = 0.1f * u;

    for (const Key& key : kKeys) {
        const ImVec2 p0(origin.x + key.x * u, origin.y + key.y * u);
        const ImVec2 p1(p0.x + key.width * u - g, p0.y + u - g);
        if (keys[key.lit_by] != 0) {
            draw->AddRectFilled(p0, p1, Lighten(kFill[key.group]), r);
            draw->AddRect(p0, p1, kWhite, r, 0, 2);
        } else {
            draw->AddRectFilled(p0, p1, kFill[key.group], r);
        }
        const bool has_sub = key.sub[0] != '\0';
        FitText(draw, key.label, p0.x, p1.x, has_sub ? p0.y + g : p0.y + (p1.y - p0.y - Ls) / 2,
                Ls, kWhite);
        if (has_sub) {
            FitText(draw, key.sub, p0.x, p1.x, p1.y - Ss - r, Ss, kWhiteDim);
        }
        if (key.symbol != None) {
            // The badge reaches 0.04u beyond the key's corner, which stays inside the 0.08u gap,
            // so a neighbour drawn later doesn't cover it.
            const ImVec2 c(p1.x - 0.13f * u, p0.y + 0.13f * u);
            const float R = 0.17f * u;
            draw->AddCircleFilled(c, R, IM_COL32(20, 22, 28, 235), 20);
            const float h = R / 2;
            const ImU32 colour = kShapeColour[key.symbol];
            switch (key.symbol) {
            case Cross:
                draw->AddLine(ImVec2(c.x - h, c.y - h), ImVec2(c.x + h, c.y + h), colour, 1.6f);
                draw->AddLine(ImVec2(c.x + h, c.y - h), ImVec2(c.x - h, c.y + h), colour, 1.6f);
                break;
            case Circle:
                draw->AddCircle(c, 1.05f * h, colour, 16, 1.6f);
                break;
            case Square:
                draw->AddRect(ImVec2(c.x - h, c.y - h), ImVec2(c.x + h, c.y + h), colour, 0, 0, 1.6f);
                break;
            case Triangle:
                draw->AddTriangle(ImVec2(c.x, c.y - 1.15f * h), ImVec2(c.x + 1.1f * h, c.y + 0.85f * h),
                                  ImVec2(c.x - 1.1f * h, c.y + 0.85f * h), colour, 1.6f);
                break;
            // Not reached, because of the test above; it keeps the switch complete for the enum.
            case None:
                break;
            }
        }
    }

    // The mouse, with what its buttons do (with Alt held: the touchpad gestures).
    const ImVec2 m0(origin.x + 9.4f * u, origin.y);
    // The body is 3.5 units high, so it and the caption below it end above the row of arrow keys
    // that starts at 5.
    const ImVec2 m1(m0.x + 2.4f * u, m0.y + 3.5f * u);
    const float M = 0.9f * u;
    draw->AddRectFilled(m0, m1, IM_COL32(40, 43, 51, 255), M, ImDrawFlags_RoundCornersAll);
    const ImU32 left = alt ? kTouchpad : IM_COL32(160, 52, 62, 255);
    const ImU32 right = alt ? kTouchpad : IM_COL32(48, 92, 168, 255);
    if (alt) {
        draw->AddRect(m0, m1, kTouchpad, M, ImDrawFlags_RoundCornersAll, 3);
    } else {
        draw->AddRect(m0, m1, IM_COL32(255, 255, 255, 70), M, ImDrawFlags_RoundCornersAll, 1.5f);
    }
    const Uint32 buttons = SDL_GetMouseState(nullptr, nullptr);
    const float mid = (m0.x + m1.x) / 2;
    const float b = m0.y + 1.35f * u;
    // Only the outer top corner is rounded, with the body's own radius, so the button follows the
    // outline while its inner edge stays straight.
    draw->AddRectFilled(ImVec2(m0.x + 2, m0.y + 2), ImVec2(mid - 1, b),
                        (buttons & SDL_BUTTON_LMASK) ? Lighten(left) : left, M,
                        ImDrawFlags_RoundCornersTopLeft);
    draw->AddRectFilled(ImVec2(mid + 1, m0.y + 2), ImVec2(m1.x - 2, b),
                        (buttons & SDL_BUTTON_RMASK) ? Lighten(right) : right, M,
                        ImDrawFlags_RoundCornersTopRight);
    draw->AddRectFilled(ImVec2(mid - 0.14f * u, m0.y + 0.3f * u),
                        ImVec2(mid + 0.14f * u, m0.y + 0.95f * u),
                        (buttons & SDL_BUTTON_MMASK) ? Lighten(left) : kWhite, r);
    FitText(draw, alt ? "finger" : "fire  R2", m0.x, mid, m0.y + u, 1.25f * Ss, kWhite);
    FitText(draw, alt ? "click" : "aim  L2", mid, m1.x, m0.y + u, 1.25f * Ss, kWhite);
    FitText(draw, alt ? "wheel or side" : "look", m0.x, m1.x, b + 0.4f * u, 1.1f * Ss, kWhiteDim);
    FitText(draw, alt ? "button: R2" : "wheel: R3", m0.x, m1.x, b + 0.9f * u, 1.1f * Ss, kWhiteDim);
    if (alt) {
        FitText(draw, "TOUCHPAD", m0.x, m1.x, m1.y + r, 1.1f * Ss, kTouchpad);
    }
    // Six rows of keys plus a small margin. Without this the legend would be drawn over the
    // keyboard.
    ImGui::Dummy(ImVec2(avail, 6.1f * u));

    const float z = 0.8f * F;
    float x = 0;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    for (int j = 0; j < 5; ++j) {
        draw->AddRectFilled(ImVec2(p.x + x, p.y + 3), ImVec2(p.x + x + z, p.y + 3 + z), kFill[j], 3);
        draw->AddText(ImVec2(p.x + x + z + 6, p.y), IM_COL32(210, 212, 218, 255), kKinds[j]);
        // Moves on by the swatch, its 6 pixel gap, the measured name and a space, so the entries
        // don't overlap whatever the font.
        x += 6 + z + ImGui::CalcTextSize(kKinds[j]).x + 1.2f * F;
    }
    ImGui::Dummy(ImVec2(avail, ImGui::GetTextLineHeight() + 6));
    ImGui::Spacing();
}

// A stick's dead-zone slider with a live view of the first gamepad's stick beside it.
void StickDeadZone(const char* key, SDL_GameControllerAxis axis_x, SDL_GameControllerAxis axis_y) {
    char* end = nullptr;
    const char* text = Value(key);
    long dead = std::strtol(text, &end, 10);
    // Text without a leading number, or a number outside 0 to 50, gives 10 rather than the nearest
    // limit: "60" becomes 10, not 50. Trailing characters are ignored.
    if (end == text || dead < 0 || dead > 50) {
        dead = 10;
    }
    const float F = ImGui::GetFontSize();
    const float S = 5 * F;
    // A negative width tells ImGui to stop that far from the right edge, which leaves room for the
    // stick view on the same line.
    ImGui::SetNextItemWidth(-(S + ImGui::GetStyle().ItemSpacing.x));
    // Both sticks use the label "##dead"; the key in the ID stack keeps the two sliders apart.
    ImGui::PushID(key);
    int value = static_cast<int>(dead);
    if (ImGui::SliderInt("##dead", &value, 0, 50, "%d%%")) {
        // The temporary string dies at the end of this statement, so the pointer is good only
        // during the call. The circle below still shows the old value in this frame.
        Set(key, std::to_string(value).c_str());
    }
    ImGui::PopID();
    ImGui::SameLine();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + S / 2, p.y + S / 2);
    const float R = S / 2 - 2;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddCircleFilled(c, R, IM_COL32(255, 255, 255, 14), 64);
    // The dead zone as a share of the full radius: 20 percent of an R of 38 gives 7.6 pixels.
    draw->AddCircleFilled(c, static_cast<float>(dead) * R / 100, IM_COL32(204, 41, 51, 150), 48);
    draw->AddCircle(c, R, IM_COL32(255, 255, 255, 110), 64, 1.5f);
    draw->AddLine(ImVec2(c.x - R, c.y), ImVec2(c.x + R, c.y), IM_COL32(255, 255, 255, 30), 1);
    draw->AddLine(ImVec2(c.x, c.y - R), ImVec2(c.x, c.y + R), IM_COL32(255, 255, 255, 30), 1);
    if (SDL_GameController* pad = Platform::Launcher::FirstGamepad()) {
        float x = Platform::Launcher::GamepadAxis(pad, axis_x) / 32767.0f;
        float y = Platform::Launcher::GamepadAxis(pad, axis_y) / 32767.0f;
        const float d = std::sqrt(x * x + y * y);
        // Corners can read beyond the circle, so the dot is pulled back to the rim: x and y of 0.9
        // give d 1.27 and become 0.71 each. d itself keeps its value for the colour test below.
        if (d > 1) {
            x /= d;
            y /= d;
        }
        // Turns green once the stick is past the dead zone, so at 20 percent when d exceeds 0.20.
        // A positive y points down both on the stick and on screen, so no sign is flipped.
        draw->AddCircleFilled(ImVec2(c.x + x * R, c.y + y * R), 4,
                              d > static_cast<float>(dead) / 100 ? IM_COL32(90, 220, 120, 255)
                                                                 : IM_COL32(255, 255, 255, 220),
                              16);
    }
    ImGui::Dummy(ImVec2(S, S));
}

// Accepts 10 to 1000 and treats anything else as 100. On the logarithmic scale 100 lies at the
// middle of the slider, giving slower and faster settings equal travel.
void MouseSensitivity() {
    char* end = nullptr;
    const char* text = Value("mouse_sensitivity");
    long sensitivity = std::strtol(text, &end, 10);
    if (end == text || sensitivity < 10 || sensitivity > 1000) {
        sensitivity = 100;
    }
    int value = static_cast<int>(sensitivity);
    ImGui::SetNextItemWidth(-1);
    if (ImGui::SliderInt("##sens", &value, 10, 1000, "%d%%", ImGuiSliderFlags_Logarithmic)) {
        Set("mouse_sensitivity", std::to_string(value).c_str());
    }
}

// The drop-down of the PS4 input that pad button `i` sends; true when the user chose one.
bool PadTargetCombo(PadMap& map, int i) {
    bool changed = false;
    ImGui::SetNextItemWidth(-1);
    // The rows share the label "##t", so the button's index must be in the ID, or one drop-down
    // would answer for another.
    ImGui::PushID(i);
    // map[i] is used directly as an index into kTargets, so it must be below kTargetCount.
    if (ImGui::BeginCombo("##t", kTargets[map[i]].label)) {
        for (int j = 0; j < kTargetCount; ++j) {
            // Clicking the entry that is already selected also counts as a choice and makes the
            // caller store the map again.
            if (ImGui::Selectable(kTargets[j].label, map[i] == j)) {
                map[i] = j;
                changed = true;
            }
        }
        // Belongs inside the branch: ImGui allows EndCombo only after BeginCombo returned true,
        // whereas PopID must run either way.
        ImGui::EndCombo();
    }
    ImGui::PopID();
    return changed;
}

constexpr Choice kHints[] = {
    {"Auto (full the first times)", "auto"}, {"Always", "always"}, {"Off", "off"}};

} // namespace

// Builds the page from top to bottom. The rows hold references to the local map and changed flag,
// so they must not outlive this call.
void ControlsTab() {
    PadMap map;
    ParseMap(Value("pad_map"), map);
    Heading("KEYBOARD AND MOUSE");
    KeyboardDiagram();
    Heading("SETTINGS");
    bool changed = false;
    std::vector<Row> rows = {
        {"Left stick dead zone",
         [] {
             StickDeadZone("deadzone_left", SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY);
         }},
        {"Right stick dead zone",
         [] {
             StickDeadZone("deadzone_right", SDL_CONTROLLER_AXIS_RIGHTX,
                           SDL_CONTROLLER_AXIS_RIGHTY);
         }},
        ComboRow("Mouse look and aim", "mouse_aim", kOnOff),
        {"Mouse sensitivity", MouseSensitivity},
        ComboRow("On-screen hints", "hints", kHints),
    };
    // i is captured by value because the rows run after the loop has ended. The flag is combined
    // with |=, so a later unchanged row can't erase an earlier change.
    for (int i = 0; i < kSourceCount; ++i) {
        rows.push_back(
            {kSources[i].label, [&map, &changed, i] { changed |= PadTargetCombo(map, i); }});
    }
    // A false result ends the page here: the button isn't drawn and the map isn't stored.
    if (!Form("controls", rows)) {
        return;
    }
    if (ImGui::Button("Recommended layout")) {
        map = kDefaultMap;
        changed = true;
    }
    // Comes after the form and the button, so one write covers a change from either. A map equal
    // to the default is stored as empty text instead of being spelled out.
    if (changed) {
        Set("pad_map", map == kDefaultMap ? "" : FormatMap(map).c_str());
    }
}

} // namespace Launcher
