// The pad service in this process: its codes, the idle controller, and SDL virtual gamepads read
// through dead zones and the button layouts.
#include <cstdlib>
#include <cstring>

#include "pad_fixture.h"
#include "settings/settings.h"

namespace {

using namespace pad_test;
namespace Button = pad_service::Button;
using pad_service::PadInfo;

// The codes are written unsigned and cast because the service returns signed 32-bit results. As
// such they are negative, while the handle a successful open returns is positive.
constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0x80920001);
constexpr std::int32_t kBadHandle = static_cast<std::int32_t>(0x80920003);
constexpr std::int32_t kAlreadyOpen = static_cast<std::int32_t>(0x80920004);
constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(0x80920005);

// Idle means sticks at the centre byte 128, triggers at 0, no rotation (a quaternion with 1 in its
// fourth part) and an acceleration of 1 on the second axis, as for a controller lying still. It
// still counts as connected.
void expect_idle(const PadData& data, std::uint64_t timestamp) {
    EXPECT_EQ(data.buttons, 0u);
    EXPECT_EQ(data.lx, 128);
    EXPECT_EQ(data.ly, 128);
    EXPECT_EQ(data.rx, 128);
    EXPECT_EQ(data.ry, 128);
    EXPECT_EQ(data.l2, 0);
    EXPECT_EQ(data.r2, 0);
    EXPECT_EQ(data.orientation[3], 1.0f);
    EXPECT_EQ(data.orientation[0], 0.0f);
    EXPECT_EQ(data.acceleration[1], 1.0f);
    EXPECT_EQ(data.touch_count, 0);
    EXPECT_EQ(data.connected, 1);
    EXPECT_EQ(data.connected_count, 1);
    EXPECT_EQ(data.timestamp, timestamp);
}

TEST(PadService, CodesInfoAndTheIdleController) {
    PadData data{};
    // This has to come before any pad_init in the process, or the open would no longer answer that
    // the service is not initialised. A read at the same point reports a bad handle instead.
    EXPECT_EQ(pad_service::pad_open(0, 0, 0, nullptr), kNotInitialized);
    EXPECT_EQ(pad_service::pad_read(1, &data), kBadHandle);
    EXPECT_EQ(pad_service::pad_init(), 0);
    EXPECT_EQ(pad_service::pad_init(), 0);
    EXPECT_EQ(pad_service::pad_open(-1, 0, 0, nullptr), kBadArgument);
    EXPECT_EQ(pad_service::pad_open(0, 1, 0, nullptr), kBadArgument);
    EXPECT_EQ(pad_service::pad_open(0, 0, 2, nullptr), kBadArgument);
    // The open for user 1 yields handle 1, which the calls below and the other tests pass on.
    // Opening the same pad again while it is open is refused.
    EXPECT_EQ(pad_service::pad_open(1, 0, 0, nullptr), 1);
    EXPECT_EQ(pad_service::pad_open(1, 0, 0, nullptr), kAlreadyOpen);
    EXPECT_EQ(pad_service::pad_read(2, &data), kBadHandle);
    EXPECT_EQ(pad_service::pad_read(1, nullptr), kBadArgument);
    const std::uint8_t motors[2] = {255, 10};
    EXPECT_EQ(pad_service::pad_vibration(2, motors), kBadHandle);
    EXPECT_EQ(pad_service::pad_vibration(1, nullptr), kBadArgument);
    EXPECT_EQ(pad_service::pad_vibration(1, motors), 0); // no gamepad: still 0
    EXPECT_EQ(pad_service::pad_light(1, nullptr), kBadArgument);

    PadInfo info{};
    // Filled with a pattern so that the zeros expected below must have been written by the
    // service.
    std::memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(pad_service::pad_info(1, nullptr), kBadArgument);
    ASSERT_EQ(pad_service::pad_info(1, &info), 0);
    EXPECT_FLOAT_EQ(info.density, 44.86f);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 942);
    EXPECT_EQ(info.left_dead, 10);
    EXPECT_EQ(info.right_dead, 0); // mouse aim on, the look patch not reading the mouse
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.count, 1);
    EXPECT_EQ(info.connected, 1);
    EXPECT_EQ(info.device_class, 0);
    // With the look patch reading the mouse itself, the right stick gets its ordinary dead zone of
    // 10 back.
    pad_look_direct = 1;
    ASSERT_EQ(pad_service::pad_info(1, &info), 0);
    EXPECT_EQ(info.right_dead, 10);

    // No gamepad and no keyboard focus: a centred, connected, idle controller.
    expect_idle(read(no_focus(), 5000), 5000);
    // This read takes its state from the host rather than from a prepared input, so its timestamp
    // is not known in advance and is not checked.
    ASSERT_EQ(pad_service::pad_read(1, &data), 0);
    EXPECT_EQ(data.connected, 1);
    EXPECT_EQ(pad_service::pad_close(1), 0);
    EXPECT_EQ(pad_service::pad_close(1), kBadHandle);
    EXPECT_EQ(pad_service::pad_read(1, &data), kBadHandle);
}

