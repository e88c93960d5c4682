/*
 * Owns Vulkan images with their memory, hands out views on them and works out the layout and
 * access barriers they need. The Image constructor derives flags, usage and sample count from the
 * guest description and creates the first backing; FindView then caches views per backing.
 * GetBarriers compares a requested state with the tracked one, appends what is needed to the
 * caller's list and at once updates the tracking. The caller therefore has to record those
 * barriers, in order, before the use they were asked for. Tracking holds one state for the whole
 * image until a partial request splits it per subresource.
 */
#include "video_core/texture_cache/image.h"

#include <algorithm>

#include "common/assert.h"
#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VideoCore {

namespace {

using Perf = Common::Perf::Counter;

vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        // One-dimensional guest images become 2D images too, and cube faces are ordinary layers of
        // a 2D image, so only volumes need another type.
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE();
    }
}

// The largest sample count not above the guest's that the device allows; one sample always is.
vk::SampleCountFlagBits HostSamples(u32 num_samples, vk::SampleCountFlags supported) {
    // Each sample-count bit has the value of its count, so halving steps to the next lower bit.
    // With a guest count of 8 and a device that allows 1 and 4, the first test fails, 8 becomes 4,
    // and e4 is returned.
    while (num_samples > 1) {
        const auto bit = static_cast<vk::SampleCountFlagBits>(num_samples);
        if (supported & bit) {
            return bit;
        }
        num_samples /= 2;
    }
    return vk::SampleCountFlagBits::e1;
}

// Enumerator name in mixed case without the prefix, as vk::to_string gives it.
std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

} // namespace

UniqueImage::~UniqueImage() {
    Destroy();
}

// Clearing the source's handles leaves its destructor nothing to free, so the image has one owner
// at a time. The creation info is merely copied and stays readable in the source.
UniqueImage::UniqueImage(UniqueImage&& other) noexcept
    : allocator{std::exchange(other.allocator, nullptr)},
      allocation{std::exchange(other.allocation, nullptr)}, image{std::exchange(other.image, {})},
      image_ci{other.image_ci}, size_bytes{std::exchange(other.size_bytes, 0)} {}

UniqueImage& UniqueImage::operator=(UniqueImage&& other) noexcept {
    if (this != &other) {
        // The image held so far must be freed before its handle and allocator are overwritten. The
        // self-assignment check above keeps this from destroying the very image being moved.
        Destroy();
        allocator = std::exchange(other.allocator, nullptr);
        allocation = std::exchange(other.allocation, nullptr);
        image = std::exchange(other.image, {});
        image_ci = other.image_ci;
        size_bytes = std::exchange(other.size_bytes, 0);
    }
    return *this;
}

void UniqueImage::Create(Vulkan::MemoryAllocator* allocator_, const vk::ImageCreateInfo& ci) {
    // Creating over a live image would lose the only handle to it, so Destroy has to come first.
    ASSERT(!image);
    allocator = allocator_;
    image_ci = ci;
    // The allocator interface fills in a plain C handle, which is stored in the member only after
    // success has been asserted.
    VkImage handle = VK_NULL_HANDLE;
    Vulkan::AllocationInfo allocation_info{};
    const VkResult result =
        Vulkan::CreateImage(allocator, static_cast<const VkImageCreateInfo&>(image_ci),
                            {Vulkan::MemoryUsage::DeviceLocal, false, true}, &handle, &allocation,
                            &allocation_info);
    ASSERT_MSG(result == VK_SUCCESS, "Failed allocating image with error {}",
               vk::to_string(static_cast<vk::Result>(result)));
    image = handle;
    size_bytes = allocation_info.size;
}

void UniqueImage::Destroy() {
    // The handle is reset after freeing, so a repeated call, or the destructor after an explicit
    // call, does nothing.
    if (image) {
        Vulkan::DestroyImage(allocator, image, allocation);
        image = vk::Image{};
        allocation = nullptr;
        size_bytes = 0;
    }
}

