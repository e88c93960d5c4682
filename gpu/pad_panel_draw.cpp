// The pad panel's frame: the panel with its tabs, buttons and live controller picture while shown;
// the mode hints and the one-time touchpad tip while hidden.
#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>

#include "gpu/overlay_screens.h"
#include "gpu/pad_panel_state.h"
#include "gpu/overlay_input.h"

namespace kel::pad_ui {
namespace {

// Indexed by the B_ values, so the order here must follow theirs. The null entry has no fixed
// text; DrawButtons has to choose a label for such a button before Centred measures it.
constexpr const char* kLabels[B_COUNT] = {
    "TOUCHPAD",        "SPRAY",       "X",           "Left",          "Both",
    "Right",           "Click",       "Up  Swipe",   "Down  Swipe",   "Left  Swipe",
    "Right  Swipe",    "Mouse touchpad   (F6)",      "Options (pause)", "START SPRAY MODE   (F7)",
    "Recenter",        "-",           "+",           nullptr,
};
// Text for the tip and the mode hint; changing it here does not change which key is read.
constexpr const char* kHoldKey = "Left Alt";

struct Rgb {
    int r, g, b;
};
constexpr Rgb kBackground{22, 24, 29}, kTitle{14, 15, 18}, kText{232, 234, 238}, kDim{150, 156, 168},
    kAccent{0, 112, 209}, kButton{42, 46, 54}, kTabActive{52, 58, 70}, kTabInactive{30, 33, 40},
    kClosePressed{196, 43, 28}, kTouch{35, 38, 45}, kTouchClick{30, 50, 78}, kDash{58, 63, 74},
    kContact{246, 190, 30}, kLive{27, 29, 35};

// Falls back to the current ImGui font when UiFont has none to give, so callers can use the result
// without a null check.
ImFont* Font(bool bold) {
    ImFont* font = save_ui::UiFont(bold);
    return font != nullptr ? font : ImGui::GetFont();
}

// The size is in pixels, so callers scale it first. With FLT_MAX as the width limit and a wrap
// width of 0, text breaks only at its own newlines.
ImVec2 Measure(ImFont* font, float size, const char* text) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
}

// Draws in panel units with the panel's opacity.
class Painter {
public:
    // The opacity is fixed here for the painter's lifetime: 0.84 in mode 2, otherwise 1. C() then
    // turns a full alpha of 255 into 214. The foreground draw list puts the panel above ImGui's
    // windows.
    explicit Painter(const State& s)
        : s_{s}, dl_{ImGui::GetForegroundDrawList()}, font_{Font(false)}, a_{s.mode == 2 ? 0.84f : 1.0f} {}

