/*
 * Checks how the swapchain picks its present mode, surface format, extent and image count, then
 * presents real frames through it. The selection tests call free functions with hand-made inputs.
 * The fixture owns one command buffer, one fence and one mapped readback buffer that the frames
 * share, so the GPU must finish a frame before the next one is recorded. A frame goes through
 * acquire, record and submit, then present, and a swapchain that asks for recreation is rebuilt
 * before the acquire. Selected frames are copied to the mapped buffer and compared with their
 * clear colour.
 */
#include <array>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/sdl_window.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_swapchain.h"
#include "tests/video_core/renderer_vulkan/test_device.h"

namespace Vulkan {
namespace {

using Mode = vk::PresentModeKHR;

TEST(PresentModeChoice, SettingTextMapsExactlyAndFallsBack) {
    const std::vector<Mode> all{Mode::eFifo, Mode::eMailbox, Mode::eImmediate};
    const std::vector<Mode> fifo_only{Mode::eFifo};
    struct Case {
        const char* setting;
        const std::vector<Mode>* supported;
        Mode expected;
        const char* log; // expected log text, or null for none
    };
    // Matching is case sensitive: "fifo" counts as unknown and gives Mailbox, not Fifo. A known
    // mode the surface lacks falls back to Fifo instead, the one mode Vulkan requires of surfaces.
    const Case cases[] = {
        {"Mailbox", &all, Mode::eMailbox, nullptr},
        {"Fifo", &all, Mode::eFifo, nullptr},
        {"Immediate", &all, Mode::eImmediate, nullptr},
        {"fifo", &all, Mode::eMailbox, "Unknown present mode fifo, defaulting to Mailbox."},
        {"on", &all, Mode::eMailbox, "Unknown present mode on, defaulting to Mailbox."},
        {"Immediate", &fifo_only, Mode::eFifo,
         "Requested present mode Immediate is not supported, falling back to Fifo."},
        {"Mailbox", &fifo_only, Mode::eFifo,
         "Requested present mode Mailbox is not supported, falling back to Fifo."},
    };
    for (const Case& c : cases) {
        // Capturing around a single call keeps the text of one case out of the check of the next.
        testing::internal::CaptureStderr();
        const Mode mode = ChoosePresentMode(c.setting, *c.supported);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mode, c.expected) << c.setting;
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            // Both warnings contain this phrase, so its absence shows that neither was logged.
            EXPECT_EQ(log.find("present mode"), std::string::npos) << log;
        }
    }
}

