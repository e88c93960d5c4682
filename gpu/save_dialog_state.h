#pragma once

// The save-data dialog's one state, shared by its entry points, its event handling and the
// drawing of its frames. Everything here is touched under `State::mutex` only.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/save_dialog_ui.h"
#include "imgui/renderer/texture_manager.h"

struct ImFont;

namespace kel::save_ui {

// Bits of the mask polled from the gamepads; bit n stands for `Input` n.
enum PadBit : uint32_t {
    PadUp = 1,
    PadDown = 2,
    PadLeft = 4,
    PadRight = 8,
    PadA = 16,
    PadB = 32,
    PadLb = 64,
    PadRb = 128,
};

struct Pointer {
    float x = -1.0f;
    float y = -1.0f;
    bool clicked = false;
};

struct State {
    std::mutex mutex;
    bool open = false;
    bool finished = false;
    std::unique_ptr<KelDialog> dialog = std::make_unique<KelDialog>();
    // One picture per row of the request, empty for a row without an icon; kept until the next
    // open replaces them.
    std::vector<ImGui::RefCountedTexture> icons;
    KelDialogResult result{};
    int focus = 0;
    float focus_y = 0.0f;
    float scroll = 0.0f;
    float appear = 0.0f;
    double opened_at = 0.0;
    std::deque<Input> inputs;
    Pointer pointer;
    // The last input came from a gamepad: the footer shows pad glyphs and hovering is off.
    bool pad_used = true;
    float stick_y = 0.0f;
    // Gamepad polling. Nothing counts as newly pressed before the first poll.
    uint32_t pad_previous = ~0u;
    double pad_repeat_at = 0.0;
    int stick_x_direction = 0;
};

State& S();
extern std::atomic<bool> g_active;
extern ImFont* g_regular;
extern ImFont* g_bold;

bool IsMessage(uint32_t mode);
// The request's buttons with unknown values read as `KelDialogOk`.
uint32_t ButtonsOf(const KelDialog& d);
// Answers the dialog with the focused row or button.
void Finish(State& s, bool cancelled);
// Applies the queued inputs in order while the dialog stays open.
void ApplyQueued(State& s, double now);
// Reads the open gamepads and queues what was newly pressed, with auto-repeat of up and down.
void PollPads(State& s, double now);
// One drawn frame of an open dialog (layout, look, mouse hovering and clicks).
void DrawFrame(State& s, float width, float height, float dt);

} // namespace kel::save_ui