    ImU32 C(Rgb c) const {
        return IM_COL32(c.r, c.g, c.b, static_cast<int>(255.0f * a_));
    }
    ImU32 Border() const {
        return IM_COL32(255, 255, 255, static_cast<int>(40.0f * a_));
    }
    // Maps panel units to screen pixels: with ox = 100 and k = 1.5, u = 12 lands at x = 118.
    // Lengths such as radii and font sizes don't pass through here and need their own factor k.
    ImVec2 P(float u, float v) const {
        return {s_.ox + u * s_.k, s_.oy + v * s_.k};
    }
    float K() const {
        return s_.k;
    }
    // The rounding is in panel units too. Flags of 0 round all four corners when the rounding is
    // above zero.
    void Fill(const Rect& r, Rgb c, float rounding, ImDrawFlags flags = 0) const {
        dl_->AddRectFilled(P(r.l, r.t), P(r.r, r.b), C(c), rounding * s_.k, flags);
    }
    void Dot(float u, float v, float radius, Rgb c) const {
        dl_->AddCircleFilled(P(u, v), radius * s_.k, C(c));
    }
    void Text(float u, float v, float size, Rgb c, const char* text) const {
        dl_->AddText(font_, size * s_.k, P(u, v), C(c), text);
    }
    // Measures at the scaled size and centres in pixels. Nothing is clipped, so text larger than
    // the rectangle spills out evenly on both sides.
    void Centred(const Rect& r, float size, Rgb c, const char* text) const {
        const ImVec2 m = Measure(font_, size * s_.k, text);
        const ImVec2 a = P(r.l, r.t), b = P(r.r, r.b);
        dl_->AddText(font_, size * s_.k, {(a.x + b.x - m.x) / 2.0f, (a.y + b.y - m.y) / 2.0f}, C(c), text);
    }
    // Drawing directly on the list skips the unit conversion and the opacity, so callers pass
    // points through P(), colours through C() and lengths through K().
    ImDrawList* List() const {
        return dl_;
    }

private:
    // Held by reference: the state must outlive the painter and stay locked while it draws.
    const State& s_;
    ImDrawList* dl_;
    ImFont* font_;
    float a_;
};

// Tells whether the function behind a button is active, which lights it even when it isn't being
// pressed. Buttons without such a state return false and light up only through s.pressed.
bool On(const State& s, int b) {
    switch (b) {
    case B_LEFT:
        return s.out.left != 0;
    case B_RIGHT:
        return s.out.right != 0;
    case B_BOTH:
        return s.out.both != 0;
    case B_CLICK:
        return s.out.centre != 0;
    case B_OPTIONS:
        return s.out.options != 0;
    case B_MOUSE:
        return s.mode == 1 || s.mode == 4;
    case B_SPRAY:
        return s.mode == 2;
    default:
        return false;
    }
}

void DrawTouchArea(const State& s, const Painter& p) {
    const Rect area{PAD_X, PAD_Y, PAD_X + PAD_W, PAD_Y + PAD_H};
    p.Fill(area, s.out.click != 0 ? kTouchClick : kTouch, 14);
    const float mid = PAD_X + PAD_W / 2.0f;
    // Dashes 2 units long, one every 6 units, kept 10 units away from the top and bottom edges.
    // The line width of 1 is in pixels and does not grow with the panel.
    for (float v = area.t + 10.0f; v < area.b - 10.0f; v += 6.0f) {
        p.List()->AddLine(p.P(mid, v), p.P(mid, v + 2.0f), p.C(kDash), 1.0f);
    }
    if (s.live.connected != 0) {
        for (int i = 0; i < 2; ++i) {
            if (s.live.contacts[i] != 0) {
                // Contact positions run from 0 to 1919 across and 0 to 941 down, so x = 1919 falls
                // exactly on the right edge.
                p.Dot(PAD_X + PAD_W * s.live.xy[i][0] / 1919.0f, PAD_Y + PAD_H * s.live.xy[i][1] / 941.0f, 9, kContact);
            }
        }
    }
    // Drawn after the controller's contacts, so this dot covers them where they meet. Unlike
    // those, out.x and out.y are fractions of the area.
    if (s.out.touch != 0) {
        p.Dot(PAD_X + PAD_W * s.out.x, PAD_Y + PAD_H * s.out.y, 11, kAccent);
        // The second finger mirrors the first about the vertical centre line at the same height: x
        // = 0.25 puts it at 0.75.
        if (s.out.two != 0) {
            p.Dot(PAD_X + PAD_W * (1.0f - s.out.x), PAD_Y + PAD_H * s.out.y, 11, kAccent);
        }
    }
}

void DrawButtons(const State& s, const Painter& p) {
    for (int b = 0; b < B_COUNT; ++b) {
        if (!Visible(s, b)) {
            continue;
        }
        const Rect r = base_rect(b);
        const char* label = kLabels[b];
        Rgb label_colour = kText;
        if (b == B_TAB_TOUCH || b == B_TAB_SPRAY) {
            const bool current = s.tab == (b == B_TAB_SPRAY ? 1 : 0);
            p.Fill(r, current ? kTabActive : kTabInactive, 8);
            if (current) {
                // The strip is inset by 8 units, the tab's corner radius, so it does not stick out
                // past the rounded corners.
                p.Fill({r.l + 8, r.b - 3, r.r - 8, r.b}, kAccent, 0);
            } else {
                label_colour = kDim;
            }
        } else if (b == B_CLOSE) {
            // At rest the close button has the title bar's colour, so only its label stands out
            // until it is pressed.
            p.Fill(r, s.pressed == b ? kClosePressed : kTitle, 0);
        } else {
            p.Fill(r, s.pressed == b || On(s, b) ? kAccent : kButton, 8);
        }
        // From here on the label may be replaced to show the current state; this must come before
        // Centred, which needs a valid string.
        if (b == B_SPRAY && s.mode == 2) {
            label = "SPRAY MODE ON   .   F7 TO STOP";
        } else if (b == B_MOUSE && (s.mode == 1 || s.mode == 4)) {
            label = "Mouse touchpad: ON  (F6)";
        } else if (b == B_HINTS) {
            constexpr const char* kHints[3] = {"On-screen hints: auto", "On-screen hints: always",
                                               "On-screen hints: off"};
            // The clamp keeps an out-of-range setting from indexing past the three labels: 5 would
            // show as 2, "off".
            label = kHints[std::clamp(s.hints, 0, 2)];
        }
        p.Centred(r, 14, label_colour, label);
    }
}

// An empty label leaves just the coloured box, as the four direction squares in DrawLive use it.
void Chip(const Painter& p, const Rect& r, bool on, const char* label) {
    p.Fill(r, on ? kAccent : kButton, 4);
    p.Centred(r, 12.5f, kText, label);
}

void DrawLive(const State& s, const Painter& p) {
    const PadLive& live = s.live;
    // Tests bit n of live.sources, the mask that lights the buttons in this picture.
    const auto bit = [&](int n) { return ((live.sources >> n) & 1u) != 0; };
    // Positions given relative to the live section's top.
    const auto rel = [](float l, float t, float r, float b) { return Rect{l, LIVE_Y + t, r, LIVE_Y + b}; };
    p.Fill({12, LIVE_Y, 408, 652}, kLive, 8);
    p.Text(22, 524, 12.5f, kDim,
           live.connected != 0 ? "CONTROLLER" : "CONTROLLER  -  none connected (keyboard / mouse only)");
    // Without a controller the section ends with its heading, so the code below can use the live
    // values without checking the connection again.
    if (live.connected == 0) {
        return;
    }
    const struct {
        float l, r;
        int value;
        int bit;
        const char* label;
    } triggers[2] = {{24, 124, live.lt, 4, "LB"}, {296, 396, live.rt, 5, "RB"}};
    for (const auto& t : triggers) {
        p.Fill({t.l, 544, t.r, 554}, kButton, 3);
        // The trigger value 0 to 255 fills a bar 100 units long: 51 gives 20 units, 255 the whole
        // bar.
        p.Fill({t.l, 544, t.l + 100.0f * static_cast<float>(t.value) / 255.0f, 554}, kAccent, 3);
        Chip(p, rel(t.l, 38, t.r, 52), bit(t.bit), t.label);
    }
    // Four 16-unit squares form a cross around (58, 92), leaving the middle square empty.
    Chip(p, rel(50, 68, 66, 84), bit(14), "");
    Chip(p, rel(50, 100, 66, 116), bit(15), "");
    Chip(p, rel(34, 84, 50, 100), bit(16), "");
    Chip(p, rel(66, 84, 82, 100), bit(17), "");

    const struct {
        float du, dv;
        int bit;
        const char* letter;
    } faces[4] = {{0, -20, 3, "Y"}, {0, 20, 0, "A"}, {-20, 0, 2, "X"}, {20, 0, 1, "B"}};
    for (const auto& f : faces) {
        // The four circles sit 20 units from a shared centre. Neighbours are about 28 units apart,
        // so circles of radius 9 do not touch.
        const float u = 338 + f.du, v = LIVE_Y + 92 + f.dv;
        p.Dot(u, v, 9, bit(f.bit) ? kAccent : kButton);
        p.Centred({u - 9, v - 9, u + 9, v + 9}, 12.5f, kText, f.letter);
    }

    const struct {
        float u;
        int bit;
        u8 x, y;
    } sticks[2] = {{140, 8, live.lx, live.ly}, {280, 9, live.rx, live.ry}};
    for (const auto& st : sticks) {
        const float v = LIVE_Y + 100;
        const bool pressed = bit(st.bit);
        p.Dot(st.u, v, 24, kTouch);
        p.List()->AddCircle(p.P(st.u, v), 24 * p.K(), p.C(pressed ? kAccent : kDash), 0, 2 * p.K());
        // 128 is the rest position. 0 moves the knob 17 units one way and 255 about 16.9 the
        // other; with its radius of 6 it stays inside the 24-unit ring along either axis.
        const float dx = (static_cast<float>(st.x) - 128.0f) / 128.0f * 17.0f;
        const float dy = (static_cast<float>(st.y) - 128.0f) / 128.0f * 17.0f;
        p.Dot(st.u + dx, v + dy, 6, pressed ? kAccent : kText);
    }
    Chip(p, rel(110, 58, 154, 74), bit(10), "View");
    Chip(p, rel(266, 58, 310, 74), bit(11), "Menu");

    // A small copy of the touch area, 104 by 34 units, with the same contact ranges as
    // DrawTouchArea: x = 960 lands at about 210, the middle line.
    const Rect pad{158, 576, 262, 610};
    p.Fill(pad, live.click != 0 ? kTouchClick : kTouch, 5);
    const float mid = (pad.l + pad.r) / 2.0f;
    p.List()->AddLine(p.P(mid, pad.t + 3), p.P(mid, pad.b - 3), p.C(kDash), 1.0f);
    for (int i = 0; i < 2; ++i) {
        if (live.contacts[i] != 0) {
            p.Dot(pad.l + (pad.r - pad.l) * live.xy[i][0] / 1919.0f, pad.t + (pad.b - pad.t) * live.xy[i][1] / 941.0f,
                  4, kContact);
        }
    }
}

// Later calls paint over earlier ones, so the background and title bar come first and the buttons
// after the content of the tab they belong to.
void DrawPanel(const State& s) {
    const Painter p{s};
    p.Fill({0, 0, W, H}, kBackground, 6);
    // Only the top corners are rounded, to match the panel's outline while the lower edge stays
    // straight.
    p.Fill({0, 0, W, TITLE}, kTitle, 6, ImDrawFlags_RoundCornersTop);
    p.List()->AddRect(p.P(0, 0), p.P(W, H), p.Border(), 6 * s.k, 0, 1.0f);
    p.Text(12, (30 - 14) / 2.0f, 14, kText, "TOUCHPAD & SPRAY");
    p.Text(190, (30 - 12.5f) / 2.0f, 12.5f, kDim, "F5 shows / hides");
    if (s.tab == 1) {
        char speed[32];
        // Adding 0.5 before cutting off the fraction rounds to the nearest percent: 0.996 gives
        // 100.1 and shows as 100.
        std::snprintf(speed, sizeof(speed), "Speed %d%%", static_cast<int>(std::trunc(s.out.sensitivity * 100.0f + 0.5f)));
        p.Centred({254, 134, 368, 164}, 14, kText, speed);
    } else {
        DrawTouchArea(s, p);
    }
    DrawButtons(s, p);
    DrawLive(s, p);
}

// Hints scale with the window height and not with the panel's k: 1200 gives 1.0, 720 is held at
// 0.7 and 2160 at 1.6.
float HintScale(float height) {
    return std::min(1.6f, std::max(0.7f, height / 1200.0f));
}

// The one-time touchpad tip; touched only by the drawing, under the panel's lock.
struct Tip {
    bool started = false;
    Clock::time_point start{};
    // Set once the marker file has been looked for, so the disk is not asked again each frame.
    bool checked = false;
    // Once set, the tip stays away for the rest of the run.
    bool done = false;
    bool created = false;
    std::string marker;
};
Tip g_tip;

// The clock starts at the first call, and the tip shows from 45 to 60 seconds after it. Time also
// counts while the panel is open and this function is not called.
void DrawTip(float width, float height) {
    const Clock::time_point now = Clock::now();
    if (!g_tip.started) {
        g_tip.started = true;
        g_tip.start = now;
    }
    if (g_tip.done) {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - g_tip.start).count();
    if (seconds < 45.0) {
        return;
    }
    if (!g_tip.checked) {
        g_tip.checked = true;
        const char* dir = std::getenv("KEL_USER_DIR");
        // An unset or empty variable puts the marker in the current working directory.
        g_tip.marker = dir != nullptr && dir[0] != '\0' ? std::string(dir) + "/touchpad-hint-seen"
                                                       : std::string("touchpad-hint-seen");
        if (FILE* f = std::fopen(g_tip.marker.c_str(), "r")) {
            std::fclose(f);
            g_tip.done = true;
            return;
        }
    }
    // Tested before the marker is made: if the panel covered the whole 45 to 60 second window, the
    // tip ends without a marker and gets another chance in a later run.
    if (seconds >= 60.0) {
        g_tip.done = true;
        return;
    }
    if (!g_tip.created) {
        // Set before the attempt, so a failed one is not repeated every frame.
        g_tip.created = true;
        // A marker that cannot be made only means the tip shows again in a later run.
        if (FILE* f = std::fopen(g_tip.marker.c_str(), "w")) {
            std::fclose(f);
        }
    }
    char body[160];
    std::snprintf(body, sizeof(body), "When the game asks for the touchpad, hold %s: the mouse becomes the touchpad.",
                  kHoldKey);
    DrawCaption(width, height, true, "TOUCHPAD", body);
}

// Kind 0 gets the tip, kind 2 the spray hints and other kinds the touchpad hints. Also updates
// s.buttons and s.acted, so it needs the lock that Draw holds.
void DrawHints(State& s, float width, float height) {
    if (s.kind == 0) {
        DrawTip(width, height);
        return;
    }
    u32 mask = overlay::MouseButtons();
    // A trigger counts as a button above 30 of 255, so a light touch does not end the full hint.
    if (s.live.lt > 30) {
        mask |= 0x100;
    }
    if (s.live.rt > 30) {
        mask |= 0x200;
    }
    // Only newly pressed buttons count: with 0x1 held before and 0x101 now, 0x100 is new. A button
    // still held, or one released, changes nothing.
    if ((mask & ~s.buttons) != 0) {
        s.acted = true;
    }
    // Stored after the comparison; stored earlier, no press would ever look new.
    s.buttons = mask;
    const double t = std::chrono::duration<double>(Clock::now() - s.entered).count();
    // Hints set to 1 keep the full caption. Otherwise it needs s.full and shrinks to the chip at
    // the first press or after 6 seconds, whichever comes first.
    const bool full = s.hints == 1 || (s.full && !s.acted && t < 6.0);
    if (s.kind == 2) {
        if (full) {
            DrawCaption(width, height, true, "SPRAY CAN   (F7 to stop)",
                        "Mouse: aim     Left button: spray     Right button: shake     Middle: recentre     Shift: fine\n"
                        "Controller: right stick aims     R2 sprays     L2 shakes");
        } else {
            DrawChip(width, height, true, "SPRAY CAN   |   F7 to stop");
        }
        return;
    }
    char title[96];
    if (s.mode == 4) {
        std::snprintf(title, sizeof(title), "TOUCHPAD   (hold %s)", kHoldKey);
    } else {
        std::snprintf(title, sizeof(title), "TOUCHPAD   (F6 to go back)");
    }
    if (full) {
        DrawCaption(width, height, false, title, "Left button: finger     Right button: click     Wheel or side button: R2");
    } else {
        DrawChip(width, height, false, title);
    }
}

} // namespace

