/*
 * Runs one modal dialog from request to answer. Opening copies the request into the shared state
 * and raises an atomic flag; while that flag is up, window events are consumed and turned into
 * queued inputs. Each drawn frame adds the gamepad presses, applies the queue in order and then
 * draws, so focus changes show in the same frame. Finishing stores a result and closes the dialog,
 * and the next poll collects that result once. The state's mutex is held throughout each of these
 * steps, and the flag alone can be read without it.
 */
#include "gpu/save_dialog_ui.h"

#include "gpu/overlay_screens.h"
#include "gpu/save_dialog_state.h"
#include "gpu/overlay_input.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

namespace kel::save_ui {
namespace {

// Must not exceed the length of the request's item array, because the clamped count is used to
// index it.
constexpr uint32_t kMaxItems = 64;
// An Accept this soon after opening is a key press meant for the game's screen underneath.
constexpr double kAcceptDelay = 0.2;

} // namespace

// Follows `State::open` and is written with the mutex held. Reading it needs no lock, so events
// pass by cheaply while no dialog is open.
std::atomic<bool> g_active{false};

// The function-local static is built on the first call, and the language makes that safe when two
// threads arrive together.
State& S() {
    static State state;
    return state;
}

bool IsMessage(uint32_t mode) {
    return mode != KelDialogList && mode != KelDialogProgress;
}

uint32_t ButtonsOf(const KelDialog& d) {
    return d.buttons == KelDialogYesNo || d.buttons == KelDialogNone ? d.buttons : uint32_t{KelDialogOk};
}

namespace {

// The runtime program fills the strings from the game's own records; a field that fills its whole
// array is cut to end within it rather than read past.
template <size_t N>
void Terminate(char (&text)[N]) {
    text[N - 1] = '\0';
}

bool Readable(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    std::fclose(f);
    return true;
}

} // namespace

// The caller holds the mutex. `index` carries the focus even when cancelled, while `button` stays
// 0 for a cancelled dialog or a list. A message answers 2 only for Yes/No with focus 1, otherwise
// 1.
void Finish(State& s, bool cancelled) {
    s.result = {};
    s.result.index = s.focus;
    if (cancelled) {
        s.result.canceled = 1;
    } else if (IsMessage(s.dialog->mode)) {
        s.result.button = s.focus == 1 && s.dialog->buttons == KelDialogYesNo ? 2 : 1;
    }
    s.open = false;
    s.finished = true;
    g_active.exchange(false);
    std::fprintf(stderr, "SAVE_DIALOG_UI finished canceled=%d index=%d button=%d\n", s.result.canceled,
                 s.result.index, s.result.button);
}

namespace {

// Progress dialogs ignore every input, Back included, so only the program can end them. Elsewhere
// Back works at once, without the delay that holds for Accept.
void Apply(State& s, Input input, double now) {
    const KelDialog& d = *s.dialog;
    // Measured when the input is applied, not when it was pressed. With opening at 10.0, an Accept
    // applied at 10.15 is dropped for good, and one at 10.25 counts.
    const bool accept_ok = now - s.opened_at > kAcceptDelay;
    if (d.mode == KelDialogProgress) {
        return;
    }
    if (input == Input::Back) {
        Finish(s, true);
        return;
    }
    if (d.mode == KelDialogList) {
        if (d.count == 0) {
            return;
        }
        const int last = static_cast<int>(d.count) - 1;
        switch (input) {
        case Input::Up:
        case Input::Down:
            s.focus = std::clamp(s.focus + (input == Input::Up ? -1 : 1), 0, last);
            break;
        case Input::PageUp:
        case Input::PageDown:
            // A page is four rows and stops at the ends: with ten rows, PageDown from row 7 gives
            // 11, clamped to 9.
            s.focus = std::clamp(s.focus + (input == Input::PageUp ? -4 : 4), 0, last);
            break;
        case Input::Accept:
            if (accept_ok) {
                Finish(s, false);
            }
            break;
        default:
            break;
        }
        return;
    }
    const uint32_t buttons = ButtonsOf(d);
    // Without buttons there is nothing to accept, so Back is the only input that ends such a
    // message.
    if (buttons == KelDialogNone) {
        return;
    }
    if (buttons == KelDialogYesNo && (input == Input::Left || input == Input::Right)) {
        s.focus = input == Input::Left ? 0 : 1;
    } else if (input == Input::Accept && accept_ok) {
        Finish(s, false);
    }
}

} // namespace

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool Active() {
    return g_active.load();
}

bool OnEvent(const Platform::Event& event) {
    if (!g_active.load()) {
        return false;
    }
    State& s = S();
    std::scoped_lock lock{s.mutex};
    using Platform::EventType;
    switch (event.type) {
    case EventType::KeyDown: {
        s.pad_used = false;
        struct KeyInput {
            int32_t key;
            Input input;
        };
        constexpr KeyInput kKeys[] = {
            {27, Input::Back},          {8, Input::Back},          {13, Input::Accept},
            {32, Input::Accept},        {0x40000058, Input::Accept}, {0x40000052, Input::Up},
            {0x40000051, Input::Down},  {0x40000050, Input::Left}, {0x4000004f, Input::Right},
            {0x4000004b, Input::PageUp}, {0x4000004e, Input::PageDown},
        };
        for (const KeyInput& k : kKeys) {
            if (k.key == event.key) {
                s.inputs.push_back(k.input);
                break;
            }
        }
        // Keys without a mapping are consumed too, so none of them reaches the game while the
        // dialog is up.
        return true;
    }
    case EventType::MouseMotion:
        s.pointer.x = event.x;
        s.pointer.y = event.y;
        s.pad_used = false;
        return true;
    case EventType::MouseButtonDown:
        if (event.button == Platform::MouseButton::Left) {
            // Stays set until a frame has been drawn, so a click between two frames is not lost.
            // Its position is the one from the last motion event.
            s.pointer.clicked = true;
        } else if (event.button == Platform::MouseButton::Right) {
            s.inputs.push_back(Input::Back);
        }
        return true;
    case EventType::MouseWheel:
        s.inputs.push_back(event.wheel > 0.0f ? Input::Up : Input::Down);
        return true;
    case EventType::GamepadAxisMotion: {
        const float v = static_cast<float>(event.axis_value) / 32767.0f;
        // Half deflection is the threshold: a raw 16384 gives just over 0.5 and counts as 1, while
        // 16383 falls just short and counts as 0.
        const auto direction = [](float value) { return value < -0.5f ? -1 : value > 0.5f ? 1 : 0; };
        if (event.pad_control == Platform::PadControl::LeftY) {
            const int d = direction(v);
            const int before = direction(s.stick_y);
            s.stick_y = v;
            // Only entering a direction queues an input. A stick held down adds nothing more here,
            // but a jump straight from up to down counts as new.
            if (d != 0 && d != before) {
                s.inputs.push_back(d < 0 ? Input::Up : Input::Down);
                s.pad_used = true;
            }
        } else if (event.pad_control == Platform::PadControl::LeftX) {
            const int d = direction(v);
            if (d != 0 && d != s.stick_x_direction) {
                s.inputs.push_back(d < 0 ? Input::Left : Input::Right);
            }
            s.stick_x_direction = d;
        }
        return true;
    }
    case EventType::GamepadButtonDown: {
        s.pad_used = true;
        namespace Pad = Platform::PadControl;
        struct PadInput {
            s32 button;
            Input input;
        };
        constexpr PadInput kPad[] = {
            {Pad::South, Input::Accept},       {Pad::East, Input::Back},
            {Pad::LeftShoulder, Input::PageUp}, {Pad::RightShoulder, Input::PageDown},
            {Pad::DpadUp, Input::Up},           {Pad::DpadDown, Input::Down},
            {Pad::DpadLeft, Input::Left},       {Pad::DpadRight, Input::Right},
        };
        for (const PadInput& p : kPad) {
            if (p.button == event.pad_control) {
                s.inputs.push_back(p.input);
                break;
            }
        }
        return true;
    }
    case EventType::GamepadButtonUp:
        return true;
    default:
        return false;
    }
}

void ApplyQueued(State& s, double now) {
    // `open` is checked again before each input because one of them may finish the dialog. The
    // rest then stay queued, cannot alter the answer, and are discarded by the next open.
    while (s.open && !s.inputs.empty()) {
        const Input input = s.inputs.front();
        s.inputs.pop_front();
        Apply(s, input, now);
    }
}

bool Step(double now) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    ApplyQueued(s, now);
    return s.open;
}

