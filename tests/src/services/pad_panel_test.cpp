// The pad panel bridge, unbound and bound to a stand-in GPU library's panel.
#include <dlfcn.h>

#include <cstring>

#include "pad_fixture.h"
#include "services/pad_panel.h"
#include "settings/settings.h"

namespace {

using namespace pad_test;
namespace Button = pad_service::Button;
namespace Key = Platform::Scancode;

// The stand-in library, bound the way the GPU library binding binds the real one.
class StandInPanel {
public:
    StandInPanel() {
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so they have to be
        // fetched by name through this handle.
        library = dlopen(KEL_FAKE_PAD_PANEL, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library, nullptr) << dlerror();
        pad_panel_bind(find<KelGpuPadPanelToggle>("kel_gpu_pad_panel_toggle"),
                       find<KelGpuPadPanelRead>("kel_gpu_pad_panel_read"),
                       find<KelGpuPadPanelMode>("kel_gpu_pad_panel_mode"),
                       find<KelGpuPadPanelCovers>("kel_gpu_pad_panel_covers"),
                       find<KelGpuPadPanelReport>("kel_gpu_pad_panel_report"));
        live = find<int (*)(PadLive*)>("fake_panel_live");
        queue = find<void (*)(const PadPanel*)>("fake_panel_queue");
        modes = find<int (*)(int*, int)>("fake_panel_modes");
        toggles = find<int (*)()>("fake_panel_toggles");
        set_covers = find<void (*)(int)>("fake_panel_set_covers");
    }
    // Five nulls put the bridge back in its unbound state; the binding belongs to the process and
    // would otherwise outlast this object.
    ~StandInPanel() { pad_panel_bind(nullptr, nullptr, nullptr, nullptr, nullptr); }
    // Asks the library for up to 64 modes and returns the last one in the list. The count may
    // exceed the array, so the index is capped: a count of 3 reads list[2], 70 reads list[63], and
    // 0 gives -1, which no mode uses.
    int last_mode() {
        int list[64];
        const int count = modes(list, 64);
        return count > 0 ? list[count > 64 ? 63 : count - 1] : -1;
    }

    void* library = nullptr;
    int (*live)(PadLive*) = nullptr;
    void (*queue)(const PadPanel*) = nullptr;
    int (*modes)(int*, int) = nullptr;
    int (*toggles)() = nullptr;
    void (*set_covers)(int) = nullptr;

private:
    template <typename T>
    T find(const char* name) {
        return reinterpret_cast<T>(dlsym(library, name));
    }
};

// Builds a request that asks for nothing. Swipe, mode and hints use -1 for this because 0 can be a
// real value, as mode 0 (off) is; a test then sets just the fields it is about.
PadPanel request() {
    PadPanel panel{};
    panel.swipe = -1;
    panel.mode = -1;
    panel.sensitivity = 1.0f;
    panel.hints = -1;
    return panel;
}

TEST(PadPanelBridge, UnboundAnswersNeutrally) {
    PadPanel panel;
    // The filler makes a field that the unbound read leaves unwritten show up as a wrong value.
    std::memset(&panel, 0x5A, sizeof(panel));
    pad_panel_read(&panel);
    EXPECT_EQ(panel.touch, 0);
    EXPECT_EQ(panel.click, 0);
    EXPECT_EQ(panel.options, 0);
    EXPECT_EQ(panel.swipe, -1);
    EXPECT_EQ(panel.mode, -1);
    EXPECT_EQ(panel.sensitivity, 1.0f);
    EXPECT_EQ(panel.hints, -1);
    EXPECT_EQ(pad_panel_covers(), 0);
    pad_panel_toggle(nullptr);
    pad_panel_report(PadLive{});
    float dx = 1.0f;
    float dy = 1.0f;
    // Raw mouse motion is on for modes 2 and 3 only, the two modes that switch on the relative
    // mouse in the next test. dx starts at 1 so that the first call must overwrite it.
    const int expected[5] = {0, 0, 1, 1, 0};
    for (int mode = 0; mode <= 4; ++mode) {
        pad_panel_set_mode(mode);
        EXPECT_EQ(pad_panel_raw(&dx, &dy), expected[mode]) << mode;
        EXPECT_EQ(dx, 0.0f);
    }
}

TEST(PadPanelBridge, ModesReachThePanelAndTheRelativeMouse) {
    FocusedWindow window(640, 360);
    StandInPanel panel;
    pad_panel_set_mode(3);
    EXPECT_EQ(panel.last_mode(), 0); // aim shows as no mouse mode
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    pad_panel_set_mode(1);
    EXPECT_EQ(panel.last_mode(), 1);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    pad_panel_set_mode(2);
    EXPECT_EQ(panel.last_mode(), 2);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_TRUE);
    pad_panel_set_mode(0);
    EXPECT_EQ(SDL_GetRelativeMouseMode(), SDL_FALSE);
    // Holding Left Alt in aim mode shows the held touchpad.
    open_pad();
    read(window.input(), 1000);
    read(window.input({Key::LeftAlt}), 2000);
    // The panel gets 4 while the key is down and 0 after the release, because the mode underneath
    // is still aim, which is shown as 0.
    EXPECT_EQ(panel.last_mode(), 4);
    read(window.input(), 3000);
    EXPECT_EQ(panel.last_mode(), 0);
}