Image::Image(const Vulkan::Instance& instance_, Common::SlotVector<ImageView>& slot_image_views_,
             const ImageInfo& info_, Vulkan::Runtime* runtime_)
    : runtime{runtime_}, instance{&instance_}, slot_image_views{&slot_image_views_}, info{info_} {
    // A description without a format yields an empty image: it takes no new uid and creates no
    // backing, and FindView and GetBarriers assert that a backing exists.
    if (info.pixel_format == vk::Format::eUndefined) {
        return;
    }
    Common::Perf::Add(Perf::ImageCreates, 1);
    image_uid = ++global_image_uid;
    // More levels than a surface can have end here, before any Vulkan object exists.
    mip_hashes.resize(info.resources.levels, 0);

    // Mutable format allows views in other formats than the image's own. Extended usage allows
    // usage bits that the image format lacks, provided the view that uses them has a format
    // supporting them.
    vk::ImageCreateFlags create_flags =
        vk::ImageCreateFlagBits::eMutableFormat | vk::ImageCreateFlagBits::eExtendedUsage;
    if (info.props.is_volume) {
        // Lets single depth slices of a volume be viewed as 2D or 2D array images, for example to
        // render into one slice.
        create_flags |= vk::ImageCreateFlagBits::e2DArrayCompatible;
        if (instance->Is2dViewOf3dSupported()) {
            create_flags |= vk::ImageCreateFlagBits::e2DViewCompatibleEXT;
        }
    }
    using Usage = vk::ImageUsageFlagBits;
    using Feature = vk::FormatFeatureFlagBits2;
    const auto set_depth_aspect = [this] {
        aspect_mask = info.props.has_stencil
                          ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
                          : vk::ImageAspectFlagBits::eDepth;
    };
    if (info.props.is_block) {
        // Block-compressed formats cannot be attachments, so no attachment usage is requested.
        // Storage is in the usage but not in format_features, because writes have to go through an
        // uncompressed view, which the block-texel flag below permits.
        usage_flags = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eStorage;
        format_features = Feature::eSampledImage | Feature::eTransferSrc | Feature::eTransferDst;
        if (instance->IsBlockTexelViewSupported()) {
            create_flags |= vk::ImageCreateFlagBits::eBlockTexelViewCompatible;
        }
        if (info.props.is_depth) {
            set_depth_aspect();
        }
    } else if (info.props.is_depth) {
        usage_flags = Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled |
                      Usage::eDepthStencilAttachment;
        format_features = Feature::eSampledImage | Feature::eDepthStencilAttachment |
                          Feature::eTransferSrc | Feature::eTransferDst;
        set_depth_aspect();
    } else {
        usage_flags =
            Usage::eTransferSrc | Usage::eTransferDst | Usage::eSampled | Usage::eColorAttachment;
        if (instance->IsAttachmentFeedbackLoopLayoutSupported()) {
            usage_flags |= Usage::eAttachmentFeedbackLoopEXT;
        }
        // Multisampled storage images are an optional device feature, so storage usage is dropped
        // where it is absent instead of making image creation invalid.
        if (info.num_samples == 1 || instance->IsMultisampleStorageImageSupported()) {
            usage_flags |= Usage::eStorage;
        }
        format_features = Feature::eSampledImage | Feature::eColorAttachment |
                          Feature::eTransferSrc | Feature::eTransferDst;
    }

    // From here on the image is created with host_format, which need not equal info.pixel_format;
    // the debug name below still shows the latter.
    const vk::Format host_format = instance->GetSupportedFormat(info.pixel_format, format_features);
    const vk::ImageType image_type = ConvertImageType(info.type);
    // The query takes the same format, type, tiling, usage and flags as the creation below, since
    // the allowed sample counts depend on that combination. If it fails, supported_samples keeps
    // its earlier value.
    const vk::PhysicalDeviceImageFormatInfo2 format_info{
        host_format, image_type, vk::ImageTiling::eOptimal, usage_flags, create_flags};
    const auto properties = instance->GetImageFormatProperties(format_info);
    if (properties.result == vk::Result::eSuccess) {
        supported_samples = properties.value.imageFormatProperties.sampleCounts;
    }

    BackingImage& new_backing = backing_images.emplace_back();
    backing = &new_backing;
    new_backing.num_samples = info.num_samples;
    const vk::ImageCreateInfo image_ci{
        create_flags,
        image_type,
        host_format,
        vk::Extent3D{info.size.width, info.size.height, info.size.depth},
        info.resources.levels,
        info.resources.layers,
        HostSamples(info.num_samples, supported_samples),
        vk::ImageTiling::eOptimal,
        usage_flags,
        vk::SharingMode::eExclusive,
        {},
        vk::ImageLayout::eUndefined,
    };
    new_backing.image.Create(instance->GetAllocator(), image_ci);
    Vulkan::SetObjectName(instance->GetDevice(), vk::Image{new_backing.image.Handle()},
                          "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{}", info.size.width,
                          info.size.height, info.size.depth, AmdGpu::NameOf(info.tile_mode),
                          FormatName(info.pixel_format), info.guest_address, info.guest_size,
                          info.resources.layers, info.resources.levels, info.num_samples);
}

