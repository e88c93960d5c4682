// Image transfers of the runtime. They are built with the texture cache, whose images they move.

#include <algorithm>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

// After vk_common.h, which configures Vulkan-Hpp.
#include <vulkan/vulkan_format_traits.hpp>

namespace Vulkan {

namespace {

using AmdGpu::ImageType;
using VideoCore::Image;
using VideoCore::ImageFlagBits;
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Stencil travels with depth only through draws; transfers here move the depth aspect alone.
vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags aspect) {
    return aspect & ~vk::ImageAspectFlagBits::eStencil;
}

// Goes through ConvertImageType, so cubes, 1D images and multisampled images count as 2D and their
// layers are treated as array layers. A type that function does not list ends in its unreachable
// case here too.
bool Is3D(const VideoCore::ImageInfo& info) {
    return ConvertImageType(info.type) == vk::ImageType::e3D;
}

// A copy moves whole texel blocks, so both sides must have blocks of one byte size; anything
// else is not a copy Vulkan can express.
// Bytes per texel of what a copy moves: image copies leave the stencil aspect out, so a
// depth-stencil format counts its depth aspect alone.
u32 CopiedTexelSize(vk::Format format) {
    switch (format) {
    case vk::Format::eD16UnormS8Uint:
        return 2;
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return 4;
    default:
        // For a compressed format this is the size of a whole block, so an 8-byte BC1 block
        // covering 4x4 texels counts the same as one R16G16B16A16 texel.
        return vk::blockSize(format);
    }
}

// D32SfloatS8Uint and R32Sfloat match, 4 bytes against 4, because the stencil byte is left out.
// D16UnormS8Uint pairs with 2-byte formats in the same way.
bool BlockSizesMatch(vk::Format src, vk::Format dst) {
    return CopiedTexelSize(src) == CopiedTexelSize(dst);
}

} // namespace

// Folds the guest types into the two Vulkan types used here. 1D images become 2D ones, and a cube
// is a 2D image whose faces are layers, so Color3D is the one type whose slices are depth rather
// than layers.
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

// A 3D image has one layer and its slices lie in depth, while a 2D array has depth 1 and its
// slices lie in layers. When the two kinds meet, the 3D side gets 1 and the 2D side gets the
// depth: a 3D source copied at depth 4 into a 2D array gives {1, 4}, and the reverse direction
// gives {4, 1}. Mismatching counts are logged and coerced, not refused.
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
        // Reached when both sides are 3D. The source's own count no longer matters, and the pair
        // returned below is {1, 1}; the caller has to express the slices through the extent's
        // depth.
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
    // Two arrays of different length share their first layers: 6 against 4 copies 4, which keeps
    // the region inside both images.
    const u32 layers = std::min(src_layers, dst_layers);
    return {layers, layers};
}

// The last row of the last slice counts with its used width alone, not the full pitch. For 4-byte
// texels, a width of 100, a row length of 128, 4 rows and one slice this gives 4 * (100 + 128 * 3)
// = 1936 bytes, not 2048. Counting the padding could report hazards, or run past the buffer's end,
// for bytes the copy never touches.
u64 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format pixel_format) {
    const u64 block_size = vk::blockSize(pixel_format);
    const auto block = vk::blockExtent(pixel_format);
    // Vulkan reads a row length or image height of zero as tightly packed, so the copied extent
    // stands in for it.
    const u64 row_length = copy.bufferRowLength ? copy.bufferRowLength : copy.imageExtent.width;
    const u64 height = copy.bufferImageHeight ? copy.bufferImageHeight : copy.imageExtent.height;
    const u64 row_pitch = row_length / block[0];
    const u64 slice_pitch = height / block[1];
    // A partly covered block is still copied whole, hence the rounding up: a width of 10 texels in
    // blocks of 4 takes (10 + 3) / 4 = 3 blocks.
    const u64 width_in_blocks = (copy.imageExtent.width + block[0] - 1) / block[0];
    const u64 height_in_blocks = (copy.imageExtent.height + block[1] - 1) / block[1];
    // Depth slices and array layers follow one another in the buffer at the same slice pitch, so
    // their product is the number of slices. One of the two is normally 1.
    const u64 num_slices =
        u64{copy.imageExtent.depth} * copy.imageSubresource.layerCount;
    // An empty region spans nothing. Without this exit the subtractions of 1 below would wrap
    // around in unsigned arithmetic and give a huge size.
    if (width_in_blocks == 0 || height_in_blocks == 0 || num_slices == 0) {
        return 0;
    }
    // Two slices of 64x64 texels in 8-byte blocks of 4x4, tightly packed, have 16 blocks per row
    // and 16 rows: 8 * (16 + 16 * (15 + 16 * 1)) = 4096 bytes.
    return block_size *
           (width_in_blocks + row_pitch * ((height_in_blocks - 1) + slice_pitch * (num_slices - 1)));
}

