// Image lookup: the perfect-match fast path, reconciliation with overlapping cached images, and
// creation of new images.

#include <algorithm>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

using BindingType = TextureCache::BindingType;

// Address, guest byte size and extent must all agree first. With exact_fmt only the same pixel
// format passes; without it, a format that IsVulkanFormatCompatible accepts passes too. Mip and
// layer counts are not compared directly: they can only make a difference here through guest_size.
bool IsPerfectMatch(const ImageInfo& cached, const ImageInfo& requested, bool exact_fmt) {
    if (cached.guest_address != requested.guest_address ||
        cached.guest_size != requested.guest_size || !(cached.size == requested.size)) {
        return false;
    }
    const bool format_ok = exact_fmt
                               ? cached.pixel_format == requested.pixel_format
                               : (cached.pixel_format == requested.pixel_format ||
                                  IsVulkanFormatCompatible(cached.pixel_format,
                                                           requested.pixel_format));
    if (!format_ok) {
        return false;
    }
    // The sizes are already known to be equal, so testing the request is enough. A 1x1x1 image
    // holds a single texel whichever type describes it, so a differing type does not rule out
    // reuse.
    const bool unit_extent =
        requested.size.width == 1 && requested.size.height == 1 && requested.size.depth == 1;
    return cached.type == requested.type || unit_extent;
}

// Samples multiply the bits, so a 32-bit format with 4 samples gives 128, the same as a 128-bit
// format with one sample. ResolveOverlap treats two images at one address as unrelated when this
// value differs.
u32 BlockSize(const ImageInfo& info) {
    return info.num_bits * info.num_samples;
}

} // namespace

// The written flag matters beyond the view: ResolveDepthOverlap replaces a cached depth image for
// a Storage request, but lets a Texture request that needs no more resources read the depth image
// as it is.
TextureCache::ImageDesc::ImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& desc)
    : info{image, desc}, view_info{image, desc},
      type{desc.is_written ? BindingType::Storage : BindingType::Texture} {}

TextureCache::ImageDesc::ImageDesc(const AmdGpu::ColorBuffer& buffer,
                                   AmdGpu::Liverpool::CbDbExtent hint)
    : info{buffer, hint}, view_info{buffer}, type{BindingType::RenderTarget} {}

TextureCache::ImageDesc::ImageDesc(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                                   AmdGpu::DepthControl control, VAddr htile_address,
                                   AmdGpu::Liverpool::CbDbExtent hint, bool write_buffer)
    : info{buffer, view.NumSlices(), htile_address, hint, write_buffer},
      view_info{buffer, view, control}, type{BindingType::DepthTarget} {}

// Only the image is described here; view_info keeps its default state, as the attribute group
// supplies no view of its own.
TextureCache::ImageDesc::ImageDesc(const Libraries::VideoOut::BufferAttributeGroup& group,
                                   VAddr cpu_address)
    : info{group, cpu_address}, type{BindingType::VideoOut} {}

// The age is counted in scheduler ticks, whatever the constant's name suggests, and must exceed
// the limit: an image exactly NumFramesBeforeRemoval ticks old is still kept. FindImage stamps
// tick_accessed_last on each image it returns, so recently requested images survive an overlap
// that would otherwise free them.
bool TextureCache::SafeToDelete(const Image& image) const {
    return scheduler.CurrentTick() - image.tick_accessed_last > NumFramesBeforeRemoval;
}