// One state of a virtual gamepad and what the read must show for it.
struct StickCase {
    const char* what;
    SDL_GameControllerAxis axis;
    std::int16_t value;
    int lx, ly, rx, ry, l2, r2; // -1: not checked
    // Masks, not exact values: the bits in bits_set must be down and those in bits_clear up, so 0
    // in both asks for nothing.
    std::uint32_t bits_set;
    std::uint32_t bits_clear;
};

TEST(PadService, GenericGamepadSticksTriggersAndRemappedButtons) {
    ASSERT_EQ(settings_set("deadzone_left", "25"), 0);
    ASSERT_EQ(settings_set("pad_map", "a=circle,guide=ps,bogus=cross"), 0);
    VirtualPad pad(kGenericVendor, kGenericProduct);
    open_pad();

    // Past the dead zone the output starts again from the centre instead of jumping to the raw
    // position. With a right zone of 10 %, 3400 of 32767 (10.4 %) still gives 128 and 3600 (11 %)
    // gives 129, where unscaled it would be about 142. Trigger bytes are cut, not rounded: 3983 *
    // 255 / 32767 = 30.997 gives 30 and 3984 gives 31.004, so 31. That step is also where the L2
    // button bit comes on.
    const StickCase cases[] = {
        // 5 % deflection stays inside either dead zone.
        {"left 5%", SDL_CONTROLLER_AXIS_LEFTX, 1638, 128, 128, -1, -1, -1, -1, 0, 0},
        {"right 5%", SDL_CONTROLLER_AXIS_RIGHTX, 1638, -1, -1, 128, 128, -1, -1, 0, 0},
        // 20 % is inside the left zone (25 %) but outside the right one (10 %).
        {"left 20%", SDL_CONTROLLER_AXIS_LEFTX, 6553, 128, 128, -1, -1, -1, -1, 0, 0},
        {"right full", SDL_CONTROLLER_AXIS_RIGHTX, 32767, -1, -1, 255, 128, -1, -1, 0, 0},
        {"right full up", SDL_CONTROLLER_AXIS_RIGHTY, -32768, -1, -1, 128, 0, -1, -1, 0, 0},
        {"left full down", SDL_CONTROLLER_AXIS_LEFTY, 32767, 128, 255, -1, -1, -1, -1, 0, 0},
        // Just outside the right dead zone the byte leaves the centre by one step at most.
        {"right edge", SDL_CONTROLLER_AXIS_RIGHTX, 3400, -1, -1, 128, 128, -1, -1, 0, 0},
        {"right edge", SDL_CONTROLLER_AXIS_RIGHTX, 3600, -1, -1, 129, 128, -1, -1, 0, 0},
        {"trigger 3983", SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3983, -1, -1, -1, -1, 30, 0, 0, Button::L2},
        {"trigger 3984", SDL_CONTROLLER_AXIS_TRIGGERLEFT, 3984, -1, -1, -1, -1, 31, 0, Button::L2, 0},
        {"right trigger full", SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767, -1, -1, -1, -1, 0, 255, Button::R2, 0},
    };
    for (const StickCase& c : cases) {
        // Without this the axis of the case before would still be deflected.
        pad.release_all();
        pad.axis(c.axis, c.value);
        const PadData data = read(no_focus(), 1000);
        SCOPED_TRACE(c.what);
        const auto check = [](const char* field, int actual, int expected) {
            if (expected >= 0) {
                EXPECT_EQ(actual, expected) << field;
            }
        };
        check("lx", data.lx, c.lx);
        check("ly", data.ly, c.ly);
        check("rx", data.rx, c.rx);
        check("ry", data.ry, c.ry);
        check("l2", data.l2, c.l2);
        check("r2", data.r2, c.r2);
        EXPECT_EQ(data.buttons & c.bits_set, c.bits_set);
        EXPECT_EQ(data.buttons & c.bits_clear, 0u);
    }

    // The layout from pad_map: a and guide are remapped, the bogus piece is ignored.
    struct ButtonCase {
        SDL_GameControllerButton button;
        std::uint32_t bits;
    };
    // The comparison is on the whole button word, so an extra bit fails as well. A becomes circle
    // without moving B off it, and the second paddle and the misc button reach nothing.
    const ButtonCase buttons[] = {
        {SDL_CONTROLLER_BUTTON_A, Button::Circle},      {SDL_CONTROLLER_BUTTON_B, Button::Circle},
        {SDL_CONTROLLER_BUTTON_X, Button::Square},      {SDL_CONTROLLER_BUTTON_GUIDE, Button::Ps},
        {SDL_CONTROLLER_BUTTON_START, Button::Touchpad}, {SDL_CONTROLLER_BUTTON_LEFTSTICK, Button::L3},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, Button::Down}, {SDL_CONTROLLER_BUTTON_PADDLE2, 0},
        {SDL_CONTROLLER_BUTTON_MISC1, 0},
    };
    for (const ButtonCase& c : buttons) {
        pad.release_all();
        pad.button(c.button, true);
        const PadData data = read(no_focus(), 2000);
        EXPECT_EQ(data.buttons, c.bits) << "button " << c.button;
    }
    // View touches the left of the touchpad, menu the right: two contacts and the click.
    pad.release_all();
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.button(SDL_CONTROLLER_BUTTON_START, true);
    const PadData both = read(no_focus(), 3000);
    ASSERT_EQ(both.touch_count, 2);
    // The contacts sit at a quarter and three quarters of the 1920 width (480 and 1440) and at
    // half of the 942 height (471). Both buttons together still set just the one touchpad bit.
    EXPECT_EQ(both.touch[0].x, 480);
    EXPECT_EQ(both.touch[0].y, 471);
    EXPECT_EQ(both.touch[1].x, 1440);
    EXPECT_EQ(both.buttons, Button::Touchpad);
}

