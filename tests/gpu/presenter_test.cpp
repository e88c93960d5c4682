// Flips of display buffers that the CPU filled, through the texture cache, the post-processing
// pass and the overlay into the window, checked through both kinds of screenshot; on lavapipe with
// validation and synchronisation validation, in a real window under Xvfb.
#include <cstdlib>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "common/path_util.h"
#include "gpu/debug_state.h"
#include "tests/gpu/presenter_fixture.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"

namespace Vulkan::Test {
namespace {

struct Png {
    // The saver may still be writing the file when it appears: decoding is retried for a while.
    explicit Png(const std::filesystem::path& file) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int channels = 0;
        while ((pixels = stbi_load(file.c_str(), &width, &height, &channels, 4)) == nullptr &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Png() {
        stbi_image_free(pixels);
    }
    Rgb At(int x, int y) const {
        const u8* p = pixels + (y * width + x) * 4;
        return {p[0], p[1], p[2]};
    }
    int width = 0;
    int height = 0;
    u8* pixels = nullptr;
};

void ExpectNear(const Rgb& got, const Rgb& want, int tolerance, int x, int y) {
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c << " at " << x << "," << y;
    }
}

// Both 8-bit display formats: the RGBA one is stored as it is, the ARGB one is sampled and
// captured through a view that swaps red and blue back.
class PresenterFormatTest
    : public PresenterTest,
      public testing::WithParamInterface<Libraries::VideoOut::PixelFormat> {};

TEST_P(PresenterFormatTest, FlippedBufferReachesBothScreenshots) {
    const std::filesystem::path folder =
        ScratchFolder(std::to_string(static_cast<u32>(GetParam())));
    Common::FS::SetUserPath(Common::FS::PathType::ScreenshotsDir, folder);

    DisplayBuffer buffer = NewDisplayBuffer(GetParam());
    // The first flips are drawn at the starting wanted size; presenting them fits the wanted size
    // to the window: a 16:9 game in 640 × 480 is drawn 640 × 360.
    Frame* first = Flip(buffer);
    EXPECT_EQ(first->width, 1920u);
    EXPECT_EQ(first->height, 1080u);
    presenter->Present(first, false, true);
    presenter->Present(Flip(buffer), false, true);

    // The CPU writes the picture after the buffer was cached: the flip must see the new bytes.
    buffer.Fill();
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::GameOnly);
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::WithOverlays);
    Frame* frame = Flip(buffer);
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 360u);
    EXPECT_EQ(DebugStateInstance.game_resolution,
              (std::pair<u32, u32>{DisplayBuffer::Width, DisplayBuffer::Height}));
    EXPECT_EQ(DebugStateInstance.output_resolution, (std::pair<u32, u32>{640u, 360u}));
    testing::internal::CaptureStderr();
    presenter->Present(frame, false, true);
    const std::vector<std::filesystem::path> files = WaitForFiles(folder, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(files.size(), 2u) << log;

    // "<serial>_<stamp>_game_<n>.png" and "..._hud_<n>.png" with the shared sequence.
    const std::string game_name = files[0].filename().string();
    const std::string hud_name = files[1].filename().string();
    ASSERT_NE(game_name.find("_game_"), std::string::npos) << game_name;
    ASSERT_NE(hud_name.find("_hud_"), std::string::npos) << hud_name;
    EXPECT_EQ(game_name.rfind("UNKNOWN_", 0), 0u) << game_name;
    EXPECT_NE(std::stoul(game_name.substr(game_name.size() - 10, 6)),
              std::stoul(hud_name.substr(hud_name.size() - 10, 6)));

    // The game-only picture is the display buffer byte for byte, at its own size.
    const Png game{files[0]};
    ASSERT_NE(game.pixels, nullptr);
    ASSERT_EQ(game.width, static_cast<int>(DisplayBuffer::Width));
    ASSERT_EQ(game.height, static_cast<int>(DisplayBuffer::Height));
    u32 wrong = 0;
    for (u32 y = 0; y < DisplayBuffer::Height; ++y) {
        for (u32 x = 0; x < DisplayBuffer::Width; ++x) {
            wrong += game.At(x, y) != DisplayBuffer::Expected(x, y);
        }
    }
    EXPECT_EQ(wrong, 0u);

    // The window: the frame letterboxed into rows 60-419, black bars above and below, each
    // quadrant's colour through the sRGB decode and encode of the pass.
    const Png hud{files[1]};
    ASSERT_NE(hud.pixels, nullptr);
    ASSERT_EQ(hud.width, 640);
    ASSERT_EQ(hud.height, 480);
    ExpectNear(hud.At(600, 30), Rgb{0, 0, 0}, 0, 600, 30);
    ExpectNear(hud.At(320, 470), Rgb{0, 0, 0}, 0, 320, 470);
    const std::array<std::pair<int, int>, 4> centres{
        std::pair{160, 150}, std::pair{480, 150}, std::pair{160, 330}, std::pair{480, 330}};
    for (std::size_t q = 0; q < centres.size(); ++q) {
        const auto [x, y] = centres[q];
        ExpectNear(hud.At(x, y), DisplayBuffer::Quadrants[q], 3, x, y);
    }
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(
    PixelFormats, PresenterFormatTest,
    testing::Values(Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb,
                    Libraries::VideoOut::PixelFormat::A8R8G8B8Srgb),
    [](const testing::TestParamInfo<Libraries::VideoOut::PixelFormat>& info) {
        return info.param == Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb ? "Abgr" : "Argb";
    });

// Blank frames, the last frame shown again and game frames, with a resize in between: the pool
// cycles, the swapchain follows the window and only new game frames count.
TEST_F(PresenterTest, BlankLastAndGameFramesAcrossAResize) {
    DisplayBuffer buffer = NewDisplayBuffer(Libraries::VideoOut::PixelFormat::A8B8G8R8Srgb);
    buffer.Fill();
    EXPECT_EQ(presenter->PrepareLastFrame(), nullptr);
    for (u32 i = 0; i < 40; ++i) {
        if (i == 20) {
            window->GetSDLWindow().SetSize(960, 400);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline && window->GetWidth() != 960) {
                window->PollEvents();
                std::this_thread::yield();
            }
            ASSERT_EQ(window->GetWidth(), 960);
        }
        presenter->Present(Flip(buffer), false, true);
        presenter->Present(presenter->PrepareBlankFrame(true), false, false);
        Frame* last = presenter->PrepareLastFrame();
        ASSERT_NE(last, nullptr);
        presenter->Present(last, true, true);
        window->PollEvents();
    }
    EXPECT_EQ(presenter->GamePresents(), 40u);
    EXPECT_EQ(presenter->Presents(), 120u);
    // A 16:9 game in 960 × 400 is drawn at the height of the window: 711 × 400.
    Frame* frame = Flip(buffer);
    EXPECT_EQ(frame->width, 711u);
    EXPECT_EQ(frame->height, 400u);
    presenter->Present(frame, false, true);
}

} // namespace
} // namespace Vulkan::Test
