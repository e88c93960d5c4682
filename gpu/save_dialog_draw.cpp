// One drawn frame of the save-data dialog: backdrop, panel, the list or the message with its
// buttons or progress bar, and the footer's key hints. Drawn anew from the state every frame, under
// the dialog's lock; the mouse hovers and clicks here.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <imgui.h>

#include "gpu/save_dialog_state.h"

namespace kel::save_ui {
namespace {

// Row sizes are for a display 1080 high and are multiplied by the scale when used. The pitch is
// the height plus a gap of 10.
constexpr float kRowHeight = 116.0f;
constexpr float kRowPitch = 126.0f;

const double g_clock_start = Now();

// The pulsing and moving parts run on seconds since the module started, small enough for floats.
float Seconds() {
    return static_cast<float>(Now() - g_clock_start);
}

// A colour whose alpha is the factor `a` (the caller folds in the opening fade).
ImU32 Col(int r, int g, int b, float a) {
    // Negative factors become 0 and factors above 1 become 255, so the value cannot spill into the
    // other colour channels; 0.5 gives 127.
    const int alpha = std::min(static_cast<int>(std::max(a, 0.0f) * 255.0f), 255);
    return IM_COL32(r, g, b, alpha);
}

// Falls back to ImGui's current font while the dialog's own is not set, so text can still be
// drawn.
ImFont* Regular() {
    return g_regular != nullptr ? g_regular : ImGui::GetFont();
}
ImFont* Bold() {
    return g_bold != nullptr ? g_bold : ImGui::GetFont();
}

// FLT_MAX sets no width limit, and a wrap of 0 turns wrapping off; otherwise wrap is a width in
// pixels.
ImVec2 Measure(ImFont* font, float size, const char* text, float wrap = 0.0f) {
    return font->CalcTextSizeA(size, FLT_MAX, wrap, text);
}

void Text(ImDrawList* dl, ImFont* font, float size, ImVec2 at, ImU32 colour, const char* text,
          float wrap = 0.0f) {
    dl->AddText(font, size, at, colour, text, nullptr, wrap);
}

// Text larger than the box overhangs equally on both sides, as nothing here clips it.
void TextCentred(ImDrawList* dl, ImFont* font, float size, ImVec2 a, ImVec2 b, ImU32 colour,
                 const char* text) {
    const ImVec2 m = Measure(font, size, text);
    Text(dl, font, size, {(a.x + b.x - m.x) / 2.0f, (a.y + b.y - m.y) / 2.0f}, colour, text);
}

struct Frame {
    ImDrawList* dl;
    State& s;
    ImVec2 p0, p1;
    float sc; // pixels per unscaled pixel
    float e;  // eased opening
};

// Scrolling is worked out from the focus before the rows handle the pointer, so a focus change
// made by hovering moves the list from the next frame on.
void DrawList(Frame& f, float dt) {
    ImDrawList* dl = f.dl;
    State& s = f.s;
    const KelDialog& d = *s.dialog;
    const float sc = f.sc, e = f.e;
    const float x0 = f.p0.x, y0 = f.p0.y, x1 = f.p1.x, y1 = f.p1.y;
    const char* heading = d.type == KelDialogLoad ? "Load" : d.type == KelDialogDelete ? "Delete" : "Save";
    Text(dl, Bold(), 40 * sc, {x0 + 40 * sc, y0 + 28 * sc}, Col(255, 255, 255, e), heading);
    Text(dl, Regular(), 19 * sc, {x0 + 42 * sc, y0 + 78 * sc}, Col(170, 182, 200, e), "Emberfall\u2122");
    dl->AddLine({x0 + 30 * sc, y0 + 114 * sc}, {x1 - 30 * sc, y0 + 114 * sc}, Col(255, 255, 255, 0.1f * e), 1.0f);

    const float L = x0 + 30 * sc, R = x1 - 30 * sc, T = y0 + 126 * sc, B = y1 - 76 * sc;
    const float V = B - T;
    const float row = kRowHeight * sc, pitch = kRowPitch * sc;
    const int count = static_cast<int>(d.count);
    if (count == 0) {
        TextCentred(dl, Regular(), 24 * sc, {L, T}, {R, B}, Col(200, 208, 220, e), "There is no saved data.");
        return;
    }
    // Q is the height of all rows without the gap after the last, V the visible height and M the
    // furthest scroll, negative when everything fits. Three rows at scale 1 give 3 * 126 - 10 =
    // 368.
    const float Q = static_cast<float>(count) * pitch - 10 * sc;
    const float M = Q - V;

    const float F = static_cast<float>(s.focus) * pitch;
    // Moves the least distance that shows the whole focused row. At scale 1 with V = 500, scroll 0
    // and focus 5, the row spans 630 to 746, so the target becomes 746 - 500 = 246.
    float target = s.scroll;
    if (target > F) {
        target = F;
    }
    if (target + V < F + row) {
        target = F + row - V;
    }
    // The inner max keeps the upper bound from falling below 0 for a short list, which clamp does
    // not allow.
    target = std::clamp(target, 0.0f, std::max(M, 0.0f));
    // The exponential makes the easing independent of frame rate: at 60 frames a second about 23%
    // of the remaining distance is covered per frame, and two half-length frames cover the same as
    // one.
    s.scroll += (target - s.scroll) * (1.0f - std::exp(-16.0f * dt));
    s.focus_y += (F - s.focus_y) * (1.0f - std::exp(-20.0f * dt));

    dl->PushClipRect({L, T}, {R, B}, true);
    // The highlight follows the eased focus_y, not the focus itself, so it slides between rows. It
    // is drawn before them and stays beneath their text and icons.
    const float hy = T + s.focus_y - s.scroll;
    // Three faint outlines, 9, 6 and 3 scaled pixels out, overlap into a glow.
    for (int i = 3; i >= 1; --i) {
        const float g = 3.0f * static_cast<float>(i) * sc;
        dl->AddRect({L - g, hy - g}, {R + g, hy + row + g}, Col(140, 200, 255, 0.07f * e), 8 * sc, 0, 3 * sc);
    }
    dl->AddRectFilled({L, hy}, {R, hy + row}, Col(255, 255, 255, 0.12f * e), 6 * sc);
    // Swings between 0.5 and 1.0, once every 1.6 seconds or so.
    const float pulse = 0.75f + 0.25f * std::sin(4.0f * Seconds());
    dl->AddRect({L, hy}, {R, hy + row}, Col(235, 245, 255, pulse * e), 6 * sc, 0, 2.2f * sc);

    for (int i = 0; i < count; ++i) {
        const float yi = T + static_cast<float>(i) * pitch - s.scroll;
        // Rows wholly outside the view are skipped, which also keeps them from reacting to the
        // pointer.
        if (yi > B || yi + row < T) {
            continue;
        }
        const KelDialogItem& item = d.items[i];
        // The focused row gets no fill of its own, as the sliding highlight provides it.
        if (i != s.focus) {
            dl->AddRectFilled({L, yi}, {R, yi + row}, Col(255, 255, 255, 0.045f * e), 6 * sc);
        }
        // An icon shows from the first frame its upload has completed; until then, and for a row
        // without one, the placeholder box.
        const ImVec2 ia{L + 12 * sc, yi + 12 * sc};
        const ImVec2 ib{ia.x + 164 * sc, ia.y + 92 * sc};
        // The icon list can be shorter than the item list, so the index is checked before use.
        const ImGui::RefCountedTexture* icon =
            static_cast<size_t>(i) < s.icons.size() ? &s.icons[static_cast<size_t>(i)] : nullptr;
        if (icon != nullptr && *icon) {
            dl->AddImage(icon->GetTexture().im_id, ia, ib, {0, 0}, {1, 1}, Col(255, 255, 255, e));
        } else {
            dl->AddRectFilled(ia, ib, Col(40, 52, 70, e), 4 * sc);
            // An empty directory name marks the row for a new save, shown with a plus sign.
            if (item.dir[0] == '\0') {
                const ImVec2 c{(ia.x + ib.x) / 2.0f, (ia.y + ib.y) / 2.0f};
                const ImU32 plus = Col(220, 230, 245, e);
                dl->AddLine({c.x - 18 * sc, c.y}, {c.x + 18 * sc, c.y}, plus, 4 * sc);
                dl->AddLine({c.x, c.y - 18 * sc}, {c.x, c.y + 18 * sc}, plus, 4 * sc);
            }
        }
        dl->AddRect(ia, ib, Col(255, 255, 255, 0.12f * e), 4 * sc, 0, 1.0f);

        const float x = ib.x + 20 * sc;
        const float wrap = R - 16 * sc - x;
        // The title falls back to the directory name, and to the fixed label when both are empty.
        const char* title = item.title[0] != '\0' ? item.title : item.dir[0] != '\0' ? item.dir : "New Saved Data";
        Text(dl, Bold(), 26 * sc, {x, yi + 14 * sc}, Col(255, 255, 255, e), title, wrap);
        if (item.subtitle[0] != '\0') {
            Text(dl, Regular(), 20 * sc, {x, yi + 48 * sc}, Col(214, 222, 236, e), item.subtitle, wrap);
        }
        if (item.mtime > 0) {
            // The window and present threads both format times; the reentrant form keeps them apart.
            const std::time_t when = static_cast<std::time_t>(item.mtime);
            std::tm local{};
            char date[64];
            // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so
            // the date is drawn only when both calls succeed.
            if (localtime_r(&when, &local) != nullptr &&
                std::strftime(date, sizeof(date), "%Y/%m/%d   %H:%M", &local) != 0) {
                Text(dl, Regular(), 18 * sc, {x, yi + 78 * sc}, Col(150, 164, 186, e), date);
            }
        }
        const Pointer& p = s.pointer;
        // The row is cut to the visible area, so the hidden part of a half-scrolled row cannot be
        // hovered or clicked.
        if (p.x >= L && p.x <= R && p.y >= std::max(T, yi) && p.y <= std::min(B, yi + row)) {
            // While the pad is in use, a resting mouse must not pull the focus back to its row; a
            // click still does.
            if (!s.pad_used) {
                s.focus = i;
            }
            if (p.clicked && s.open) {
                // The focus is set before Finish so that the clicked row is the current one when
                // it runs, even with the pad in use.
                s.focus = i;
                Finish(s, false);
            }
        }
    }
    dl->PopClipRect();

    // Q > V also means M > 0, which the division below needs. With V = 500 and Q = 1000 the thumb
    // is 250 high and travels the other 250 as scroll goes from 0 to 500.
    if (Q > V) {
        dl->AddRectFilled({R + 10 * sc, T}, {R + 14 * sc, B}, Col(255, 255, 255, 0.06f * e), 2 * sc);
        const float thumb = V * V / Q;
        const float top = T + (s.scroll / M) * (V - thumb);
        dl->AddRectFilled({R + 10 * sc, top}, {R + 14 * sc, top + thumb}, Col(255, 255, 255, 0.45f * e), 2 * sc);
    }
}

void DrawMessage(Frame& f) {
    ImDrawList* dl = f.dl;
    State& s = f.s;
    const KelDialog& d = *s.dialog;
    const float sc = f.sc, e = f.e;
    const float x0 = f.p0.x, y0 = f.p0.y, x1 = f.p1.x, y1 = f.p1.y;
    const bool progress = d.mode == KelDialogProgress;
    const uint32_t buttons = ButtonsOf(d);

    const float wrap = (x1 - x0) - 100 * sc;
    // The wrapped height is measured first, because both the text's position and the bar below
    // depend on it.
    const float h = Measure(Regular(), 25 * sc, d.text, wrap).y;
    // With progress the text ends 20 above the panel's centre, which puts the bar 14 below it.
    // Otherwise the text is centred in the space above the 64-high footer and raised by 30 to make
    // room for buttons.
    const float top = progress ? (y0 + y1) / 2.0f - h - 20 * sc : y0 + ((y1 - y0) - 64 * sc) / 2.0f - h / 2.0f - 30 * sc;
    Text(dl, Regular(), 25 * sc, {x0 + 50 * sc, top}, Col(240, 244, 250, e), d.text, wrap);

    // The bar shows activity, not an amount done, and a message without buttons gets it too.
    if (progress || buttons == KelDialogNone) {
        const float yb = top + h + 34 * sc;
        const ImVec2 ta{x0 + 50 * sc, yb}, tb{x1 - 50 * sc, yb + 6 * sc};
        dl->AddRectFilled(ta, tb, Col(255, 255, 255, 0.12f * e), 3 * sc);
        const float track = tb.x - ta.x;
        const float segment = 0.28f * track;
        const float t = 0.7f * Seconds();
        const float u = t - std::floor(t);
        // As u goes from 0 to 1, the segment moves from just left of the track to just past its
        // right end. Clipping hides it at both extremes, so the jump back is not seen.
        const float left = ta.x + u * (track + segment) - segment;
        dl->PushClipRect(ta, tb, true);
        const ImU32 from = Col(120, 190, 255, 0.0f), to = Col(200, 235, 255, e);
        // Transparent at the left and bright at the right, so the segment trails a fading tail as
        // it moves.
        dl->AddRectFilledMultiColor({left, ta.y}, {left + segment, tb.y}, from, to, to, from);
        dl->PopClipRect();
        return;
    }

    const int n = buttons == KelDialogYesNo ? 2 : 1;
    const char* const labels[2] = {n == 2 ? "Yes" : "OK", "No"};
    const float bw = 200 * sc, bh = 50 * sc, gap = 24 * sc;
    // Two buttons take 2 * 200 + 24 = 424 scaled pixels, so the first starts 212 left of the
    // centre.
    const float row = static_cast<float>(n) * bw + static_cast<float>(n - 1) * gap;
    const float left = (x0 + x1) / 2.0f - row / 2.0f;
    const float by = y1 - 148 * sc;
    for (int i = 0; i < n; ++i) {
        const ImVec2 a{left + static_cast<float>(i) * (bw + gap), by};
        const ImVec2 b{a.x + bw, a.y + bh};
        const Pointer& p = s.pointer;
        const bool hovered = p.x >= a.x && p.x <= b.x && p.y >= a.y && p.y <= b.y;
        if (hovered && !s.pad_used) {
            s.focus = i;
        }
        const bool focused = (hovered && !s.pad_used) || i == s.focus;
        ImU32 caption;
        if (focused) {
            dl->AddRectFilled(a, b, Col(240, 246, 255, e), 25 * sc);
            caption = Col(14, 22, 34, e);
        } else {
            dl->AddRectFilled(a, b, Col(255, 255, 255, 0.1f * e), 25 * sc);
            dl->AddRect(a, b, Col(255, 255, 255, 0.25f * e), 25 * sc, 0, 1.5f * sc);
            caption = Col(235, 240, 248, e);
        }
        TextCentred(dl, Bold(), 22 * sc, a, b, caption, labels[i]);
        if (hovered && p.clicked && s.open) {
            s.focus = i;
            Finish(s, false);
        }
    }
}

void DrawFooter(Frame& f) {
    ImDrawList* dl = f.dl;
    const State& s = f.s;
    const KelDialog& d = *s.dialog;
    const float sc = f.sc, e = f.e;
    const float x0 = f.p0.x, x1 = f.p1.x, y1 = f.p1.y;
    dl->AddLine({x0 + 30 * sc, y1 - 64 * sc}, {x1 - 30 * sc, y1 - 64 * sc}, Col(255, 255, 255, 0.1f * e), 1.0f);
    if (d.mode == KelDialogProgress) {
        return;
    }
    const bool list = d.mode == KelDialogList;
    const uint32_t buttons = ButtonsOf(d);
    // With no choices, as in an empty list or a message without buttons, only the "Back" hint is
    // shown.
    const int choices = list ? static_cast<int>(d.count)
                             : buttons == KelDialogYesNo ? 2
                             : buttons == KelDialogOk    ? 1
                                                         : 0;
    struct Hint {
        const char* pad_glyph;
        const char* key_glyph;
        const char* label;
    };
    // Laid out from the right edge leftwards, so the first entry ends up rightmost.
    Hint hints[2] = {{"B", "Esc", "Back"}, {"A", "\u21b5", list ? "Select" : "OK"}};
    const int shown = choices > 0 ? 2 : 1;
    float x = x1 - 40 * sc;
    for (int h = 0; h < shown; ++h) {
        const Hint& hint = hints[h];
        const float lw = Measure(Regular(), 21 * sc, hint.label).x;
        // Of the 65, 26 hold the glyph and 9 the gap before the label. The other 30 separate the
        // hints and take up the shift when a key box is wider than 26.
        x -= lw + 65 * sc;
        float key_right;
        if (s.pad_used) {
            const ImVec2 c{x + 13 * sc, y1 - 33 * sc};
            dl->AddCircleFilled(c, 13 * sc, Col(235, 238, 245, e), 24);
            TextCentred(dl, Bold(), 18 * sc, {c.x - 13 * sc, c.y - 13 * sc}, {c.x + 13 * sc, c.y + 13 * sc},
                        Col(12, 18, 28, e), hint.pad_glyph);
            key_right = x + 26 * sc;
        } else {
            const float g = Measure(Bold(), 15 * sc, hint.key_glyph).x;
            const ImVec2 a{x, y1 - 46 * sc}, b{x + std::max(g + 14 * sc, 26 * sc), y1 - 20 * sc};
            dl->AddRect(a, b, Col(235, 238, 245, 0.85f * e), 4 * sc, 0, 1.5f * sc);
            TextCentred(dl, Bold(), 15 * sc, a, b, Col(235, 238, 245, e), hint.key_glyph);
            key_right = b.x;
        }
        Text(dl, Regular(), 21 * sc, {key_right + 9 * sc, y1 - 45 * sc}, Col(230, 234, 242, e), hint.label);
    }
}

} // namespace

// Needs a non-null s.dialog. Besides drawing, it advances the animation values in the state and
// can change the focus or finish the dialog, so it should run once per frame.
void DrawFrame(State& s, float width, float height, float dt) {
    // Scale follows height alone, so 2160 rows give 2; the width fractions below keep the panel
    // within narrow displays.
    const float sc = height / 1080.0f;
    s.appear = std::min(s.appear + dt / 0.18f, 1.0f);
    // The opening runs linearly over 0.18 seconds and is then eased to start fast and settle
    // slowly: halfway through, e is already 0.75.
    const float e = 1.0f - (1.0f - s.appear) * (1.0f - s.appear);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled({0, 0}, {width, height}, Col(0, 0, 0, 0.62f * e));

    const KelDialog& d = *s.dialog;
    const bool list = d.mode == KelDialogList;
    float pw, ph;
    if (list) {
        pw = std::min(1240 * sc, 0.66f * width);
        ph = 0.8f * height;
    } else {
        pw = std::min(860 * sc, 0.5f * width);
        // Without buttons the panel is 80 shorter.
        ph = d.mode == KelDialogProgress || ButtonsOf(d) == KelDialogNone ? 300 * sc : 380 * sc;
    }
    // While opening, the panel grows from 96% to full size and rises 18 scaled pixels to the
    // centre.
    const float grow = 0.96f + 0.04f * e;
    pw *= grow;
    ph *= grow;
    const float cx = width / 2.0f, cy = height / 2.0f + (1.0f - e) * 18 * sc;
    const ImVec2 p0{cx - pw / 2.0f, cy - ph / 2.0f}, p1{cx + pw / 2.0f, cy + ph / 2.0f};

    // Stacked translucent boxes, largest first, darken towards the panel and form a soft shadow,
    // set 8 lower than the panel.
    for (int f = 4; f >= 1; --f) {
        const float g = 6.0f * static_cast<float>(f) * sc;
        dl->AddRectFilled({p0.x - g, p0.y - g + 8 * sc}, {p1.x + g, p1.y + g + 8 * sc}, Col(0, 0, 0, 0.08f * e),
                          (14.0f + 6.0f * static_cast<float>(f)) * sc);
    }
    const float body = 0.97f * e;
    dl->AddRectFilledMultiColor(p0, p1, Col(20, 33, 52, body), Col(16, 27, 44, body), Col(8, 13, 24, body),
                                Col(10, 16, 28, body));
    dl->AddRect(p0, p1, Col(255, 255, 255, 0.14f * e), 12 * sc, 0, 1.2f * sc);

    Frame frame{dl, s, p0, p1, sc, e};
    if (list) {
        DrawList(frame, dt);
    } else {
        DrawMessage(frame);
    }
    // Once the dialog is no longer open, its body is still drawn but the key hints are left out.
    if (s.open) {
        DrawFooter(frame);
    }
}

} // namespace kel::save_ui