TEST(PadPanelBridge, ReadsReportLiveStateAndTakeThePanelsRequests) {
    // With mouse aim off the pad starts in mode 0, which the repeated spray request further down
    // has to return to.
    ASSERT_EQ(settings_set("mouse_aim", "off"), 0);
    setenv("KEL_SETTINGS", "/nonexistent-folder/settings.txt", 1); // saving hints fails quietly
    FocusedWindow window(640, 360);
    StandInPanel panel;
    VirtualPad pad(kGenericVendor, kGenericProduct);
    open_pad();
    read(window.input(), 500); // opens the gamepad
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    read(window.input({Key::X}), 1000);
    PadLive live{};
    ASSERT_GE(panel.live(&live), 1);
    EXPECT_EQ(live.connected, 1);
    // The X key is down too, yet it adds no bit here: it shows as the second contact and the
    // click. That contact lies at three quarters of 1920 and half of 942.
    EXPECT_EQ(live.sources, (1u << 0) | (1u << 7)); // a and rt
    EXPECT_EQ(live.lx, 0);
    EXPECT_EQ(live.rt, 255);
    EXPECT_EQ(live.lt, 0);
    EXPECT_EQ(live.contacts[0], 0);
    EXPECT_EQ(live.contacts[1], 1);
    EXPECT_EQ(live.xy[1][0], 1440);
    EXPECT_EQ(live.xy[1][1], 471);
    EXPECT_EQ(live.click, 1);
    // Detached here so that its held button and trigger cannot add to the buttons expected below.
    pad.detach();

    // Two fingers on the panel, mirrored.
    PadPanel touch = request();
    touch.touch = 1;
    touch.two = 1;
    touch.x = 0.25f;
    touch.y = 0.5f;
    panel.queue(&touch);
    PadData data = read(window.input(), 2000);
    ASSERT_EQ(data.touch_count, 2);
    // Positions scale to the last column and row and are cut: 0.25 * 1919 = 479.75 gives 479 and
    // 0.5 * 941 = 470.5 gives 470. The mirrored finger is at 0.75 * 1919 = 1439.25, so 1439.
    EXPECT_EQ(data.touch[0].x, 479);
    EXPECT_EQ(data.touch[0].y, 470);
    EXPECT_EQ(data.touch[1].x, 1439);
    EXPECT_EQ(data.buttons, 0u);
    panel.live(&live);
    EXPECT_EQ(live.connected, 0);
    EXPECT_EQ(live.contacts[0], 1);
    EXPECT_EQ(live.click, 0);

    // A click alone touches the centre; options, a spray request and the hints setting.
    PadPanel click = request();
    click.click = 1;
    click.options = 1;
    click.mode = 2;
    click.hints = 1;
    panel.queue(&click);
    data = read(window.input(), 3000);
    EXPECT_EQ(data.buttons, Button::Touchpad | Button::Options);
    ASSERT_EQ(data.touch_count, 1);
    // The centre is a fixed point, half of 1920: the request's x is 0, and a scaled 0.5 would have
    // given 959.
    EXPECT_EQ(data.touch[0].x, 960);
    EXPECT_EQ(pad_service::pad_mouse_mode(), 2);
    EXPECT_STREQ(settings_get("hints"), "always");
    // The same mode again returns to the mode before it (off).
    PadPanel again = request();
    again.mode = 2;
    panel.queue(&again);
    read(window.input(), 4000);
    EXPECT_EQ(pad_service::pad_mouse_mode(), 0);

    // F5 shows or hides the panel, once per press.
    read(window.input({Key::F5}), 5000);
    // Still held from the read before, so this one does not count; the release at 7000 lets the
    // press at 8000 count as the second.
    read(window.input({Key::F5}), 6000);
    read(window.input(), 7000);
    read(window.input({Key::F5}), 8000);
    EXPECT_EQ(panel.toggles(), 2);

    // In touchpad mode, the panel covering the pointer keeps the mouse from touching.
    read(window.input({Key::F6}), 9000);
    ASSERT_EQ(pad_service::pad_mouse_mode(), 1);
    panel.set_covers(1);
    data = read(window.input({}, 100, 100, Platform::MouseButton::Right), 10000);
    EXPECT_EQ(data.touch_count, 0);
    panel.set_covers(0);
    // The right button never went up, so lifting the cover is enough to bring the touch back
    // without a new press.
    data = read(window.input({}, 100, 100, Platform::MouseButton::Right), 11000);
    EXPECT_EQ(data.touch_count, 1);
}

} // namespace
