#include <string>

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

} // namespace
} // namespace Platform
