// The in-game menu's frame: the statistics sample taken every overlay frame, and the panel drawn
// with draw-list primitives while the menu is shown.
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <string>

#include <imgui.h>

#include "gpu/debug_state.h"
#include "gpu/fsr_upscale.h"
#include "gpu/ingame_menu_state.h"
#include "gpu/overlay_screens.h"

namespace kel::menu_ui {
namespace {

// Half a second between samples, long enough for the displayed rates to stay readable.
constexpr uint64_t kSampleNs = 500'000'000;

uint64_t NowNs() {
    using namespace std::chrono;
    // The steady clock does not follow changes to the system time, so the difference between two
    // samples cannot go backwards.
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// The rates are kept current while the menu is hidden, so that opening it shows them at once.
void Sample(State& s) {
    const uint64_t now = NowNs();
    // Relaxed loads are enough: each counter is used as a plain tally, and no other data is read
    // on the strength of its value.
    const uint64_t flips = DebugStateInstance.flip_count.load(std::memory_order_relaxed);
    const fsr::Stats& stats = fsr::GetStats();
    const uint64_t presents = stats.presents.load(std::memory_order_relaxed);
    const uint64_t generated = stats.fg_generated.load(std::memory_order_relaxed);
    if (now - s.sample_ns < kSampleNs) {
        return;
    }
    // The first sample has nothing to compare with, so it only stores the starting counts, and the
    // rates stay 0 until the next one.
    if (s.sample_ns != 0) {
        const double seconds = static_cast<double>(now - s.sample_ns) / 1e9;
        if (seconds > 0.0) {
            // Divides by the time that really passed, not by the nominal half second: 33 flips
            // over 0.55 s give 60 per second.
            s.real_fps = static_cast<double>(flips - s.flips) / seconds;
            s.shown_fps = static_cast<double>(presents - s.presents) / seconds;
            s.generated_fps = static_cast<double>(generated - s.generated) / seconds;
        }
    }
    s.sample_ns = now;
    s.flips = flips;
    s.presents = presents;
    s.generated = generated;
}

// Packed colours as red, green, blue and alpha. The panel's alpha of 240 lets a little of the game
// show through, while the outline's 40 is a faint white.
struct Palette {
    ImU32 panel = IM_COL32(22, 24, 29, 240);
    ImU32 title = IM_COL32(14, 15, 18, 255);
    ImU32 outline = IM_COL32(255, 255, 255, 40);
    ImU32 text = IM_COL32(232, 234, 238, 255);
    ImU32 dim = IM_COL32(150, 156, 168, 255);
    ImU32 hot = IM_COL32(58, 63, 74, 255);
    ImU32 button = IM_COL32(42, 46, 54, 255);
    ImU32 close_hot = IM_COL32(196, 43, 28, 255);
    ImU32 on = IM_COL32(0, 112, 209, 255);
    ImU32 on_hot = IM_COL32(30, 136, 229, 255);
};
constexpr Palette kColours{};

// Converts layout units to pixels and draws text and lines for one frame. It keeps a reference to
// the state, so it must not outlive the caller's hold on the mutex.
class Painter {
public:
    // The foreground list is drawn above every Dear ImGui window, so the panel needs no window of
    // its own.
    explicit Painter(const State& s) : s_{s}, dl_{ImGui::GetForegroundDrawList()} {
        font_ = save_ui::UiFont(false);
        // UiFont yields null until LoadFonts has run; Dear ImGui's current font then takes its
        // place.
        if (font_ == nullptr) {
            font_ = ImGui::GetFont();
        }
    }

    float Normal() const {
        return 14.0f * s_.k;
    }
    float Small() const {
        return 12.5f * s_.k;
    }
    ImVec2 At(float u, float v) const {
        // The same mapping as screen_rect, so what is drawn lines up with what hit_button tests.
        return {s_.ox + u * s_.k, s_.oy + v * s_.k};
    }
    ImVec2 Measure(float size, const char* text) const {
        return font_->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
    }
    void Text(ImVec2 at, float size, ImU32 colour, const char* text) const {
        dl_->AddText(font_, size, at, colour, text);
    }
    // Text centred in a rectangle of window pixels.
    void Centred(const Rect& r, float size, ImU32 colour, const char* text) const {
        // In a rectangle from 100 to 200, text 40 pixels wide starts at (100 + 200 - 40) / 2 =
        // 130. Text wider than the rectangle sticks out equally on both sides.
        const ImVec2 m = Measure(size, text);
        Text({(r.l + r.r - m.x) / 2.0f, (r.t + r.b - m.y) / 2.0f}, size, colour, text);
    }
    // Text at layout x, vertically centred between layout tops t and b.
    void Label(float u, float t, float b, float size, ImU32 colour, const char* text) const {
        // The size is already in pixels, so only t and b are scaled. With k at 1, a 14-pixel label
        // between 150 and 180 starts (330 - 14) / 2 = 158 below the panel's top.
        const float top = s_.oy + ((t + b) * s_.k - size) / 2.0f;
        Text({s_.ox + u * s_.k, top}, size, colour, text);
    }
    void Separator(float v) const {
        dl_->AddLine(At(12, v), At(448, v), kColours.hot, 1.0f);
    }
    ImDrawList* List() const {
        return dl_;
    }

private:
    const State& s_;
    ImDrawList* dl_;
    ImFont* font_;
};

bool Hot(const State& s, int button) {
    // A pressed button stays lit while the pointer slides off it, until the release clears it.
    return s.hover == button || s.pressed == button;
}

// Draws from back to front, since later primitives cover earlier ones: the body, the title strip
// and outline, the controls, then the statistics. It reads the placement and hover state as they
// stand, so the caller holds the mutex and places the panel first.
void DrawPanel(const State& s) {
    const Painter p{s};
    ImDrawList* dl = p.List();
    const float k = s.k;
    const Rect panel = panel_rect(s);
    dl->AddRectFilled({panel.l, panel.t}, {panel.r, panel.b}, kColours.panel, 6 * k);
    dl->AddRectFilled(p.At(0, 0), p.At(W, TITLE), kColours.title, 6 * k, ImDrawFlags_RoundCornersTop);
    dl->AddRect({panel.l, panel.t}, {panel.r, panel.b}, kColours.outline, 6 * k, 0, 1.0f);
    p.Label(12, 0, TITLE, p.Normal(), kColours.text, "MENU");
    p.Label(70, 0, TITLE, p.Small(), kColours.dim, "F1 shows / hides");

    p.Text(p.At(12, 44), p.Small(), kColours.dim, "GRAPHICS");
    p.Separator(62);

    // Read once, so the controls and the statistics lines below show the same switch states within
    // a frame.
    const bool fsr_on = fsr::Enabled();
    const bool fg_on = fsr::FgEnabled();
    const int level = fsr::Sharpness();
    const ImU32 label = fsr_on ? kColours.text : kColours.dim;
    // Each case picks the button's look and may draw its row's label; the fill and caption follow
    // after the switch, with the caption last so that it stays on top.
    for (int b = 0; b < B_COUNT; ++b) {
        const Rect base = base_rect(b);
        const Rect r = screen_rect(s, base);
        const bool hot = Hot(s, b);
        ImU32 fill = hot ? kColours.hot : kColours.button;
        float rounding = 8 * k;
        const char* caption = "";
        ImU32 caption_colour = kColours.text;
        switch (b) {
        case B_CLOSE:
            // In the title's own colour the button blends into the strip until it is hot.
            fill = hot ? kColours.close_hot : kColours.title;
            rounding = 0.0f;
            caption = "X";
            break;
        case B_FSR:
            p.Label(12, base.t, base.b, p.Normal(), kColours.text, "FSR 3 anti-aliasing");
            if (fsr_on) {
                fill = hot ? kColours.on_hot : kColours.on;
            }
            caption = fsr_on ? "ON" : "OFF";
            break;
        // This case draws the whole sharpening row, label and level included, so the case for the
        // plus button only sets its caption.
        case B_SHARP_DOWN: {
            p.Label(12, base.t, base.b, p.Normal(), label, "Sharpening (FSR 3)");
            char text[16];
            if (level == 0) {
                std::snprintf(text, sizeof(text), "off");
            } else {
                std::snprintf(text, sizeof(text), "%d%%", level);
            }
            // This rectangle is the gap between the two sharpening buttons in kButtons, from 348
            // to 408; moving those buttons means changing it too.
            p.Centred(screen_rect(s, {348, 112, 408, 142}), p.Normal(), label, text);
            caption = "-";
            break;
        }
        case B_SHARP_UP:
            caption = "+";
            break;
        case B_FG:
            p.Label(12, base.t, base.b, p.Normal(), label, "Frame generation (FSR 3)");
            if (!fsr_on) {
                // Drops the hover colour as well, because press ignores this button while FSR is
                // off.
                fill = kColours.button;
                caption = "needs FSR";
                caption_colour = kColours.dim;
            } else {
                if (fg_on) {
                    fill = hot ? kColours.on_hot : kColours.on;
                }
                caption = fg_on ? "ON" : "OFF";
            }
            break;
        default:
            break;
        }
        dl->AddRectFilled({r.l, r.t}, {r.r, r.b}, fill, rounding);
        p.Centred(r, p.Normal(), caption_colour, caption);
    }

    p.Text(p.At(12, 194), p.Small(), kColours.dim, "DEBUG");
    p.Separator(212);

    const fsr::Stats& stats = fsr::GetStats();
    // The cast makes the argument match %llu on platforms where the 64-bit counter type is
    // unsigned long.
    const auto u = [](const auto& counter) { return static_cast<unsigned long long>(counter.load()); };
    const unsigned last_hitch = stats.last_hitch_ms.load();
    // Kept in a named string because lines[4] is formatted from its c_str().
    const std::string hitch = last_hitch == 0 ? std::string{"none"} : std::to_string(last_hitch) + " ms";
    char lines[9][160];
    // The check avoids dividing by zero before a rate exists or while the game does not flip; 60
    // FPS gives 16.7 ms.
    std::snprintf(lines[0], 160, "Game FPS  %.1f  (%.1f ms)", s.real_fps, s.real_fps > 0.0 ? 1000.0 / s.real_fps : 0.0);
    std::snprintf(lines[1], 160, "Shown FPS  %.1f   generated %.1f/s", s.shown_fps, s.generated_fps);
    std::snprintf(lines[2], 160, "FSR  %s   resolves %llu, kept the game's %llu", fsr_on ? "on" : "off",
                  u(stats.fsr_resolves), u(stats.game_resolves));
    std::snprintf(lines[3], 160, "FG  %s   generated %llu, skipped %llu", fg_on ? "on" : "off", u(stats.fg_generated),
                  u(stats.fg_skipped));
    std::snprintf(lines[4], 160, "Hitches %llu, last %s", u(stats.hitches), hitch.c_str());
    std::snprintf(lines[5], 160, "Scene rendered twice per frame  %llu", u(stats.double_renders));
    std::snprintf(lines[6], 160, "Picture %ux%u  ->  window %ux%u", DebugStateInstance.game_resolution.first,
                  DebugStateInstance.game_resolution.second, DebugStateInstance.output_resolution.first,
                  DebugStateInstance.output_resolution.second);
    std::snprintf(lines[7], 160, "FG skips a frame after a hitch (over 2.5x the usual frame),");
    std::snprintf(lines[8], 160, "a frame rendered twice, a menu or loading.");
    // Rows are 22 units apart, so the ninth starts at 220 + 8 * 22 = 396, inside the panel's
    // height of 482. The last two are the dimmed notes.
    for (int i = 0; i < 9; ++i) {
        const bool note = i >= 7;
        p.Text(p.At(12, 220.0f + 22.0f * static_cast<float>(i)), note ? p.Small() : p.Normal(),
               note ? kColours.dim : kColours.text, lines[i]);
    }
}

} // namespace

void Draw(float width, float height) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    // Runs before the shown check, so sampling goes on while the menu is hidden.
    Sample(s);
    if (!s.shown) {
        return;
    }
    // Placement comes before drawing, so a new display size or a drag past the edge is corrected
    // in this same frame.
    PlaceLocked(s, width, height);
    DrawPanel(s);
}

} // namespace kel::menu_ui
