// Frames of the presenter's pool shown in a real window under Xvfb through the overlay, on
// lavapipe with validation and synchronisation validation.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb_image.h>
#pragma GCC diagnostic pop

#include "common/path_util.h"
#include "video_core/renderer_vulkan/vk_screenshot.h"

#include "gpu/debug_state.h"
#include "gpu/game_window.h"
#include "gpu/imgui_display.h"
#include "imgui/renderer/texture_manager.h"
#include "tests/gpu/picture_helpers.h"
#include "tests/video_core/renderer_vulkan/test_device.h"
#include "video_core/renderer_vulkan/vk_presentation.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"

namespace Vulkan {
namespace {

class PresentationTest : public Test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        testing::internal::CaptureStderr();
        window = std::make_unique<Frontend::WindowSDL>(640, 360, "presentation");
        testing::internal::GetCapturedStderr();
        swapchain = std::make_unique<Swapchain>(instance(), window->GetSDLWindow());
        draw = std::make_unique<Scheduler>(instance(), vk::Queue{}, "graphics");
        present = std::make_unique<Scheduler>(instance(), vk::Queue{}, "graphics");
        flip = std::make_unique<Scheduler>(instance(), vk::Queue{}, "graphics");
        kel_show_fps = true;
        ImGui::Core::Initialize(instance(), *window, swapchain->GetImageCount(),
                                swapchain->GetSurfaceFormat().format);
        frames = std::make_unique<FramePresentation>(instance(), *window, *swapchain, *present,
                                                     *flip);
    }
    void TearDown() override {
        draw->Finish();
        present->Finish();
        flip->Finish();
        frames.reset();
        ImGui::Core::Shutdown(device());
        flip.reset();
        present.reset();
        draw.reset();
        swapchain.reset();
        window.reset();
        VulkanTest::TearDown();
    }

    // A game frame filled with one colour on the draw scheduler, as a flip prepares it.
    Frame* PrepareColouredFrame(const vk::ClearColorValue& colour) {
        return Fill(frames->GetRenderFrame(), colour);
    }

    // The same for a frame taken from the pool before.
    Frame* Fill(Frame* frame, const vk::ClearColorValue& colour) {
        const vk::CommandBuffer cmdbuf = draw->CommandBuffer();
        const auto barrier = [&](vk::PipelineStageFlags2 src, vk::AccessFlags2 src_access,
                                 vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access,
                                 vk::ImageLayout from, vk::ImageLayout to) {
            const vk::ImageMemoryBarrier2 b{src,
                                            src_access,
                                            dst,
                                            dst_access,
                                            from,
                                            to,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            frame->image,
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(b));
        };
        barrier(vk::PipelineStageFlagBits2::eAllCommands, {}, vk::PipelineStageFlagBits2::eClear,
                vk::AccessFlagBits2::eTransferWrite, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.clearColorImage(frame->image, vk::ImageLayout::eTransferDstOptimal, colour,
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1,
                                                         0, 1});
        barrier(vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentWrite, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eGeneral);
        frame->ready_semaphore = draw->GetWorkSemaphore()->Handle();
        frame->ready_tick = draw->CurrentTick();
        draw->Flush();
        return frame;
    }

    // Pumps the window's events until its size is the wanted one.
    void ResizeWindow(s32 width, s32 height) {
        window->GetSDLWindow().SetSize(width, height);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline &&
               (window->GetWidth() != width || window->GetHeight() != height)) {
            window->PollEvents();
            std::this_thread::yield();
        }
        ASSERT_EQ(window->GetWidth(), width);
        ASSERT_EQ(window->GetHeight(), height);
    }

    std::unique_ptr<Frontend::WindowSDL> window;
    std::unique_ptr<Swapchain> swapchain;
    std::unique_ptr<Scheduler> draw;
    std::unique_ptr<Scheduler> present;
    std::unique_ptr<Scheduler> flip;
    std::unique_ptr<FramePresentation> frames;
};