TEST(SurfaceFormatChoice, UndefinedFirstOrFirstUsableInListOrder) {
    using F = vk::Format;
    const auto srgb = vk::ColorSpaceKHR::eSrgbNonlinear;
    const auto ext = vk::ColorSpaceKHR::eExtendedSrgbLinearEXT;
    // A leading eUndefined entry means the surface has no preference. The result is then a fixed
    // RGBA8 and sRGB pair, not the list's own colour space and not the usable BGRA8 entry behind
    // it.
    const vk::SurfaceFormatKHR undefined =
        FindSurfaceFormat({{F::eUndefined, ext}, {F::eB8G8R8A8Unorm, ext}});
    EXPECT_EQ(undefined.format, F::eR8G8B8A8Unorm);
    EXPECT_EQ(undefined.colorSpace, srgb);

    // The sRGB-encoded format is skipped, and the BGRA8 entry wins over the later RGBA8 one by
    // position alone. Its colour space comes along unchanged, even though it is the extended one.
    const vk::SurfaceFormatKHR first = FindSurfaceFormat(
        {{F::eB8G8R8A8Srgb, srgb}, {F::eB8G8R8A8Unorm, ext}, {F::eR8G8B8A8Unorm, srgb}});
    EXPECT_EQ(first.format, F::eB8G8R8A8Unorm);
    EXPECT_EQ(first.colorSpace, ext);
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so the child processes
// start before other tests have created a device or its threads.
TEST(SurfaceFormatChoiceDeathTest, NoUsableFormatIsFatal) {
    EXPECT_DEATH(FindSurfaceFormat({{vk::Format::eB8G8R8A8Srgb, {}}}),
                 "Unable to find required swapchain format!");
    // An empty list has to reach the same fatal message rather than a read of its first entry.
    EXPECT_DEATH(FindSurfaceFormat({}), "Unable to find required swapchain format!");
}

TEST(SurfaceProperties, ExtentAndImageCount) {
    vk::SurfaceCapabilitiesKHR caps{};
    // Vulkan uses this value in both fields to say that the swapchain decides the surface size.
    // The requested size is then clamped per axis: 5000 drops to the maximum of 4096 and 100 rises
    // to the minimum of 200.
    caps.currentExtent = vk::Extent2D{0xFFFFFFFFu, 0xFFFFFFFFu};
    caps.minImageExtent = vk::Extent2D{1, 200};
    caps.maxImageExtent = vk::Extent2D{4096, 4096};
    const vk::Extent2D chosen = ChooseExtent(caps, 5000, 100);
    EXPECT_EQ(chosen.width, 4096u);
    EXPECT_EQ(chosen.height, 200u);
    // The minimum wins over a smaller maximum.
    caps.maxImageExtent = vk::Extent2D{4096, 150};
    // The limits contradict each other here: 300 is cut to 150 and then raised to 200. Applying
    // the maximum last would give 150.
    EXPECT_EQ(ChooseExtent(caps, 300, 300).height, 200u);
    // Once the surface states a real size, the requested one is ignored.
    caps.currentExtent = vk::Extent2D{640, 480};
    EXPECT_EQ(ChooseExtent(caps, 5000, 100), (vk::Extent2D{640, 480}));

    caps.minImageCount = 2;
    // A maximum of 0 means no upper limit in Vulkan, so it must not be used as a cap. The count is
    // one above the minimum, 2 + 1 = 3.
    caps.maxImageCount = 0;
    EXPECT_EQ(ChooseImageCount(caps), 3u);
    caps.minImageCount = 3;
    // One above the minimum would be 4, which the maximum cuts back to 3.
    caps.maxImageCount = 3;
    EXPECT_EQ(ChooseImageCount(caps), 3u);
}

// Presents cleared frames into the test window through the swapchain, on lavapipe under the
// validation layer with synchronisation validation, and reads a presented image back.
class SwapchainTest : public Test::VulkanTest {
protected:
    // The base class goes first: it throws when there is no device, before anything here uses one,
    // and it notes the validation error count that TearDown compares against.
    void SetUp() override {
        VulkanTest::SetUp();
        // The reset flag lets begin() implicitly reset the one command buffer, which is recorded
        // again for each frame.
        pool = device()
                   .createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                       instance().GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf = device()
                     .allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1})
                     .value.front();
        fence = device().createFence({}).value;
        // Room for 1024 x 1024 pixels of 4 bytes. The largest window used here, 400 x 300, needs
        // 480000 bytes.
        readback_size = 1024u * 1024u * 4u;
        buffer = device()
                     .createBuffer({{}, readback_size, vk::BufferUsageFlagBits::eTransferDst})
                     .value;
        const vk::MemoryRequirements req = device().getBufferMemoryRequirements(buffer);
        const auto& props = instance().GetMemoryProperties();
        const auto wanted =
            vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent;
        // Takes the first memory type that the buffer allows and that is both host visible and
        // coherent. Vulkan guarantees such a type for an ordinary buffer, which is what ends the
        // search.
        u32 type = 0;
        while (!((req.memoryTypeBits >> type) & 1) ||
               (props.memoryTypes[type].propertyFlags & wanted) != wanted) {
            ++type;
        }
        memory = device().allocateMemory({req.size, type}).value;
        ASSERT_EQ(device().bindBufferMemory(buffer, memory, 0), vk::Result::eSuccess);
        // The mapping stays in place until TearDown. Coherent memory needs no invalidate call
        // before the CPU reads it.
        mapped = device().mapMemory(memory, 0, readback_size).value;
    }

    // Waiting for the device comes first, since objects still in use must not be destroyed. The
    // base class comes last so that validation errors raised by the cleanup also fail the test.
    void TearDown() override {
        (void)device().waitIdle();
        device().unmapMemory(memory);
        device().destroyBuffer(buffer);
        device().freeMemory(memory);
        device().destroyFence(fence);
        // Destroying the pool also frees the command buffer allocated from it.
        device().destroyCommandPool(pool);
        VulkanTest::TearDown();
    }

    // Covers the single colour level and layer of a swapchain image, without a queue family
    // transfer.
    static vk::ImageMemoryBarrier2 Barrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                           vk::AccessFlags2 src_access,
                                           vk::PipelineStageFlags2 dst_stage,
                                           vk::AccessFlags2 dst_access, vk::ImageLayout from,
                                           vk::ImageLayout to) {
        return {src_stage,
                src_access,
                dst_stage,
                dst_access,
                from,
                to,
                VK_QUEUE_FAMILY_IGNORED,
                VK_QUEUE_FAMILY_IGNORED,
                image,
                {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    }

    // Clears the acquired image to `rgba`, copies it to the readback buffer when asked, and
    // leaves it ready for presentation.
    void RecordAndSubmit(Swapchain& swapchain, const std::array<float, 4>& rgba, bool readback) {
        using S = vk::PipelineStageFlagBits2;
        using A = vk::AccessFlagBits2;
        using L = vk::ImageLayout;
        const vk::Image image = swapchain.GetImage();
        ASSERT_EQ(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        // The old contents are dropped by starting from eUndefined. The source stage equals the
        // stage at which the submit waits for the acquire semaphore, which keeps the layout change
        // from running before the image is available.
        auto to_dst = Barrier(image, S::eTransfer, {}, S::eTransfer, A::eTransferWrite,
                              L::eUndefined, L::eTransferDstOptimal);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_dst));
        const vk::ClearColorValue color{rgba};
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        cmdbuf.clearColorImage(image, L::eTransferDstOptimal, color, range);
        auto to_src = Barrier(image, S::eTransfer, A::eTransferWrite, S::eTransfer,
                              A::eTransferRead, L::eTransferDstOptimal, L::eTransferSrcOptimal);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_src));
        if (readback) {
            const vk::Extent2D extent = swapchain.GetExtent();
            // Zero row length and image height mean tightly packed rows, the layout ReadPixel
            // computes its offsets for.
            const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                           {0, 0, 0}, {extent.width, extent.height, 1}};
            cmdbuf.copyImageToBuffer(image, L::eTransferSrcOptimal, buffer, copy);
            // The fence wait alone does not make the copied bytes visible to the CPU; this barrier
            // to the host stage does.
            const vk::BufferMemoryBarrier2 to_host{S::eTransfer, A::eTransferWrite, S::eHost,
                                                   A::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                                                   VK_QUEUE_FAMILY_IGNORED, buffer, 0,
                                                   VK_WHOLE_SIZE};
            cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setBufferMemoryBarriers(to_host));
        }
        // No destination stage or access is needed, because the semaphore signalled by the submit
        // orders the presentation after this transition.
        auto to_present = Barrier(image, S::eTransfer, A::eTransferRead, S::eNone, {},
                                  L::eTransferSrcOptimal, L::ePresentSrcKHR);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_present));
        ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);

        const vk::SemaphoreSubmitInfo wait{swapchain.GetImageAcquiredSemaphore(), 0,
                                           S::eTransfer};
        // Signalling after all commands includes the final layout change, so presentation cannot
        // start before it.
        const vk::SemaphoreSubmitInfo signal{swapchain.GetPresentReadySemaphore(), 0,
                                             S::eAllCommands};
        const vk::CommandBufferSubmitInfo cmd_info{cmdbuf};
        const vk::SubmitInfo2 submit =
            vk::SubmitInfo2{}.setWaitSemaphoreInfos(wait).setCommandBufferInfos(cmd_info)
                .setSignalSemaphoreInfos(signal);
        ASSERT_EQ(instance().GetGraphicsQueue().submit2(submit, fence), vk::Result::eSuccess);
        // Waiting here lets the caller read the mapped buffer at once and record the same command
        // buffer again. The reset that follows readies the fence for the next submit.
        ASSERT_EQ(device().waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
        ASSERT_EQ(device().resetFences(fence), vk::Result::eSuccess);
    }

    // The first pixel of the readback in RGBA order, whatever the surface's channel order.
    std::array<u8, 4> ReadPixel(const Swapchain& swapchain, u32 x, u32 y) const {
        // Four bytes per pixel in packed rows: at 400 pixels wide, pixel (399, 299) starts at (299
        // * 400 + 399) * 4 = 479996.
        const u8* p = static_cast<const u8*>(mapped) + (y * swapchain.GetExtent().width + x) * 4;
        if (swapchain.GetSurfaceFormat().format == vk::Format::eB8G8R8A8Unorm) {
            return {p[2], p[1], p[0], p[3]};
        }
        return {p[0], p[1], p[2], p[3]};
    }

    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::Fence fence;
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    void* mapped = nullptr;
    u64 readback_size = 0;
};

