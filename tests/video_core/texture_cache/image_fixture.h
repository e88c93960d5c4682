/*
 * Puts known bytes into an image and reads them back without going through the operation being
 * tested. Fill and Read share the buffer packing that Regions sets, and Texel uses the same
 * packing to find one texel in the bytes Read returned. Mismatches recomputes the expected bytes
 * from Pattern, so a test needs just the seed it filled the source with. Fill and Read both wait
 * for the device before their local buffers go away.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/test_device.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/surface.h"

namespace VideoCore::Test {

// A scheduler and runtime on the software device, with helpers that fill and read images of
// four-byte texels through raw copies, outside the operations under test.
class ImageFixture : public Vulkan::Test::VulkanTest {
protected:
    // The sum wraps modulo 256, so a layer's pattern repeats every 256 texels. A step of 7 per
    // texel against 4 channels keeps neighbours distinct: with seed 1, level 0 and layer 0, texel
    // 0 holds 131 to 134 and texel 1 holds 138 to 141.
    static u8 Pattern(u32 seed, u32 level, u32 layer, u32 texel, u32 channel) {
        return static_cast<u8>(seed * 131 + level * 61 + layer * 29 + texel * 7 + channel);
    }

    std::unique_ptr<Buffer> HostBuffer(u64 size) {
        return std::make_unique<Buffer>(instance(), 0, size, MemoryType::HostCached, "copy test");
    }

    // One region per level, all layers (or depth slices) of it, packed one after another.
    static std::vector<vk::BufferImageCopy> Regions(const Image& image, u64& total) {
        std::vector<vk::BufferImageCopy> regions;
        total = 0;
        const ImageInfo& info = image.info;
        const bool volume = info.type == ImageType::Color3D;
        for (u32 m = 0; m < info.resources.levels; ++m) {
            const vk::Extent3D extent{std::max(info.size.width >> m, 1u),
                                      std::max(info.size.height >> m, 1u),
                                      volume ? std::max(info.size.depth >> m, 1u) : 1u};
            const u32 layers = volume ? 1 : info.resources.layers;
            // A buffer copy region may name just one of depth and stencil, so stencil is masked
            // out of a combined image.
            const vk::BufferImageCopy region{
                total, 0, 0,
                {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, m, 0, layers}, {},
                extent};
            regions.push_back(region);
            total += Vulkan::BufferImageCopySize(region, info.pixel_format);
        }
        return regions;
    }

    // Fills every level and layer of a 4-byte-texel image with its own pattern.
    void Fill(Image& image, u32 seed) {
        u64 total = 0;
        const auto regions = Regions(image, total);
        auto upload = HostBuffer(total);
        for (const auto& r : regions) {
            const u32 texels = r.imageExtent.width * r.imageExtent.height *
                               r.imageExtent.depth * r.imageSubresource.layerCount;
            const u32 per_layer = texels / r.imageSubresource.layerCount;
            // In a volume layerCount is 1, so t / per_layer stays 0 and the texel index runs on
            // through the depth slices.
            for (u32 t = 0; t < texels; ++t) {
                for (u32 c = 0; c < 4; ++c) {
                    upload->Mapped()[r.bufferOffset + t * 4 + c] =
                        Pattern(seed, r.imageSubresource.mipLevel, t / per_layer, t % per_layer, c);
                }
            }
        }
        // Host-cached memory need not be coherent, so the bytes are flushed before the device
        // reads them.
        upload->Flush(0, total);
        // Vulkan does not allow this copy inside a render pass instance.
        scheduler.EndRendering();
        if (runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal,
                            vk::PipelineStageFlagBits2::eCopy,
                            vk::AccessFlagBits2::eTransferWrite)) {
            runtime.FlushBarriers();
        }
        scheduler.Recorder().copyBufferToImage(upload->Handle(), image.GetImage(),
                                               vk::ImageLayout::eTransferDstOptimal, regions);
        // The upload buffer is destroyed on return, so the copy has to be complete by then.
        scheduler.Finish();
    }

    // Every level of the image, as Regions packs them.
    std::vector<u8> Read(Image& image) {
        u64 total = 0;
        const auto regions = Regions(image, total);
        auto download = HostBuffer(total);
        if (runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eCopy,
                            vk::AccessFlagBits2::eTransferRead)) {
            runtime.FlushBarriers();
        }
        scheduler.Recorder().copyImageToBuffer(image.GetImage(),
                                               vk::ImageLayout::eTransferSrcOptimal,
                                               download->Handle(), regions);
        scheduler.Finish();
        // Invalidating comes after the device has finished writing; otherwise the host could read
        // stale cache lines.
        download->Invalidate(0, total);
        return {download->Mapped(), download->Mapped() + total};
    }

    // The bytes of one texel of level `level` in what Read returned.
    static const u8* Texel(const Image& image, const std::vector<u8>& bytes, u32 level, u32 layer,
                           u32 x, u32 y) {
        u64 total = 0;
        const auto regions = Regions(image, total);
        const auto& r = regions[level];
        // Also the size of one depth slice, so for a volume the layer argument selects a slice.
        // The pointer returned is valid as long as bytes is.
        const u64 per_layer = u64{r.imageExtent.width} * r.imageExtent.height;
        return bytes.data() + r.bufferOffset + (layer * per_layer + y * r.imageExtent.width + x) * 4;
    }

    // Counts texels of dst (level, layer) whose bytes are not src's pattern at (src_level,
    // src_layer) over the given area.
    static u32 Mismatches(const Image& dst, const std::vector<u8>& bytes, u32 level, u32 layer,
                          u32 seed, u32 src_level, u32 src_layer, u32 src_width, u32 width,
                          u32 height) {
        u32 bad = 0;
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < width; ++x) {
                const u8* texel = Texel(dst, bytes, level, layer, x, y);
                for (u32 c = 0; c < 4; ++c) {
                    // Adds one per differing byte, so one wrong texel can add up to 4. The texel
                    // index uses the source's row length: with src_width 64, x = 3 and y = 2 is
                    // source texel 131.
                    bad += texel[c] != Pattern(seed, src_level, src_layer, y * src_width + x, c);
                }
            }
        }
        return bad;
    }

    Vulkan::Scheduler scheduler{instance()};
    // Built from scheduler, so it must stay declared after it: members are constructed in
    // declaration order.
    Vulkan::Runtime runtime{instance(), scheduler};
    Common::SlotVector<ImageView> views;
};

} // namespace VideoCore::Test