// Tries a perfect match at the same address first, then folds each overlapping cached image into
// one result through ResolveOverlap, and creates an image when neither yields a usable one. The
// guest address must not be zero. The desc is also an output: when the result is a subresource of
// a larger image, the base level and layer of its view are rewritten, so callers must build the
// view after this call.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_fmt) {
    const ImageInfo& info = desc.info;
    ASSERT(info.guest_address != 0);
    // Held until return, because the resolve steps below insert, register and free images, and the
    // registration code takes no lock itself.
    std::unique_lock lock{mutex};

    ImageId image_id{};
    if (const auto it = image_address_index.find(info.guest_address);
        it != image_address_index.end()) {
        // Several images may share an address, for instance after an exact_fmt request created a
        // second one beside a compatible image. The loop does not stop at a hit, so the match
        // registered last wins.
        for (const ImageId candidate : it->second) {
            if (IsPerfectMatch(slot_images[candidate].info, info, exact_fmt)) {
                image_id = candidate;
            }
        }
    }

    boost::container::small_vector<ImageId, 16> image_ids;
    if (!image_id) {
        // The ids are gathered before anything is resolved, since ResolveOverlap registers and
        // frees images and so changes the page lists that this walk reads.
        ForEachImageInRegion(info.guest_address, info.guest_size,
                             [&](ImageId id, Image&) { image_ids.push_back(id); });
    }

    s32 view_mip = -1;
    s32 view_slice = -1;
    if (!image_id) {
        // Each step sees the outcome of the previous one: once an image is chosen, its info
        // replaces the request as the description that the next overlap is compared with. A later,
        // smaller image can thus be copied into the merged one.
        for (const ImageId cache_id : image_ids) {
            view_mip = -1;
            view_slice = -1;
            // Copied: resolution may insert images, which moves the slot vector.
            const ImageInfo merged_info = image_id ? slot_images[image_id].info : info;
            const OverlapResult result = ResolveOverlap(merged_info, desc.type, cache_id, image_id);
            // An empty result means that this candidate contributed nothing, and an image chosen
            // by an earlier step stays in place.
            if (result.image) {
                image_id = result.image;
                view_mip = result.mip;
                view_slice = result.slice;
            }
        }
    }

    bool created = false;
    if (image_id) {
        const Image& resolved = slot_images[image_id];
        // The resolved image is only passed over, not freed: it stays cached for requests that
        // accept its format, while an image of the exact format is created next to it.
        if (exact_fmt && resolved.info.pixel_format != info.pixel_format) {
            // An image with fewer mips or layers than requested cannot back the view, so it is
            // given up and a full one is created from the request below.
            image_id = {};
        } else if (resolved.info.resources < info.resources) {
            FreeReplacedImage(image_id);
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            image_id = {};
        }
    }
    if (!image_id) {
        // CreateImage only fills the slot. RegisterImage is what makes the image reachable through
        // the page table and the address index, so the two belong together.
        image_id = CreateImage(info);
        RegisterImage(image_id);
        created = true;
        if (info.props.is_tiled) {
            ReportTiledLayout(info);
        }
    }

    // The reference is taken only now because CreateImage may have moved the slot vector.
    Image& image = slot_images[image_id];
    image.tick_accessed_last = scheduler.CurrentTick();
    TouchImage(image);

    // A created image has exactly the requested layout, so its view needs no shift. For a reused
    // one, a request found to be mip 2, slice 3 of a larger image gets base level 2 and base layer
    // 3. Values of -1 (no subresource) and 0 leave the descriptor's own base untouched.
    if (!created) {
        if (view_mip > 0) {
            desc.view_info.range.base.level = static_cast<u32>(view_mip);
        }
        if (view_slice > 0) {
            desc.view_info.range.base.layer = static_cast<u32>(view_slice);
        }
    }
    return image_id;
}

// Logs an image only if at least one of the four layout conditions holds; all others return
// without output. FindImage calls it just for newly created tiled images, so cache hits add no
// lines.
void TextureCache::ReportTiledLayout(const ImageInfo& info) {
    const auto micro_mode = AmdGpu::GetMicroTileMode(info.tile_mode);
    const u32 thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    // Only the combination counts: a display micro tile mode with fewer bits per element, or 128
    // bits in another mode, is not reported for this reason.
    const bool display128 = micro_mode == AmdGpu::MicroTileMode::Display && info.num_bits == 128;
    const bool small_mips = info.micro_tiled_mips != 0;
    const bool thick_array = thickness > 1 && info.resources.layers > 1;
    const bool block_array = info.props.is_block && info.resources.layers > 1;
    if (!display128 && !small_mips && !thick_array && !block_array) {
        return;
    }
    LOG_INFO(Render_Vulkan,
             "TEXLAYOUT {:x}+{:x} {}x{}x{} layers {} mips {} {} bits {} tile {} array {} micro {} "
             "micro_mips {:x} changed by #5196: {}{}{}",
             info.guest_address, info.guest_size, info.size.width, info.size.height,
             info.size.depth, info.resources.layers, info.resources.levels,
             vk::to_string(info.pixel_format), info.num_bits, static_cast<u32>(info.tile_mode),
             static_cast<u32>(info.array_mode), static_cast<u32>(micro_mode),
             info.micro_tiled_mips, display128 ? "display128 " : "",
             small_mips ? "small_mips " : "", thick_array ? "thick_array" : "");
}