// Works in screen pixels, independent of the panel's place and scale. A corner radius of half the
// height gives round ends.
void DrawChip(float width, float height, bool top, const char* text) {
    const float s = HintScale(height);
    ImFont* font = Font(true);
    const float size = 15 * s, p = 10 * s;
    const ImVec2 m = Measure(font, size, text);
    const ImVec2 box{m.x + 2 * p, m.y + 1.2f * p};
    const float x = (width - box.x) / 2.0f;
    const float y = top ? 28 * s : height - box.y - 44 * s;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled({x, y}, {x + box.x, y + box.y}, IM_COL32(14, 15, 18, 170), box.y / 2.0f);
    dl->AddText(font, size, {x + p, y + 0.6f * p}, IM_COL32(246, 190, 30, 230), text);
}

void DrawCaption(float width, float height, bool top, const char* title, const char* body) {
    const float s = HintScale(height);
    ImFont* bold = Font(true);
    ImFont* regular = Font(false);
    const float title_size = 20 * s, body_size = 17 * s, p = 14 * s;
    const ImVec2 tm = Measure(bold, title_size, title);
    const ImVec2 bm = Measure(regular, body_size, body);
    // The 2.5 paddings of height are one above the title, a half between title and body and one
    // below the body. The starting value of ly below relies on this split.
    const ImVec2 box{std::max(tm.x, bm.x) + 2 * p, tm.y + bm.y + 2.5f * p};
    const float x = (width - box.x) / 2.0f;
    const float y = top ? 28 * s : height - box.y - 44 * s;
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled({x, y}, {x + box.x, y + box.y}, IM_COL32(14, 15, 18, 218), 8 * s);
    dl->AddRect({x, y}, {x + box.x, y + box.y}, IM_COL32(255, 255, 255, 40), 8 * s, 0, 1.0f);
    dl->AddText(bold, title_size, {x + (box.x - tm.x) / 2.0f, y + p}, IM_COL32(246, 190, 30, 255), title);
    if (body[0] == '\0') {
        return;
    }
    const float line_height = body_size; // a line of Dear ImGui text is as high as its size
    float ly = y + 1.5f * p + tm.y;
    const char* line = body;
    // Each line is measured and centred on its own, since a single AddText call would align all
    // lines at the left.
    while (true) {
        const char* end = line;
        while (*end != '\0' && *end != '\n') {
            ++end;
        }
        const float lw = regular->CalcTextSizeA(body_size, FLT_MAX, 0.0f, line, end).x;
        dl->AddText(regular, body_size, {x + (box.x - lw) / 2.0f, ly}, IM_COL32(232, 234, 238, 255), line, end);
        // Leaving here keeps the step past the newline from running beyond the terminator.
        if (*end == '\0') {
            break;
        }
        line = end + 1;
        ly += line_height;
    }
}

// Must run inside an ImGui frame. The lock is held for the whole drawing, so the state cannot
// change halfway through. With hints at 2 and the panel hidden nothing is drawn, and the tip's
// clock does not start either.
void Draw(float width, float height) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    if (s.shown) {
        PlaceLocked(s, width, height);
        DrawPanel(s);
    } else if (s.hints != 2) {
        DrawHints(s, width, height);
    }
}

} // namespace kel::pad_ui
