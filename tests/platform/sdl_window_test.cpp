#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sdl_window.h"

namespace Platform {
namespace {

// Runs under an X server (xvfb-run), where SDL picks its x11 video driver.
TEST(SdlWindow, GivesPixelSizeAndX11Handles) {
    std::string error;
    ASSERT_TRUE(InitVideo(&error)) << error;
    EXPECT_TRUE(InitVideo(&error)) << "a second start must be harmless: " << error;
    auto window = Window::Create("platform test", 200, 120, &error);
    ASSERT_NE(window, nullptr) << error;

    const PixelSize size = window->GetPixelSize();
    EXPECT_EQ(size.width, 200);
    EXPECT_EQ(size.height, 120);

    const Frontend::WindowSystemInfo info = window->GetWindowSystemInfo();
    EXPECT_EQ(info.type, Frontend::WindowSystemType::X11);
    EXPECT_NE(info.display_connection, nullptr);
    EXPECT_NE(info.render_surface, 0u);
    EXPECT_FLOAT_EQ(info.render_surface_scale, 1.0f);

    // Two windows have distinct native handles on one display.
    auto second = Window::Create("platform test 2", 64, 64, &error);
    ASSERT_NE(second, nullptr) << error;
    const auto second_info = second->GetWindowSystemInfo();
    EXPECT_EQ(second_info.display_connection, info.display_connection);
    EXPECT_NE(second_info.render_surface, info.render_surface);
}

// The title is read by threads other than the one that sets it (a loading screen's progress is
// watched from outside): each read gives a whole title the window was given, never a torn one.
TEST(SdlWindow, TitleReadsBackWholeFromAnotherThread) {
    std::string error;
    auto window = Window::Create("first", 64, 64, &error);
    ASSERT_NE(window, nullptr) << error;
    EXPECT_EQ(window->GetTitle(), "first");

    const std::string last = "last title, long enough to need its own storage";
    std::atomic<bool> torn{false};
    std::atomic<bool> saw_last{false};
    std::thread reader([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!saw_last && std::chrono::steady_clock::now() < deadline) {
            const std::string title = window->GetTitle();
            if (title == last) {
                saw_last = true;
            } else if (title != "first" && title.rfind("title ", 0) != 0) {
                torn = true;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        window->SetTitle(("title " + std::to_string(i)).c_str());
    }
    window->SetTitle(last.c_str());
    reader.join();
    EXPECT_TRUE(saw_last);
    EXPECT_FALSE(torn);

    window->SetTitle(nullptr);
    EXPECT_EQ(window->GetTitle(), "");
}

} // namespace
} // namespace Platform