TEST_F(PresentationTest, PresentsThreeHundredFramesAcrossAResize) {
    EXPECT_EQ(frames->PoolSize(), swapchain->GetImageCount() + 2);
    EXPECT_EQ(frames->PrepareLastFrame(), nullptr);
    const u64 flips_before = DebugStateInstance.flip_count.load();
    DebugStateInstance.draws = 7;

    for (u32 i = 0; i < 320; ++i) {
        if (i == 150) {
            ResizeWindow(640, 480);
        }
        Frame* frame = PrepareColouredFrame(
            vk::ClearColorValue{static_cast<float>(i % 200) / 255.0f, 0.25f, 1.0f, 1.0f});
        if (i == 0) {
            // The first frames are made at the starting wanted size.
            EXPECT_EQ(frame->width, 1920u);
            EXPECT_EQ(frame->height, 1080u);
        }
        if (i == 319) {
            // The game window follows the window: a 16:9 frame fits 640 × 480 at 640 × 360.
            EXPECT_EQ(frame->width, 640u);
            EXPECT_EQ(frame->height, 360u);
        }
        frames->Present(frame, false, true);
        window->PollEvents();
    }
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{640, 480}));
    EXPECT_EQ(frames->ExpectedWidth(), 640u);
    EXPECT_EQ(frames->ExpectedHeight(), 360u);
    EXPECT_EQ(DebugStateInstance.flip_count.load(), flips_before + 320);
    EXPECT_EQ(DebugStateInstance.frame_draws, 0u); // the 7 draws went with the first frame

    // Blank frames and the last frame shown again do not count as game frames.
    Frame* blank = frames->PrepareBlankFrame(*present);
    frames->Present(blank, false, false);
    Frame* last = frames->PrepareLastFrame();
    EXPECT_EQ(last, blank);
    frames->Present(last, true, true);
    EXPECT_EQ(DebugStateInstance.flip_count.load(), flips_before + 320);
}

// While no new frame comes, the last one is shown again; meanwhile the preparing thread drains the
// pool at a new size. The frame being shown again is not in the pool: no other thread can remake
// its image under the presentation. It goes back once a newer frame has been presented.
TEST_F(PresentationTest, TheFrameShownAgainStaysOutOfThePoolWhileItDrains) {
    Frame* shown = PrepareColouredFrame({0.0f, 0.5f, 1.0f, 1.0f});
    frames->Present(shown, false, true);
    const vk::Image shown_image = shown->image;
    const u32 shown_width = shown->width;
    const u32 pool = frames->PoolSize();
    // The preparing thread wants frames of another size and takes every frame it can get.
    frames->SetExpectedRatio(1.0f);
    frames->SetExpectedGameSize(300, 300);
    ASSERT_NE(frames->ExpectedWidth(), shown_width);
    std::mutex taken_mutex;
    std::vector<Frame*> taken;
    std::atomic<bool> newer_presented{false};
    bool last_came_after_newer = false;
    std::thread drainer{[&] {
        for (u32 i = 0; i < pool; ++i) {
            Frame* frame = frames->GetRenderFrame();
            if (i == pool - 1) {
                last_came_after_newer = newer_presented.load();
            }
            std::scoped_lock lock{taken_mutex};
            taken.push_back(frame);
        }
    }};
    const auto count_taken = [&] {
        std::scoped_lock lock{taken_mutex};
        return taken.size();
    };
    ASSERT_TRUE(Overlay::Test::WaitFor([&] { return count_taken() >= pool - 1; }));
    // Shown again, twice, while the drainer waits for a frame.
    for (int i = 0; i < 2; ++i) {
        Frame* again = frames->PrepareLastFrame();
        ASSERT_EQ(again, shown);
        EXPECT_EQ(again->image, shown_image);
        EXPECT_EQ(again->width, shown_width);
        frames->Present(again, true, true);
    }
    Frame* newer = nullptr;
    {
        std::scoped_lock lock{taken_mutex};
        ASSERT_EQ(taken.size(), pool - 1);
        EXPECT_EQ(std::find(taken.begin(), taken.end(), shown), taken.end());
        for (Frame* frame : taken) {
            EXPECT_EQ(frame->width, 300u);
        }
        newer = taken.front();
    }
    // A newer frame presented gives the old one back; the drainer gets it, remade.
    newer_presented = true;
    frames->Present(Fill(newer, {1.0f, 0.0f, 0.0f, 1.0f}), false, true);
    drainer.join();
    EXPECT_TRUE(last_came_after_newer);
    ASSERT_EQ(taken.size(), pool);
    EXPECT_EQ(taken.back(), shown);
    EXPECT_NE(shown->width, shown_width);
    for (size_t i = 1; i < taken.size(); ++i) {
        frames->Present(Fill(taken[i], {0.0f, 1.0f, 0.0f, 1.0f}), false, true);
    }
}

