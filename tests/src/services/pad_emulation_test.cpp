// Keyboard and mouse emulation with keyboard and mouse states built for each read, on a window of the
// test's X server that holds keyboard focus.
#include <cmath>
#include <cstring>
#include <string>

#include "pad_fixture.h"
#include "services/pad_state.h"
#include "settings/settings.h"

namespace {

using namespace pad_test;
namespace Button = pad_service::Button;
namespace Key = Platform::Scancode;
namespace Mouse = Platform::MouseButton;

struct KeyCase {
    std::initializer_list<int> keys;
    std::uint32_t buttons;
    int lx, ly, rx, ry, l2, r2;
    int contacts; // touch contacts down
    std::uint16_t x0, y0;
};

TEST(PadKeyboard, KeyTable) {
    FocusedWindow window(640, 360);
    open_pad();
    read(window.input(), 1000); // the first focused read switches the mouse to aim
    const KeyCase cases[] = {
        {{Key::Space}, Button::Cross, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::LeftShift}, Button::Circle, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::F}, Button::Square, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::E}, Button::Triangle, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::Q, Key::R}, Button::L1 | Button::R1, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::LeftCtrl, Key::M}, Button::L3 | Button::R3, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::Escape}, Button::Options, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::Up, Key::Right, Key::Left}, Button::Up | Button::Right | Button::Left, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::G}, Button::Down, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::Down}, 0, 128, 128, 128, 128, 0, 0, 0, 0, 0},
        {{Key::A, Key::W}, 0, 0, 0, 128, 128, 0, 0, 0, 0, 0},
        {{Key::A, Key::D, Key::S}, 0, 255, 255, 128, 128, 0, 0, 0, 0, 0},
        {{Key::J, Key::I}, 0, 128, 128, 0, 0, 0, 0, 0, 0, 0},
        {{Key::L, Key::K}, 0, 128, 128, 255, 255, 0, 0, 0, 0, 0},
        {{Key::U, Key::O}, Button::L2 | Button::R2, 128, 128, 128, 128, 255, 255, 0, 0, 0},
        {{Key::Z}, Button::Touchpad, 128, 128, 128, 128, 0, 0, 1, 480, 471},
        {{Key::Tab}, Button::Touchpad, 128, 128, 128, 128, 0, 0, 1, 480, 471},
        {{Key::X}, Button::Touchpad, 128, 128, 128, 128, 0, 0, 1, 1440, 471},
        {{Key::F8}, Button::Touchpad, 128, 128, 128, 128, 0, 0, 2, 480, 471},
        {{Key::Z, Key::T}, Button::Touchpad, 128, 128, 128, 128, 0, 0, 1, 960, 471},
    };
    std::uint64_t t = 2000;
    for (const KeyCase& c : cases) {
        const PadData data = read(window.input(c.keys, 320, 180), t += 1000);
        SCOPED_TRACE(testing::Message() << "keys starting with " << *c.keys.begin());
        EXPECT_EQ(data.buttons, c.buttons);
        EXPECT_EQ(data.lx, c.lx);
        EXPECT_EQ(data.ly, c.ly);
        EXPECT_EQ(data.rx, c.rx);
        EXPECT_EQ(data.ry, c.ry);
        EXPECT_EQ(data.l2, c.l2);
        EXPECT_EQ(data.r2, c.r2);
        ASSERT_EQ(data.touch_count, c.contacts);
        if (c.contacts > 0) {
            EXPECT_EQ(data.touch[0].x, c.x0);
            EXPECT_EQ(data.touch[0].y, c.y0);
        }
    }
}