// The caller holds the mutex. All pads merge into one mask, so a button held on one pad hides a
// press of the same button on another.
void PollPads(State& s, double now) {
    uint32_t current = 0;
    overlay::PadReading pads[16];
    const int count = overlay::ReadOpenPads(pads, 16);
    constexpr int kDeadZone = 16000;
    for (int i = 0; i < count; ++i) {
        const overlay::PadReading& pad = pads[i];
        if (pad.stick_y < -kDeadZone || pad.up) current |= PadUp;
        if (pad.stick_y > kDeadZone || pad.down) current |= PadDown;
        if (pad.stick_x < -kDeadZone || pad.left) current |= PadLeft;
        if (pad.stick_x > kDeadZone || pad.right) current |= PadRight;
        if (pad.south) current |= PadA;
        if (pad.east) current |= PadB;
        if (pad.left_shoulder) current |= PadLb;
        if (pad.right_shoulder) current |= PadRb;
    }
    // Buttons held while the dialog opens belong to whatever the player did before it. That holds
    // for the repeat of up and down too: a stale repeat time would otherwise scroll the list under
    // a held d-pad; only a fresh press starts the repeat again.
    if (s.appear == 0.0f) {
        // Taking the held buttons as the previous state leaves `pressed` empty below, and an
        // infinite repeat time can never be reached.
        s.pad_previous = current;
        s.pad_repeat_at = std::numeric_limits<double>::infinity();
    }
    // Keeps the bits that are set now but were not at the last poll. With down held (2) and A
    // added (18), 18 & ~2 leaves 16, which is bit 4, `Input::Accept`.
    const uint32_t pressed = current & ~s.pad_previous;
    s.pad_previous = current;
    for (int bit = 0; bit < 8; ++bit) {
        if ((pressed >> bit) & 1) {
            s.inputs.push_back(static_cast<Input>(bit));
            s.pad_used = true;
        }
    }
    constexpr uint32_t kVertical = PadUp | PadDown;
    // A press at 5.0 repeats on the first frame from 5.4 on, then at least 0.11 apart. The next
    // time is counted from the frame that fired, so a slow frame causes no burst. Up wins when
    // both are held.
    if ((pressed & kVertical) != 0) {
        s.pad_repeat_at = now + 0.4;
    } else if ((current & kVertical) != 0 && now >= s.pad_repeat_at) {
        s.inputs.push_back((current & PadUp) != 0 ? Input::Up : Input::Down);
        s.pad_repeat_at = now + 0.11;
    }
}