// A screenshot with overlays of a 16:9 frame in a 640 × 480 window: the frame letterboxed with
// black bars above and below, the frame-rate box over its corner.
// A picture the overlay released is destroyed only once a frame after its release has been
// presented: other submissions alone never free it.
TEST_F(PresentationTest, ReleasedPicturesGoAfterTheNextPresentedFrame) {
    namespace TM = ImGui::Core::TextureManager;
    using Overlay::Test::WaitFor;
    {
        ImGui::RefCountedTexture picture =
            ImGui::RefCountedTexture::DecodePngTexture(Overlay::Test::MakePng(4, 4));
        ASSERT_TRUE(WaitFor([&] {
            TM::Submit();
            return static_cast<bool>(picture);
        }));
    }
    ASSERT_EQ(TM::QueuedEntries(), 1u);
    for (u32 i = 0; i < 8; ++i) {
        TM::Submit();
    }
    EXPECT_EQ(TM::QueuedEntries(), 1u);
    frames->Present(PrepareColouredFrame({0.0f, 0.0f, 0.0f, 1.0f}), false, true);
    EXPECT_TRUE(WaitFor([] {
        TM::Submit();
        return TM::QueuedEntries() == 0;
    }));
}

TEST_F(PresentationTest, ScreenshotWithOverlaysShowsTheLetterboxedFrame) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("kel-presentation-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    Common::FS::SetUserPath(Common::FS::PathType::ScreenshotsDir, folder);
    ResizeWindow(640, 480);
    // Two frames settle the wanted size on the new window.
    for (int i = 0; i < 2; ++i) {
        frames->Present(PrepareColouredFrame({0.0f, 0.0f, 0.0f, 1.0f}), false, true);
    }
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::WithOverlays);
    VideoCore::RequestScreenshot(VideoCore::ScreenshotRequest::WithOverlays);
    Frame* frame = PrepareColouredFrame({1.0f, 0.25f, 0.0f, 1.0f});
    EXPECT_EQ(frame->width, 640u);
    EXPECT_EQ(frame->height, 360u);
    testing::internal::CaptureStderr();
    frames->Present(frame, false, true);
    present->Finish();

    // Saved on the scheduler's own thread once the presentation completed.
    std::vector<std::filesystem::path> files;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (files.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        files.clear();
        if (std::filesystem::exists(folder)) {
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                files.push_back(entry.path());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(files.size(), 2u) << log;
    std::sort(files.begin(), files.end());
    // UNKNOWN serial, a shared stamp, the "hud" word and consecutive numbers.
    const std::string first = files[0].filename().string();
    const std::string second = files[1].filename().string();
    EXPECT_EQ(first.rfind("UNKNOWN_", 0), 0u) << first;
    EXPECT_EQ(first.substr(0, first.size() - 10), second.substr(0, second.size() - 10));
    EXPECT_NE(first.find("_hud_"), std::string::npos) << first;
    EXPECT_EQ(std::stoul(second.substr(second.size() - 10, 6)),
              std::stoul(first.substr(first.size() - 10, 6)) + 1);
    EXPECT_NE(log.find("GPU: Saved screenshot:\n" + files[0].string()), std::string::npos)
        << log;

    for (const auto& file : files) {
        int w = 0, h = 0, channels = 0;
        unsigned char* pixels = stbi_load(file.c_str(), &w, &h, &channels, 4);
        ASSERT_NE(pixels, nullptr) << file;
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        const auto at = [&](int x, int y) {
            const unsigned char* p = pixels + (y * w + x) * 4;
            return std::array<int, 4>{p[0], p[1], p[2], p[3]};
        };
        // Bars: rows 0-59 and 420-479.
        EXPECT_EQ(at(600, 30), (std::array<int, 4>{0, 0, 0, 255}));
        EXPECT_EQ(at(320, 470), (std::array<int, 4>{0, 0, 0, 255}));
        // The frame between them, edge rows included.
        for (const auto& [x, y] : {std::pair{320, 240}, std::pair{600, 61}, std::pair{5, 418}}) {
            const auto p = at(x, y);
            EXPECT_EQ(p[0], 255) << x << "," << y;
            EXPECT_NEAR(p[1], 64, 1) << x << "," << y;
            EXPECT_EQ(p[2], 0) << x << "," << y;
        }
        // The overlay's frame-rate text over the top bar.
        int bright = 0;
        for (int y = 24; y < 38; ++y) {
            for (int x = 26; x < 60; ++x) {
                const auto p = at(x, y);
                bright += p[0] > 200 && p[1] > 210 && p[2] > 220;
            }
        }
        EXPECT_GT(bright, 10);
        stbi_image_free(pixels);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace Vulkan