TEST(PadKeyboard, ModeKeysAndTheWindowTitle) {
    FocusedWindow window(640, 360);
    open_pad();
    EXPECT_EQ(pad_service::pad_mouse_mode(), 0);
    std::uint64_t t = 1000;
    // Mouse aim unset: the first focused read aims.
    read(window.input(), t += 1000);
    EXPECT_EQ(pad_service::pad_mouse_mode(), 3);
    EXPECT_STREQ(window.title(), "Emberfall  [aim: mouse]");
    struct Step {
        std::initializer_list<int> keys;
        int mode;
        const char* title;
    };
    const Step steps[] = {
        {{Key::F4}, 0, "Emberfall"},
        {{}, 0, "Emberfall"},
        {{Key::F4}, 3, "Emberfall  [aim: mouse]"},
        {{Key::F4}, 3, "Emberfall  [aim: mouse]"}, // held: no second switch
        {{}, 3, nullptr},
        {{Key::F6}, 1, "Emberfall  [touchpad: mouse]"},
        {{}, 1, nullptr},
        {{Key::F6}, 3, nullptr},
        {{}, 3, nullptr},
        {{Key::F6}, 1, nullptr},
        {{}, 1, nullptr},
        {{Key::F7}, 2, "Emberfall  [spray: mouse]"},
        {{}, 2, nullptr},
        {{Key::F7}, 3, nullptr}, // back to the mode before touchpad
        {{}, 3, nullptr},
        {{Key::LeftAlt}, 1, nullptr},
        {{Key::LeftAlt}, 1, nullptr},
        {{}, 3, nullptr},
        {{Key::F7}, 2, nullptr},
        {{}, 2, nullptr},
        {{Key::F6}, 1, nullptr},
        {{}, 1, nullptr},
        {{Key::F7}, 2, nullptr},
    };
    int n = 0;
    for (const Step& step : steps) {
        read(window.input(step.keys, 320, 180), t += 1000);
        EXPECT_EQ(pad_service::pad_mouse_mode(), step.mode) << "step " << n;
        if (step.title != nullptr) {
            EXPECT_STREQ(window.title(), step.title) << "step " << n;
        }
        ++n;
    }
}

TEST(PadKeyboard, MouseAimOffStartsWithTheMouseOff) {
    ASSERT_EQ(settings_set("mouse_aim", "off"), 0);
    FocusedWindow window(640, 360);
    open_pad();
    read(window.input(), 1000);
    EXPECT_EQ(pad_service::pad_mouse_mode(), 0);
    EXPECT_STREQ(window.title(), "Emberfall");
}

TEST(PadMouse, TouchpadModeTouchesWherethePointerIs) {
    FocusedWindow window(1920, 1080);
    open_pad();
    std::uint64_t t = 1000;
    read(window.input(), t += 1000);
    read(window.input({Key::F6}), t += 1000);
    ASSERT_EQ(pad_service::pad_mouse_mode(), 1);
    PadData data = read(window.input({}, 960, 540, Mouse::Right), t += 1000);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, 959);
    EXPECT_EQ(data.touch[0].y, 470);
    EXPECT_EQ(data.buttons, Button::Touchpad);
    // The left button touches without clicking; the touch follows the pointer out of the window.
    data = read(window.input({}, 0, 0, Mouse::Left), t += 1000);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, 0);
    EXPECT_EQ(data.buttons, 0u);
    data = read(window.input({}, 5000, -20, Mouse::Left), t += 1000);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, 1919);
    EXPECT_EQ(data.touch[0].y, 0);
    // A press that begins outside the window does not touch; the middle button is R2.
    read(window.input({}, 100, 100), t += 1000);
    data = read(window.input({}, -5, 100, Mouse::Left | Mouse::Middle), t += 1000);
    EXPECT_EQ(data.touch_count, 0);
    EXPECT_EQ(data.r2, 255);
}

TEST(PadKeyboard, SwipeKeyStartsOneSwipe) {
    FocusedWindow window(640, 360);
    open_pad();
    read(window.input(), 1000);
    read(window.input({Key::F4}), 2000); // mouse off
    const std::uint64_t start = 10000;
    PadData data = read(window.input({Key::Key1}), start);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, 959);
    EXPECT_EQ(data.touch[0].y, static_cast<std::uint16_t>(0.85f * 941));
    const std::uint8_t id = data.touch[0].id;
    data = read(window.input({Key::Key1, Key::Z}), start + 225000);
    ASSERT_EQ(data.touch_count, 1); // the swipe hides other touches and the click
    EXPECT_EQ(data.touch[0].y, static_cast<std::uint16_t>(0.5f * 941));
    EXPECT_EQ(data.buttons & Button::Touchpad, 0u);
    EXPECT_EQ(data.touch[0].id, id);
    data = read(window.input({Key::Key1}), start + 450000);
    EXPECT_EQ(data.touch_count, 0);
    data = read(window.input({Key::Key1}), start + 500000);
    EXPECT_EQ(data.touch_count, 0); // still held: no second swipe
    data = read(window.input({Key::Key4}), start + 600000);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, static_cast<std::uint16_t>(0.15f * 1919));
    EXPECT_EQ(data.touch[0].y, 470);
    EXPECT_NE(data.touch[0].id, id); // each swipe is a new touch
}