void Draw(float width, float height, float dt) {
    State& s = S();
    std::scoped_lock lock{s.mutex};
    if (!s.open) {
        return;
    }
    const double now = Now();
    PollPads(s, now);
    ApplyQueued(s, now);
    // An applied input may have just finished the dialog, and a closed one must not be drawn.
    if (!s.open) {
        return;
    }
    DrawFrame(s, width, height, dt);
    if (s.open) {
        s.pointer.clicked = false;
    }
}

} // namespace kel::save_ui


// Returns -1 for a null request and changes nothing. Otherwise the new request replaces a dialog
// still open, and an answer not yet polled is lost.
extern "C" int kel_gpu_dialog_open(const KelDialog* request) {
    if (request == nullptr) {
        return -1;
    }
    auto& s = kel::save_ui::S();
    std::scoped_lock lock{s.mutex};
    KelDialog& d = *s.dialog;
    d = *request;
    d.count = std::min(d.count, kel::save_ui::kMaxItems);
    kel::save_ui::Terminate(d.text);
    for (KelDialogItem& item : d.items) {
        kel::save_ui::Terminate(item.dir);
        kel::save_ui::Terminate(item.title);
        kel::save_ui::Terminate(item.subtitle);
        kel::save_ui::Terminate(item.detail);
        kel::save_ui::Terminate(item.icon_path);
    }
    s.icons.clear();
    // Adds exactly one entry per row, an empty one where there is no picture, so that `icons[i]`
    // belongs to `items[i]`. Bytes in memory take precedence over a path.
    for (uint32_t i = 0; i < d.count; ++i) {
        KelDialogItem& item = d.items[i];
        if (item.icon_png != nullptr && item.icon_png_size != 0) {
            s.icons.push_back(ImGui::RefCountedTexture::DecodePngTexture(
                std::vector<u8>(item.icon_png, item.icon_png + item.icon_png_size)));
        } else if (item.icon_path[0] != '\0' && kel::save_ui::Readable(item.icon_path)) {
            s.icons.push_back(ImGui::RefCountedTexture::DecodePngFile(item.icon_path));
        } else {
            s.icons.emplace_back();
        }
    }
    // The bytes are the caller's and only valid during this call.
    for (KelDialogItem& item : d.items) {
        item.icon_png = nullptr;
    }
    const int count = static_cast<int>(d.count);
    const int wanted = static_cast<int>(d.focus);
    if (d.mode == KelDialogList) {
        // A focus beyond the end lands on the last row: 7 wanted with three rows gives 2. The
        // empty list is handled apart because its upper bound would be -1.
        s.focus = count == 0 ? 0 : std::clamp(wanted, 0, count - 1);
    } else if (d.mode == KelDialogProgress || d.buttons == KelDialogNone) {
        s.focus = 0;
    } else {
        s.focus = d.buttons == KelDialogYesNo ? std::clamp(wanted, 0, 1) : 0;
    }
    if (d.buttons == KelDialogYesNo && d.default_no != 0) {
        s.focus = 1;
    }
    s.focus_y = static_cast<float>(s.focus) * 126.0f;
    s.scroll = 0.0f;
    // Zero also tells the first gamepad poll to treat buttons already held as old.
    s.appear = 0.0f;
    s.opened_at = kel::save_ui::Now();
    s.inputs.clear();
    s.pointer = {};
    s.open = true;
    s.finished = false;
    // Raised last and under the lock, so an event that sees the flag waits for the mutex and then
    // finds the state complete.
    kel::save_ui::g_active.exchange(true);
    std::fprintf(stderr, "SAVE_DIALOG_UI open mode=%u type=%u items=%u\n", d.mode, d.type, d.count);
    return 0;
}

// Returns 1 once per answer, 0 while the dialog is open and -1 when there is neither. A null `out`
// still uses the answer up.
extern "C" int kel_gpu_dialog_poll(KelDialogResult* out) {
    auto& s = kel::save_ui::S();
    std::scoped_lock lock{s.mutex};
    if (s.finished) {
        if (out != nullptr) {
            *out = s.result;
        }
        s.finished = false;
        return 1;
    }
    return s.open ? 0 : -1;
}

// Drops the dialog without an answer, even one already waiting, so a following poll returns -1.
extern "C" void kel_gpu_dialog_close(void) {
    auto& s = kel::save_ui::S();
    std::scoped_lock lock{s.mutex};
    s.open = false;
    s.finished = false;
    kel::save_ui::g_active.exchange(false);
}

// Turns 0 as soon as the dialog finishes, although its answer may still be waiting for a poll.
extern "C" int kel_gpu_dialog_active(void) {
    return kel::save_ui::g_active.load() ? 1 : 0;
}