ImageView& Image::FindView(const ImageViewInfo& view_info, bool ensure_guest_samples,
                           bool* reused) {
    ASSERT(backing != nullptr);
    // Only single against multiple samples counts as a mismatch: a backing with 4 samples is
    // accepted for a guest count of 8, but not for a guest count of 1.
    if (ensure_guest_samples && (backing->num_samples > 1) != (info.num_samples > 1)) {
        ASSERT_MSG(runtime != nullptr, "Image without a runtime cannot switch sample counts");
        runtime->SetBackingSamples(this, info.num_samples, true);
    }
    // Taken after the possible sample switch, so that the search runs on the views of the backing
    // in use now. `reused` is only ever set to true, so the caller must initialise it to false.
    auto& infos = backing->image_view_infos;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        if (infos[i] == view_info) {
            if (reused != nullptr) {
                *reused = true;
            }
            return (*slot_image_views)[backing->image_view_ids[i]];
        }
    }
    const Common::SlotId id = slot_image_views->insert(*instance, view_info, *this);
    // The two lists run in parallel: the view described at index i has its id at index i, so both
    // must grow together.
    infos.push_back(view_info);
    backing->image_view_ids.push_back(id);
    return (*slot_image_views)[id];
}

void Image::AppendBarrier(BarrierList& barriers, std::size_t start, const State& old_state,
                          u32 level, u32 layer, const State& dst) {
    // Merges a layer into the previous barrier when it is the next layer of the same level and all
    // states agree. Layers 0, 1 and 2 of a level in one old state give a single barrier with a
    // layer count of 3. Entries before `start` belong to earlier requests and are left alone.
    if (barriers.size() > start) {
        auto& last = barriers.back();
        auto& range = last.subresourceRange;
        if (last.image == backing->image.Handle() && range.baseMipLevel == level &&
            range.levelCount == 1 && range.baseArrayLayer + range.layerCount == layer &&
            last.srcStageMask == old_state.pl_stage && last.srcAccessMask == old_state.access_mask &&
            last.oldLayout == old_state.layout && last.newLayout == dst.layout &&
            last.dstAccessMask == dst.access_mask && last.dstStageMask == dst.pl_stage) {
            ++range.layerCount;
            return;
        }
    }
    barriers.push_back(vk::ImageMemoryBarrier2{
        old_state.pl_stage, old_state.access_mask, dst.pl_stage, dst.access_mask,
        old_state.layout, dst.layout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
        backing->image.Handle(), vk::ImageSubresourceRange{aspect_mask, level, 1, layer, 1}});
}

void Image::Walk(BarrierList& barriers, std::size_t start, const SubresourceRange& range,
                 const State& dst, bool partial) {
    BackingImage& b = *backing;
    const u32 layers = info.resources.layers;
    Common::Perf::Add(Perf::BarrierSubresources,
                      u64{range.extent.levels} * range.extent.layers);
    for (u32 level = range.base.level; level < range.base.level + range.extent.levels; ++level) {
        for (u32 layer = range.base.layer; layer < range.base.layer + range.extent.layers;
             ++layer) {
            // States are stored level by level: with 6 layers, level 2 and layer 1 give index 13.
            const u32 index = level * layers + layer;
            ASSERT(index < b.subresource_states.size());
            State& state = b.subresource_states[index];
            if (!NeedsBarrier(state, dst.layout, dst.access_mask)) {
                continue;
            }
            // The barrier needs the old state as its source, so it must be appended before that
            // state is overwritten.
            AppendBarrier(barriers, start, state, level, layer, dst);
            state = dst;
            ++b.state_version;
            // Remembers which subresources may have left the base state, once each. When the list
            // is full the overflow flag is raised, and the next whole transition checks every
            // subresource instead.
            if (partial && !b.dirty_overflow) {
                auto& dirty = b.dirty_subresources;
                if (std::find(dirty.begin(), dirty.end(), index) == dirty.end()) {
                    if (dirty.size() == MAX_DIRTY_SUBRESOURCES) {
                        b.dirty_overflow = true;
                    } else {
                        dirty.push_back(index);
                    }
                }
            }
        }
    }
    if (partial) {
        // Stored after the loop so that the version includes this walk's own changes; any later
        // state change then makes the memo stale. The walk runs for partial requests even if it
        // emits nothing.
        b.last_partial = {range, dst.layout, dst.access_mask, dst.pl_stage, b.state_version, true};
        b.state = dst;
    }
}