TEST(PadSpray, ButtonsWaitForReleaseAndTheShakeUsesL2) {
    FocusedWindow window(640, 360);
    open_pad();
    std::uint64_t t = 1000;
    read(window.input(), t += 1000);
    // A button held while spray mode comes does not paint until both buttons are up.
    PadData data = read(window.input({Key::F7}, 320, 180, Mouse::Left), t += 1000);
    ASSERT_EQ(pad_service::pad_mouse_mode(), 2);
    EXPECT_EQ(data.r2, 0);
    data = read(window.input({}, 320, 180, Mouse::Left), t += 10000);
    EXPECT_EQ(data.r2, 0);
    read(window.input({}, 320, 180), t += 10000);
    data = read(window.input({}, 320, 180, Mouse::Left), t += 10000);
    EXPECT_EQ(data.r2, 255);
    EXPECT_EQ(data.buttons & Button::R2, Button::R2);
    // The simulated controller lies level: gravity along its x axis.
    EXPECT_NEAR(data.acceleration[0], 1.0f, 1e-5);
    // L2 (the U key) shakes instead of pulling the trigger; the right stick (L key) turns the can.
    data = read(window.input({Key::U, Key::L}, 320, 180), t += 50000);
    EXPECT_EQ(data.l2, 0);
    EXPECT_EQ(data.rx, 128);
    float yaw = 0.0f;
    float pitch = 0.0f;
    pad_service::pad_spray_angles(&yaw, &pitch);
    EXPECT_NEAR(yaw, 1000.0f * 0.05f * 0.0008f, 1e-5); // full deflection: 1000 units a second
    EXPECT_NE(data.angular[2], 0.0f);
}

TEST(PadGraffiti, PaintingSwitchesToSprayAndBack) {
    FocusedWindow window(640, 360);
    open_pad();
    std::uint64_t t = 1000;
    read(window.input(), t += 1000);
    ASSERT_EQ(pad_service::pad_mouse_mode(), 3);
    pad_graffiti_seen();
    read(window.input(), t += 1000);
    EXPECT_EQ(pad_service::pad_mouse_mode(), 2);
    // Half a second after the game last drew graffiti, aim comes back.
    const std::uint64_t deadline = SDL_GetTicks64() + 10000;
    while (pad_service::pad_mouse_mode() == 2 && SDL_GetTicks64() < deadline) {
        SDL_Delay(20);
        read(window.input(), t += 20000);
    }
    EXPECT_EQ(pad_service::pad_mouse_mode(), 3);
    // In touchpad mode painting changes nothing.
    read(window.input({Key::F6}), t += 1000);
    pad_graffiti_seen();
    read(window.input(), t += 1000);
    EXPECT_EQ(pad_service::pad_mouse_mode(), 1);
}

TEST(PadSpray, SimulatedControllerTurnsAndSaturates) {
    PadData data{};
    pad_service::pad_spray_step(&data, 0.0f, 0.0f, 0.0f, false, 0.0);
    // Level: only the fixed quarter turn about z, gravity along the pad's x axis.
    EXPECT_NEAR(data.orientation[2], 0.70710677f, 1e-6);
    EXPECT_NEAR(data.orientation[3], 0.70710677f, 1e-6);
    EXPECT_NEAR(data.acceleration[0], 1.0f, 1e-6);
    EXPECT_NEAR(data.acceleration[1], 0.0f, 1e-6);
    float yaw = 0.0f;
    float pitch = 0.0f;
    pad_service::pad_spray_step(&data, 200.0f, 0.0f, 0.01f, false, 0.01);
    pad_service::pad_spray_angles(&yaw, &pitch);
    EXPECT_NEAR(yaw, 0.16f, 1e-6);
    // Turning at 16 rad/s about the world's vertical, seen in the pad's frame.
    const float spin = std::sqrt(data.angular[0] * data.angular[0] + data.angular[1] * data.angular[1] +
                                 data.angular[2] * data.angular[2]);
    EXPECT_NEAR(spin, 16.0f, 1e-3);
    for (int i = 0; i < 5; ++i) {
        pad_service::pad_spray_step(&data, 200.0f, -1000.0f, 0.01f, false, 0.02);
    }
    pad_service::pad_spray_angles(&yaw, &pitch);
    EXPECT_FLOAT_EQ(yaw, 0.7f);
    EXPECT_FLOAT_EQ(pitch, 0.5f);
    // Saturated: no motion left, and the shake adds its 6 Hz wobble.
    pad_service::pad_spray_step(&data, 200.0f, 0.0f, 0.01f, false, 0.0);
    EXPECT_NEAR(data.angular[2], 0.0f, 1e-5);
    const float still_x = data.acceleration[0];
    pad_service::pad_spray_step(&data, 0.0f, 0.0f, 0.01f, true, 0.0);
    EXPECT_NEAR(data.angular[2], 4.0f, 1e-5);
    EXPECT_NEAR(data.acceleration[0], still_x, 1e-6); // sin(0)
    pad_service::pad_spray_step(&data, 0.0f, 0.0f, 0.01f, true, 1.0 / 24.0);
    EXPECT_NEAR(data.acceleration[0], still_x + 1.6f, 1e-4); // a quarter period later
}