// Queues the barriers that bring the image, or just the given subresources, to the wanted layout,
// stage and access. Nothing is recorded yet: on true the caller must call FlushBarriers before the
// command that relies on the layout. False means this call queued nothing; it does not say that
// the queue is empty.
bool Runtime::Transit(Image* image, vk::ImageLayout dst_layout, vk::PipelineStageFlags2 dst_stage,
                      vk::AccessFlags2 dst_access,
                      const VideoCore::SubresourceRange* subres_range) {
    // Most transitions of a draw find the image where the last one left it.
    if (image->backing != nullptr &&
        image->TransitionSettled(dst_layout, dst_access, dst_stage, subres_range)) {
        return false;
    }
    VideoCore::BarrierList barriers;
    image->GetBarriers(barriers, dst_layout, dst_access, dst_stage,
                       subres_range ? std::optional{*subres_range} : std::nullopt);
    if (barriers.empty()) {
        return false;
    }
    // Barriers of one batch are not ordered among themselves, so a transition of an image whose
    // previous one is still queued would race it: record the queued ones first.
    const vk::Image handle = image->GetImage();
    if (std::any_of(image_barriers.begin(), image_barriers.end(),
                    [handle](const vk::ImageMemoryBarrier2& b) { return b.image == handle; })) {
        FlushBarriers();
    }
    image_barriers.insert(image_barriers.end(), barriers.begin(), barriers.end());
    // Whoever kept an earlier HazardSeq value can tell from the change that new barriers have been
    // queued since.
    ++hazard_seq;
    return true;
}

bool Runtime::TransitForTransfer(Image* src, Image* dst, vk::PipelineStageFlags2 stage) {
    // Layout transitions and transfer commands are not allowed inside dynamic rendering, so it
    // ends before anything is queued.
    scheduler.EndRendering();
    // Both results are stored before they are combined. Writing the two calls directly into one ||
    // expression would skip dst's transition whenever src had moved.
    const bool src_moved =
        src != nullptr && Transit(src, Layout::eTransferSrcOptimal, stage, Access::eTransferRead);
    const bool dst_moved = Transit(dst, Layout::eTransferDstOptimal, stage, Access::eTransferWrite);
    return src_moved || dst_moved;
}

// Shared tail of CopyImage and CopyMip. The callers must have settled the backings of both images
// and checked the block sizes, since the handles and layouts used here belong to the current
// backings.
void Runtime::RecordImageCopy(Image* src, Image* dst, std::span<const vk::ImageCopy> regions) {
    if (TransitForTransfer(src, dst, Stage::eCopy)) {
        FlushBarriers();
    }
    CommandRecorder{scheduler}.copyImage(src->GetImage(), vk::ImageLayout::eTransferSrcOptimal,
                                         dst->GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                         regions);
    // The destination now holds the copied contents, so it no longer counts as Dirty. GpuModified
    // is added when the source has it and is not removed otherwise, so a destination that already
    // had the flag keeps it.
    dst->flags &= ~ImageFlagBits::Dirty;
    dst->flags |= src->flags & ImageFlagBits::GpuModified;
}