TEST_F(SwapchainTest, PresentsFramesAcrossAWindowResize) {
    Platform::Window& window = Vulkan::Test::TestWindow();
    // The window is shared by the whole test process, so its size is set explicitly.
    window.SetSize(320, 240);
    Swapchain swapchain{instance(), window};
    ASSERT_FALSE(swapchain.NeedsRecreation());
    ASSERT_GE(swapchain.GetImageCount(), 2u);
    EXPECT_EQ(swapchain.GetExtent(), (vk::Extent2D{320, 240}));

    // Counts frames that got an image and were handed to Present; attempts whose acquire fails are
    // left out.
    u32 presented = 0;
    u32 recreations = 0;
    bool resized = false;
    bool checked_after_resize = false;
    // Bounded so that a swapchain that never recovers ends the test instead of hanging it.
    for (u32 attempt = 0; attempt < 2000 && presented < 320; ++attempt) {
        if (presented == 150 && !resized) {
            window.SetSize(400, 300);
            resized = true;
        }
        if (swapchain.NeedsRecreation()) {
            const Platform::PixelSize size = window.GetPixelSize();
            swapchain.Recreate(static_cast<u32>(size.width), static_cast<u32>(size.height));
            ++recreations;
        }
        // A failed acquire leaves nothing to record. The next pass checks for recreation before it
        // tries again.
        if (!swapchain.AcquireNextImage()) {
            continue;
        }
        ASSERT_LT(swapchain.GetImageIndex(), swapchain.GetImageCount());
        ASSERT_LT(swapchain.GetFrameIndex(), swapchain.GetImageCount());
        // The red value changes from frame to frame, so a stale image would show up in the
        // readback.
        const u8 shade = static_cast<u8>(presented % 200);
        // One readback is taken at the original size and one from the first frame drawn after a
        // recreation.
        const bool readback =
            presented == 10 || (recreations > 0 && !checked_after_resize);
        RecordAndSubmit(swapchain, {shade / 255.0f, 0.25f, 1.0f, 1.0f}, readback);
        const u32 frame_before = swapchain.GetFrameIndex();
        if (swapchain.Present() || swapchain.NeedsRecreation()) {
            // The frame index advances by one and wraps at the image count, so with three images 2
            // is followed by 0.
            EXPECT_EQ(swapchain.GetFrameIndex(), (frame_before + 1) % swapchain.GetImageCount());
        }
        if (readback) {
            const vk::Extent2D extent = swapchain.GetExtent();
            // Opposite corners show that the clear and the copy covered the full extent.
            for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{extent.width - 1, extent.height - 1}}) {
                const auto pixel = ReadPixel(swapchain, x, y);
                EXPECT_EQ(pixel[0], shade);
                // 0.25 * 255 is 63.75, which is stored as 64 in an 8-bit channel.
                EXPECT_EQ(pixel[1], 64);
                EXPECT_EQ(pixel[2], 255);
                EXPECT_EQ(pixel[3], 255);
            }
            if (recreations > 0) {
                checked_after_resize = true;
                EXPECT_EQ(extent, (vk::Extent2D{400, 300}));
            }
        }
        ++presented;
    }
    EXPECT_EQ(presented, 320u);
    EXPECT_GE(recreations, 1u) << "the resize never reached the swapchain";
    EXPECT_TRUE(checked_after_resize);
}

TEST_F(SwapchainTest, HdrStaysOffAndSettingItOffDoesNothing) {
    Swapchain swapchain{instance(), Vulkan::Test::TestWindow()};
    EXPECT_FALSE(swapchain.HasHDR());
    const vk::SwapchainKHR before = swapchain.GetHandle();
    // HDR is already off, so the call must not rebuild the swapchain; an unchanged handle proves
    // that.
    swapchain.SetHDR(false);
    EXPECT_EQ(swapchain.GetHandle(), before);
    EXPECT_FALSE(swapchain.GetHDR());
}

} // namespace
} // namespace Vulkan