void Image::Collapse(const State& dst) {
    BackingImage& b = *backing;
    // An empty state vector is what marks the image as uniform, so the dirty list and memo, which
    // describe a split image, must go with it.
    b.subresource_states.clear();
    b.dirty_subresources.clear();
    b.dirty_overflow = false;
    b.last_partial.valid = false;
    b.state = dst;
}

void Image::GetBarriers(BarrierList& barriers, vk::ImageLayout dst_layout,
                        vk::AccessFlags2 dst_mask, vk::PipelineStageFlags2 dst_stage,
                        std::optional<SubresourceRange> subres_range) {
    ASSERT(backing != nullptr);
    // An image in one state throughout that is already where it is asked to be needs nothing.
    if (TransitionSettled(dst_layout, dst_mask, dst_stage,
                          subres_range ? &*subres_range : nullptr)) {
        return;
    }
    BackingImage& b = *backing;
    const std::size_t start = barriers.size();
    const State dst{dst_stage, dst_mask, dst_layout};
    const SubresourceRange whole{{0, 0}, info.resources};
    // A range that spans the whole image counts as a whole transition, which keeps the image from
    // being split without need.
    const bool partial = subres_range && *subres_range != whole;
    const bool uniform = b.subresource_states.empty();
    Common::Perf::Add(Perf::BarrierCalls, 1);
    const auto count_emitted = [&] {
        Common::Perf::Add(Perf::BarriersEmitted, barriers.size() - start);
    };

    if (!partial && uniform) {
        // One barrier covers everything, with the remaining-levels and remaining-layers constants
        // standing in for counts. Equal queue family values mean no ownership transfer.
        barriers.push_back(vk::ImageMemoryBarrier2{
            b.state.pl_stage, b.state.access_mask, dst_stage, dst_mask, b.state.layout,
            dst_layout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, b.image.Handle(),
            vk::ImageSubresourceRange{aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                      VK_REMAINING_ARRAY_LAYERS}});
        ++b.state_version;
        b.state = dst;
        count_emitted();
        return;
    }

    if (partial) {
        const SubresourceRange& range = *subres_range;
        if (uniform) {
            // First partial request: every subresource starts with a copy of the common state,
            // which is also saved as the base that untouched ones are still in.
            b.subresource_states.assign(u64{info.resources.levels} * info.resources.layers,
                                        b.state);
            b.partial_base_state = b.state;
            b.dirty_subresources.clear();
            b.dirty_overflow = false;
            ++b.state_version;
        } else {
            const auto& memo = b.last_partial;
            // An identical request with no state change since the last walk has nothing to emit.
            // Writes are excluded, because two writes in the same state still need a barrier
            // between them.
            if (memo.valid && memo.version == b.state_version && memo.range == range &&
                memo.layout == dst_layout && memo.access == dst_mask && memo.stage == dst_stage &&
                !(dst_mask & WriteAccess)) {
                Common::Perf::Add(Perf::BarrierMemoHit, 1);
                b.state = dst;
                return;
            }
        }
        Walk(barriers, start, range, dst, true);
        count_emitted();
        return;
    }

    // Whole transition of a split image.
    if (!b.dirty_overflow && !NeedsBarrier(b.partial_base_state, dst_layout, dst_mask)) {
        Common::Perf::Add(Perf::BarrierDirtyPath, 1);
        const u32 layers = info.resources.layers;
        auto dirty = b.dirty_subresources;
        // Sorting puts neighbouring layers side by side so that AppendBarrier can merge them. With
        // 6 layers, indices 7 and 6 become 6 and 7, which are layers 0 and 1 of level 1, and share
        // one barrier if their old states agree.
        std::sort(dirty.begin(), dirty.end());
        for (const u32 index : dirty) {
            State& state = b.subresource_states[index];
            if (NeedsBarrier(state, dst_layout, dst_mask)) {
                AppendBarrier(barriers, start, state, index / layers, index % layers, dst);
                state = dst;
                ++b.state_version;
            }
        }
    } else {
        Walk(barriers, start, whole, dst, false);
    }
    // Must follow the loops above, which still read the per-subresource states that this discards.
    Collapse(dst);
    count_emitted();
}

} // namespace VideoCore