// Copies the mip levels both images have, from layer 0 on, with one region per level. Differing
// formats are accepted as long as their copied block sizes agree, because the copy moves raw bits
// without converting them. A refused copy returns before either image or its flags are touched.
void Runtime::CopyImage(Image* src, Image* dst) {
    const VideoCore::ImageInfo& src_info = src->info;
    const VideoCore::ImageInfo& dst_info = dst->info;
    if (src_info.pixel_format != dst_info.pixel_format) {
        LOG_DEBUG(Render_Vulkan,
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(src_info.pixel_format), vk::to_string(dst_info.pixel_format));
        if (!BlockSizesMatch(src_info.pixel_format, dst_info.pixel_format)) {
            LOG_WARNING(Render_Vulkan, "Skipping copy between block sizes {} and {}.",
                        CopiedTexelSize(src_info.pixel_format),
                        CopiedTexelSize(dst_info.pixel_format));
            return;
        }
    }
    const u32 base_width = std::min(src_info.size.width, dst_info.size.width);
    const u32 base_height = std::min(src_info.size.height, dst_info.size.height);
    // With a 3D destination its depth sets the number of slices, even if the source is 3D as well;
    // in the other cases the source's depth does.
    const u32 base_depth =
        dst_info.type == ImageType::Color3D ? dst_info.size.depth : src_info.size.depth;
    // The destination's previous contents are not carried into another backing, as the copy is
    // about to replace them. The source passes true because its current contents are what gets
    // copied. Both calls come before the transitions, which act on the current backing.
    SetBackingSamples(dst, dst_info.num_samples, false);
    SetBackingSamples(src, src_info.num_samples, true);

    const vk::ImageAspectFlags src_aspect = src->aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    const vk::ImageAspectFlags dst_aspect = dst->aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    const bool src_3d = Is3D(src_info);
    const bool dst_3d = Is3D(dst_info);
    boost::container::small_vector<vk::ImageCopy, 8> regions;
    const u32 levels = std::min(src_info.resources.levels, dst_info.resources.levels);
    for (u32 m = 0; m < levels; ++m) {
        // Sizes halve per level and stop at 1, as in Vulkan's mip chain: a base width of 5 gives
        // 5, 2, 1, 1.
        const u32 mip_w = std::max(base_width >> m, 1u);
        const u32 mip_h = std::max(base_height >> m, 1u);
        const u32 mip_d = std::max(base_depth >> m, 1u);
        // Asked again for each level because the depth of a 3D image shrinks with the level while
        // array layers do not. A 3D destination of depth 8 takes 8, 4 and 2 source layers at
        // levels 0, 1 and 2.
        const auto [src_layers, dst_layers] = SanitizeCopyLayers(src_info, dst_info, mip_d);
        u32 src_count = 1;
        u32 dst_count = 1;
        u32 depth = 1;
        // Between a 2D and a 3D image Vulkan wants the layer count on the 2D side to equal the
        // extent's depth, with a layer count of 1 on the 3D side. Two 3D images keep both counts
        // at 1 and use depth alone; two arrays use layers with depth 1.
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

// Copies level 0 of src into level `mip` of dst, starting at array layer `slice`. The source is a
// separate image exactly as large as that level, which the asserts check in blocks, so an
// uncompressed image can stand for the blocks of a compressed one.
void Runtime::CopyMip(Image* src, Image* dst, u32 mip, u32 slice) {
    const VideoCore::ImageInfo& src_info = src->info;
    const VideoCore::ImageInfo& dst_info = dst->info;
    // Shifting by 2 turns texels into 4x4 blocks. For a block-compressed dst 256 wide, mip 2 is
    // 256 >> (2 + 2) = 16 blocks wide, which an uncompressed src of 16 texels matches.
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
    // The extent is in texels of the source, as Vulkan defines it for copies between compressed
    // and uncompressed formats. A 16x16 uncompressed source therefore fills 16x16 blocks of a
    // compressed level.
    const vk::ImageCopy region{
        vk::ImageSubresourceLayers{src->aspect_mask, 0, 0, src_layers},
        {},
        vk::ImageSubresourceLayers{src->aspect_mask, mip, slice, dst_layers},
        {},
        vk::Extent3D{src_info.size.width, src_info.size.height, src_info.size.depth},
    };
    // Unlike in CopyImage, dst keeps its contents through a change of backing: this copy
    // overwrites part of one level, and the rest of the image must survive.
    SetBackingSamples(dst, dst_info.num_samples, true);
    SetBackingSamples(src, src_info.num_samples, true);
    RecordImageCopy(src, dst, {&region, 1});
}

VideoCore::BlitHelper& Runtime::GetBlitHelper() {
    if (!blit_helper) {
        // The deleter is supplied here, where BlitHelper is a complete type. The header only
        // declares the class, so the pointer's type names a plain function pointer instead of the
        // default deleter, which would need the full definition there.
        blit_helper = {new VideoCore::BlitHelper{instance, scheduler},
                       [](VideoCore::BlitHelper* helper) { delete helper; }};
    }
    return *blit_helper;
}

void Runtime::SetBackingSamples(Image* image, u32 num_samples, bool copy_backing) {
    // Callers ask for the guest's sample count before a transfer, usually finding it current
    // already. This exit also lets depth images pass, since the assert below is reached just when
    // the backing really has to change.
    if (image->backing == nullptr || image->backing->num_samples == num_samples) {
        return;
    }
    // The image is about to stand for a different Vulkan image, so anything remembered against the
    // old HazardSeq value has to be looked at again.
    ++hazard_seq;
    ASSERT_MSG(!image->info.props.is_depth, "Swapping samples is only valid for color images");
    Image::BackingImage* const old_backing = image->backing;
    Image::BackingImage* new_backing = nullptr;
    // An image keeps its backings once made, keyed by sample count, so switching back to an
    // earlier count reuses that Vulkan image instead of allocating another.
    for (Image::BackingImage& candidate : image->backing_images) {
        if (candidate.num_samples == num_samples) {
            new_backing = &candidate;
            break;
        }
    }
    if (new_backing == nullptr) {
        // Starts from the old backing's creation parameters, so the new one has the same format,
        // size and usage and differs in its sample count alone.
        vk::ImageCreateInfo image_ci = old_backing->image.CreateInfo();
        image_ci.samples = num_samples == 1
                               ? vk::SampleCountFlagBits::e1
                               : LiverpoolToVK::NumSamples(num_samples, image->supported_samples);
        // Both new_backing and image->backing are plain pointers to backings, so the list must not
        // move its elements when it grows.
        new_backing = &image->backing_images.emplace_back();
        // Stores the count that was asked for, not the one the device granted. The search above
        // compares against the request, so it finds this backing again even when the Vulkan image
        // has fewer samples.
        new_backing->num_samples = num_samples;
        new_backing->image.Create(instance.GetAllocator(), image_ci);
        const VideoCore::ImageInfo& info = image->info;
        SetObjectName(instance.GetDevice(), new_backing->image.Handle(),
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)",
                      info.size.width, info.size.height, info.size.depth,
                      AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                      info.guest_address, info.guest_size, info.resources.layers,
                      info.resources.levels, num_samples);
    }
    // Without copy_backing the switch is just a change of pointer: a new backing has undefined
    // contents and a reused one has whatever it last held. The caller must then overwrite what it
    // needs.
    if (copy_backing) {
        scheduler.EndRendering();
        const VideoCore::ImageInfo& info = image->info;
        // The barrier and the draw below cover one level and one layer, so a larger image would
        // lose the rest of its contents.
        ASSERT(info.resources.levels == 1 && info.resources.layers == 1);
        // Transit acts on image->backing, which still is the old backing here. This is why the
        // pointer is replaced at the very end of the method.
        Transit(image, Layout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                Access::eShaderRead);
        // The new backing is not current yet, so Transit cannot move it and its barrier is built
        // by hand. Starting from eUndefined discards the old contents, which the draw replaces;
        // the wide source scope waits for any earlier use of a reused backing.
        image_barriers.push_back(vk::ImageMemoryBarrier2{
            Stage::eAllCommands, Access::eMemoryRead | Access::eMemoryWrite,
            Stage::eColorAttachmentOutput,
            Access::eColorAttachmentRead | Access::eColorAttachmentWrite, Layout::eUndefined,
            Layout::eColorAttachmentOptimal, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
            new_backing->image.Handle(),
            vk::ImageSubresourceRange{image->aspect_mask, 0, 1, 0, info.resources.layers}});
        FlushBarriers();
        // The draw runs at the sample counts the Vulkan images have, which are below the keys
        // when the device lacks a count; its pipeline must match the image it draws into.
        const vk::ImageCreateInfo& new_ci = new_backing->image.CreateInfo();
        const vk::ImageCreateInfo& old_ci = old_backing->image.CreateInfo();
        GetBlitHelper().CopyBetweenMsImages(
            info.size.width, info.size.height, static_cast<u32>(new_ci.samples), new_ci.format,
            old_ci.samples != vk::SampleCountFlagBits::e1, old_backing->image.Handle(),
            new_backing->image.Handle());
        // Since the barrier bypassed Transit, the tracked state has to be set to match it.
        // Otherwise the next transition would start from a wrong layout.
        new_backing->state = {Stage::eColorAttachmentOutput,
                              Access::eColorAttachmentRead | Access::eColorAttachmentWrite,
                              Layout::eColorAttachmentOptimal};
    }
    image->backing = new_backing;
}

// Moves dst to the transfer layout and checks each source range against pending writes; reads do
// not conflict with reads, hence the false. One flush then serves the image transitions and the
// buffer hazards together.
void Runtime::UploadImage(Image* dst, const VideoCore::Buffer* src,
                          std::span<const vk::BufferImageCopy> upload_copies) {
    AssertCpRecordingLane();
    SetBackingSamples(dst, dst->info.num_samples, false);
    bool needs_flush = TransitForTransfer(nullptr, dst, Stage::eCopy);
    for (const vk::BufferImageCopy& copy : upload_copies) {
        needs_flush |= IsBufferAccessed(
            src, copy.bufferOffset, BufferImageCopySize(copy, dst->info.pixel_format), false);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    CommandRecorder{scheduler}.copyBufferToImage(src->Handle(), dst->GetImage(),
                                                 Layout::eTransferDstOptimal, upload_copies);
    // Registered after the flush, since a flush starts the tracking afresh and would forget these
    // reads. A later write to the same bytes then finds them and waits for the copy.
    for (const vk::BufferImageCopy& copy : upload_copies) {
        AccessBuffer(src, copy.bufferOffset, BufferImageCopySize(copy, dst->info.pixel_format),
                     Stage::eCopy, Access::eTransferRead);
    }
    dst->flags &= ~ImageFlagBits::Dirty;
    // Sampled textures of several subresources are read next by shaders; queue their move now
    // so it joins the next flush.
    const bool sampled_only = !dst->usage.storage && !dst->usage.render_target &&
                              !dst->usage.depth_target && !dst->binding.is_target &&
                              !dst->binding.force_general && !dst->info.props.is_depth;
    // An image with one level and one layer gives 1 and stays in the transfer layout until
    // something moves it; one level with 6 layers gives 6 and is queued here. No flush follows, so
    // the barrier waits in the queue.
    if (sampled_only && dst->info.resources.levels * dst->info.resources.layers > 1) {
        Transit(dst, Layout::eShaderReadOnlyOptimal, Stage::eAllCommands, Access::eShaderRead);
    }
}

// The mirror of UploadImage, with the buffer as the side that is written. The ranges are therefore
// checked against pending reads as well as writes, and are registered afterwards as transfer
// writes so that later readers wait for them.
void Runtime::DownloadImage(Image* src, const VideoCore::Buffer* dst,
                            std::span<const vk::BufferImageCopy> download_copies) {
    AssertCpRecordingLane();
    SetBackingSamples(src, src->info.num_samples, true);
    // TransitForTransfer needs a destination image and there is none here, so ending the rendering
    // and moving src are done separately.
    scheduler.EndRendering();
    bool needs_flush =
        Transit(src, Layout::eTransferSrcOptimal, Stage::eCopy, Access::eTransferRead);
    for (const vk::BufferImageCopy& copy : download_copies) {
        needs_flush |= IsBufferAccessed(
            dst, copy.bufferOffset, BufferImageCopySize(copy, src->info.pixel_format), true);
    }
    if (needs_flush) {
        FlushBarriers();
    }
    CommandRecorder{scheduler}.copyImageToBuffer(src->GetImage(), Layout::eTransferSrcOptimal,
                                                 dst->Handle(), download_copies);
    for (const vk::BufferImageCopy& copy : download_copies) {
        AccessBuffer(dst, copy.bufferOffset, BufferImageCopySize(copy, src->info.pixel_format),
                     Stage::eCopy, Access::eTransferWrite);
    }
}

void Runtime::CopyImageWithBuffer(Image* src, Image* dst, const VideoCore::Buffer* buffer,
                                  u64 offset) {
    AssertCpRecordingLane();
    const VideoCore::ImageInfo& src_info = src->info;
    const VideoCore::ImageInfo& dst_info = dst->info;
    // The two shapes come from guest surfaces that alias each other, so they need not agree:
    // the copy takes level 0 of the layers and area both images hold.
    const u32 layers = std::min(src_info.resources.layers, dst_info.resources.layers);
    if (std::min(src_info.resources.levels, dst_info.resources.levels) != 1 ||
        src_info.resources.layers != dst_info.resources.layers) {
        LOG_WARNING(Render_Vulkan,
                    "Copying level 0 of {} layers between images of {} and {} levels, {} and {} "
                    "layers",
                    layers, src_info.resources.levels, dst_info.resources.levels,
                    src_info.resources.layers, dst_info.resources.layers);
    }
    // The zero row length and image height pack the texels tightly in the buffer, so the same
    // region describes both the write into it and the read out of it.
    vk::BufferImageCopy region{
        offset,
        0,
        0,
        {WithoutStencil(src->aspect_mask), 0, 0, layers},
        {},
        {std::min(src_info.size.width, dst_info.size.width),
         std::min(src_info.size.height, dst_info.size.height),
         std::min(src_info.size.depth, dst_info.size.depth)},
    };
    const u64 copy_size = BufferImageCopySize(region, src_info.pixel_format);
    // The offset is compared first so that the subtraction cannot wrap. With a buffer of 128 bytes
    // and an offset of 96, 32 bytes remain and a copy of 40 is refused. Refusing happens before
    // any backing, layout or flag has changed.
    if (offset > buffer->SizeBytes() || copy_size > buffer->SizeBytes() - offset) {
        LOG_ERROR(Render_Vulkan, "Refusing a copy of {} bytes through a buffer of {} at {}",
                  copy_size, buffer->SizeBytes(), offset);
        return;
    }
    SetBackingSamples(dst, dst_info.num_samples, false);
    SetBackingSamples(src, src_info.num_samples, true);
    bool needs_flush = TransitForTransfer(src, dst, Stage::eCopy);
    needs_flush |= IsBufferAccessed(buffer, offset, copy_size, false);
    if (needs_flush) {
        FlushBarriers();
    }
    const CommandRecorder rec{scheduler};
    rec.copyImageToBuffer(src->GetImage(), Layout::eTransferSrcOptimal, buffer->Handle(),
                          std::span{&region, 1});
    // The second copy reads the bytes the first one writes, so it has to wait for them to be
    // available. The barrier is recorded directly between the two commands, as it concerns this
    // pair alone.
    const vk::MemoryBarrier2 staged{Stage::eCopy, Access::eTransferWrite, Stage::eCopy,
                                    Access::eTransferRead};
    rec.pipelineBarrier2(vk::DependencyInfo{vk::DependencyFlagBits::eByRegion, staged});
    // The same region is used for the way back, and only the aspect differs. This is how colour
    // bits end up in a depth image, or the reverse: the buffer holds plain bytes with no aspect of
    // their own.
    region.imageSubresource.aspectMask = WithoutStencil(dst->aspect_mask);
    rec.copyBufferToImage(buffer->Handle(), dst->GetImage(), Layout::eTransferDstOptimal,
                          std::span{&region, 1});
    dst->flags = (dst->flags | (src->flags & ImageFlagBits::GpuModified)) & ~ImageFlagBits::Dirty;
}

// Picks a way to carry contents between surfaces that may differ in aspect: a direct image copy, a
// detour through a staging buffer, or a draw when a single-sampled source goes to a multisampled
// depth image.
void Runtime::CopyColorAndDepth(Image* src, Image* dst) {
    AssertCpRecordingLane();
    const u32 src_samples = src->info.num_samples;
    const u32 dst_samples = dst->info.num_samples;
    const bool src_depth = src->info.props.is_depth;
    const bool dst_depth = dst->info.props.is_depth;
    if (src_samples == 1 && dst_samples == 1) {
        // Maintenance8 permits image copies between colour and depth aspects. Without it, a direct
        // copy is possible just when both sides are depth or neither is.
        if (instance.IsMaintenance8Supported() || src_depth == dst_depth) {
            CopyImage(src, dst);
            return;
        }
        // The staging area is at least the usual size and always big enough for the copy.
        const vk::BufferImageCopy region{
            0, 0, 0, {WithoutStencil(src->aspect_mask), 0, 0, src->info.resources.layers}, {},
            {src->info.size.width, src->info.size.height, src->info.size.depth}};
        // A 4096x4096 image of 4-byte texels needs 64 MiB and asks for the 128 MiB minimum; one of
        // 8192x8192 needs 256 MiB and asks for just that.
        const u64 size =
            std::max(COPY_BUFFER_SIZE, BufferImageCopySize(region, src->info.pixel_format));
        const StagingBufferRef staging =
            staging_pool.Request(size, VideoCore::MemoryType::DeviceLocal, 0, false, false);
        CopyImageWithBuffer(src, dst, staging.buffer, staging.offset);
        return;
    }
    // The destination has more than one sample here, as pairs of single-sampled images have
    // returned above. An image copy needs equal sample counts on both sides, so the source is
    // sampled by a draw that writes depth instead.
    if (src_samples == 1 && dst_depth) {
        const bool src_moved = Transit(src, Layout::eShaderReadOnlyOptimal,
                                       Stage::eFragmentShader, Access::eShaderRead);
        // Depth can be tested and written before or after the fragment shader, so the barrier has
        // to name both test stages.
        const bool dst_moved = Transit(
            dst, Layout::eDepthStencilAttachmentOptimal,
            Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
            Access::eDepthStencilAttachmentWrite);
        if (src_moved || dst_moved) {
            FlushBarriers();
        }
        GetBlitHelper().ReinterpretColorAsMsDepth(
            dst->info.size.width, dst->info.size.height, dst_samples, src->info.pixel_format,
            dst->info.pixel_format, src->GetImage(), dst->GetImage());
        return;
    }
    LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
}

// Copies level 0 of the layers in sub_range to the same layers of dst. It works on the backings as
// they are, so the caller must bring images whose sample counts agree, as vkCmdCopyImage requires.
void Runtime::CopyDepthStencil(Image* src, Image* dst,
                               const VideoCore::SubresourceRange& sub_range) {
    AssertCpRecordingLane();
    if (TransitForTransfer(src, dst, Stage::eCopy)) {
        FlushBarriers();
    }
    // Keeps the aspects both images have. Stencil is thus copied along with depth when both
    // formats carry it, while D32SfloatS8Uint into D32Sfloat copies depth alone.
    const vk::ImageAspectFlags aspect = src->aspect_mask & dst->aspect_mask;
    const vk::ImageSubresourceLayers layers{aspect, 0, sub_range.base.layer,
                                            sub_range.extent.layers};
    // Both images must hold the copied area, so it is the smaller of the two.
    const vk::ImageCopy region{
        layers,
        {},
        layers,
        {},
        {std::min(src->info.size.width, dst->info.size.width),
         std::min(src->info.size.height, dst->info.size.height), 1},
    };
    CommandRecorder{scheduler}.copyImage(src->GetImage(), Layout::eTransferSrcOptimal,
                                         dst->GetImage(), Layout::eTransferDstOptimal,
                                         std::span{&region, 1});
    // Marks dst as GpuModified whatever the source's flags say, unlike RecordImageCopy, which
    // passes on the source's flag.
    dst->flags = (dst->flags & ~ImageFlagBits::Dirty) | ImageFlagBits::GpuModified;
}

// Brings the colour contents of level 0 of src into a single-sampled dst. The source must already
// have a backing, since its sample count is read from there.
void Runtime::ResolveImage(Image* src, Image* dst, const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    AssertCpRecordingLane();
    // A resolve must write to a single-sampled image, so dst switches to its one-sample backing.
    // Its old contents are not carried over.
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // Asks the Vulkan image instead of the guest's sample count: the device may have granted fewer
    // samples, and resolving a source with one sample is invalid. Such a source is copied plainly
    // instead.
    const bool resolve =
        src->backing->image.CreateInfo().samples != vk::SampleCountFlagBits::e1;
    // The barrier's stage has to be that of the command which follows, or that command would not
    // wait for the transition.
    if (TransitForTransfer(src, dst, resolve ? Stage::eResolve : Stage::eCopy)) {
        FlushBarriers();
    }
    const auto [src_layers, dst_layers] = SanitizeCopyLayers(src->info, dst->info, 1);
    const vk::ImageSubresourceLayers src_subresource{vk::ImageAspectFlagBits::eColor, 0,
                                                     src_range.base.layer, src_layers};
    const vk::ImageSubresourceLayers dst_subresource{vk::ImageAspectFlagBits::eColor, 0,
                                                     dst_range.base.layer, dst_layers};
    // The smaller of the two sizes keeps the region inside both images.
    const vk::Extent3D extent{std::min(src->info.size.width, dst->info.size.width),
                              std::min(src->info.size.height, dst->info.size.height), 1};
    const CommandRecorder rec{scheduler};
    if (resolve) {
        const vk::ImageResolve region{src_subresource, {}, dst_subresource, {}, extent};
        rec.resolveImage(src->GetImage(), Layout::eTransferSrcOptimal, dst->GetImage(),
                         Layout::eTransferDstOptimal, std::span{&region, 1});
    } else {
        const vk::ImageCopy region{src_subresource, {}, dst_subresource, {}, extent};
        rec.copyImage(src->GetImage(), Layout::eTransferSrcOptimal, dst->GetImage(),
                      Layout::eTransferDstOptimal, std::span{&region, 1});
    }
    dst->flags = (dst->flags & ~ImageFlagBits::Dirty) | ImageFlagBits::GpuModified;
}

// Clears the given levels and layers of a colour image with a transfer command. The clear value
// must have been filled in as a colour, because its colour member is what gets read.
void Runtime::ClearImage(Image* dst, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& clear_value) {
    AssertCpRecordingLane();
    scheduler.EndRendering();
    // Passing the range moves just the subresources that are cleared; the others are left in
    // whatever layout they are in.
    if (Transit(dst, Layout::eTransferDstOptimal, Stage::eClear, Access::eTransferWrite,
                &range)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange subresource{vk::ImageAspectFlagBits::eColor,
                                                range.base.level, range.extent.levels,
                                                range.base.layer, range.extent.layers};
    CommandRecorder{scheduler}.clearColorImage(dst->GetImage(), Layout::eTransferDstOptimal,
                                               clear_value.color, std::span{&subresource, 1});
    dst->flags = (dst->flags & ~ImageFlagBits::Dirty) | ImageFlagBits::GpuModified;
}

} // namespace Vulkan