// Decides what one cached image means for the request. The cases are split by start address:
// equal, cached starting lower (the request may be a subresource of it), and cached starting
// higher (it may be a subresource of the request). The result names the image to go on with, plus
// mip and slice when the request lies inside it; -1 stands for no subresource. The cached image
// may be freed on the way, so its id must not be used afterwards unless it is returned.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& image_info,
                                                         BindingType binding,
                                                         ImageId cache_image_id,
                                                         ImageId merged_image_id) {
    // Returned when the candidate adds nothing: the caller goes on with the image merged so far,
    // which may be none.
    const OverlapResult keep{merged_image_id, -1, -1};
    // Copied: the steps below may insert images, which moves the slot vector.
    const ImageInfo cached = slot_images[cache_image_id].info;

    if (image_info.guest_address == cached.guest_address) {
        // Texel blocks of another shape or size cannot share storage: a 64-bit image and a 32-bit
        // single-sample one at the same address are different data. The cached one is dropped only
        // once it has gone unused long enough, since the guest may alternate between the two.
        if (!(image_info.BlockDim() == cached.BlockDim()) ||
            BlockSize(image_info) != BlockSize(cached)) {
            if (SafeToDelete(slot_images[cache_image_id])) {
                FreeReplacedImage(cache_image_id);
            }
            return keep;
        }
        // Depth is settled before the color rules below. An empty id means that neither side is
        // depth, and only then does the comparison continue.
        if (const ImageId depth_id = ResolveDepthOverlap(image_info, binding, cache_image_id)) {
            return {depth_id, -1, -1};
        }
        // A block-compressed request cannot reuse an uncompressed image even though the block
        // dimensions and bits agree, so a new image is made and the old content copied into it.
        if (image_info.props.is_block && !cached.props.is_block) {
            return {ExpandImage(image_info, cache_image_id), -1, -1};
        }
        // What falls through the branches below reuses the cached image.
        if (image_info.guest_size == cached.guest_size) {
            // Equal bytes do not make equal images when a 3D type is involved, because depth
            // slices and array layers are different things to Vulkan. The image is rebuilt with
            // the requested type.
            if (image_info.type == AmdGpu::ImageType::Color3D ||
                cached.type == AmdGpu::ImageType::Color3D) {
                return {ExpandImage(image_info, cache_image_id), -1, -1};
            }
        } else {
            // Covers two descriptions that differ only in power-of-two padding: same tile mode,
            // extent and pitch, and a default SubresourceExtent on both sides. Their guest sizes
            // differ, yet the texels are laid out alike, so the cached image is reused.
            const bool pow2_padding_only =
                image_info.props.is_pow2 != cached.props.is_pow2 &&
                image_info.tile_mode == cached.tile_mode && image_info.size == cached.size &&
                image_info.pitch == cached.pitch && image_info.resources == SubresourceExtent{} &&
                cached.resources == SubresourceExtent{};
            if (image_info.pixel_format != cached.pixel_format ||
                cached.guest_size >= image_info.guest_size || pow2_padding_only) {
                // Reused below.
            } else if (image_info.type == cached.type && image_info.resources > cached.resources) {
                return {ExpandImage(image_info, cache_image_id), -1, -1};
            } else if (image_info.tile_mode != cached.tile_mode) {
                // Another tile mode orders the same bytes differently, so the old texels are of no
                // use to the request and nothing is copied.
                if (SafeToDelete(slot_images[cache_image_id])) {
                    FreeReplacedImage(cache_image_id);
                }
                return keep;
            } else {
                // Neither contains the other: the newer description, which the guest uses now,
                // replaces the cached image, as one of another tile mode does.
                if (AmdGpu::DescriptorFaultCount(AmdGpu::DescriptorFault::ImageOverlap) == 0) {
                    LogUnresolvableOverlap(slot_images[cache_image_id], image_info,
                                           merged_image_id, binding);
                }
                AmdGpu::ReportDescriptorFault(
                    AmdGpu::DescriptorFault::ImageOverlap,
                    fmt::format("address {:#x}, {} bytes over {}", image_info.guest_address,
                                image_info.guest_size, cached.guest_size));
                if (SafeToDelete(slot_images[cache_image_id])) {
                    FreeReplacedImage(cache_image_id);
                }
                return keep;
            }
        }
        // An image merged by an earlier step takes precedence over this candidate, and it is that
        // image's format which must suit the request.
        const ImageId result_id = merged_image_id ? merged_image_id : cache_image_id;
        if (IsVulkanFormatCompatible(slot_images[result_id].info.pixel_format,
                                     image_info.pixel_format)) {
            return {result_id, -1, -1};
        }
        // With an empty id the caller keeps what it had, or creates a new image if it had nothing.
        return {ImageId{}, -1, -1};
    }

    if (cached.guest_address < image_info.guest_address) {
        // The request starts inside the cached image, so it is looked up as one of its mips and
        // then as a slice of that mip. Both must be found, and the view is then shifted to them in
        // FindImage.
        const s32 mip = image_info.MipOf(cached);
        if (mip >= 0) {
            const s32 slice = image_info.SliceOf(cached, mip);
            if (slice >= 0) {
                return {cache_image_id, mip, slice};
            }
        }
        if (SafeToDelete(slot_images[cache_image_id])) {
            FreeReplacedImage(cache_image_id);
        }
        return {ImageId{}, -1, -1};
    }

    // The roles are reversed: here the cached image is looked up as a mip and slice of the
    // request. Without such a place it is merely a neighbour sharing memory and is left alone.
    const s32 mip = cached.MipOf(image_info);
    const s32 slice = mip >= 0 ? cached.SliceOf(image_info, mip) : -1;
    if (mip < 0 || slice < 0) {
        return keep;
    }
    Image& cache_image = slot_images[cache_image_id];
    // A subresource currently bound as a target is about to disappear under the larger image. The
    // rebind flag and the generation bump make the binding be looked up again, and the merged
    // image inherits the target mark.
    if (cache_image.binding.is_target) {
        cache_image.binding.needs_rebind = 1;
        BumpGeneration();
        if (merged_image_id) {
            GetImage(merged_image_id).binding.is_target = 1;
        }
        FreeReplacedImage(cache_image_id);
        return keep;
    }
    // There is no larger image yet to copy into, so the small one stays cached with its content.
    if (!merged_image_id) {
        return keep;
    }
    // The content moves into its place in the merged image before the small image is freed; the
    // other order would lose it.
    runtime.CopyMip(&cache_image, &slot_images[merged_image_id], static_cast<u32>(mip),
                    static_cast<u32>(slice));
    FreeImage(cache_image_id);
    return keep;
}

