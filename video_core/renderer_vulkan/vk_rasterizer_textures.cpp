// Image and sampler resources of one shader stage turned into descriptor writes: T#s resolved to
// texture-cache images and views (remembered per descriptor while the cache is unchanged), S#s
// to cached samplers.
#include <algorithm>
#include <cstring>

#include <xxhash.h>

#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "video_core/amdgpu/descriptor_fault.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
// After the scheduler, whose submissions the rasterizer state names.
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_specialization.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using BindingType = VideoCore::TextureCache::BindingType;
// Odd 64-bit multiplier, the usual golden ratio constant. A product with it mixes the low bits of
// a key into the high ones, so shifting right by 64 minus the table's bit count leaves a well
// spread index that is always inside the table.
constexpr u64 GoldenRatio = 0x9E3779B97F4A7C15ull;
// Exclusive limit: a T# address of 2^40 or above is bound as null before any size or range is
// worked out from it.
constexpr VAddr MaxGuestAddress = VAddr{1} << 40;

// Hashes all the inputs a cached sampler is looked up by: the raw S#, the border colour base and
// the depth flag. Setting the lowest bit means the key is never 0, at the cost of one bit of the
// hash.
u64 SamplerMemoKey(const AmdGpu::Sampler& ssharp, VAddr border_base, bool is_depth) {
    struct {
        std::array<u8, 16> sharp;
        u64 border;
        u32 is_depth;
        // Takes the place of tail padding: 16 + 8 + 4 + 4 bytes make 32. As a named member it is
        // zeroed by the initializer, so equal inputs always hash to equal keys.
        u32 zero;
    } record{};
    // Stops the build if the layout changes size, since padding slipped between the members could
    // put undefined bytes into the hash.
    static_assert(sizeof(record) == 32);
    std::memcpy(record.sharp.data(), &ssharp, 16);
    record.border = border_base;
    record.is_depth = is_depth;
    return XXH3_64bits(&record, sizeof(record)) | 1;
}

// A view pinned to one level: the DynamicIndex binding i, or the constant level.
void PinLevel(ImageDesc& desc, const Shader::ImageResource& resource, u32 index) {
    // The level is added to the one the view already starts at, so desc has to be newly built from
    // the T#; pinning the same desc twice would shift it twice. With a view starting at level 2,
    // index 3 selects level 5 alone. Any other fallback mode leaves the view untouched.
    if (resource.mip_fallback_mode == Shader::MipStorageFallbackMode::DynamicIndex) {
        desc.view_info.range.base.level += index;
        desc.view_info.range.extent.levels = 1;
    } else if (resource.mip_fallback_mode == Shader::MipStorageFallbackMode::ConstantIndex) {
        desc.view_info.range.base.level += resource.constant_mip_index;
        desc.view_info.range.extent.levels = 1;
    }
}

// Relaxed order is enough because the flag guards no other data. BindTextures reads it once and
// keeps the result, so a switch in the middle of a stage cannot mix the two ways of binding.
bool TexMemoOn() {
    return Common::Perf::GetTuning().tex_memo.load(std::memory_order_relaxed);
}

} // namespace

// Computes the same slot as the lookup in BindTextures; the two expressions have to stay alike or
// the wrong entry is fetched. The first and the last byte are both touched because an entry may
// straddle processor cache lines. Without a table there is nothing to fetch.
void Rasterizer::Impl::PrefetchTexMemo(u64 key) const {
    if (!tex_memos) {
        return;
    }
    const TexMemo* entry = &(*tex_memos)[(key * GoldenRatio) >> (64 - NumTexMemoBits)];
    __builtin_prefetch(entry);
    __builtin_prefetch(reinterpret_cast<const u8*>(entry) + sizeof(TexMemo) - 1);
}

