// The sample that scripts/run.sh starts: kel-probe runs it with the GPU library, it draws and flips
// its frames and returns, and the screenshot the preloaded helper asks for shows what it drew.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "src/probe_runner.h"

namespace {

TEST(SampleGuest, DrawsFlipsAndReturnsAndTheScreenshotShowsTheGradient) {
    ScratchDir dir;
    setenv("LD_PRELOAD", KEL_SAMPLE_SCREENSHOT, 1);
    const ProbeResult run = run_probe({KEL_SAMPLE_IMAGE, "--entry"}, dir.path);
    unsetenv("LD_PRELOAD");
    ASSERT_EQ(run.exit_code, 22) << run.out << run.err;
    EXPECT_NE(run.out.find("PROBE_EVENT {\"status\":\"entry_returned\"}"), std::string::npos) << run.out;

    std::filesystem::path shot;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path)) {
        if (entry.path().extension() == ".png" &&
            entry.path().filename().string().find("_game_") != std::string::npos) {
            shot = entry.path();
        }
    }
    ASSERT_FALSE(shot.empty()) << run.err;
    EXPECT_NE(run.err.find("GPU: Saved screenshot:\n" + shot.string()), std::string::npos) << run.err;

    int width = 0, height = 0, channels = 0;
    unsigned char* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 4);
    ASSERT_NE(pixels, nullptr) << shot;
    ASSERT_EQ(width, 1280);
    ASSERT_EQ(height, 720);
    // Red is the pixel centre's place across the screen, green its place down, blue one value for
    // the whole frame, each within two steps.
    const int blue = pixels[2];
    int wrong = 0;
    for (int y = 0; y < height; y += 7) {
        for (int x = 0; x < width; x += 5) {
            const unsigned char* p = pixels + (y * width + x) * 4;
            const int red = static_cast<int>((2 * x + 1) * 255 / (2.0 * width) + 0.5);
            const int green = static_cast<int>((2 * y + 1) * 255 / (2.0 * height) + 0.5);
            wrong += std::abs(p[0] - red) > 2 || std::abs(p[1] - green) > 2 || std::abs(p[2] - blue) > 1 ||
                     p[3] != 255;
        }
    }
    EXPECT_EQ(wrong, 0) << "first pixel " << int{pixels[0]} << "," << int{pixels[1]} << "," << int{pixels[2]};
    stbi_image_free(pixels);
}

} // namespace
