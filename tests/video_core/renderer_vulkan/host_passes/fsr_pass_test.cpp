/*
 * Compares the upscaling and sharpening pass with single-precision versions of its two filters,
 * written out here as plain CPU loops. A test generates a picture, rounds it to half floats,
 * uploads it as a sampled image, lets the pass record its work and reads back the slot image the
 * pass returned. The fixture shares one command buffer, one fence and one staging buffer between
 * these steps, which works because each submission is waited for before the next recording starts.
 * Create and UploadInput must both come before the fixture's Render. Further tests cover when the
 * pass runs, how its slots rotate, and how its constants are encoded, the last without a device.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/debug_state.h"
#include "tests/video_core/renderer_vulkan/test_device.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

// The GPU library's front end owns this record; the pass is linked here without it.
DebugStateType::DebugStateImpl DebugStateInstance;

namespace Vulkan::HostPasses {
namespace {

using Pixel = std::array<float, 4>;

// Widens a half float without loss, so comparisons after a readback see exactly the value that was
// stored. For example 0x3C00 has exponent 15 and mantissa 0, which becomes exponent 127 and thus
// 1.0.
float HalfToFloat(u16 h) {
    // Bit 15 moves up to bit 31, so the sign can be combined directly with the exponent and
    // mantissa fields of a 32-bit float.
    const u32 sign = (h & 0x8000u) << 16;
    const u32 exp = (h >> 10) & 0x1F;
    const u32 man = h & 0x3FF;
    if (exp == 0) {
        // Zero and subnormal halves have no implicit leading one and count in steps of 2^-24, so
        // 0x0001 gives 2^-24 and 0x8000 gives negative zero.
        return (sign ? -1.0f : 1.0f) * std::ldexp(static_cast<float>(man), -24);
    }
    // Exponent 31 marks infinity or NaN. The mantissa is carried over so that a NaN stays a NaN
    // and fails a later comparison instead of turning into a number.
    if (exp == 31) {
        return std::bit_cast<float>(sign | 0x7F800000u | (man << 13));
    }
    // The exponent is rebiased from 15 to 127, hence the 112, and the 10 mantissa bits move to the
    // top of the 23-bit field.
    return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

// A row-major image in system memory. The pixel vector must hold width times height entries,
// because At computes its index from the two sizes alone.
struct Picture {
    u32 width;
    u32 height;
    std::vector<Pixel> pixels;

    // Reads past the border repeat the edge, as the pass's clamped sampler does.
    const Pixel& At(int x, int y) const {
        // The coordinates are signed so that a filter tap left of or above the picture arrives as
        // a negative number and clamps to 0. An unsigned coordinate would wrap and clamp to the
        // far edge.
        x = std::clamp(x, 0, static_cast<int>(width) - 1);
        y = std::clamp(y, 0, static_cast<int>(height) - 1);
        return pixels[static_cast<size_t>(y) * width + x];
    }
};

// Builds a picture whose values survive the trip through half floats unchanged.
Picture MakePicture(u32 width, u32 height, const std::function<Pixel(u32, u32)>& fill) {
    Picture p{width, height, {}};
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            Pixel px = fill(x, y);
            // Rounding here gives the CPU reference the very values the GPU image will hold. An
            // input of 0.1 becomes 0x2E66, about 0.099976, on both sides, so input rounding adds
            // nothing to the measured difference.
            for (float& c : px) {
                c = HalfToFloat(FloatToHalf(c));
            }
            p.pixels.push_back(px);
        }
    }
    return p;
}

// The filters' arithmetic in single precision, the yardstick for the half-precision shaders.
float Rcp(float x) {
    // The floor on the divisor caps the result at 16384. A zero difference multiplied by this
    // reciprocal therefore gives 0, where a plain division would give NaN.
    return 1.0f / std::max(x, 1.0f / 16384.0f);
}
// Brightness weighted half red, full green and half blue. White gives 2.0 rather than 1.0, which
// is harmless for the edge length, since that is built from ratios of differences.
float Luma(const Pixel& p) {
    return p[2] * 0.5f + (p[0] * 0.5f + p[1]);
}

// Edge-adaptive upscale. For each output pixel it estimates the direction and strength of the
// local edge from brightness, shapes a 12-tap kernel to follow that edge, and clamps the weighted
// sum to the nearest four input pixels.
Picture EasuReference(const Picture& in, u32 out_w, u32 out_h) {
    Picture out{out_w, out_h, {}};
    const float sx = static_cast<float>(in.width) / static_cast<float>(out_w);
    const float sy = static_cast<float>(in.height) / static_cast<float>(out_h);
    for (u32 oy = 0; oy < out_h; ++oy) {
        for (u32 ox = 0; ox < out_w; ++ox) {
            // Maps the centre of an output pixel to input coordinates in which whole numbers are
            // texel centres. Going from 24 to 37 pixels, sx is about 0.649, so output 0 lands at
            // about -0.176.
            float ppx = static_cast<float>(ox) * sx + (0.5f * sx - 0.5f);
            float ppy = static_cast<float>(oy) * sy + (0.5f * sy - 0.5f);
            // Needs floor rather than a cast, which would truncate towards zero. For -0.176 floor
            // gives texel -1 and leaves a fraction of 0.824, keeping the fraction within 0 to 1 as
            // the weights below require.
            const int fx = static_cast<int>(std::floor(ppx));
            const int fy = static_cast<int>(std::floor(ppy));
            ppx -= static_cast<float>(fx);
            ppy -= static_cast<float>(fy);
            const auto t = [&](int dx, int dy) -> const Pixel& { return in.At(fx + dx, fy + dy); };
            const auto l = [&](int dx, int dy) { return Luma(t(dx, dy)); };
            float dir_x = 0, dir_y = 0, len = 0;
            // Adds one of the four nearest texels to the edge estimate, with its bilinear weight
            // w. The arguments a, b, c, d, e are the brightness above, left, centre, right and
            // below.
            const auto set = [&](float w, float a, float b, float c, float d, float e) {
                const float dxv = d - b;
                // Close to 1 where brightness keeps rising or falling through the centre, and 0
                // where both neighbours are equal, as on a one-pixel line. With left 0, centre 0.5
                // and right 1 it is 1 / 0.5, clamped to 1.
                const float len_x =
                    std::clamp(std::abs(dxv) * Rcp(std::max(std::abs(d - c), std::abs(c - b))),
                               0.0f, 1.0f);
                dir_x += dxv * w;
                len += len_x * len_x * w;
                const float dyv = e - a;
                const float len_y =
                    std::clamp(std::abs(dyv) * Rcp(std::max(std::abs(e - c), std::abs(c - a))),
                               0.0f, 1.0f);
                dir_y += dyv * w;
                len += len_y * len_y * w;
            };
            set((1 - ppx) * (1 - ppy), l(0, -1), l(-1, 0), l(0, 0), l(1, 0), l(0, 1));
            set(ppx * (1 - ppy), l(1, -1), l(0, 0), l(1, 0), l(2, 0), l(1, 1));
            set((1 - ppx) * ppy, l(0, 0), l(-1, 1), l(0, 1), l(1, 1), l(0, 2));
            set(ppx * ppy, l(1, 0), l(0, 1), l(1, 1), l(2, 1), l(1, 2));
            float dir_r = dir_x * dir_x + dir_y * dir_y;
            // In a flat area the gradient has no usable direction. The x axis is then taken
            // instead, which avoids dividing by a length near zero.
            const bool zero = dir_r < 1.0f / 32768.0f;
            dir_r = zero ? 1.0f : 1.0f / std::sqrt(dir_r);
            dir_x = zero ? 1.0f : dir_x;
            dir_x *= dir_r;
            dir_y *= dir_r;
            // The four weights sum to 1 and each texel adds at most 1 per axis, so len is at most
            // 2. Halving brings it into 0 to 1, and squaring it plays down weak edges.
            len = len * 0.5f;
            len *= len;
            // For a unit direction this is 1 along an axis and about 1.414 on a diagonal,
            // compensating for the wider spacing of texels there.
            const float stretch = (dir_x * dir_x + dir_y * dir_y) *
                                  Rcp(std::max(std::abs(dir_x), std::abs(dir_y)));
            // At full edge strength the distance across the edge grows by the stretch while the
            // distance along it is halved, so the kernel becomes narrow across the edge and long
            // along it. At len 0 both factors are 1 and the kernel is round.
            const float len2x = 1.0f + (stretch - 1.0f) * len;
            const float len2y = 1.0f - 0.5f * len;
            // Goes from 0.5 without an edge to 0.21 at full strength. The window reaches zero at a
            // squared distance of 1 / lob, so the kernel widens from 2 to about 4.76.
            const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
            const float clp = Rcp(lob);
            Pixel acc{};
            float acc_w = 0;
            // The 4 by 4 block around the sample point without its corners. The two rightmost and
            // two lowest taps sit at offset 2, so with the ones at -1 a pixel depends on input
            // from one texel before fx to two after it.
            const std::array<std::array<int, 2>, 12> taps{{{0, -1}, {1, -1}, {-1, 1}, {0, 1},
                                                            {0, 0}, {-1, 0}, {1, 1}, {2, 1},
                                                            {2, 0}, {1, 0}, {1, 2}, {0, 2}}};
            for (const auto& [dx, dy] : taps) {
                const float offx = static_cast<float>(dx) - ppx;
                const float offy = static_cast<float>(dy) - ppy;
                // Rotates the offset so that vx runs along the brightness gradient and vy along
                // the edge, then scales each axis by its own factor.
                const float vx = (offx * dir_x + offy * dir_y) * len2x;
                const float vy = (offx * -dir_y + offy * dir_x) * len2y;
                // Past clp the squared window term would start rising again, so distances are held
                // at the point where it is zero and such taps get no weight.
                const float d2 = std::min(vx * vx + vy * vy, clp);
                float wb = 2.0f / 5.0f * d2 - 1.0f;
                float wa = lob * d2 - 1.0f;
                wb *= wb;
                wa *= wa;
                wb = 25.0f / 16.0f * wb - (25.0f / 16.0f - 1.0f);
                const float w = wb * wa;
                for (int c = 0; c < 3; ++c) {
                    acc[c] += t(dx, dy)[c] * w;
                }
                acc_w += w;
            }
            Pixel px{0, 0, 0, 1};
            for (int c = 0; c < 3; ++c) {
                // Negative weights can overshoot next to a strong edge. Limiting each channel to
                // the range of the four texels around the sample point removes that ringing, and
                // it also makes flat areas come out exactly.
                const float lo = std::min({t(0, 0)[c], t(1, 0)[c], t(0, 1)[c], t(1, 1)[c]});
                const float hi = std::max({t(0, 0)[c], t(1, 0)[c], t(0, 1)[c], t(1, 1)[c]});
                px[c] = std::min(hi, std::max(lo, acc[c] / acc_w));
            }
            out.pixels.push_back(px);
        }
    }
    return out;
}

// Sharpens by subtracting a share of the four direct neighbours from each pixel. The share, lobe,
// is negative and is limited so that the result stays within 0 to 1 for input in that range.
Picture RcasReference(const Picture& in, float attenuation) {
    // Attenuation counts in halvings: 0 gives full strength 1, 0.25 gives about 0.84 and 2 gives
    // 0.25.
    const float sharpness = std::exp2(-attenuation);
    Picture out{in.width, in.height, {}};
    for (int y = 0; y < static_cast<int>(in.height); ++y) {
        for (int x = 0; x < static_cast<int>(in.width); ++x) {
            const Pixel& b = in.At(x, y - 1);
            const Pixel& d = in.At(x - 1, y);
            const Pixel& e = in.At(x, y);
            const Pixel& f = in.At(x + 1, y);
            const Pixel& h = in.At(x, y + 1);
            float lobe = -1.0f;
            for (int c = 0; c < 3; ++c) {
                const float mn4 = std::min({b[c], d[c], f[c], h[c]});
                const float mx4 = std::max({b[c], d[c], f[c], h[c]});
                // The first limit keeps the result from falling below 0, the second from rising
                // above 1. The tiny bounds on the divisors cover neighbours that are all black or
                // all white, where the division would otherwise be by zero.
                const float hit_min = std::min(mn4, e[c]) / std::max(4.0f * mx4, 1.0f / 16384.0f);
                const float hit_max =
                    (1.0f - std::max(mx4, e[c])) / std::min(4.0f * mn4 - 4.0f, -1.0f / 16384.0f);
                // Both candidates are negative or zero for input within 0 to 1, so the maximum
                // picks the weakest sharpening any channel tolerates. One lobe for all three
                // channels keeps their balance.
                lobe = std::max(lobe, std::max(-hit_min, hit_max));
            }
            // The lower bound of -0.1875 keeps the divisor 4 * lobe + 1 at 0.25 or more. The upper
            // bound of 0 stops the filter from turning into a blur.
            lobe = std::max(-0.1875f, std::min(lobe, 0.0f)) * sharpness;
            Pixel px{0, 0, 0, 1};
            for (int c = 0; c < 3; ++c) {
                // Equal to (e + lobe * (b + d + f + h)) / (4 * lobe + 1), but written with
                // differences so that a flat neighbourhood gives a ring of exactly 0 and returns e
                // untouched.
                const float ring = (b[c] - e[c]) + (d[c] - e[c]) + (f[c] - e[c]) + (h[c] - e[c]);
                px[c] = e[c] + ring * lobe / (4.0f * lobe + 1.0f);
            }
            out.pixels.push_back(px);
        }
    }
    return out;
}

// Runs the pass on the test device: uploads a picture as a half-float image, renders it to the
// output size and reads the returned view's image back.
class FsrPassTest : public Test::VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        pool = device()
                   .createCommandPool({vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                       instance().GetGraphicsQueueFamilyIndex()})
                   .value;
        // One command buffer serves each recording in a test. The pool's reset flag is what allows
        // it to be begun again after use.
        cmdbuf =
            device().allocateCommandBuffers({pool, vk::CommandBufferLevel::ePrimary, 1}).value[0];
        fence = device().createFence({}).value;
        // The software device offers 16-bit float arithmetic only on hosts with F16C, and the
        // pass's shaders are half precision throughout.
        if (!instance().IsShaderFloat16Supported() || !instance().IsShaderInt16Supported()) {
            const auto props = instance()
                                   .GetPhysicalDevice()
                                   .getProperties2<vk::PhysicalDeviceProperties2,
                                                   vk::PhysicalDeviceDriverProperties>();
            // The reason is stored rather than skipping the test here, because
            // RunsOnlyWhenEnabledAndUpscaling can still check some of its rows without the
            // shaders.
            no_half_precision =
                std::string{props.get<vk::PhysicalDeviceProperties2>().properties.deviceName} +
                ", " + std::string{props.get<vk::PhysicalDeviceDriverProperties>().driverInfo} +
                ", offers no 16-bit float and integer arithmetic on this host, which the pass's "
                "shaders need";
        }
    }
    void TearDown() override {
        (void)device().waitIdle();
        // Runs after the wait, so no submitted work still uses the image. It does nothing in a
        // test that uploaded no picture.
        DestroyInput();
        device().destroyFence(fence);
        device().destroyCommandPool(pool);
        VulkanTest::TearDown();
    }

    // Takes the lowest memory type that the resource accepts and that has all wanted flags. With
    // memoryTypeBits 0b0110, type 0 is passed over and type 1 is tried before type 2.
    vk::DeviceMemory Allocate(vk::MemoryRequirements req, vk::MemoryPropertyFlags wanted) {
        const auto& props = instance().GetMemoryProperties();
        u32 type = 0;
        while (!((req.memoryTypeBits >> type) & 1) ||
               (props.memoryTypes[type].propertyFlags & wanted) != wanted) {
            ++type;
        }
        return device().allocateMemory({req.size, type}).value;
    }

    void Begin() {
        ASSERT_EQ(cmdbuf.begin({vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
                  vk::Result::eSuccess);
    }
    // Blocks until the GPU has finished, so the caller may read the mapped buffer, destroy it or
    // record again at once. The fence is reset at the end because a submission needs it
    // unsignalled.
    void SubmitAndWait() {
        ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        ASSERT_EQ(instance().GetGraphicsQueue().submit(vk::SubmitInfo{}.setCommandBuffers(cmdbuf),
                                                       fence),
                  vk::Result::eSuccess);
        ASSERT_EQ(device().waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
        ASSERT_EQ(device().resetFences(fence), vk::Result::eSuccess);
    }

    // Makes a host-visible buffer of `bytes`, mapped at `mapped`.
    void MakeBuffer(u64 bytes) {
        buffer = device()
                     .createBuffer({{},
                                    bytes,
                                    vk::BufferUsageFlagBits::eTransferSrc |
                                        vk::BufferUsageFlagBits::eTransferDst})
                     .value;
        buffer_memory = Allocate(device().getBufferMemoryRequirements(buffer),
                                 vk::MemoryPropertyFlagBits::eHostVisible |
                                     vk::MemoryPropertyFlagBits::eHostCoherent);
        ASSERT_EQ(device().bindBufferMemory(buffer, buffer_memory, 0), vk::Result::eSuccess);
        mapped = device().mapMemory(buffer_memory, 0, bytes).value;
    }
    void DestroyBuffer() {
        device().unmapMemory(buffer_memory);
        device().destroyBuffer(buffer);
        device().freeMemory(buffer_memory);
        buffer = vk::Buffer{};
    }

    // Uploads `picture` into a sampled image left in SHADER_READ_ONLY_OPTIMAL.
    void UploadInput(const Picture& picture) {
        // A test may upload several pictures in turn, so the previous image is released before its
        // handles are overwritten.
        DestroyInput();
        input_size = vk::Extent2D{picture.width, picture.height};
        const vk::Format format = vk::Format::eR16G16B16A16Sfloat;
        input_image = device()
                          .createImage(vk::ImageCreateInfo{}
                                           .setImageType(vk::ImageType::e2D)
                                           .setFormat(format)
                                           .setExtent({picture.width, picture.height, 1})
                                           .setMipLevels(1)
                                           .setArrayLayers(1)
                                           .setUsage(vk::ImageUsageFlagBits::eSampled |
                                                     vk::ImageUsageFlagBits::eTransferDst))
                          .value;
        input_memory = Allocate(device().getImageMemoryRequirements(input_image),
                                vk::MemoryPropertyFlagBits::eDeviceLocal);
        ASSERT_EQ(device().bindImageMemory(input_image, input_memory, 0), vk::Result::eSuccess);
        input_view = device()
                         .createImageView(vk::ImageViewCreateInfo{}
                                              .setImage(input_image)
                                              .setViewType(vk::ImageViewType::e2D)
                                              .setFormat(format)
                                              .setSubresourceRange(Range))
                         .value;
        // Four halves make 8 bytes per pixel, so a 24 by 16 picture takes 3072 bytes. The copy
        // below assumes tightly packed rows, which is how Picture stores them.
        const u64 bytes = picture.pixels.size() * 4 * sizeof(u16);
        MakeBuffer(bytes);
        std::vector<u16> halves;
        for (const Pixel& p : picture.pixels) {
            for (float c : p) {
                halves.push_back(FloatToHalf(c));
            }
        }
        std::memcpy(mapped, halves.data(), bytes);
        using S = vk::PipelineStageFlagBits2;
        using A = vk::AccessFlagBits2;
        using L = vk::ImageLayout;
        Begin();
        // The old contents do not matter, so the image may start from the undefined layout. The
        // copy needs the transfer layout in place first.
        const vk::ImageMemoryBarrier2 to_dst{S::eNone,    {},     S::eTransfer,
                                             A::eTransferWrite, L::eUndefined,
                                             L::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED, input_image, Range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_dst));
        cmdbuf.copyBufferToImage(buffer, input_image, L::eTransferDstOptimal,
                                 vk::BufferImageCopy{0, 0, 0, Layers, {}, {picture.width,
                                                                            picture.height, 1}});
        // Makes the copied texels visible to compute shader reads and leaves the layout the pass
        // samples from.
        const vk::ImageMemoryBarrier2 to_read{S::eTransfer, A::eTransferWrite,
                                              S::eComputeShader, A::eShaderRead,
                                              L::eTransferDstOptimal, L::eShaderReadOnlyOptimal,
                                              VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                              input_image, Range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_read));
        SubmitAndWait();
        // Only allowed after the wait above, as the copy reads from this buffer on the GPU.
        DestroyBuffer();
    }
    void DestroyInput() {
        if (input_image) {
            device().destroyImageView(input_view);
            device().destroyImage(input_image);
            device().freeMemory(input_memory);
            // Clearing the handle makes a second call harmless, for instance when TearDown follows
            // an UploadInput that already released the old image.
            input_image = vk::Image{};
        }
    }

    // Renders the uploaded input and returns the returned view's image as floats.
    Picture Render(vk::Extent2D output, FsrPass::Settings settings, bool hdr) {
        // Must be read before the pass renders, since rendering moves the current slot on to the
        // next one.
        const u32 slot = pass.CurrentImage();
        Begin();
        const vk::ImageView view =
            pass.Render(cmdbuf, input_view, input_size, output, settings, hdr);
        // Holds only when the pass really runs. Sizes or settings that make it hand back the input
        // view belong in a test that calls the pass directly.
        EXPECT_EQ(view, *pass.Slots()[slot].output_image_view);
        const vk::Image image = pass.Slots()[slot].output_image.Handle();
        const u64 bytes = u64{output.width} * output.height * 4 * sizeof(u16);
        MakeBuffer(bytes);
        using S = vk::PipelineStageFlagBits2;
        using A = vk::AccessFlagBits2;
        using L = vk::ImageLayout;
        // The old layout has to match the one the pass leaves its output in, otherwise the
        // contents would not be preserved for the copy.
        const vk::ImageMemoryBarrier2 to_src{S::eAllCommands, A::eShaderRead, S::eTransfer,
                                             A::eTransferRead, L::eShaderReadOnlyOptimal,
                                             L::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED, image, Range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}.setImageMemoryBarriers(to_src));
        cmdbuf.copyImageToBuffer(image, L::eTransferSrcOptimal, buffer,
                                 vk::BufferImageCopy{0, 0, 0, Layers, {},
                                                     {output.width, output.height, 1}});
        // The fence wait alone does not make the copied data visible to the CPU. This barrier does
        // so before the mapped memory is read.
        const vk::BufferMemoryBarrier2 to_host{S::eTransfer, A::eTransferWrite, S::eHost,
                                               A::eHostRead, VK_QUEUE_FAMILY_IGNORED,
                                               VK_QUEUE_FAMILY_IGNORED, buffer, 0, VK_WHOLE_SIZE};
        // Back to where the pass leaves its output, as the next reader expects it.
        const vk::ImageMemoryBarrier2 back{S::eTransfer, A::eTransferRead, S::eAllCommands,
                                           A::eShaderRead, L::eTransferSrcOptimal,
                                           L::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                           VK_QUEUE_FAMILY_IGNORED, image, Range};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{}
                                    .setBufferMemoryBarriers(to_host)
                                    .setImageMemoryBarriers(back));
        SubmitAndWait();
        std::vector<u16> halves(bytes / sizeof(u16));
        std::memcpy(halves.data(), mapped, bytes);
        DestroyBuffer();
        Picture out{output.width, output.height, {}};
        for (size_t i = 0; i < halves.size(); i += 4) {
            out.pixels.push_back({HalfToFloat(halves[i]), HalfToFloat(halves[i + 1]),
                                  HalfToFloat(halves[i + 2]), HalfToFloat(halves[i + 3])});
        }
        return out;
    }

    // One colour mip level and one layer, which matches the images made here and is also used for
    // the output image of the pass.
    static constexpr vk::ImageSubresourceRange Range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    static constexpr vk::ImageSubresourceLayers Layers{vk::ImageAspectFlagBits::eColor, 0, 0, 1};

    // Default-constructed. Tests that run the shaders call Create themselves, because they need
    // different numbers of slots.
    FsrPass pass;
    vk::CommandPool pool;
    vk::CommandBuffer cmdbuf;
    vk::Fence fence;
    vk::Buffer buffer;
    vk::DeviceMemory buffer_memory;
    // Valid only between MakeBuffer and DestroyBuffer.
    void* mapped{};
    vk::Image input_image;
    vk::DeviceMemory input_memory;
    vk::ImageView input_view;
    vk::Extent2D input_size;
    // Why the pass cannot be created on this device; empty when it can.
    std::string no_half_precision;
};

// Every test that creates the pass starts with this.
#define SKIP_WITHOUT_HALF_PRECISION()                                                              \
    if (!no_half_precision.empty()) {                                                              \
        GTEST_SKIP() << no_half_precision;                                                         \
    }

// Half-precision filtering against the single-precision yardstick.
constexpr float Tolerance = 0.02f;

// Compares all four channels, so it also checks that the pass writes an alpha of 1, as both
// references do.
void ExpectNear(const Picture& got, const Picture& want, float tolerance, const char* what) {
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    int failures = 0;
    for (u32 y = 0; y < got.height; ++y) {
        for (u32 x = 0; x < got.width; ++x) {
            for (int c = 0; c < 4; ++c) {
                const float g = got.At(x, y)[c];
                const float w = want.At(x, y)[c];
                // Written as a negated comparison so that a NaN counts as a failure. Only the
                // first 8 mismatches are reported, which keeps a wholly wrong picture from
                // flooding the log.
                if (!(std::abs(g - w) <= tolerance) && failures++ < 8) {
                    ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c
                                  << " is " << g << ", expected " << w;
                }
            }
        }
    }
}

TEST_F(FsrPassTest, UpscalesAndSharpensLikeTheReference) {
    SKIP_WITHOUT_HALF_PRECISION();
    pass.Create(device(), instance().GetAllocator(), 2);
    struct Case {
        const char* name;
        Picture input;
    };
    // The checker has blocks of 2 by 2 pixels with opposing channels, the gradient reaches exactly
    // 1 at its last pixel (23 + 15 = 38), and the diagonal edge exercises the rotated kernel.
    const Case cases[] = {
        {"checker",
         MakePicture(24, 16,
                     [](u32 x, u32 y) {
                         const float v = ((x / 2 + y / 2) % 2) ? 0.9f : 0.1f;
                         return Pixel{v, v * 0.5f, 1.0f - v, 1.0f};
                     })},
        {"gradient", MakePicture(24, 16,
                                 [](u32 x, u32 y) {
                                     return Pixel{x / 23.0f, y / 15.0f, (x + y) / 38.0f, 1.0f};
                                 })},
        {"diagonal edge", MakePicture(24, 16, [](u32 x, u32 y) {
             const float v = x > y + 4 ? 1.0f : 0.0f;
             return Pixel{v, v, v, 1.0f};
         })},
    };
    // An output size that leaves partial tiles on both axes.
    const vk::Extent2D out{37, 27};
    for (const Case& c : cases) {
        UploadInput(c.input);
        const Picture easu = EasuReference(c.input, out.width, out.height);
        // The upscale is checked alone first, so a mismatch here points to that stage and not to
        // the sharpening.
        ExpectNear(Render(out, {true, false, 0.25f}, false), easu, Tolerance, c.name);
        // The sharpening reference starts from the unrounded CPU upscale, so the tolerance has to
        // cover the error of both stages.
        for (const float attenuation : {0.0f, 0.25f, 2.0f}) {
            ExpectNear(Render(out, {true, true, attenuation}, false),
                       RcasReference(easu, attenuation), Tolerance, c.name);
        }
    }
}

TEST_F(FsrPassTest, FlatAreasAndEdgesAreKept) {
    SKIP_WITHOUT_HALF_PRECISION();
    pass.Create(device(), instance().GetAllocator(), 1);
    // Left half dark, right half bright: the upscale does not ring beyond the two values, the
    // sharpening stays within the displayable range, and pixels away from the edge come out
    // exactly, as does a flat picture.
    UploadInput(MakePicture(16, 8, [](u32 x, u32) {
        return x < 8 ? Pixel{0.25f, 0.25f, 0.25f, 1.0f} : Pixel{0.75f, 0.75f, 0.75f, 1.0f};
    }));
    for (const bool rcas : {false, true}) {
        const Picture out = Render({32, 16}, {true, rcas, 0.0f}, false);
        for (u32 y = 0; y < 16; ++y) {
            for (u32 x = 0; x < 32; ++x) {
                const float v = out.At(x, y)[0];
                EXPECT_GE(v, rcas ? 0.0f : 0.25f) << x << "," << y;
                EXPECT_LE(v, rcas ? 1.0f : 0.75f) << x << "," << y;
                // Output 11 samples at 5.25, so its taps end at input 7, the last dark one.
                // Sharpening also reads output 12, at 5.75, whose taps end there too. On the
                // right, output 19 is the first whose taps start at input 8, so 20 is exact even
                // with sharpening.
                if (x < 12) {
                    EXPECT_EQ(v, 0.25f) << x << "," << y << " rcas " << rcas;
                } else if (x >= 20) {
                    EXPECT_EQ(v, 0.75f) << x << "," << y << " rcas " << rcas;
                }
                EXPECT_EQ(out.At(x, y)[3], 1.0f);
            }
        }
    }
    // These values have no exact half-float form, so the output is compared with the rounded
    // picture and not with this colour.
    const Pixel colour{0.2f, 0.6f, 0.3f, 1.0f};
    const Picture flat = MakePicture(10, 6, [&](u32, u32) { return colour; });
    UploadInput(flat);
    for (const bool rcas : {false, true}) {
        const Picture out = Render({25, 13}, {true, rcas, 0.0f}, false);
        for (const Pixel& p : out.pixels) {
            ASSERT_EQ(p, flat.pixels[0]) << "rcas " << rcas;
        }
    }
}

TEST_F(FsrPassTest, SharpeningStrengthFollowsTheAttenuation) {
    SKIP_WITHOUT_HALF_PRECISION();
    pass.Create(device(), instance().GetAllocator(), 1);
    UploadInput(MakePicture(16, 8, [](u32 x, u32) {
        const float v = x < 8 ? 0.3f : 0.7f;
        return Pixel{v, v, v, 1.0f};
    }));
    // Across the edge the sharpest setting pushes the pixels next to it further apart.
    const Picture sharp = Render({32, 16}, {true, true, 0.0f}, false);
    // Attenuation 2 leaves a quarter of the strength, enough to differ from both the sharpest
    // setting and no sharpening at all.
    const Picture soft = Render({32, 16}, {true, true, 2.0f}, false);
    const Picture none = Render({32, 16}, {true, false, 0.0f}, false);
    // The step between inputs 7 and 8 falls between outputs 15 and 16, which sample at 7.25 and
    // 7.75. Their difference is the contrast across the edge.
    const auto contrast = [](const Picture& p) { return p.At(16, 8)[0] - p.At(15, 8)[0]; };
    EXPECT_GT(contrast(sharp), contrast(soft) + 0.01f);
    EXPECT_GT(contrast(soft), contrast(none));
}

TEST_F(FsrPassTest, HdrSquaresTheColourOnce) {
    SKIP_WITHOUT_HALF_PRECISION();
    pass.Create(device(), instance().GetAllocator(), 1);
    UploadInput(MakePicture(8, 8, [](u32, u32) { return Pixel{0.5f, 0.25f, 1.0f, 1.0f}; }));
    for (const bool rcas : {false, true}) {
        const Picture out = Render({16, 16}, {true, rcas, 0.25f}, true);
        // Squaring in both stages would turn 0.5 into 0.0625 instead of 0.25. The picture is flat
        // and its values and their squares are exact in half precision, so equality can be
        // demanded.
        EXPECT_EQ(out.At(7, 7), (Pixel{0.25f, 0.0625f, 1.0f, 1.0f})) << "rcas " << rcas;
    }
}

TEST_F(FsrPassTest, RunsOnlyWhenEnabledAndUpscaling) {
    UploadInput(MakePicture(8, 8, [](u32, u32) { return Pixel{1, 1, 1, 1}; }));
    struct Case {
        vk::Extent2D in;
        vk::Extent2D out;
        bool enable;
        bool runs;
    };
    // Equal size, downscaling and a disabled pass hand the input back. Being larger on a single
    // axis is enough to run. The sizes need not match the 8 by 8 input, as the recordings are
    // never submitted.
    const Case cases[] = {
        {{1920, 1080}, {1920, 1080}, true, false},
        {{2560, 1440}, {1920, 1080}, true, false},
        {{1280, 720}, {1920, 1080}, false, false},
        {{1920, 800}, {1920, 1080}, true, true},
        {{1000, 1080}, {1920, 1080}, true, true},
    };
    if (!no_half_precision.empty()) {
        // A render that does not run the pass touches no pipeline, so an uncreated pass shows it.
        for (const Case& c : cases) {
            if (c.runs) {
                continue;
            }
            Begin();
            const vk::ImageView view = pass.Render(cmdbuf, input_view, c.in, c.out,
                                                   {c.enable, true, 0.25f}, false);
            ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);
            ASSERT_EQ(cmdbuf.reset(), vk::Result::eSuccess);
            EXPECT_FALSE(DebugStateInstance.is_using_fsr) << c.in.width << "x" << c.in.height;
            EXPECT_EQ(view, input_view) << c.in.width << "x" << c.in.height;
        }
        GTEST_SKIP() << "rows where the pass runs set aside: " << no_half_precision;
    }
    pass.Create(device(), instance().GetAllocator(), 2);
    for (const Case& c : cases) {
        Begin();
        const vk::ImageView view = pass.Render(cmdbuf, input_view, c.in, c.out,
                                               {c.enable, true, 0.25f}, false);
        // Nothing is submitted: the recording only checks what the pass decided.
        ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);
        ASSERT_EQ(cmdbuf.reset(), vk::Result::eSuccess);
        EXPECT_EQ(DebugStateInstance.is_using_fsr, c.runs) << c.in.width << "x" << c.in.height;
        EXPECT_EQ(view != input_view, c.runs) << c.in.width << "x" << c.in.height;
        if (!c.runs) {
            // A skipped render must not advance the slot, or the rotation would depend on frames
            // that used no slot.
            EXPECT_EQ(pass.CurrentImage(), 0u) << "a skipped render took a slot";
        } else {
            EXPECT_EQ(pass.CurrentSize(), c.out);
            pass.ResizeAndInvalidate(0, 0);
        }
        // Brings the rotation back to slot 0 so the check above holds for the next row. With two
        // slots, a row that ran leaves slot 1 current and one more render completes the turn.
        while (pass.CurrentImage() != 0) {
            pass.ResizeAndInvalidate(0, 0);
            Begin();
            (void)pass.Render(cmdbuf, input_view, {8, 8}, {16, 16}, {}, false);
            ASSERT_EQ(cmdbuf.end(), vk::Result::eSuccess);
            ASSERT_EQ(cmdbuf.reset(), vk::Result::eSuccess);
        }
    }
}

TEST_F(FsrPassTest, SlotsTurnInOrderAndAreRebuiltAfterAResize) {
    SKIP_WITHOUT_HALF_PRECISION();
    pass.Create(device(), instance().GetAllocator(), 3);
    EXPECT_EQ(pass.Slots().size(), 3u);
    EXPECT_EQ(pass.CurrentSize(), (vk::Extent2D{0, 0}));
    UploadInput(MakePicture(8, 8, [](u32 x, u32 y) { return Pixel{x / 8.0f, y / 8.0f, 0, 1}; }));
    std::vector<vk::Image> first_images;
    // Four renders over three slots: the last returns to slot 0 and must find the image made in
    // the first round, not a new one.
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(pass.CurrentImage(), i % 3);
        const Picture out = Render({16, 16}, {}, false);
        EXPECT_EQ(out.At(15, 15)[3], 1.0f);
        const auto& slot = pass.Slots()[i % 3];
        EXPECT_FALSE(slot.dirty);
        EXPECT_EQ(slot.id, i % 3);
        if (i < 3) {
            first_images.push_back(slot.output_image.Handle());
            // Slots not yet used have no images.
            for (u32 j = i + 1; j < 3; ++j) {
                EXPECT_TRUE(pass.Slots()[j].dirty);
                EXPECT_FALSE(pass.Slots()[j].output_image.Handle());
            }
        } else {
            EXPECT_EQ(slot.output_image.Handle(), first_images[0]);
        }
    }
    // A new output size marks every slot; each is remade at its next use, at the new size.
    const Picture resized = Render({20, 12}, {}, false);
    EXPECT_EQ(resized.pixels.size(), 20u * 12u);
    // After four renders the current slot is 4 % 3 = 1, so that is the one remade at the new size,
    // while slot 2 still holds its old image.
    EXPECT_EQ(pass.Slots()[1].output_image.CreateInfo().extent, (vk::Extent3D{20, 12, 1}));
    EXPECT_FALSE(pass.Slots()[1].dirty);
    EXPECT_TRUE(pass.Slots()[0].dirty && pass.Slots()[2].dirty);
    EXPECT_EQ(pass.Slots()[2].output_image.CreateInfo().extent, (vk::Extent3D{16, 16, 1}));

    // The size is the same as before, yet the slots must still be marked for rebuilding.
    pass.ResizeAndInvalidate(20, 12);
    EXPECT_TRUE(pass.Slots()[1].dirty);
    EXPECT_EQ(pass.CurrentSize(), (vk::Extent2D{20, 12}));
}

TEST(FsrConstantsTest, EncodesTheFilterConstants) {
    const FsrPushBlock rcas = FsrRcasConstants(0.25f, true);
    EXPECT_FLOAT_EQ(std::bit_cast<float>(rcas[0]), 0.8408964f);
    // The strength again as a half float, stored in both halves of the word. 0x3ABA is 0.5 * (1 +
    // 698 / 1024), about 0.8408.
    EXPECT_EQ(rcas[1], 0x3ABA3ABAu);
    EXPECT_EQ(rcas[16], 1u);
    EXPECT_EQ(FsrRcasConstants(0.0f, false)[1], 0x3C003C00u);

    const FsrPushBlock easu = FsrEasuConstants({1280, 720}, {1920, 1080}, false);
    // The first four words are the scale 1280 / 1920 and the offset 0.5 * scale - 0.5, as in
    // EasuReference. The others are offsets in whole input texels, 1/1280 across and 1/720 down.
    const float want[16] = {2.0f / 3, 2.0f / 3, 1.0f / 3 - 0.5f, 1.0f / 3 - 0.5f,
                            1.0f / 1280, 1.0f / 720, 1.0f / 1280, -1.0f / 720,
                            -1.0f / 1280, 2.0f / 720, 1.0f / 1280, 2.0f / 720,
                            0.0f, 4.0f / 720, 0.0f, 0.0f};
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(std::bit_cast<float>(easu[i]), want[i]) << "word " << i;
    }
    EXPECT_EQ(easu[16], 0u);

    // Covers the limits of the format: 65504 is the largest finite half and 1e6 becomes infinity.
    // Ties round to even, so 2^-25, half of the smallest step, becomes 0, while 3 * 2^-25, one and
    // a half steps, becomes 2.
    const std::pair<float, u16> halves[] = {
        {1.0f, 0x3C00},       {-2.0f, 0xC000},  {0.1f, 0x2E66},         {65504.0f, 0x7BFF},
        {1e6f, 0x7C00},       {0.0f, 0x0000},   {std::ldexp(1.0f, -24), 0x0001},
        {std::ldexp(1.0f, -25), 0x0000},        {std::ldexp(3.0f, -25), 0x0002},
        {std::ldexp(1.0f, -14), 0x0400},        {1.0009765625f, 0x3C01},
    };
    for (const auto& [value, bits] : halves) {
        EXPECT_EQ(FloatToHalf(value), bits) << value;
    }
}

} // namespace
} // namespace Vulkan::HostPasses