TEST(PadService, PlayStationControllerKeepsItsFixedLayoutAndDisconnectsPickTheNext) {
    // The map is set so that the DualShock 4 can be seen to ignore it: its A must still read as
    // cross, although a=circle works on the generic pad.
    ASSERT_EQ(settings_set("pad_map", "a=circle,guide=ps"), 0);
    VirtualPad generic(kGenericVendor, kGenericProduct);
    open_pad();
    generic.button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_EQ(read(no_focus(), 1000).buttons, Button::Circle);

    // The generic pad goes away and a DualShock 4 comes: the disconnect scans at once.
    VirtualPad dualshock(kSonyVendor, kDualShock4);
    generic.detach();
    dualshock.button(SDL_CONTROLLER_BUTTON_A, true);
    dualshock.button(SDL_CONTROLLER_BUTTON_START, true);
    EXPECT_EQ(read(no_focus(), 2000).buttons, Button::Cross | Button::Options);
    dualshock.release_all();
    dualshock.button(SDL_CONTROLLER_BUTTON_GUIDE, true);
    dualshock.button(SDL_CONTROLLER_BUTTON_BACK, true);
    // The back button adds no bit on this controller, whereas on the generic pad it touches the
    // touchpad.
    EXPECT_EQ(read(no_focus(), 3000).buttons, Button::Ps);
    // Both stick clicks are plain L3 and R3 here: no touch layer on a controller with a touchpad.
    dualshock.release_all();
    dualshock.button(SDL_CONTROLLER_BUTTON_LEFTSTICK, true);
    dualshock.button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
    EXPECT_EQ(read(no_focus(), 4000).buttons, Button::L3 | Button::R3);

    // With the gamepad gone too, the idle controller again.
    dualshock.detach();
    const PadData idle = read(no_focus(), 5000);
    EXPECT_EQ(idle.buttons, 0u);
    EXPECT_EQ(idle.connected, 1);
}