TEST(PadMotion, GyroStepsIntegrateToTheTurnedOrientation) {
    struct Case {
        float omega[3];
        int axis;
    };
    for (const Case& c : {Case{{0.0f, 0.0f, 1.0f}, 2}, Case{{1.0f, 0.0f, 0.0f}, 0}, Case{{0.0f, -1.0f, 0.0f}, 1}}) {
        float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        for (int i = 0; i < 1000; ++i) {
            pad_service::advance_orientation(q, c.omega, 0.001f); // one second
        }
        const float sign = c.omega[c.axis];
        EXPECT_NEAR(q[c.axis], sign * std::sin(0.5f), 1e-3) << c.axis;
        EXPECT_NEAR(q[3], std::cos(0.5f), 1e-3) << c.axis;
        EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0f, 1e-5);
    }
    // Turning about x then about y in the pad's own frame: the body-frame product order shows.
    float q[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const float about_x[3] = {1.5707964f, 0.0f, 0.0f};
    const float about_y[3] = {0.0f, 1.5707964f, 0.0f};
    for (int i = 0; i < 1000; ++i) {
        pad_service::advance_orientation(q, about_x, 0.001f);
    }
    for (int i = 0; i < 1000; ++i) {
        pad_service::advance_orientation(q, about_y, 0.001f);
    }
    // q = Rx(90) * Ry(90) = (0.5, 0.5, 0.5, 0.5)
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(q[i], 0.5f, 1e-3) << i;
    }
}

TEST(PadAim, MouseBurstDeflectsTheStickUntilItsDebtIsPaid) {
    PadData data{};
    data.rx = data.ry = 128;
    pad_service::aim_motion(&data, 100000.0f, -30.0f, 0.01f);
    EXPECT_EQ(data.rx, 255);
    EXPECT_LT(data.ry, 128);
    // The debt is capped at a quarter second of full deflection: the stick returns within 26 steps.
    int deflected = 0;
    for (int i = 0; i < 60; ++i) {
        data.rx = data.ry = 128;
        pad_service::aim_motion(&data, 0.0f, 0.0f, 0.01f);
        deflected += data.rx != 128 ? 1 : 0;
        if (i >= 30) {
            EXPECT_EQ(data.rx, 128) << i;
        }
    }
    EXPECT_GE(deflected, 20);
    EXPECT_LE(deflected, 26);
    // A small motion gives at least the minimum deflection, in its own direction.
    data.rx = data.ry = 128;
    pad_service::aim_motion(&data, -2.0f, 0.0f, 0.01f);
    EXPECT_NEAR(data.rx, 113, 1); // (0.03 + 0.97 * 2 / 24) of full scale to the left
}

TEST(PadAim, LookPatchTakesTheMotionInstead) {
    FocusedWindow window(640, 360);
    open_pad();
    read(window.input(), 1000); // aim
    pad_look_direct = 1;
    PadData data{};
    data.rx = data.ry = 128;
    pad_service::aim_motion(&data, 5.0f, -3.0f, 0.01f);
    pad_service::aim_motion(&data, 1.0f, 1.0f, 0.01f);
    EXPECT_EQ(data.rx, 128);
    float dx = 0.0f;
    float dy = 0.0f;
    EXPECT_EQ(pad_look_take(&dx, &dy), 1);
    EXPECT_FLOAT_EQ(dx, 6.0f);
    EXPECT_FLOAT_EQ(dy, -2.0f);
    EXPECT_EQ(pad_look_take(&dx, &dy), 1);
    EXPECT_FLOAT_EQ(dx, 0.0f);
    // Nobody took it for three reads: the old motion is dropped.
    pad_service::aim_motion(&data, 5.0f, 0.0f, 0.01f);
    pad_service::aim_motion(&data, 5.0f, 0.0f, 0.01f);
    pad_service::aim_motion(&data, 7.0f, 0.0f, 0.01f);
    pad_look_take(&dx, &dy);
    EXPECT_FLOAT_EQ(dx, 7.0f);
    read(window.input({Key::F4}), 2000); // off
    EXPECT_EQ(pad_look_take(&dx, &dy), 0);
}

} // namespace