// Works in two passes. The first resolves every T# to image ids and marks those images as bound;
// the second picks views and layouts, which depend on the marks of the whole stage. Descriptor
// writes for images, then for samplers, follow. Both false returns come before anything is added
// to image_infos or set_writes and before binding.unified moves, so a refused stage leaves no
// half-written descriptors.
bool Rasterizer::Impl::BindTextures(const Shader::Info& stage, Shader::Backend::Bindings& binding) {
    VideoCore::TextureCache& cache = *texture_cache;
    // These two lists run in parallel: entry b of one belongs to entry b of the other, so each
    // push to one needs a push to the other.
    image_bindings.clear();
    image_sources.clear();
    // image_infos is not cleared here, so this stage's entries start after those already present.
    const size_t first_image_idx = image_infos.size();
    boost::container::small_vector<u32, 8> array_sizes;
    const bool use_memo = TexMemoOn();
    u64 cache_generation = 0;
    if (use_memo) {
        // Allocated on first use, and before the key loop below, since PrefetchTexMemo does
        // nothing while the table is absent.
        if (!tex_memos) {
            tex_memos = std::make_unique<std::array<TexMemo, NumTexMemos>>();
        }
        cache_generation = cache.Generation();
    }
    // With several images, every key of the stage is computed first and its entry fetched
    // into the processor cache while the others are worked out.
    boost::container::static_vector<u64, 8> known_keys;
    const AmdGpu::ScoutStage* const scout =
        use_memo && Common::Perf::GetTuning().bind_prefetch.load(std::memory_order_relaxed)
            ? pipeline_cache->TakenScoutStage(stage)
            : nullptr;
    // The pre-walk worked out the keys of a stage it prepared, from the same descriptors.
    const bool keys_from_scout = scout != nullptr && scout->num_image_keys > 0;
    if (keys_from_scout) {
        // Keys are matched to resources by position, so the prepared list has to follow the order
        // of stage.images.
        const u32 count = std::min<u32>(scout->num_image_keys, AmdGpu::ScoutStage::MaxImageKeys);
        known_keys.assign(scout->image_keys.begin(), scout->image_keys.begin() + count);
    } else if (use_memo && stage.images.size() >= 2) {
        // Only binding 0 of a resource gets a key here, and only as many resources as known_keys
        // can hold. In a stage of 10 images, the first 8 are fetched ahead and the last two have
        // their keys computed in the loop below. A single image is left out, as there would be no
        // other work to overlap with the fetch.
        for (const Shader::ImageResource& resource : stage.images) {
            if (known_keys.size() == known_keys.capacity()) {
                break;
            }
            known_keys.push_back(TexMemoKey(resource.GetSharp(stage), 0, resource));
            PrefetchTexMemo(known_keys.back());
        }
    }
    u32 desc_index = 0;

    // Resolve every image resource to images.
    for (const Shader::ImageResource& resource : stage.images) {
        // Advanced before any of the early continues, so a refused resource does not shift the
        // later ones against known_keys.
        const u32 index_of_resource = desc_index++;
        const AmdGpu::Image tsharp = resource.GetSharp(stage);
        const VAddr address = tsharp.Address();
        if (address != 0 && cache.IsMeta(address)) {
            LOG_WARNING(Render_Vulkan, "Unexpected metadata read by a shader (texture)");
        }
        const AmdGpu::DataFormat data_format = tsharp.GetDataFmt();
        const AmdGpu::NumberFormat num_format = tsharp.GetNumberFmt();
        // A refused resource still takes one binding, one source and one array size. That keeps
        // the descriptor numbering of the resources after it unchanged; the empty id later becomes
        // a null image view.
        const auto null_binding = [&] {
            image_bindings.emplace_back(ImageId{}, ImageDesc{});
            image_sources.push_back(ImageSource{&resource, tsharp, 0, false, nullptr, nullptr, {}});
            array_sizes.push_back(1);
        };
        if (address == 0 || data_format == AmdGpu::DataFormat::FormatInvalid) {
            null_binding();
            continue;
        }
        // A declared format pair the host has no format for is refused below with the other
        // descriptor faults, logged once for its kind rather than at every bind.
        if (address >= MaxGuestAddress || !AmdGpu::IsDeclared(data_format) ||
            !AmdGpu::IsDeclared(num_format)) {
            LOG_WARNING(Render_Vulkan,
                        "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                        "num_format={}",
                        address, tsharp.Pitch(), tsharp.width + 1, static_cast<u32>(data_format),
                        static_cast<u32>(num_format));
            null_binding();
            continue;
        }
        if (const auto fault = VideoCore::CheckImageDescriptor(tsharp, resource)) {
            AmdGpu::ReportDescriptorFault(
                *fault, fmt::format("address={:#x}, type={}, tiling_index={}, last_level={}",
                                    address, static_cast<u32>(tsharp.type),
                                    static_cast<u32>(tsharp.tiling_index),
                                    static_cast<u32>(tsharp.last_level)));
            null_binding();
            continue;
        }
        // A dynamically indexed resource gets one binding per level: base level 2 and last level 5
        // give 4. The comparison keeps the subtraction from going below zero when the last level
        // lies under the base, in which case one binding is made.
        const u32 num_bindings =
            resource.mip_fallback_mode == Shader::MipStorageFallbackMode::DynamicIndex &&
                    tsharp.last_level >= tsharp.base_level
                ? tsharp.last_level - tsharp.base_level + 1
                : 1;
        // Tested for all levels of the resource at once, before the first of them is pushed.
        if (image_bindings.size() + num_bindings > image_bindings.capacity()) {
            LOG_ERROR(Render_Vulkan, "Stage {:#x} needs more than {} image bindings; not drawn",
                      stage.pgm_hash, image_bindings.capacity());
            return false;
        }
        // Set once null_binding has recorded the resource with an array size of 1, so that the
        // size is not pushed a second time after the loop.
        bool out_of_reach = false;
        for (u32 i = 0; i < num_bindings; ++i) {
            TexMemo* entry = nullptr;
            u64 key = 0;
            if (use_memo) {
                // Known keys were made for index 0. Further levels of the same T# need keys of
                // their own, because the index is part of the key.
                if (i == 0 && index_of_resource < known_keys.size()) {
                    key = known_keys[index_of_resource];
                    if (keys_from_scout) {
                        Common::Perf::Add(Common::Perf::Counter::ScoutTexKeys, 1);
                    }
                } else {
                    key = TexMemoKey(tsharp, i, resource);
                }
                entry = &(*tex_memos)[(key * GoldenRatio) >> (64 - NumTexMemoBits)];
            }
            ImageId id{};
            // Different keys can land in the same slot, so the full key is compared. Beyond that,
            // neither the cache as a whole nor this particular image may have moved on since the
            // entry was filled.
            if (entry != nullptr && entry->key == key && entry->generation == cache_generation &&
                entry->image_id && cache.ImageGeneration(entry->image_id) == entry->image_generation) {
                Common::Perf::Add(Common::Perf::Counter::TexMemoHits, 1);
                // A hit restores only the view and the binding type; desc.info stays at its
                // defaults. Code that needs the full description has to rebuild it from the T#, as
                // the rebind path below does.
                ImageDesc desc{};
                desc.view_info = entry->view_info;
                desc.type = entry->type;
                id = entry->image_id;
                image_bindings.emplace_back(id, desc);
                image_sources.push_back(ImageSource{&resource, tsharp, i, true, nullptr,
                                                    entry->view_backing, entry->view_id});
            } else {
                ImageDesc desc{tsharp, resource};
                if (desc.info.guest_size == 0) {
                    AmdGpu::ReportDescriptorFault(
                        AmdGpu::DescriptorFault::ImageSize,
                        fmt::format("address={:#x}, {}x{}, {} levels, {} layers", address,
                                    desc.info.size.width, desc.info.size.height,
                                    desc.info.resources.levels, desc.info.resources.layers));
                    null_binding();
                    out_of_reach = true;
                    break;
                }
                // The T#'s range has to fit in one buffer-cache arena, where its bytes are read
                // from: one running past the guest space or over more than an arena page has no
                // bytes to show, so it is refused like a null T#. Every binding of a resource
                // covers the same range, and a memo entry is only kept for one that fits.
                if (i == 0 && buffer_cache &&
                    !buffer_cache->ArenaCanCover(desc.info.guest_address, desc.info.guest_size)) {
                    LOG_WARNING(Render_Vulkan,
                                "Rejecting T# at {:#x} of {} bytes: no arena can hold its range",
                                address, desc.info.guest_size);
                    null_binding();
                    out_of_reach = true;
                    break;
                }
                PinLevel(desc, resource, i);
                id = cache.FindImage(desc, false);
                image_bindings.emplace_back(id, desc);
                image_sources.push_back(
                    ImageSource{&resource, tsharp, i, false, nullptr, nullptr, {}});
                if (entry != nullptr) {
                    Common::Perf::Add(Common::Perf::Counter::TexMemoMisses, 1);
                    entry->key = key;
                    // The key is already the new one while the view fields are still those of the
                    // slot's former contents. The real generation is stored in the second pass,
                    // once the view is known.
                    entry->generation = 0;
                    entry->image_id = id;
                    image_sources.back().memo = entry;
                }
            }
            VideoCore::Image* image = &cache.GetImage(id);
            image->tick_accessed_last = scheduler.CurrentTick();
            // A texture that has a depth image of its own reads that image instead.
            if (image->depth_id && cache.IsLive(image->depth_id)) {
                VideoCore::Image& depth = cache.GetImage(image->depth_id);
                // The uid tells whether the id still names the image that was linked, rather than
                // a later one in the same slot. If it does not, or the depth image is no longer
                // registered, the link is dropped so that the next bind does not test it again.
                if (depth.image_uid == image->depth_uid &&
                    (depth.flags & VideoCore::ImageFlagBits::Registered)) {
                    image_bindings.back().first = image->depth_id;
                    image = &depth;
                } else {
                    image->depth_id = ImageId{};
                    image->depth_uid = 0;
                }
            } else if (image->depth_id) {
                image->depth_id = ImageId{};
                image->depth_uid = 0;
            }
            if (image->binding.is_bound) {
                image->binding.force_general |= resource.is_written ? 1 : 0;
            }
            image->binding.is_bound = 1;
        }
        if (!out_of_reach) {
            array_sizes.push_back(num_bindings);
        }
    }

    // Samplers are counted too, since they go into the same array. The descriptor writes keep
    // pointers into image_infos, so it must not grow past its capacity and move once they are
    // being filled.
    if (image_infos.size() + image_bindings.size() + stage.samplers.size() >
        image_infos.capacity()) {
        LOG_ERROR(Render_Vulkan, "Stage {:#x} needs more than {} image descriptors; not drawn",
                  stage.pgm_hash, image_infos.capacity());
        return false;
    }

    // Views and layouts.
    for (size_t b = 0; b < image_bindings.size(); ++b) {
        auto& [id, desc] = image_bindings[b];
        ImageSource& source = image_sources[b];
        // The null entry keeps image_infos in step with image_bindings, which the index arithmetic
        // of the writes below relies on.
        if (!id) {
            image_infos.push_back({VK_NULL_HANDLE, VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
            continue;
        }
        const bool is_storage = desc.type == BindingType::Storage;
        VideoCore::Image* image = &cache.GetImage(id);
        // The image found in the first pass has to be looked up again. A memo hit carries no image
        // description, so it is rebuilt and pinned to its level first. Clearing fresh sends the
        // binding through FindTexture instead of the remembered view.
        if (image->binding.needs_rebind) {
            image->binding = {};
            if (source.fresh) {
                desc = ImageDesc{source.tsharp, *source.image_desc};
                PinLevel(desc, *source.image_desc, source.index);
                source.fresh = false;
                source.memo = nullptr;
            }
            id = cache.FindImage(desc, false);
            image = &cache.GetImage(id);
        }
        if (bound_images.size() < bound_images.capacity()) {
            bound_images.push_back(id);
        }
        const VideoCore::ImageView* view = nullptr;
        if (source.fresh) {
            // The remembered view id was taken from the list of one backing, so it is used only
            // while the image still has that backing. Otherwise, or when no id was remembered, the
            // view is searched by its description.
            if (!is_storage && image->backing == source.view_backing && source.view_id) {
                view = &(*image->slot_image_views)[source.view_id];
            } else {
                view = &image->FindView(desc.view_info);
            }
        } else {
            view = &cache.FindTexture(id, desc);
            // Fetched again by id, so that no image pointer from before the FindTexture call is
            // used after it.
            image = &cache.GetImage(id);
            if (source.memo != nullptr && !is_storage) {
                TexMemo& memo = *source.memo;
                // Read after the lookups, so changes they made to the cache themselves do not make
                // the new entry stale at once.
                memo.generation = cache.Generation();
                memo.image_generation = cache.ImageGeneration(id);
                memo.image_id = id;
                // Emptied before the search: if no view of the backing matches, a later hit sees
                // an empty id and falls back to FindView.
                memo.view_id = Common::SlotId{};
                for (const Common::SlotId view_id : image->backing->image_view_ids) {
                    if ((*image->slot_image_views)[view_id].info == desc.view_info) {
                        memo.view_id = view_id;
                        break;
                    }
                }
                memo.view_backing = image->backing;
                memo.view_info = desc.view_info;
                memo.type = desc.type;
            }
        }
        // Has to wait for the second pass. If binding 0 reads an image and binding 2 writes it,
        // force_general is raised only when binding 2 is resolved, and binding 0 must see it here
        // to choose the general layout as well.
        const bool shared = image->binding.is_target || image->binding.force_general;
        const bool depth = image->info.props.is_depth;
        vk::ImageLayout layout;
        vk::PipelineStageFlags2 stages = vk::PipelineStageFlagBits2::eAllCommands;
        vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
        const VideoCore::SubresourceRange* range = &view->info.range;
        // The order of the tests matters. Storage comes first because Vulkan storage image
        // descriptors need the general layout, whatever else the image is used for. Depth comes
        // next, so the shared flag plays no part for a sampled depth image.
        if (is_storage) {
            layout = vk::ImageLayout::eGeneral;
            access |= vk::AccessFlagBits2::eShaderWrite;
        } else if (depth) {
            layout = vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        } else if (!shared) {
            layout = vk::ImageLayout::eShaderReadOnlyOptimal;
        } else if (instance.IsAttachmentFeedbackLoopLayoutSupported() &&
                   image->binding.is_target) {
            layout = vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT;
            stages = vk::PipelineStageFlagBits2::eAllGraphics;
            range = nullptr;
        } else {
            // The image has another use that may write it, and a read-only layout would not allow
            // that, so write access is declared along with the read.
            layout = vk::ImageLayout::eGeneral;
            access |= vk::AccessFlagBits2::eShaderWrite;
        }
        // The operator does not short-circuit: Transit runs for every image even when a barrier is
        // already needed.
        needs_barrier |= runtime.Transit(image, layout, stages, access, range);
        image->usage.texture |= is_storage ? 0 : 1;
        image->usage.storage |= is_storage ? 1 : 0;
        // The layout is read back from the tracked state, so this has to follow Transit; before
        // it, the descriptor would name the old layout.
        image_infos.push_back({VK_NULL_HANDLE, *view->image_view, image->backing->state.layout});
    }

    // One descriptor write per resource; arrays of per-level views count as one.
    size_t info_index = first_image_idx;
    size_t binding_index = 0;
    for (const u32 count : array_sizes) {
        vk::WriteDescriptorSet& write = set_writes[set_write_index++];
        write.dstBinding = binding.unified;
        write.dstArrayElement = 0;
        write.descriptorCount = count;
        write.descriptorType = image_bindings[binding_index].second.type == BindingType::Storage
                                   ? vk::DescriptorType::eStorageImage
                                   : vk::DescriptorType::eSampledImage;
        write.pImageInfo = &image_infos[info_index];
        write.pBufferInfo = nullptr;
        binding.unified += count;
        info_index += count;
        binding_index += count;
    }

    // Samplers.
    const AmdGpu::Regs& regs = Regs();
    for (const Shader::SamplerResource& resource : stage.samplers) {
        AmdGpu::Sampler ssharp = resource.GetSharp(stage);
        // With border type 3 the colour is found through ta_bc_base, so a zero base makes such an
        // S# unusable even if it is otherwise valid.
        const bool register_border = ssharp.border_color_type == 3;
        if (!ssharp.Valid() || (register_border && regs.ta_bc_base.Address() == 0)) {
            LOG_WARNING(Render_Vulkan,
                        "Rejecting invalid S# max_aniso={}, filter_mode={}, mip_filter={}, "
                        "border_color_type={}, border_color_base={:#x}",
                        static_cast<u32>(ssharp.max_aniso), static_cast<u32>(ssharp.filter_mode),
                        static_cast<u32>(ssharp.mip_filter),
                        static_cast<u32>(ssharp.border_color_type), regs.ta_bc_base.Address());
            // A default S# stands in, so the sampler still gets a descriptor and later binding
            // numbers do not shift.
            ssharp = AmdGpu::Sampler{};
        }
        vk::Sampler sampler{};
        SamplerMemo* entry = nullptr;
        u64 key = 0;
        if (use_memo) {
            if (!sampler_memos) {
                sampler_memos = std::make_unique<std::array<SamplerMemo, NumSamplerMemos>>();
            }
            // Computed after the replacement above, so all rejected S#s with the same border base
            // and depth flag share one entry.
            key = SamplerMemoKey(ssharp, regs.ta_bc_base.Address(), resource.is_depth);
            entry = &(*sampler_memos)[(key * GoldenRatio) >> (64 - NumSamplerMemoBits)];
            if (entry->key == key && entry->generation == cache.SamplersGeneration() &&
                entry->sampler) {
                sampler = entry->sampler;
            }
        }
        if (!sampler) {
            sampler = cache.GetSampler(ssharp, regs.ta_bc_base, resource.is_depth);
            // Each slot holds one sampler, so a different key that maps here simply replaces the
            // former entry.
            if (entry != nullptr) {
                *entry = SamplerMemo{key, cache.SamplersGeneration(), sampler};
            }
        }
        // Sampler entries follow the image entries of the stage. Their room was part of the
        // capacity check above, which keeps the address taken below valid as more are added.
        image_infos.push_back({sampler, VK_NULL_HANDLE, vk::ImageLayout::eGeneral});
        vk::WriteDescriptorSet& write = set_writes[set_write_index++];
        write.dstBinding = binding.unified++;
        write.dstArrayElement = 0;
        write.descriptorCount = 1;
        write.descriptorType = vk::DescriptorType::eSampler;
        write.pImageInfo = &image_infos.back();
        write.pBufferInfo = nullptr;
    }
    return true;
}

} // namespace Vulkan
