// The overlay core and its Vulkan back end drawing into offscreen images on lavapipe, with the
// validation layer watching.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/gpu/overlay_fixture.h"

namespace {

using overlay_test::Pixel;
constexpr u32 Width = 256;
constexpr u32 Height = 128;
using OverlayTest = overlay_test::OverlayFixture<Width, Height>;

TEST_F(OverlayTest, DrawsTheFrameRateLineOverAClearedImage) {
    const std::vector<Pixel> pixels = Frame();
    // The box: black at alpha 190 blended over the cleared (0, 0, 0, 0) image.
    EXPECT_EQ(At(pixels, 20, 20), (Pixel{0, 0, 0, 190}));
    // The text in red 235, green 245, blue 255: some pixel of its first glyphs is nearly that.
    int bright = 0;
    for (u32 y = 24; y < 38; ++y) {
        for (u32 x = 26; x < 60; ++x) {
            const Pixel p = At(pixels, x, y);
            bright += p[0] > 200 && p[1] > 210 && p[2] > 220;
        }
    }
    EXPECT_GT(bright, 10);
    // Beyond the box the clear colour stays.
    EXPECT_EQ(At(pixels, Width - 4, Height - 4), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(At(pixels, 8, 8), (Pixel{0, 0, 0, 0}));
}

TEST_F(OverlayTest, AFrameWithoutDrawListsLeavesTheImageAlone) {
    kel_show_fps = false;
    const std::vector<Pixel> pixels = Frame([] {}, vk::ClearColorValue{0.0f, 0.0f, 1.0f, 1.0f});
    EXPECT_EQ(At(pixels, 20, 20), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(At(pixels, Width - 1, Height - 1), (Pixel{0, 0, 255, 255}));
}

TEST_F(OverlayTest, PrintsProgressLinesAtTheFirstFrames) {
    kel_show_fps = false;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 121; ++i) {
        Frame();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char* frame : {"frame=1 ", "frame=30 ", "frame=120 "}) {
        EXPECT_NE(out.find(std::string{"GPU_PRESENT "} + frame + "reused=0 tick_ms="),
                  std::string::npos)
            << frame << " in\n"
            << out;
    }
    // Nothing between them, nor after: the run is far shorter than fifteen seconds.
    EXPECT_EQ(out.find("frame=2 "), std::string::npos);
    EXPECT_EQ(out.find("frame=121 "), std::string::npos);
}

TEST_F(OverlayTest, DrawsMoreThanSixteenBitIndicesReachThroughVertexOffsets) {
    kel_show_fps = false;
    // 20000 rectangles are 80000 vertices: past what 16-bit indices address from one base, and
    // past the 1 MiB the vertex buffer starts with. The last rectangle is only right when the
    // draw commands after the first 65536 vertices start at their vertex offsets.
    const auto draw = [] {
        ImDrawList* list = ImGui::GetForegroundDrawList();
        for (int i = 0; i < 20000; ++i) {
            list->AddRectFilled({0.0f, 0.0f}, {2.0f, 2.0f}, IM_COL32(255, 0, 0, 255));
        }
        list->AddRectFilled({200.0f, 100.0f}, {210.0f, 110.0f}, IM_COL32(0, 255, 0, 255));
    };
    const std::vector<Pixel> pixels = Frame(draw);
    EXPECT_EQ(At(pixels, 205, 105), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(At(pixels, 1, 1), (Pixel{255, 0, 0, 255}));
    EXPECT_EQ(At(pixels, 150, 50), (Pixel{0, 0, 0, 0}));

    const ImGui::Vulkan::VkData* bd = ImGui::Vulkan::GetBackendData();
    const u32 slot = bd->render_buffers.index;
    const vk::DeviceSize grown = bd->render_buffers.frame_render_buffers[slot].vertex.buffer_size;
    EXPECT_GE(grown, 80004u * sizeof(ImDrawVert));
    // A small frame in the same slot later keeps the larger buffer.
    for (u32 i = 0; i < bd->render_buffers.count; ++i) {
        Frame([] {
            ImGui::GetForegroundDrawList()->AddRectFilled({0, 0}, {4, 4}, IM_COL32_WHITE);
        });
    }
    EXPECT_EQ(bd->render_buffers.index, slot);
    EXPECT_EQ(bd->render_buffers.frame_render_buffers[slot].vertex.buffer_size, grown);
}

TEST_F(OverlayTest, UploadedPicturesAreDrawnUntilDestroyed) {
    kel_show_fps = false;
    // 2 × 2 pixels, all magenta.
    const std::array<u32, 4> picture{0xFFFF00FF, 0xFFFF00FF, 0xFFFF00FF, 0xFFFF00FF};
    ImGui::Vulkan::UploadTextureData upload = ImGui::Vulkan::UploadTexture(
        picture.data(), vk::Format::eR8G8B8A8Unorm, 2, 2, sizeof(picture));
    EXPECT_TRUE(upload.command_buffer);
    upload.Upload();
    EXPECT_FALSE(upload.command_buffer);
    EXPECT_FALSE(upload.upload_buffer);
    EXPECT_FALSE(upload.upload_buffer_memory);
    ASSERT_NE(upload.im_texture, nullptr);
    EXPECT_TRUE(upload.image && upload.image_view && upload.image_memory);

    const std::vector<Pixel> pixels = Frame([&] {
        ImGui::GetForegroundDrawList()->AddImage(upload.im_texture, {100.0f, 60.0f},
                                                 {140.0f, 100.0f});
    });
    EXPECT_EQ(At(pixels, 120, 80), (Pixel{255, 0, 255, 255}));
    EXPECT_EQ(At(pixels, 99, 80), (Pixel{0, 0, 0, 0}));

    upload.Destroy();
    EXPECT_EQ(upload.im_texture, nullptr);
    EXPECT_FALSE(upload.image || upload.image_view || upload.image_memory);
}

TEST_F(OverlayTest, ASurfaceFormatChangeRebuildsOnlyThePipeline) {
    const ImGui::Vulkan::VkData* bd = ImGui::Vulkan::GetBackendData();
    Frame();
    const vk::Pipeline before = bd->pipeline;
    const vk::DescriptorSetLayout layout = bd->descriptor_set_layout;
    ImGui::Core::OnSurfaceFormatChange(vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(bd->pipeline, before);

    // A BGRA target: the validation layer fails the test when the pipeline's format differs.
    DestroyTarget();
    MakeTarget(vk::Format::eB8G8R8A8Unorm);
    ImGui::Core::OnSurfaceFormatChange(vk::Format::eB8G8R8A8Unorm);
    EXPECT_EQ(bd->descriptor_set_layout, layout);
    const std::vector<Pixel> pixels = Frame([] {
        ImGui::GetForegroundDrawList()->AddRectFilled({200.0f, 100.0f}, {210.0f, 110.0f},
                                                      IM_COL32(255, 0, 0, 255));
    });
    // Red lands in the third byte of a BGRA pixel; the font atlas made in the first frame still
    // draws the frame-rate box.
    EXPECT_EQ(At(pixels, 205, 105), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(At(pixels, 20, 20), (Pixel{0, 0, 0, 190}));
}

using OverlayDeathTest = OverlayTest;

TEST_F(OverlayDeathTest, OneFrameSlotIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ImGui::Vulkan::InitInfo info{};
    info.instance = instance().GetInstance();
    info.physical_device = instance().GetPhysicalDevice();
    info.device = device();
    info.image_count = 1;
    EXPECT_DEATH(
        {
            ImGui::Vulkan::Shutdown();
            ImGui::Vulkan::Init(info);
        },
        "GPU assertion: \\(info.image_count >= 2\\)");
}

} // namespace