// Returns an empty id when neither side is depth, the cached id when it can serve as it is, or a
// new image that has taken over the cached content. In the last case the cached image has been
// freed.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding,
                                          ImageId cache_image_id) {
    const ImageInfo cached = slot_images[cache_image_id].info;
    const bool request_depth = requested_info.props.is_depth;
    const bool cached_depth = cached.props.is_depth;
    if (!request_depth && !cached_depth) {
        return {};
    }
    // Too few mips or layers force a new image whatever the binding; the switch below matters only
    // when the extent suffices.
    const bool grow = cached.resources < requested_info.resources;
    if (binding == BindingType::RenderTarget) {
        ASSERT(!request_depth);
    }
    bool recreate = grow;
    if (!grow) {
        switch (binding) {
        case BindingType::Texture:
            // A depth request needs a depth image, but a color request may sample a cached depth
            // image directly.
            recreate = request_depth && !cached_depth;
            break;
        case BindingType::Storage:
        case BindingType::RenderTarget:
            recreate = cached_depth;
            break;
        case BindingType::DepthTarget:
            // A depth target is reused only when both the stencil presence and the bit count
            // agree. A cached 32-bit depth image without stencil is replaced when the request is
            // 16-bit or brings a stencil.
            recreate = !(cached_depth && cached.props.has_stencil == requested_info.props.has_stencil &&
                         cached.num_bits == requested_info.num_bits);
            break;
        case BindingType::VideoOut:
            recreate = false;
            break;
        }
    }
    if (!recreate) {
        return cache_image_id;
    }

    ImageInfo info = requested_info;
    // Keeping the larger extent avoids shrinking the image when the depth request names fewer
    // levels or layers than are cached. The sizes depend on it and must be recomputed by
    // UpdateSize.
    info.resources = std::max(requested_info.resources, cached.resources);
    if (!info.UpdateSize()) {
        // Together the two would not fit the 32-bit layout; the request alone does.
        info = requested_info;
    }
    const ImageId new_id = CreateImage(info);
    RegisterImage(new_id);
    // Both references are taken after CreateImage, whose insertion may move the slots.
    Image& new_image = slot_images[new_id];
    Image& cache_image = slot_images[cache_image_id];
    new_image.usage = cache_image.usage;
    // The content comes from the copy below, so the new image must not count as stale against
    // guest memory.
    new_image.flags &= ~ImageFlagBits::Dirty;
    new_image.info.meta_info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(&cache_image, &new_image);
    FreeImage(cache_image_id);
    return new_id;
}

