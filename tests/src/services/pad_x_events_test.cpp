// The keyboard and mouse as the X server delivers them: keys typed and the pointer moved and clicked
// with the XTest extension on the test's own server reach the pad through the platform layer.
#include "pad_fixture.h"

// After the test framework: Xlib's macros (None, Bool) would rename its types.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace pad_test;
namespace Button = pad_service::Button;
namespace Key = Platform::Scancode;

class XInput {
public:
    XInput() : display(XOpenDisplay(nullptr)) { EXPECT_NE(display, nullptr); }
    ~XInput() { XCloseDisplay(display); }
    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, symbol), down ? True : False, CurrentTime);
        XSync(display, False);
    }
    void move(int x, int y) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XSync(display, False);
    }
    void button(unsigned int number, bool down) {
        XTestFakeButtonEvent(display, number, down ? True : False, CurrentTime);
        XSync(display, False);
    }

    Display* display;
};

// Pumps the window system until the platform layer's view of the input satisfies `ready`.
template <typename Ready>
Platform::KeyboardMouse wait_for(Ready ready) {
    Platform::KeyboardMouse input{};
    const Uint64 deadline = SDL_GetTicks64() + 20000;
    do {
        SDL_PumpEvents();
        Platform::ReadKeyboardMouse(&input);
        if (ready(input)) {
            break;
        }
        SDL_Delay(5);
    } while (SDL_GetTicks64() < deadline);
    return input;
}

TEST(PadXEvents, TypedKeysAndTheMouseReachTheRead) {
    FocusedWindow window(640, 360);
    XInput x;
    SDL_SetWindowPosition(window.window, 0, 0);
    Platform::KeyboardMouse input = wait_for([&](const Platform::KeyboardMouse& in) { return in.focus == window.window; });
    ASSERT_EQ(input.focus, window.window);
    EXPECT_EQ(input.width, 640);
    EXPECT_EQ(input.height, 360);

    x.key(XK_space, true);
    x.key(XK_d, true);
    input = wait_for([](const Platform::KeyboardMouse& in) { return in.keys[Key::Space] && in.keys[Key::D]; });
    EXPECT_TRUE(input.keys[Key::Space]);
    EXPECT_TRUE(input.keys[Key::D]);
    EXPECT_FALSE(input.keys[Key::A]);
    // The service's own read takes the same state from the host.
    open_pad();
    pad_service::PadData data{};
    ASSERT_EQ(pad_service::pad_read(1, &data), 0);
    EXPECT_EQ(data.buttons & Button::Cross, Button::Cross);
    EXPECT_EQ(data.lx, 255);
    x.key(XK_space, false);
    x.key(XK_d, false);
    input = wait_for([](const Platform::KeyboardMouse& in) { return !in.keys[Key::Space]; });
    EXPECT_FALSE(input.keys[Key::Space]);

    // F6 from aim gives the touchpad; a right click then touches where the pointer is.
    ASSERT_EQ(pad_service::pad_mouse_mode(), 3);
    x.key(XK_F6, true);
    wait_for([](const Platform::KeyboardMouse& in) { return in.keys[Key::F6]; });
    ASSERT_EQ(pad_service::pad_read(1, &data), 0);
    x.key(XK_F6, false);
    ASSERT_EQ(pad_service::pad_mouse_mode(), 1);
    x.move(320, 180);
    x.button(3, true);
    input = wait_for([](const Platform::KeyboardMouse& in) {
        return (in.buttons & Platform::MouseButton::Right) != 0 && in.mouse_x == 320;
    });
    EXPECT_EQ(input.mouse_x, 320);
    EXPECT_EQ(input.mouse_y, 180);
    ASSERT_EQ(pad_service::pad_read(1, &data), 0);
    ASSERT_EQ(data.touch_count, 1);
    EXPECT_EQ(data.touch[0].x, static_cast<std::uint16_t>(320.5f / 640.0f * 1919));
    EXPECT_EQ(data.touch[0].y, static_cast<std::uint16_t>(180.5f / 360.0f * 941));
    EXPECT_EQ(data.buttons & Button::Touchpad, Button::Touchpad);
    x.button(3, false);
}

} // namespace
