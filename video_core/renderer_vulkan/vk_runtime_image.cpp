// Image transfers of the runtime. They are built with the texture cache, whose images they move.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"

// After vk_common.h, which configures Vulkan-Hpp.
#include <vulkan/vulkan_format_traits.hpp>

namespace Vulkan {

namespace {

using AmdGpu::ImageType;
using VideoCore::Image;
using VideoCore::ImageFlagBits;

bool Is3D(const VideoCore::ImageInfo& info) {
    return ConvertImageType(info.type) == vk::ImageType::e3D;
}

// A copy moves whole texel blocks, so both sides must have blocks of one byte size; anything
// else is not a copy Vulkan can express.
bool BlockSizesMatch(vk::Format src, vk::Format dst) {
    return vk::blockSize(src) == vk::blockSize(dst);
}

// Images switch sample counts through their backings; until a backing of another count exists,
// an image is always on the backing of its own count.
void RequireOwnSamples(const Image& image) {
    ASSERT(image.backing != nullptr && image.backing->num_samples == image.info.num_samples);
}

} // namespace

vk::ImageType ConvertImageType(ImageType type) {
    switch (type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u32>(type));
    }
}

std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src_info,
                                       const VideoCore::ImageInfo& dst_info, u32 depth) {
    const bool src_3d = Is3D(src_info);
    const bool dst_3d = Is3D(dst_info);
    u32 src_layers = src_info.resources.layers;
    const u32 dst_layers = dst_info.resources.layers;
    if (src_3d) {
        if (src_layers != 1) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", src_layers);
        }
        if (!dst_3d) {
            if (depth != dst_layers) {
                LOG_WARNING(Render_Vulkan,
                            "Coercing copy 2D destination layers {} to 3D source depth {}",
                            dst_layers, depth);
            }
            return {1, depth};
        }
        src_layers = 1;
    }
    if (dst_3d) {
        if (dst_layers != 1) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", dst_layers);
        }
        if (!src_3d) {
            if (depth != src_layers) {
                LOG_WARNING(Render_Vulkan,
                            "Coercing copy 2D source layers {} to 3D destination depth {}",
                            src_layers, depth);
            }
            return {depth, 1};
        }
        return {1, 1};
    }
    if (src_layers == dst_layers) {
        return {src_layers, src_layers};
    }
    LOG_WARNING(Render_Vulkan,
                "Coercing copy source layers {} and destination layers {} to minimum.",
                src_layers, dst_layers);
    const u32 layers = std::min(src_layers, dst_layers);
    return {layers, layers};
}

u64 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format pixel_format) {
    const u64 block_size = vk::blockSize(pixel_format);
    const auto block = vk::blockExtent(pixel_format);
    const u64 row_length = copy.bufferRowLength ? copy.bufferRowLength : copy.imageExtent.width;
    const u64 height = copy.bufferImageHeight ? copy.bufferImageHeight : copy.imageExtent.height;
    const u64 row_pitch = row_length / block[0];
    const u64 slice_pitch = height / block[1];
    const u64 width_in_blocks = (copy.imageExtent.width + block[0] - 1) / block[0];
    const u64 height_in_blocks = (copy.imageExtent.height + block[1] - 1) / block[1];
    const u64 num_slices =
        u64{copy.imageExtent.depth} * copy.imageSubresource.layerCount;
    if (width_in_blocks == 0 || height_in_blocks == 0 || num_slices == 0) {
        return 0;
    }
    return block_size *
           (width_in_blocks + row_pitch * ((height_in_blocks - 1) + slice_pitch * (num_slices - 1)));
}

bool Runtime::Transit(Image* image, vk::ImageLayout dst_layout, vk::PipelineStageFlags2 dst_stage,
                      vk::AccessFlags2 dst_access,
                      const VideoCore::SubresourceRange* subres_range) {
    VideoCore::BarrierList barriers;
    image->GetBarriers(barriers, dst_layout, dst_access, dst_stage,
                       subres_range ? std::optional{*subres_range} : std::nullopt);
    if (barriers.empty()) {
        return false;
    }
    image_barriers.insert(image_barriers.end(), barriers.begin(), barriers.end());
    ++hazard_seq;
    return true;
}

void Runtime::RecordImageCopy(Image* src, Image* dst, std::span<const vk::ImageCopy> regions) {
    scheduler.EndRendering();
    const bool src_moved =
        Transit(src, vk::ImageLayout::eTransferSrcOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferRead);
    const bool dst_moved =
        Transit(dst, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eCopy,
                vk::AccessFlagBits2::eTransferWrite);
    if (src_moved || dst_moved) {
        FlushBarriers();
    }
    CommandRecorder{scheduler}.copyImage(src->GetImage(), vk::ImageLayout::eTransferSrcOptimal,
                                         dst->GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                         regions);
    dst->flags &= ~ImageFlagBits::Dirty;
    dst->flags |= src->flags & ImageFlagBits::GpuModified;
}

