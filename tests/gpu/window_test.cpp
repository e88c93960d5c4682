// The game window under a real X server (Xvfb in CI).
#include <gtest/gtest.h>

#include "gpu/game_window.h"

namespace {

using Platform::Event;
using Platform::EventType;

Event Key(int32_t key, uint16_t modifiers = 0, bool repeat = false) {
    Event e;
    e.type = EventType::KeyDown;
    e.key = key;
    e.modifiers = modifiers;
    e.repeat = repeat;
    return e;
}

// The tests share one window, made once for the suite, so what one test does to it is seen by the
// next. They depend on their order: the size check needs the untouched window, and the last test
// closes it.
class GameWindow : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The start-up line is written during construction, so it is captured here and kept for
        // the first test to compare.
        testing::internal::CaptureStderr();
        window = new Frontend::WindowSDL(640, 360, "Emberfall");
        created = testing::internal::GetCapturedStderr();
    }
    static inline Frontend::WindowSDL* window;
    static inline std::string created;
};

TEST_F(GameWindow, CreatedWithItsPixelSizeAndX11Handles) {
    EXPECT_EQ(created, "WINDOW_MODE fullscreen=0 size=640x360\n");
    EXPECT_EQ(window->GetWidth(), 640);
    EXPECT_EQ(window->GetHeight(), 360);
    EXPECT_TRUE(window->IsOpen());
    EXPECT_EQ(window->GetBaseTitle(), "Emberfall");
    const auto& info = window->GetWindowInfo();
    EXPECT_EQ(info.type, Frontend::WindowSystemType::X11);
    EXPECT_NE(info.display_connection, nullptr);
    EXPECT_NE(info.render_surface, 0u);
    EXPECT_TRUE(window->PollEvents());
}

TEST_F(GameWindow, F9TogglesTheFrameRateLineButNotOnRepeat) {
    // The flag is global, so it is set to a known state before the toggles are counted.
    kel_show_fps = false;
    testing::internal::CaptureStderr();
    window->HandleEvent(Key(Platform::Key::F9));
    window->HandleEvent(Key(Platform::Key::F9, 0, true));
    const std::string first = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(kel_show_fps.load());
    // Calling rfind with position 0 matches only at the start of the text, so this is a prefix
    // test that leaves the changing tick value open.
    EXPECT_EQ(first.rfind("FPS_OVERLAY visible=1 tick_ms=", 0), 0u) << first;
    // The search starts at 1 to skip the line just matched; a second hit would mean that the
    // repeated key toggled too.
    EXPECT_EQ(first.find("FPS_OVERLAY", 1), std::string::npos) << first;
    testing::internal::CaptureStderr();
    window->HandleEvent(Key(Platform::Key::F9));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("FPS_OVERLAY visible=0 tick_ms=", 0), 0u);
    EXPECT_FALSE(kel_show_fps.load());
}

TEST_F(GameWindow, F10MarksOnStandardOutput) {
    testing::internal::CaptureStdout();
    window->HandleEvent(Key(Platform::Key::F10));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("PERF_MARK tick_ms=", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

TEST_F(GameWindow, EnterNeedsAltToSwitchFullscreen) {
    window->HandleEvent(Key(Platform::Key::Return));
    EXPECT_FALSE(window->GetSDLWindow().IsFullscreen());
    // Alt is held here, but a repeated key must not toggle, or holding the keys would flip the
    // mode back and forth.
    window->HandleEvent(Key(Platform::Key::Return, Platform::KeyMod::RightAlt, true));
    EXPECT_FALSE(window->GetSDLWindow().IsFullscreen());
    testing::internal::CaptureStderr();
    window->HandleEvent(Key(Platform::Key::Return, Platform::KeyMod::LeftAlt));
    const std::string err = testing::internal::GetCapturedStderr();
    // Without a window manager the switch may be refused; that is reported and nothing else.
    if (err.empty()) {
        EXPECT_TRUE(window->GetSDLWindow().IsFullscreen());
        // Switching back also leaves the shared window in windowed mode for the next test.
        window->HandleEvent(Key(Platform::Key::Return, Platform::KeyMod::LeftAlt));
        EXPECT_FALSE(window->GetSDLWindow().IsFullscreen());
    } else {
        EXPECT_EQ(err.rfind("WINDOW_MODE toggle failed: ", 0), 0u) << err;
    }
}

// Has to stay last, since the shared window remains closed afterwards.
TEST_F(GameWindow, PixelSizeThenCloseRequest) {
    Event resized;
    resized.type = EventType::PixelSizeChanged;
    resized.width = 800;
    resized.height = 450;
    window->HandleEvent(resized);
    EXPECT_EQ(window->GetWidth(), 800);
    EXPECT_EQ(window->GetHeight(), 450);
    // An event with its default type must leave the window open.
    Event other;
    window->HandleEvent(other);
    EXPECT_TRUE(window->IsOpen());
    Event close;
    close.type = EventType::WindowCloseRequested;
    window->HandleEvent(close);
    EXPECT_FALSE(window->IsOpen());
    EXPECT_FALSE(window->PollEvents());
}

} // namespace