TEST(PadService, VibrationAndLightBarReachTheGamepad) {
    VirtualPad pad(kSonyVendor, kDualShock4);
    open_pad();
    // The first read opens the gamepad. Vibration without a gamepad also answers 0, so leaving
    // this out would show only in the values recorded below.
    read(no_focus(), 1000);
    const std::uint8_t motors[2] = {255, 2};
    const std::uint8_t colour[3] = {10, 20, 30};
    EXPECT_EQ(pad_service::pad_vibration(1, motors), 0);
    EXPECT_EQ(pad_service::pad_light(1, colour), 0);
    // Motor bytes are widened by 257, which maps the full byte to the full 16-bit range: 255 * 257
    // = 65535 and 2 * 257 = 514.
    EXPECT_EQ(pad.rumble[0], 65535);
    EXPECT_EQ(pad.rumble[1], 514);
    EXPECT_EQ(pad.led[0], 10);
    EXPECT_EQ(pad.led[1], 20);
    EXPECT_EQ(pad.led[2], 30);
}

TEST(PadService, TouchLayerOfBothStickClicks) {
    // Swipes run only while the game window has keyboard focus.
    FocusedWindow window(640, 360);
    VirtualPad pad(kGenericVendor, kGenericProduct);
    open_pad();
    pad.button(SDL_CONTROLLER_BUTTON_LEFTSTICK, true);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSTICK, true);
    pad.axis(SDL_CONTROLLER_AXIS_RIGHTX, 32767);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    PadData data = read(window.input(), 1000);
    // A clicks the touchpad, the right stick places the finger and is centred, the clicks vanish.
    EXPECT_EQ(data.buttons, Button::Touchpad);
    EXPECT_EQ(data.rx, 128);
    ASSERT_EQ(data.touch_count, 1);
    // The full stick reaches the last column, 1919. The row fits a centred stick byte of 128: 128
    // / 255 * 941 = 472.3, cut to 472, so it is not the 470 of a swipe.
    EXPECT_EQ(data.touch[0].x, 1919);
    EXPECT_EQ(data.touch[0].y, 472);

    // A newly pressed d-pad direction swipes; the d-pad itself reaches no button.
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
    data = read(window.input(), 2000);
    EXPECT_EQ(data.buttons & Button::Left, 0u);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].y, 470);
    EXPECT_EQ(data.touch[0].x, static_cast<std::uint16_t>(0.85f * 1919));
    const std::uint8_t swipe_id = data.touch[0].id;
    // Halfway through the 450000 a swipe lasts, the finger is at the middle, 0.5 * 1919 = 959.5
    // cut to 959, having started at 0.85 (1631). The id must stay the same, or the game would see
    // a new finger instead of a moving one.
    data = read(window.input(), 2000 + 225000);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, static_cast<std::uint16_t>(0.5f * 1919));
    EXPECT_EQ(data.touch[0].id, swipe_id);
    // The swipe is over and the d-pad is still held, so holding it starts no new one. The right
    // stick is still pushed as well, which shows that it places no finger without A.
    data = read(window.input(), 2000 + 450000);
    EXPECT_EQ(data.touch_count, 0);
}

TEST(PadService, SavingOneSettingEditsOnlyItsLine) {
    char path[] = "/tmp/kel-pad-settings-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file holds what an edit could damage: a comment line, another setting, a trailing
    // comment, and a section after the edited line.
    const char text[] = "# mine\nresolution = \"2560x1080\"\nhints = \"auto\" # keep this\n\n[developer]\nsecret = 1\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);
    setenv("KEL_SETTINGS", path, 1);
    save_setting("hints", "off");
    save_setting("no_such_key", "1");
    FILE* file = std::fopen(path, "r");
    ASSERT_NE(file, nullptr);
    char back[512] = {};
    const size_t size = std::fread(back, 1, sizeof(back) - 1, file);
    std::fclose(file);
    // Removed before the checks, so a failing one leaves no file in /tmp.
    std::remove(path);
    const std::string written(back, size);
    EXPECT_NE(written.find("# mine\nresolution = \"2560x1080\"\n"), std::string::npos) << written;
    EXPECT_NE(written.find("hints = \"off\""), std::string::npos) << written;
    // The old value must be gone, which rules out a second hints line added beside the first.
    EXPECT_EQ(written.find("auto"), std::string::npos) << written;
    EXPECT_NE(written.find("[developer]\nsecret = 1\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("no_such_key"), std::string::npos) << written;
}

} // namespace
