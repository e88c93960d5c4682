/*
 * Checks the pass that converts and scales an image into the final frame, using images one pixel
 * high so that expected values can be worked out by hand. Run does a whole round trip: it uploads
 * the input pixels, lets the pass draw into a float target, copies the result back and frees what
 * it created. The pass, the command pool and the command buffer live in the fixture and are reused
 * by successive runs, which is possible because each run waits for the GPU. One test covers the
 * colour conversion for each kind of setting, the other the scaling.
 */
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/test_device.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

namespace Vulkan::HostPasses {
namespace {

using Pixel = std::array<float, 4>;
// Used for input and output alike. Its 16 bytes match the layout of Pixel, so rows can be copied
// with memcpy, and full floats add no rounding that would blur the comparison.
constexpr vk::Format PixelFormat = vk::Format::eR32G32B32A32Sfloat;

// Runs the pass from a one-row input into a one-row frame of floats and reads the frame back.
class PostProcessingPassTest : public Test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        // The pass is created for the format it will draw to, so the output image in Run must use
        // the same one.
        pass.Create(device(), PixelFormat);
        pool = device()
                   .createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                       instance().GetGraphicsQueueFamilyIndex()})
                   .value;
        cmdbuf =
            device().allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
    }
    void TearDown() override {
        (void)device().waitIdle();
        device().destroyCommandPool(pool);
        VulkanTest::TearDown();
    }

    // Picks the first memory type that the resource allows and that carries all wanted flags.
    vk::DeviceMemory Allocate(vk::MemoryRequirements req, vk::MemoryPropertyFlags wanted) {
        const auto& props = instance().GetMemoryProperties();
        u32 type = 0;
        while (!((req.memoryTypeBits >> type) & 1) ||
               (props.memoryTypes[type].propertyFlags & wanted) != wanted) {
            ++type;
        }
        return device().allocateMemory({req.size, type}).value;
    }

    // Returns out_width pixels. Checks in here use EXPECT, because the fatal ASSERT forms need a
    // function that returns void.
    std::vector<Pixel> Run(const std::vector<Pixel>& input, u32 out_width,
                           PostProcessingPass::Settings settings) {
        using S = vk::PipelineStageFlagBits2;
        using A = vk::AccessFlagBits2;
        using L = vk::ImageLayout;
        const vk::Device dev = device();
        const u32 in_width = static_cast<u32>(input.size());
        // One buffer serves both directions, so it is sized for the longer row. With 2 pixels in
        // and 4 out it has 64 bytes, of which the upload fills the first 32.
        const u64 bytes = std::max<u64>(in_width, out_width) * sizeof(Pixel);

        // Makes an image of one row together with its own memory and view. The caller owns all
        // three and frees them at the end of Run.
        const auto make_image = [&](u32 width, vk::ImageUsageFlags usage) {
            const vk::Image image =
                dev.createImage(vk::ImageCreateInfo{}
                                    .setImageType(vk::ImageType::e2D)
                                    .setFormat(PixelFormat)
                                    .setExtent({width, 1, 1})
                                    .setMipLevels(1)
                                    .setArrayLayers(1)
                                    .setUsage(usage))
                    .value;
            const vk::DeviceMemory memory = Allocate(dev.getImageMemoryRequirements(image),
                                                     vk::MemoryPropertyFlagBits::eDeviceLocal);
            EXPECT_EQ(dev.bindImageMemory(image, memory, 0), vk::Result::eSuccess);
            const vk::ImageView view =
                dev.createImageView(vk::ImageViewCreateInfo{}
                                        .setImage(image)
                                        .setViewType(vk::ImageViewType::e2D)
                                        .setFormat(PixelFormat)
                                        .setSubresourceRange(
                                            {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}))
                    .value;
            return std::tuple{image, memory, view};
        };
        const auto [in_image, in_memory, in_view] = make_image(
            in_width, vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst);
        const auto [out_image, out_memory, out_view] =
            make_image(out_width, vk::ImageUsageFlagBits::eColorAttachment |
                                      vk::ImageUsageFlagBits::eTransferSrc);
        const vk::Buffer buffer =
            dev.createBuffer({{},
                              bytes,
                              vk::BufferUsageFlagBits::eTransferSrc |
                                  vk::BufferUsageFlagBits::eTransferDst})
                .value;
        const vk::DeviceMemory buffer_memory =
            Allocate(dev.getBufferMemoryRequirements(buffer),
                     vk::MemoryPropertyFlagBits::eHostVisible |
                         vk::MemoryPropertyFlagBits::eHostCoherent);
        EXPECT_EQ(dev.bindBufferMemory(buffer, buffer_memory, 0), vk::Result::eSuccess);
        void* mapped = dev.mapMemory(buffer_memory, 0, bytes).value;
        std::memcpy(mapped, input.data(), in_width * sizeof(Pixel));

        const auto barrier = [](vk::Image image, S src, A src_access, S dst, A dst_access,
                                L from, L to) {
            return vk::ImageMemoryBarrier2{src,   src_access, dst,
                                           dst_access, from, to,
                                           VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                           image, {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        };
        const vk::BufferImageCopy in_copy{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {in_width, 1, 1}};
        const vk::BufferImageCopy out_copy{
            0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {out_width, 1, 1}};

        // Beginning the buffer again discards the previous recording, which the pool's reset flag
        // permits.
        EXPECT_EQ(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
        // Both images are new, so they start from the undefined layout. The input is prepared for
        // the copy and the output for being drawn to as a colour attachment.
        const std::array before{
            barrier(in_image, S::eNone, {}, S::eTransfer, A::eTransferWrite, L::eUndefined,
                    L::eTransferDstOptimal),
            barrier(out_image, S::eNone, {}, S::eColorAttachmentOutput,
                    A::eColorAttachmentWrite, L::eUndefined, L::eColorAttachmentOptimal)};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(before));
        cmdbuf.copyBufferToImage(buffer, in_image, L::eTransferDstOptimal, in_copy);
        // Without this barrier the fragment shader could sample the input before the copy has
        // finished.
        const auto to_read = barrier(in_image, S::eTransfer, A::eTransferWrite,
                                     S::eFragmentShader, A::eShaderRead, L::eTransferDstOptimal,
                                     L::eShaderReadOnlyOptimal);
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_read));
        pass.Render(cmdbuf, in_view, out_image, out_view, out_width, 1, settings);
        // The old layout is the general one, not the attachment layout set earlier, because that
        // is the state the image is in once the pass has recorded its work.
        const auto to_copy = barrier(out_image, S::eFragmentShader, A::eShaderRead, S::eTransfer,
                                     A::eTransferRead, L::eGeneral, L::eTransferSrcOptimal);
        // The buffer that fed the upload takes the readback.
        const vk::BufferMemoryBarrier2 reuse{S::eTransfer, A::eTransferRead, S::eTransfer,
                                             A::eTransferWrite, VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED, buffer, 0, VK_WHOLE_SIZE};
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{}.setImageMemoryBarriers(to_copy).setBufferMemoryBarriers(reuse));
        cmdbuf.copyImageToBuffer(out_image, L::eTransferSrcOptimal, buffer, out_copy);
        // Makes the copied pixels visible to the CPU, which the fence wait does not do by itself.
        const vk::BufferMemoryBarrier2 to_host{S::eTransfer, A::eTransferWrite, S::eHost,
                                               A::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED, buffer, 0, VK_WHOLE_SIZE};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setBufferMemoryBarriers(to_host));
        EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);

        const vk::Fence fence = dev.createFence({}).value;
        EXPECT_EQ(instance().GetGraphicsQueue().submit(vk::SubmitInfo{}.setCommandBuffers(cmdbuf),
                                                       fence),
                  vk::Result::eSuccess);
        EXPECT_EQ(dev.waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
        std::vector<Pixel> out(out_width);
        // Has to happen before the unmapping below, after which the pointer is no longer valid.
        std::memcpy(out.data(), mapped, out_width * sizeof(Pixel));

        dev.destroyFence(fence);
        dev.unmapMemory(buffer_memory);
        dev.destroyBuffer(buffer);
        dev.freeMemory(buffer_memory);
        // The wait on the fence has ended the GPU's use of both images. Each view goes before its
        // image, and each image before the memory bound to it.
        for (const auto& [image, memory, view] :
             {std::tuple{in_image, in_memory, in_view}, std::tuple{out_image, out_memory, out_view}}) {
            dev.destroyImageView(view);
            dev.destroyImage(image);
            dev.freeMemory(memory);
        }
        return out;
    }

    PostProcessingPass pass;
    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
};