// The returned image is not registered: no lookup or memory write finds it until the caller passes
// it to RegisterImage. Any reference into slot_images held across this call may be left dangling.
ImageId TextureCache::CreateImage(const ImageInfo& info) {
    const ImageId id = slot_images.insert(instance, slot_image_views, info, &runtime);
    // A metadata address counts as recorded once a target preparation has registered it; a new
    // image has registered none, or its first preparation would find nothing to register.
    auto& meta = slot_images[id].info.meta_info;
    meta.cmask_addr = 0;
    meta.fmask_addr = 0;
    meta.htile_addr = 0;
    return id;
}

// Replaces a cached image by one with the requested description and returns the new id; the old id
// is invalid afterwards.
ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId image_id) {
    const ImageId new_id = CreateImage(info);
    RegisterImage(new_id);
    // The refresh comes before the copy, so that where both supply texels, those of the old image
    // are the ones that remain.
    RefreshImage(slot_images[new_id]);
    Image& old_image = slot_images[image_id];
    Image& new_image = slot_images[new_id];
    runtime.CopyImage(&old_image, &new_image);
    // Bindings still name the old image, so they are flagged and the generation raised before it
    // is freed.
    if (old_image.binding.is_bound || old_image.binding.is_target) {
        old_image.binding.needs_rebind = 1;
        BumpGeneration();
    }
    FreeImage(image_id);
    TrackImage(new_id);
    return new_id;
}

