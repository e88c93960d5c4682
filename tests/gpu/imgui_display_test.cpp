// The overlay core and its Vulkan back end drawing into offscreen images on lavapipe, with the
// validation layer watching.
#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/debug_state.h"
#include "gpu/game_window.h"
#include "gpu/imgui_display.h"
#include "imgui/renderer/imgui_impl_vulkan.h"
#include "tests/video_core/renderer_vulkan/test_device.h"

namespace {

using Pixel = std::array<u8, 4>;
constexpr u32 Width = 256;
constexpr u32 Height = 128;

// An RGBA8 (or BGRA8) colour target with a host-visible readback buffer, drawn by one overlay
// frame per call.
class OverlayTest : public Vulkan::Test::VulkanTest {
protected:
    static void SetUpTestSuite() {
        testing::internal::CaptureStderr();
        window = new Frontend::WindowSDL(static_cast<s32>(Width), static_cast<s32>(Height),
                                         "overlay");
        testing::internal::GetCapturedStderr();
    }

    void SetUp() override {
        VulkanTest::SetUp();
        const vk::Device dev = device();
        pool = dev.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      instance().GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf = dev.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
        fence = dev.createFence({}).value;
        buffer = dev.createBuffer({{}, Width * Height * 4, vk::BufferUsageFlagBits::eTransferDst})
                     .value;
        buffer_memory = Allocate(dev.getBufferMemoryRequirements(buffer),
                                 vk::MemoryPropertyFlagBits::eHostVisible |
                                     vk::MemoryPropertyFlagBits::eHostCoherent);
        (void)dev.bindBufferMemory(buffer, buffer_memory, 0);
        MakeTarget(vk::Format::eR8G8B8A8Unorm);
        kel_show_fps = true;
        ImGui::Core::Initialize(instance(), *window, 3, vk::Format::eR8G8B8A8Unorm);
    }

    void TearDown() override {
        ImGui::Core::Shutdown(device());
        DestroyTarget();
        const vk::Device dev = device();
        dev.destroyBuffer(buffer);
        dev.freeMemory(buffer_memory);
        dev.destroyFence(fence);
        dev.destroyCommandPool(pool);
        VulkanTest::TearDown();
    }

    vk::DeviceMemory Allocate(vk::MemoryRequirements req, vk::MemoryPropertyFlags wanted) {
        const auto& props = instance().GetMemoryProperties();
        u32 type = 0;
        while (!((req.memoryTypeBits >> type) & 1) ||
               (props.memoryTypes[type].propertyFlags & wanted) != wanted) {
            ++type;
        }
        return device().allocateMemory({req.size, type}).value;
    }

    void MakeTarget(vk::Format format) {
        const vk::Device dev = device();
        image = dev.createImage(vk::ImageCreateInfo{}
                                    .setImageType(vk::ImageType::e2D)
                                    .setFormat(format)
                                    .setExtent({Width, Height, 1})
                                    .setMipLevels(1)
                                    .setArrayLayers(1)
                                    .setUsage(vk::ImageUsageFlagBits::eColorAttachment |
                                              vk::ImageUsageFlagBits::eTransferSrc |
                                              vk::ImageUsageFlagBits::eTransferDst))
                    .value;
        image_memory =
            Allocate(dev.getImageMemoryRequirements(image), vk::MemoryPropertyFlagBits::eDeviceLocal);
        (void)dev.bindImageMemory(image, image_memory, 0);
        view = dev.createImageView(vk::ImageViewCreateInfo{}
                                       .setImage(image)
                                       .setViewType(vk::ImageViewType::e2D)
                                       .setFormat(format)
                                       .setSubresourceRange(
                                           {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}))
                   .value;
    }

    void DestroyTarget() {
        device().destroyImageView(view);
        device().destroyImage(image);
        device().freeMemory(image_memory);
    }

    // Clears the target to `background`, runs one overlay frame (the test's own drawing goes in
    // `draw`, inside the frame) and reads the target back.
    template <typename Draw>
    std::vector<Pixel> Frame(Draw&& draw, vk::ClearColorValue background = {}) {
        using S = vk::PipelineStageFlagBits2;
        using A = vk::AccessFlagBits2;
        using L = vk::ImageLayout;
        const auto barrier = [&](vk::PipelineStageFlags2 src, vk::AccessFlags2 src_access,
                                 vk::PipelineStageFlags2 dst, vk::AccessFlags2 dst_access, L from,
                                 L to) {
            const vk::ImageMemoryBarrier2 b{src,
                                            src_access,
                                            dst,
                                            dst_access,
                                            from,
                                            to,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED,
                                            image,
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(b));
        };
        EXPECT_EQ(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        barrier(S::eNone, {}, S::eClear, A::eTransferWrite, L::eUndefined, L::eTransferDstOptimal);
        cmdbuf.clearColorImage(image, L::eTransferDstOptimal, background,
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        barrier(S::eClear, A::eTransferWrite, S::eColorAttachmentOutput,
                A::eColorAttachmentWrite | A::eColorAttachmentRead, L::eTransferDstOptimal,
                L::eColorAttachmentOptimal);
        ImGui::Core::NewFrame();
        draw();
        ImGui::Core::Render(cmdbuf, view, vk::Extent2D{Width, Height});
        barrier(S::eColorAttachmentOutput, A::eColorAttachmentWrite, S::eCopy, A::eTransferRead,
                L::eColorAttachmentOptimal, L::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(image, L::eTransferSrcOptimal, buffer,
                                 vk::BufferImageCopy{0, 0, 0,
                                                     {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                     {0, 0, 0},
                                                     {Width, Height, 1}});
        const vk::BufferMemoryBarrier2 to_host{S::eCopy, A::eTransferWrite, S::eHost,
                                               A::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED, buffer, 0, VK_WHOLE_SIZE};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setBufferMemoryBarriers(to_host));
        EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        EXPECT_EQ(instance().GetGraphicsQueue().submit(vk::SubmitInfo{}.setCommandBuffers(cmdbuf),
                                                       fence),
                  vk::Result::eSuccess);
        EXPECT_EQ(device().waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
        (void)device().resetFences(fence);
        std::vector<Pixel> pixels(Width * Height);
        void* mapped = device().mapMemory(buffer_memory, 0, VK_WHOLE_SIZE).value;
        std::memcpy(pixels.data(), mapped, pixels.size() * sizeof(Pixel));
        device().unmapMemory(buffer_memory);
        return pixels;
    }
    std::vector<Pixel> Frame() {
        return Frame([] {});
    }

    static Pixel At(const std::vector<Pixel>& pixels, u32 x, u32 y) {
        return pixels[y * Width + x];
    }

    static inline Frontend::WindowSDL* window;
    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::Fence fence;
    vk::Buffer buffer;
    vk::DeviceMemory buffer_memory;
    vk::Image image;
    vk::DeviceMemory image_memory;
    vk::ImageView view;
};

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