TEST_F(PostProcessingPassTest, ConvertsPixelsByTheSettings) {
    struct Case {
        PostProcessingPass::Settings settings;
        Pixel in;
        Pixel out;
    };
    // At gamma 1 the exponent is the usual 1 / 2.4. At gamma 2 it becomes 1 / 1.4, which gives
    // about 0.588 for an input of 0.5.
    const float gamma2_high = 1.055f * std::pow(0.5f, 1.0f / 1.4f) - 0.055f;
    // The inputs hit both branches of the sRGB curve: 0.002 lies on the linear part and gives
    // 0.002 * 12.92 = 0.02584, while 0.5 lies on the power part and gives about 0.735. At gamma 2
    // the slope is halved to 6.46. The HDR row uses 2.0 to show that nothing is clamped to 1.
    const Case cases[] = {
        // Standard sRGB encoding; alpha passes through.
        {{1.0f, 0, 0}, {0.5f, 0.002f, 0.0f, 0.25f}, {0.7353569f, 0.02584f, 0.0f, 0.25f}},
        {{1.0f, 0, 0}, {1.0f, 0.0031308f, 0.2f, 1.0f}, {1.0f, 0.04045f, 0.4845292f, 1.0f}},
        // sRGB input is decoded first, so encoding gives the input back.
        {{1.0f, 0, 1}, {0.7353569f, 0.04f, 0.02584f, 0.5f}, {0.7353569f, 0.04f, 0.02584f, 0.5f}},
        // Gamma 2.0 changes both the linear slope and the exponent.
        {{2.0f, 0, 0}, {0.002f, 0.5f, 0.0f, 0.75f}, {0.002f * 6.46f, gamma2_high, 0.0f, 0.75f}},
        // HDR output writes the sample unchanged, alpha included.
        {{1.0f, 1, 1}, {0.5f, 0.002f, 2.0f, 0.125f}, {0.5f, 0.002f, 2.0f, 0.125f}},
    };
    for (const Case& c : cases) {
        // With one pixel in and one out, the sample falls on the texel centre, so filtering cannot
        // affect the colour being checked.
        const std::vector<Pixel> out = Run({c.in}, 1, c.settings);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(out[0][i], c.out[i], 2e-5f)
                << "gamma " << c.settings.gamma << " hdr " << c.settings.hdr << " srgb "
                << c.settings.srgb_input << " channel " << i << " input " << c.in[i];
        }
    }
}

TEST_F(PostProcessingPassTest, ScalesBilinearlyAndRepeatsTheEdge) {
    // Two texels stretched over four pixels: the outer pixels sample past the texel centres and
    // clamp to the edge, the inner ones blend a quarter and three quarters.
    const std::vector<Pixel> out =
        Run({{0.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}}, 4, {1.0f, 1, 0});
    // Pixel x samples at (x + 0.5) * 2 / 4 - 0.5, which is -0.25, 0.25, 0.75 and 1.25 before
    // clamping. HDR is switched on in this run so that the blend is written as it is. With sRGB
    // encoding, 0.25 would come out as about 0.537.
    const float expected[] = {0.0f, 0.25f, 0.75f, 1.0f};
    for (u32 x = 0; x < 4; ++x) {
        // Looser than in the conversion test, since Vulkan devices may compute linear filter
        // weights with limited precision. Alpha is 1 in both texels, so any blend of them must
        // still give 1.
        EXPECT_NEAR(out[x][0], expected[x], 1.0f / 128.0f) << "pixel " << x;
        EXPECT_FLOAT_EQ(out[x][3], 1.0f);
    }
}

} // namespace
} // namespace Vulkan::HostPasses