// Diagnostic only: it changes no image. ResolveOverlap calls it before it may free the cached
// image, since the dump reads that image's info.
void TextureCache::LogUnresolvableOverlap(const Image& cache_image, const ImageInfo& requested,
                                          ImageId merged_image_id, BindingType binding) {
    const ImageInfo& old = cache_image.info;
    // Bytes of the top level alone, without mips, layers, samples or padding, so the real size is
    // often larger. A 256x256x1 image of 32 bits gives 262144. Widening the first factor makes the
    // whole product 64-bit, so large extents do not overflow.
    const u64 expected_size = u64{requested.size.width} * requested.size.height *
                              requested.size.depth * requested.num_bits / 8;
    const double expected = static_cast<double>(expected_size);
    const u64 current_tick = scheduler.CurrentTick();
    const auto describe = [](const ImageInfo& info) {
        return fmt::format("  Address:        {:#x}\n"
                           "  Size:           {:#x} bytes\n"
                           "  Format:         {}\n"
                           "  Type:           {}\n"
                           "  Width:          {}\n"
                           "  Height:         {}\n"
                           "  Depth:          {}\n"
                           "  Pitch:          {}\n"
                           "  Mip levels:     {}\n"
                           "  Array layers:   {}\n"
                           "  Samples:        {}\n"
                           "  Tile mode:      {:#x}\n"
                           "  Block size:     {} bits\n"
                           "  Is block-comp:  {}\n"
                           "  Guest size:     {:#x}\n",
                           info.guest_address, info.guest_size, vk::to_string(info.pixel_format),
                           static_cast<u32>(info.type), info.size.width, info.size.height,
                           info.size.depth, info.pitch, info.resources.levels,
                           info.resources.layers, info.num_samples,
                           static_cast<u32>(info.tile_mode), info.num_bits,
                           static_cast<bool>(info.props.is_block), info.guest_size);
    };
    // Signed deviation from the expected size: 327680 bytes against 262144 gives +25, and a
    // smaller size gives a negative number.
    const auto percent = [&](u32 size) {
        return (static_cast<double>(size) / expected - 1.0) * 100.0;
    };
    LOG_ERROR(
        Render_Vulkan,
        "Unresolvable image overlap with equal memory address:\n"
        "=== OLD IMAGE (cached) ===\n{}"
        "  Last accessed:  tick {}\n"
        "  Safe to delete: {}\n"
        "  isPow2:         {}\n"
        "  Alt tile:       {}\n\n"
        "=== NEW IMAGE (requested) ===\n{}"
        "  isPow2:         {}\n"
        "  Alt tile:       {}\n\n"
        "=== COMPARISON ===\n"
        "  Same format:           {}\n"
        "  Same type:             {}\n"
        "  Same tile mode:        {}\n"
        "  Same block size:       {}\n"
        "  Same BlockDim:         {}\n"
        "  Same pitch:            {}\n"
        "  Same pow2:             {}\n"
        "  Same alt tile:         {}\n"
        "  Old resources <= new:  {} (old: {}, new: {})\n"
        "  Old size <= new size:  {}\n"
        "  Expected size (calc):  {} bytes\n"
        "  Size ratio (new/expected): {:.2f}x\n"
        "  Size ratio (new/old):  {:.2f}x\n"
        "  Old vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  New vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  Merged image ID:       {}\n"
        "  Binding type:          {}\n"
        "  Current tick:          {}\n"
        "  Age (ticks since last access): {}",
        describe(old), cache_image.tick_accessed_last, SafeToDelete(cache_image),
        static_cast<bool>(old.props.is_pow2), old.alt_tile, describe(requested),
        static_cast<bool>(requested.props.is_pow2), requested.alt_tile,
        old.pixel_format == requested.pixel_format, old.type == requested.type,
        old.tile_mode == requested.tile_mode, BlockSize(old) == BlockSize(requested),
        old.BlockDim() == requested.BlockDim(), old.pitch == requested.pitch,
        old.props.is_pow2 == requested.props.is_pow2, old.alt_tile == requested.alt_tile,
        old.resources <= requested.resources, old.resources.levels, requested.resources.levels,
        old.guest_size <= requested.guest_size, expected_size,
        static_cast<double>(requested.guest_size) / expected,
        static_cast<double>(requested.guest_size) / static_cast<double>(old.guest_size),
        static_cast<s64>(old.guest_size) - static_cast<s64>(expected_size), percent(old.guest_size),
        static_cast<s64>(requested.guest_size) - static_cast<s64>(expected_size),
        percent(requested.guest_size), merged_image_id.index, static_cast<u32>(binding),
        current_tick, current_tick - cache_image.tick_accessed_last);
}

} // namespace VideoCore