void Runtime::CopyImage(Image* src, Image* dst) {
    const VideoCore::ImageInfo& src_info = src->info;
    const VideoCore::ImageInfo& dst_info = dst->info;
    if (src_info.pixel_format != dst_info.pixel_format) {
        LOG_DEBUG(Render_Vulkan,
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src_info.pixel_format), vk::to_string(dst_info.pixel_format));
        if (!BlockSizesMatch(src_info.pixel_format, dst_info.pixel_format)) {
            LOG_WARNING(Render_Vulkan, "Skipping copy between block sizes {} and {}.",
                        vk::blockSize(src_info.pixel_format),
                        vk::blockSize(dst_info.pixel_format));
            return;
        }
    }
    const u32 base_width = std::min(src_info.size.width, dst_info.size.width);
    const u32 base_height = std::min(src_info.size.height, dst_info.size.height);
    const u32 base_depth =
        dst_info.type == ImageType::Color3D ? dst_info.size.depth : src_info.size.depth;
    RequireOwnSamples(*dst);
    RequireOwnSamples(*src);

    const vk::ImageAspectFlags src_aspect = src->aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    const vk::ImageAspectFlags dst_aspect = dst->aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    const bool src_3d = Is3D(src_info);
    const bool dst_3d = Is3D(dst_info);
    boost::container::small_vector<vk::ImageCopy, 8> regions;
    const u32 levels = std::min(src_info.resources.levels, dst_info.resources.levels);
    for (u32 m = 0; m < levels; ++m) {
        const u32 mip_w = std::max(base_width >> m, 1u);
        const u32 mip_h = std::max(base_height >> m, 1u);
        const u32 mip_d = std::max(base_depth >> m, 1u);
        const auto [src_layers, dst_layers] = SanitizeCopyLayers(src_info, dst_info, mip_d);
        u32 src_count = 1;
        u32 dst_count = 1;
        u32 depth = 1;
        if (!src_3d && dst_3d) {
            src_count = src_layers;
            depth = src_layers;
        } else if (src_3d && !dst_3d) {
            dst_count = dst_layers;
            depth = dst_layers;
        } else if (src_3d && dst_3d) {
            depth = mip_d;
        } else {
            src_count = dst_count = std::min(src_layers, dst_layers);
        }
        regions.push_back(vk::ImageCopy{
            vk::ImageSubresourceLayers{src_aspect, m, 0, src_count},
            {},
            vk::ImageSubresourceLayers{dst_aspect, m, 0, dst_count},
            {},
            vk::Extent3D{mip_w, mip_h, depth},
        });
    }
    RecordImageCopy(src, dst, {regions.data(), regions.size()});
}

void Runtime::CopyMip(Image* src, Image* dst, u32 mip, u32 slice) {
    const VideoCore::ImageInfo& src_info = src->info;
    const VideoCore::ImageInfo& dst_info = dst->info;
    const u32 src_dim = src_info.props.is_block ? 2 : 0;
    const u32 dst_dim = dst_info.props.is_block ? 2 : 0;
    ASSERT(mip < dst_info.resources.levels);
    const u32 mip_block_w = std::max(dst_info.size.width >> (mip + dst_dim), 1u);
    const u32 mip_block_h = std::max(dst_info.size.height >> (mip + dst_dim), 1u);
    const u32 mip_block_p = std::max(dst_info.mips_layout[mip].pitch >> dst_dim, 1u);
    ASSERT(src_info.size.width >> src_dim == mip_block_w);
    ASSERT(src_info.size.height >> src_dim == mip_block_h);
    ASSERT(src_info.pitch >> src_dim == mip_block_p);
    if (!BlockSizesMatch(src_info.pixel_format, dst_info.pixel_format)) {
        LOG_WARNING(Render_Vulkan, "Skipping mip copy between block sizes {} and {}.",
                    vk::blockSize(src_info.pixel_format), vk::blockSize(dst_info.pixel_format));
        return;
    }
    const auto [src_layers, dst_layers] = SanitizeCopyLayers(src_info, dst_info, src_info.size.depth);
    const vk::ImageCopy region{
        vk::ImageSubresourceLayers{src->aspect_mask, 0, 0, src_layers},
        {},
        vk::ImageSubresourceLayers{src->aspect_mask, mip, slice, dst_layers},
        {},
        vk::Extent3D{src_info.size.width, src_info.size.height, src_info.size.depth},
    };
    RequireOwnSamples(*dst);
    RequireOwnSamples(*src);
    RecordImageCopy(src, dst, {&region, 1});
}

} // namespace Vulkan
