/*
 * Each test gets its own Vulkan objects and overlay core; only the window outlives a single test.
 * A frame goes through one command buffer: clear the image, let the overlay draw on it, copy it to
 * a buffer, then submit, wait and copy the bytes into a vector. Recording and submitting can be
 * called apart, but they share that command buffer, fence, image and buffer, so a recorded frame
 * has to be submitted and read before the next is submitted.
 */
#pragma once

// The overlay core drawing into an offscreen colour target on lavapipe, the validation layer
// watching: one overlay frame per call, read back to the host. The game window is made once per
// suite at the target's size.

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/debug_state.h"
#include "gpu/game_window.h"
#include "gpu/imgui_display.h"
#include "imgui/renderer/imgui_impl_vulkan.h"
#include "tests/video_core/renderer_vulkan/test_device.h"

namespace overlay_test {

using Pixel = std::array<u8, 4>;
// An RGBA8 (or BGRA8) colour target with a host-visible readback buffer, drawn by one overlay
// frame per call.
template <u32 Width, u32 Height>
class OverlayFixture : public Vulkan::Test::VulkanTest {
protected:
    static void SetUpTestSuite() {
        // Whatever the window's construction prints to stderr is captured, and the text is then
        // dropped instead of reaching the test log.
        testing::internal::CaptureStderr();
        window = new Frontend::WindowSDL(static_cast<s32>(Width), static_cast<s32>(Height),
                                         "overlay");
        testing::internal::GetCapturedStderr();
    }

    // The base fixture comes first because everything below is made from its device and instance.
    // The window must already exist too, as the overlay core is handed a reference to it.
    void SetUp() override {
        VulkanTest::SetUp();
        const vk::Device dev = device();
        // The reset flag lets `begin` implicitly reset the command buffer, so one buffer can be
        // recorded again for each frame.
        pool = dev.createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      instance().GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf = dev.allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
        // Created unsignalled, so that the first wait really waits for the first submission.
        fence = dev.createFence({}).value;
        buffer = dev.createBuffer({{}, Width * Height * 4, vk::BufferUsageFlagBits::eTransferDst})
                     .value;
        // Coherent memory lets the host read the copied pixels without invalidating the mapped
        // range first.
        buffer_memory = Allocate(dev.getBufferMemoryRequirements(buffer),
                                 vk::MemoryPropertyFlagBits::eHostVisible |
                                     vk::MemoryPropertyFlagBits::eHostCoherent);
        (void)dev.bindBufferMemory(buffer, buffer_memory, 0);
        // The target and the overlay core are given the same format. A test that switches formats
        // has to call `DestroyTarget` first, since `MakeTarget` overwrites the handles.
        MakeTarget(vk::Format::eR8G8B8A8Unorm);
        // Set again for every test, so a change made by one does not carry over. A derived fixture
        // that wants it off clears it after this `SetUp`.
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
        // Destroying the pool also frees the command buffer allocated from it.
        dev.destroyCommandPool(pool);
        VulkanTest::TearDown();
    }

    // Takes the lowest memory type that the resource allows and that has all the wanted flags.
    // With memoryTypeBits 0b110, type 0 is skipped and type 1 is tested first. The search ends
    // only on a match; Vulkan guarantees one for the two kinds of request made here.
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
        // The three usages follow the frame: transfer destination for the clear, colour attachment
        // for the overlay, transfer source for the readback.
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
        // The view can only be made once memory is bound to the image.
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
        Record(std::forward<Draw>(draw), background);
        return SubmitAndRead();
    }

    // The recording half of `Frame`: the command buffer is left unsubmitted.
    template <typename Draw>
    void Record(Draw&& draw, vk::ClearColorValue background = {}) {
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
        // Starting from the undefined layout discards the old contents, so the same barrier serves
        // a new image and one left as a transfer source by the previous frame.
        barrier(S::eNone, {}, S::eClear, A::eTransferWrite, L::eUndefined, L::eTransferDstOptimal);
        cmdbuf.clearColorImage(image, L::eTransferDstOptimal, background,
                               vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        // Read access is included because blending reads the cleared colour as well as writing
        // over it.
        barrier(S::eClear, A::eTransferWrite, S::eColorAttachmentOutput,
                A::eColorAttachmentWrite | A::eColorAttachmentRead, L::eTransferDstOptimal,
                L::eColorAttachmentOptimal);
        // Dear ImGui accepts drawing only inside a frame, so the test's `draw` has to run between
        // `NewFrame` and `Render`.
        ImGui::Core::NewFrame();
        draw();
        ImGui::Core::Render(cmdbuf, view, vk::Extent2D{Width, Height});
        barrier(S::eColorAttachmentOutput, A::eColorAttachmentWrite, S::eCopy, A::eTransferRead,
                L::eColorAttachmentOptimal, L::eTransferSrcOptimal);
        // A row length and image height of 0 mean tightly packed rows, which `At` relies on for
        // its indexing.
        cmdbuf.copyImageToBuffer(image, L::eTransferSrcOptimal, buffer,
                                 vk::BufferImageCopy{0, 0, 0,
                                                     {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                                     {0, 0, 0},
                                                     {Width, Height, 1}});
        // Waiting on the fence does not by itself make the copy visible to the host; this barrier
        // does.
        const vk::BufferMemoryBarrier2 to_host{S::eCopy, A::eTransferWrite, S::eHost,
                                               A::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED, buffer, 0, VK_WHOLE_SIZE};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setBufferMemoryBarriers(to_host));
        EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);
    }

    // The submitting half of `Frame`: runs the recorded frame and reads the target back.
    std::vector<Pixel> SubmitAndRead() {
        EXPECT_EQ(instance().GetGraphicsQueue().submit(vk::SubmitInfo{}.setCommandBuffers(cmdbuf),
                                                       fence),
                  vk::Result::eSuccess);
        // The wait comes before both the reset and the mapping: a fence in use may not be reset,
        // and the buffer is complete only once it signals. The reset readies it for the next
        // submission.
        EXPECT_EQ(device().waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
        (void)device().resetFences(fence);
        std::vector<Pixel> pixels(Width * Height);
        void* mapped = device().mapMemory(buffer_memory, 0, VK_WHOLE_SIZE).value;
        // Bytes keep the target's channel order, so element 0 of a pixel is red for RGBA8 and blue
        // for BGRA8.
        std::memcpy(pixels.data(), mapped, pixels.size() * sizeof(Pixel));
        device().unmapMemory(buffer_memory);
        return pixels;
    }
    std::vector<Pixel> Frame() {
        return Frame([] {});
    }

    // With a width of 256, pixel (20, 10) is element 10 * 256 + 20 = 2580. Both coordinates must
    // lie inside the target, as nothing is checked here.
    static Pixel At(const std::vector<Pixel>& pixels, u32 x, u32 y) {
        return pixels[y * Width + x];
    }

    // One pointer exists per pair of sizes, so suites of equal size share it and each sets it
    // anew.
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

} // namespace overlay_test

namespace Overlay::Test {
using overlay_test::Pixel;
// At 256 by 128 the target has 32768 pixels, which makes the readback buffer 131072 bytes.
inline constexpr u32 Width = 256;
inline constexpr u32 Height = 128;
using OverlayTest = overlay_test::OverlayFixture<Width, Height>;
} // namespace Overlay::Test
