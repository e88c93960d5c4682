// Colour and depth targets of a draw: looked up (or remembered) from the CB and DB registers,
// brought up to date and made the attachments of one dynamic-rendering pass; and the three
// maintenance operations the guest performs as draws on those targets.
#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/zero_fill.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_draw_state.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_word_compare.h"
// After the scheduler, whose submissions the rasterizer state names.
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using BindingType = VideoCore::TextureCache::BindingType;

template <size_t N, typename T>
std::array<u32, N> RawWords(const T& value) {
    static_assert(sizeof(T) >= N * 4);
    std::array<u32, N> words;
    std::memcpy(words.data(), &value, N * 4);
    return words;
}

template <typename T>
u32 RawWord(const T& value) {
    static_assert(sizeof(T) == 4);
    return std::bit_cast<u32>(value);
}

bool RtMemoOn() {
    return Common::Perf::g_tuning.rt_memo.load(std::memory_order_relaxed);
}

// Number of colour slots a pipeline covers: its highest written slot plus one.
u32 NumColorSlots(u32 mrt_mask) {
    return mrt_mask == 0 ? 0 : 32 - static_cast<u32>(std::countl_zero(mrt_mask));
}

bool HasDepth(const AmdGpu::DepthBuffer& db) {
    return db.z_read_base != 0 && db.z_info.format != AmdGpu::ZFormat::Invalid;
}

bool HasStencil(const AmdGpu::DepthBuffer& db) {
    return db.stencil_read_base != 0 && db.stencil_info.format != AmdGpu::StencilFormat::Invalid;
}

// Whether a colour buffer names a format pair the host has; the first refusal of each pair is
// logged, and such a buffer is left unbound.
bool KnownColorTarget(const AmdGpu::ColorBuffer& cb) {
    if (LiverpoolToVK::IsKnownColorFormat(cb)) {
        return true;
    }
    static std::bitset<64 * 32> logged;
    const u32 pair = (static_cast<u32>(cb.info.format) & 63) * 32 +
                     (static_cast<u32>(cb.info.number_type) & 31);
    if (!logged.test(pair)) {
        logged.set(pair);
        LOG_ERROR(Render_Vulkan,
                  "Colour buffer with format={} and number_type={} has no host format; it is left "
                  "unbound",
                  static_cast<u32>(cb.info.format), static_cast<u32>(cb.info.number_type));
    }
    return false;
}

// The image description of a colour buffer outside a draw: its format and the slices it views.
ImageDesc MaintenanceColorDesc(const AmdGpu::ColorBuffer& buffer,
                               AmdGpu::Liverpool::CbDbExtent hint) {
    ImageDesc desc{buffer, hint};
    const u32 base = buffer.info.linear_general ? 0 : buffer.view.slice_start;
    const u32 max = buffer.view.slice_max;
    const u32 layers = max >= base ? max - base + 1 : 1;
    desc.view_info.range.base.layer = base;
    desc.view_info.range.extent.layers = layers;
    desc.view_info.type = layers > 1 ? AmdGpu::ImageType::Color2DArray : AmdGpu::ImageType::Color2D;
    return desc;
}

// What both target memos hold to: the same image (by identity, not only its slot) under the same
// description, on the backing whose view was kept, up to date and tracked, with the memo switch
// on. Every part but the identities is read live.
template <typename Settle>
[[gnu::always_inline]] inline bool SettledImage(const Settle& settle, u64 desc_serial,
                                                const VideoCore::Image& image, ImageId id) {
    const VAddr begin = image.info.guest_address;
    return settle.desc_serial == desc_serial && settle.image_id == id &&
           settle.image_uid == image.image_uid && settle.backing == image.backing &&
           !(image.flags & VideoCore::ImageFlagBits::Dirty) && image.track_addr == begin &&
           image.track_addr_end == begin + image.info.guest_size &&
           Common::Perf::g_tuning.tex_memo.load(std::memory_order_relaxed);
}

// Whether BeginRendering would find for the slot what it found when it filled `settle`: the
// settled image at the pipeline's sample count, with the description's metadata registered, and
// not sampled by this draw.
[[gnu::always_inline]] inline bool TargetSettled(const TargetSettle& settle, u64 desc_serial,
                                                 const VideoCore::Image& image, ImageId id,
                                                 const ImageDesc& desc, u32 samples) {
    const auto& meta = desc.info.meta_info;
    return SettledImage(settle, desc_serial, image, id) &&
           image.backing->num_samples == samples && !image.binding.is_bound &&
           (meta.cmask_addr == 0 || meta.cmask_addr == image.info.meta_info.cmask_addr) &&
           (meta.fmask_addr == 0 || meta.fmask_addr == image.info.meta_info.fmask_addr);
}

// The same for the depth target, whose view's lookup would register its HTile.
[[gnu::always_inline]] inline bool DepthSettled(const DepthSettle& settle, u64 desc_serial,
                                                const VideoCore::Image& image, ImageId id,
                                                const ImageDesc& desc) {
    const VAddr htile = desc.info.meta_info.htile_addr;
    return SettledImage(settle, desc_serial, image, id) &&
           (htile == 0 || htile == image.info.meta_info.htile_addr);
}

// Once per collection tick: out of line, so that the hit around it keeps fewer registers.
[[gnu::noinline]] void TouchLocked(VideoCore::TextureCache& cache, const VideoCore::Image& image,
                                   u64& touched_gc_tick) {
    std::scoped_lock lock{cache.mutex};
    cache.TouchImage(image);
    touched_gc_tick = cache.GcTick();
}

} // namespace

// Called only once the memo's collection generation matched: the image is still registered.
[[gnu::always_inline]] inline void Rasterizer::Impl::MemoHit(ImageId id, u64& touched_gc_tick) {
    bound_images.push_back(id);
    VideoCore::Image& image = texture_cache->GetRegisteredImage(id);
    image.tick_accessed_last = scheduler.CurrentTick();
    if (texture_cache->GcTick() != touched_gc_tick) {
        TouchLocked(*texture_cache, image, touched_gc_tick);
    }
    image.binding.is_target = 1;
    Common::Perf::Add(Common::Perf::Counter::RtMemoHits, 1);
}

[[gnu::always_inline]] inline bool Rasterizer::Impl::ReuseTargets(u32 mrt_mask,
                                                                u64 context_changes) {
    const TargetsMemo& whole = targets_memo;
    VideoCore::TextureCache& cache = *texture_cache;
    // The targets' ids are those the memos hold: only a lookup, which keeps the memo anew, or a
    // replaced target, which advances the generation, changes them. A pipeline that differs from
    // the kept one only in not writing some of its slots without a target would find the same
    // targets: those slots are left without one either way, and the slots past its last are not
    // touched.
    if (!whole.valid || whole.context_changes != context_changes ||
        ((mrt_mask ^ whole.mrt_mask) & ~whole.open_slots) != 0 ||
        whole.generation != cache.Generation() || whole.occlusion_open != occlusion->AnyOpen()) {
        return false;
    }
    // The extent hints and the images' own generations are not registers: read live.
    const auto& hints = owner.DrawCbExtents();
    for (u32 mask = whole.target_mask; mask != 0; mask &= mask - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(mask));
        if (hints[i].raw != rt_memos[i].hint ||
            cache.ImageGeneration(cb_descs[i].first) != rt_memos[i].image_generation) {
            return false;
        }
    }
    if (whole.has_depth && (owner.DrawDbExtent().raw != db_memo.hint ||
                            cache.ImageGeneration(db_desc.first) != db_memo.image_generation)) {
        return false;
    }
    // Each slot's own memo would hit: what its hits do, in the same order.
    for (u32 mask = whole.target_mask; mask != 0; mask &= mask - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(mask));
        MemoHit(cb_descs[i].first, rt_memos[i].touched_gc_tick);
    }
    if (whole.has_depth) {
        MemoHit(db_desc.first, db_memo.touched_gc_tick);
    }
    return true;
}

// Kept only when every target the draw has is held by its own memo, made under the collection
// generation that stands now: then a hit of the whole is a hit of every part.
[[gnu::noinline]] void Rasterizer::Impl::KeepTargets(u32 mrt_mask, u64 context_changes) {
    VideoCore::TextureCache& cache = *texture_cache;
    const u64 generation = cache.Generation();
    const auto held = [&](const auto& memo, ImageId id) {
        return memo.valid && id == memo.image_id && memo.generation == generation &&
               memo.context_changes == context_changes;
    };
    TargetsMemo& whole = targets_memo;
    whole.valid = true;
    whole.target_mask = 0;
    const u32 num_slots = NumColorSlots(mrt_mask);
    for (u32 i = 0; i < num_slots; ++i) {
        const ImageId id = cb_descs[i].first;
        if (!id) {
            continue;
        }
        whole.valid &= held(rt_memos[i], id);
        whole.target_mask |= 1u << i;
    }
    whole.has_depth = static_cast<bool>(db_desc.first);
    if (whole.has_depth) {
        whole.valid &= held(db_memo, db_desc.first);
    }
    whole.context_changes = context_changes;
    whole.mrt_mask = mrt_mask;
    whole.open_slots = mrt_mask & ~whole.target_mask;
    whole.generation = generation;
    whole.occlusion_open = occlusion->AnyOpen();
}

void Rasterizer::Impl::PrepareRenderState(const GraphicsPipeline* pipeline) {
    if (Regs().color_control.degamma_enable) {
        LOG_WARNING(Render_Vulkan, "Color buffers require gamma correction");
    }
    const u32 mrt_mask = pipeline->GetGraphicsKey().mrt_mask;
    const bool memo_on = RtMemoOn();
    const u64 context_changes = owner.DrawContextChanges();
    if (memo_on && ReuseTargets(mrt_mask, context_changes)) {
        return;
    }
    PrepareTargets(mrt_mask, memo_on, context_changes);
    if (memo_on) {
        KeepTargets(mrt_mask, context_changes);
    } else {
        targets_memo.valid = false;
    }
}

[[gnu::noinline]] void Rasterizer::Impl::PrepareTargets(u32 mrt_mask, bool memo_on,
                                                       u64 context_changes) {
    const AmdGpu::Regs& regs = Regs();
    VideoCore::TextureCache& cache = *texture_cache;
    const u32 num_slots = NumColorSlots(mrt_mask);
    if (mrt_mask != 0 && regs.color_control.mode == AmdGpu::OperationMode::Disable) {
        for (u32 i = 0; i < num_slots; ++i) {
            cb_descs[i].first = ImageId{};
        }
    } else {
        for (u32 i = 0; i < num_slots; ++i) {
            const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
            auto& [id, desc] = cb_descs[i];
            if (cb.base_address == 0 || regs.color_target_mask.GetMask(i) == 0 ||
                cb.info.format == 0 || ((mrt_mask >> i) & 1) == 0) {
                id = ImageId{};
                continue;
            }
            const AmdGpu::Liverpool::CbDbExtent hint = owner.DrawCbExtents()[i];
            RtMemo& memo = rt_memos[i];
            // The memo holds only buffers whose format was known, and its words hold the format:
            // a hit needs no format check of its own. The buffer's registers are context
            // registers, compared only when some register changed since they last matched.
            if (memo_on && hint.raw != 0 && memo.valid && id && id == memo.image_id &&
                memo.hint == hint.raw &&
                (memo.context_changes == context_changes ||
                 SameWords<15>(memo.regs.data(), RawWords<15>(cb).data())) &&
                cache.Generation() == memo.generation &&
                cache.ImageGeneration(id) == memo.image_generation) {
                memo.context_changes = context_changes;
                MemoHit(id, memo.touched_gc_tick);
                continue;
            }
            if (!KnownColorTarget(cb)) {
                id = ImageId{};
                memo.valid = false;
                continue;
            }
            desc = ImageDesc{cb, hint};
            ++cb_desc_serial;
            const u64 generation = cache.Generation();
            id = cache.FindImage(desc, false);
            bound_images.push_back(id);
            VideoCore::Image& image = cache.GetImage(id);
            cache.TouchImage(image);
            image.binding.is_target = 1;
            if (memo_on && hint.raw != 0) {
                Common::Perf::Add(Common::Perf::Counter::RtMemoMisses, 1);
                memo = RtMemo{cache.Generation() == generation,
                              hint.raw,
                              generation,
                              cache.ImageGeneration(id),
                              id,
                              cache.GcTick(),
                              RawWords<15>(cb),
                              context_changes};
            } else {
                memo.valid = false;
            }
        }
    }

    // Depth: used when tested, when a stencil test reads it, or while an occlusion query counts
    // samples, which the guest's depth buffer may hide.
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const auto& control = regs.depth_control;
    const bool use_depth = (control.depth_enable || occlusion->AnyOpen()) && HasDepth(db);
    const bool use_stencil = control.stencil_enable && HasStencil(db);
    auto& [db_id, desc] = db_desc;
    if (!use_depth && !use_stencil) {
        db_id = ImageId{};
        return;
    }
    const AmdGpu::Liverpool::CbDbExtent hint = owner.DrawDbExtent();
    const VAddr htile = VAddr{regs.depth_htile_data_base.address} << 8;
    DbMemo& memo = db_memo;
    // The compared registers are all context registers: unchanged while the count is.
    const auto same_regs = [&] {
        return memo.context_changes == context_changes ||
               (memo.htile_address == htile && memo.depth_view == RawWord(regs.depth_view) &&
                memo.depth_control == RawWord(regs.depth_control) &&
                SameWords<8>(memo.regs.data(), RawWords<8>(db).data()));
    };
    if (memo_on && hint.raw != 0 && memo.valid && db_id && db_id == memo.image_id &&
        memo.hint == hint.raw && same_regs() && cache.Generation() == memo.generation &&
        cache.ImageGeneration(db_id) == memo.image_generation) {
        memo.context_changes = context_changes;
        MemoHit(db_id, memo.touched_gc_tick);
        return;
    }
    desc = ImageDesc{db, regs.depth_view, regs.depth_control, htile, hint, false};
    ++db_desc_serial;
    const u64 generation = cache.Generation();
    db_id = cache.FindImage(desc, false);
    bound_images.push_back(db_id);
    VideoCore::Image& image = cache.GetImage(db_id);
    cache.TouchImage(image);
    image.binding.is_target = 1;
    if (memo_on && hint.raw != 0) {
        Common::Perf::Add(Common::Perf::Counter::RtMemoMisses, 1);
        memo = DbMemo{cache.Generation() == generation,
                      hint.raw,
                      generation,
                      cache.ImageGeneration(db_id),
                      db_id,
                      cache.GcTick(),
                      htile,
                      RawWord(regs.depth_view),
                      RawWord(regs.depth_control),
                      RawWords<8>(db),
                      context_changes};
    } else {
        memo.valid = false;
    }
}

[[gnu::always_inline]] inline bool Rasterizer::Impl::ReuseColorPass(
    const GraphicsPipelineKey& key) {
    const PassMemo& memo = pass_memo;
    // The description serial is read again with each slot's settled image. Which slots the
    // pipeline writes is not compared: the begin reads only its attachment count and the sample
    // counts of the slots with a target, which are compared as one word masked to those slots.
    if (!memo.valid || pass_state.num_color_attachments != key.BoundColorAttachments() ||
        ((std::bit_cast<u64>(memo.color_samples) ^ std::bit_cast<u64>(key.color_samples)) &
         memo.samples_mask) != 0 ||
        !RtMemoOn()) {
        return false;
    }
    const AmdGpu::Regs& regs = Regs();
    VideoCore::TextureCache& cache = *texture_cache;
    RenderState& state = pass_state;
    const u32 count = state.num_color_attachments;
    // Everything is checked before anything is marked: a slot that fails leaves the whole begin
    // to the full path, which must find the images as they were. Checking adds no image, so the
    // images stay where they are until they are marked.
    std::array<VideoCore::Image*, 8> images;
    for (u32 i = 0; i < count; ++i) {
        const auto& [id, desc] = cb_descs[i];
        if (static_cast<bool>(id) != (((memo.target_mask >> i) & 1) != 0)) {
            return false;
        }
        if (!id) {
            continue;
        }
        // GetImage marks the image used, as the full path's does.
        VideoCore::Image& image = cache.GetImage(id);
        if (image.binding.needs_rebind || regs.color_buffers[i].cmask_base_address != 0 ||
            !TargetSettled(target_settles[i], cb_desc_serial, image, id, desc,
                           key.color_samples[i])) {
            return false;
        }
        images[i] = &image;
    }
    for (u32 mask = memo.target_mask; mask != 0; mask &= mask - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(mask));
        // What the full path does for a settled slot, less the attachment it built already.
        VideoCore::Image& image = *images[i];
        image.flags |= VideoCore::ImageFlagBits::GpuModified;
        image.usage.render_target = 1;
        constexpr vk::ImageLayout layout = vk::ImageLayout::eColorAttachmentOptimal;
        constexpr vk::PipelineStageFlags2 stage =
            vk::PipelineStageFlagBits2::eColorAttachmentOutput;
        constexpr vk::AccessFlags2 access = vk::AccessFlagBits2::eColorAttachmentRead |
                                            vk::AccessFlagBits2::eColorAttachmentWrite;
        const VideoCore::SubresourceRange* range = &cb_descs[i].second.view_info.range;
        if (!image.TransitionSettled(layout, access, stage, range)) {
            needs_barrier |= runtime.Transit(&image, layout, stage, access, range);
        }
        state.color_attachments[i].image_layout = image.backing->state.layout;
    }
    // The last begin may have added a depth target after the colour slots.
    Common::ZeroFill(state.depth_stencil_attachment);
    state.width = memo.width;
    state.height = memo.height;
    state.num_layers = memo.layers;
    return true;
}

const RenderState& Rasterizer::Impl::BeginRendering(const GraphicsPipeline* pipeline) {
    const GraphicsPipelineKey& key = pipeline->GetGraphicsKey();
    attachment_feedback_loop = false;
    if (!ReuseColorPass(key)) {
        BuildColorPass(key);
    }
    RenderState& state = pass_state;
    if (db_desc.first) {
        AttachDepthTarget(state);
    }
    if (state.num_layers == 0xFFFF) {
        state.num_layers = 1;
    }
    return state;
}

// Out of line: the hit path above is what most draws run, in line in BeginRendering.
[[gnu::noinline]] void Rasterizer::Impl::BuildColorPass(const GraphicsPipelineKey& key) {
    const AmdGpu::Regs& regs = Regs();
    VideoCore::TextureCache& cache = *texture_cache;
    RenderState& state = pass_state;
    Common::ZeroFill(state);
    // Kept only if every slot ends settled, without a clear.
    bool keep = RtMemoOn();
    u32 target_mask = 0;
    state.width = static_cast<u16>(std::min<u32>(instance.GetMaxFramebufferWidth(), 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(instance.GetMaxFramebufferHeight(), 0xFFFF));
    state.num_layers = 0xFFFF;
    state.num_color_attachments = static_cast<u16>(key.BoundColorAttachments());

    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        auto& [id, desc] = cb_descs[i];
        if (!id) {
            continue;
        }
        // GetImage marks the image used as well; a lookup may add images, which can move them,
        // so it is asked again after each.
        VideoCore::Image* found = &cache.GetImage(id);
        if (found->binding.needs_rebind) {
            id = cache.FindImage(desc, false);
            ++cb_desc_serial;
            bound_images.push_back(id);
            found = &cache.GetImage(id);
        }
        const AmdGpu::ColorBuffer& cb = regs.color_buffers[i];
        RenderAttachment& attachment = state.color_attachments[i];
        TargetSettle& settle = target_settles[i];
        if (TargetSettled(settle, cb_desc_serial, *found, id, desc, key.color_samples[i])) {
            // What the lookup of the view would mark, bringing the image up to date would do
            // (touch it, which GetImage did) and the layout transition would find.
            VideoCore::Image& image = *found;
            image.flags |= VideoCore::ImageFlagBits::GpuModified;
            image.usage.render_target = 1;
            const bool clear =
                cb.cmask_base_address != 0 &&
                cache.ConsumeMetaClear(cb.CmaskAddress(), desc.view_info.range.base.layer);
            constexpr vk::ImageLayout layout = vk::ImageLayout::eColorAttachmentOptimal;
            constexpr vk::PipelineStageFlags2 stage =
                vk::PipelineStageFlagBits2::eColorAttachmentOutput;
            constexpr vk::AccessFlags2 access = vk::AccessFlagBits2::eColorAttachmentRead |
                                                vk::AccessFlagBits2::eColorAttachmentWrite;
            const VideoCore::SubresourceRange* range = &desc.view_info.range;
            if (!image.TransitionSettled(layout, access, stage, range)) {
                needs_barrier |= runtime.Transit(&image, layout, stage, access, range);
            }
            state.width = std::min(state.width, settle.width);
            state.height = std::min(state.height, settle.height);
            state.num_layers = std::min(state.num_layers, settle.layers);
            attachment.image_view = settle.view;
            attachment.image_layout = image.backing->state.layout;
            attachment.is_clear = clear ? 1 : 0;
            target_mask |= 1u << i;
            keep &= !clear;
            if (clear) {
                const vk::ClearValue value = LiverpoolToVK::ColorBufferClearValue(cb);
                std::memcpy(attachment.clear_value.data(), &value.color, 16);
            }
            continue;
        }
        runtime.SetBackingSamples(found, key.color_samples[i], true);
        const VideoCore::ImageView& view = cache.FindRenderTarget(id, desc);
        VideoCore::Image& image = cache.GetImage(id);
        const u32 base_layer = view.info.range.base.layer;
        const bool clear = cb.cmask_base_address != 0 &&
                           cache.ConsumeMetaClear(cb.CmaskAddress(), base_layer);
        settle.desc_serial = 0;
        if (image.binding.is_bound) {
            if (image.binding.force_general) {
                LOG_ERROR(Render_Vulkan,
                          "Having image both as storage and render target is unsupported");
            }
            runtime.FlushBarriers();
            const vk::ImageLayout layout = instance.IsAttachmentFeedbackLoopLayoutSupported()
                                               ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                                               : vk::ImageLayout::eGeneral;
            const bool queued =
                runtime.Transit(&image, layout, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                                vk::AccessFlagBits2::eColorAttachmentRead |
                                    vk::AccessFlagBits2::eColorAttachmentWrite);
            attachment_feedback_loop = true;
            needs_barrier |= queued;
            keep = false;
        } else {
            needs_barrier |= runtime.Transit(
                &image, vk::ImageLayout::eColorAttachmentOptimal,
                vk::PipelineStageFlagBits2::eColorAttachmentOutput,
                vk::AccessFlagBits2::eColorAttachmentRead |
                    vk::AccessFlagBits2::eColorAttachmentWrite,
                &view.info.range);
            // A target sampled by the same draw takes the path above every time.
            const u32 mip = view.info.range.base.level;
            const auto clamp = [](u32 value) { return static_cast<u16>(std::min(value, 0xFFFFu)); };
            settle = {cb_desc_serial,
                      image.image_uid,
                      image.backing,
                      id,
                      *view.image_view,
                      clamp(std::max(image.info.size.width >> mip, 1u)),
                      clamp(std::max(image.info.size.height >> mip, 1u)),
                      clamp(view.info.range.extent.layers)};
        }
        const u32 mip = view.info.range.base.level;
        state.width = static_cast<u16>(std::min<u32>(state.width, std::max(image.info.size.width >> mip, 1u)));
        state.height =
            static_cast<u16>(std::min<u32>(state.height, std::max(image.info.size.height >> mip, 1u)));
        state.num_layers =
            static_cast<u16>(std::min<u32>(state.num_layers, view.info.range.extent.layers));
        attachment.image_view = *view.image_view;
        attachment.image_layout = image.backing->state.layout;
        attachment.is_clear = clear ? 1 : 0;
        target_mask |= 1u << i;
        keep &= !clear;
        if (clear) {
            const vk::ClearValue value = LiverpoolToVK::ColorBufferClearValue(cb);
            std::memcpy(attachment.clear_value.data(), &value.color, 16);
        }
        image.usage.render_target = 1;
    }
    u64 samples_mask = 0;
    for (u32 mask = target_mask; mask != 0; mask &= mask - 1) {
        samples_mask |= u64{0xFF} << (8 * std::countr_zero(mask));
    }
    pass_memo = {keep,        target_mask,  samples_mask,    key.color_samples,
                 state.width, state.height, state.num_layers};
}

// Apart from the colour slots: most draws have no depth target, and its code kept in line would
// cost them the room the colour path is compiled with.
[[gnu::noinline]] void Rasterizer::Impl::AttachDepthTarget(RenderState& state) {
    const AmdGpu::Regs& regs = Regs();
    VideoCore::TextureCache& cache = *texture_cache;
    auto& [db_id, db_description] = db_desc;
    if (cache.GetImage(db_id).binding.needs_rebind) {
        // An overlap merge during this draw's texture binding replaced the depth image.
        db_id = cache.FindImage(db_description, false);
        ++db_desc_serial;
        bound_images.push_back(db_id);
    }
    DepthSettle& settle = depth_settle;
    VideoCore::Image* found = &cache.GetImage(db_id);
    u32 base_layer;
    vk::ImageView view_handle;
    const VideoCore::SubresourceRange* range;
    if (DepthSettled(settle, db_desc_serial, *found, db_id, db_description)) {
        // What the lookup of the view would do, with the image up to date and its metadata
        // registered: mark the image, link a separate stencil plane (which may add an image,
        // so the image is asked for again) and count the view found.
        found->flags |= VideoCore::ImageFlagBits::GpuModified;
        if (db_description.info.stencil_addr != 0) {
            cache.LinkStencilPlane(db_id, db_description);
            found = &cache.GetImage(db_id);
        }
        cache.NoteViewReused();
        base_layer = settle.base_layer;
        view_handle = settle.view;
        range = &db_description.view_info.range;
    } else {
        const VideoCore::ImageView& view = cache.FindDepthTarget(db_id, db_description);
        found = &cache.GetImage(db_id);
        ASSERT(view.info.range.extent.levels == 1);
        base_layer = view.info.range.base.layer;
        view_handle = *view.image_view;
        range = &view.info.range;
        const auto clamp = [](u32 value) { return static_cast<u16>(std::min(value, 0xFFFFu)); };
        settle = {db_desc_serial,
                  found->image_uid,
                  found->backing,
                  db_id,
                  view_handle,
                  base_layer,
                  clamp(found->info.size.width),
                  clamp(found->info.size.height),
                  clamp(view.info.range.extent.layers)};
    }
    VideoCore::Image& image = *found;
    const AmdGpu::DepthBuffer& db = regs.depth_buffer;
    const auto& control = regs.depth_control;
    bool depth_clear = false;
    const VAddr htile = VAddr{regs.depth_htile_data_base.address} << 8;
    if (htile != 0 && cache.IsMeta(htile)) {
        depth_clear = cache.ConsumeMetaClear(htile, base_layer);
    }
    if (!depth_clear) {
        depth_clear = regs.depth_render_control.depth_clear_enable && control.depth_enable &&
                      control.depth_write_enable;
    }
    // The view's description says whether the draw writes depth.
    const bool writes = db_description.view_info.is_storage;
    vk::ImageLayout layout;
    if (image.info.props.has_stencil) {
        // Stencil ops may write the stencil aspect even when depth is only read.
        layout = writes                 ? vk::ImageLayout::eDepthStencilAttachmentOptimal
                 : control.stencil_enable ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                                          : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
    } else {
        layout = writes ? vk::ImageLayout::eDepthAttachmentOptimal
                        : vk::ImageLayout::eDepthReadOnlyOptimal;
    }
    constexpr vk::PipelineStageFlags2 stages = vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                               vk::PipelineStageFlagBits2::eLateFragmentTests;
    constexpr vk::AccessFlags2 access = vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                                        vk::AccessFlagBits2::eDepthStencilAttachmentWrite;
    if (!image.TransitionSettled(layout, access, stages, range)) {
        needs_barrier |= runtime.Transit(&image, layout, stages, access, range);
    }
    state.width = std::min(state.width, settle.width);
    state.height = std::min(state.height, settle.height);
    state.num_layers = std::min(state.num_layers, settle.layers);
    RenderAttachment& attachment = state.depth_stencil_attachment;
    attachment.image_view = view_handle;
    attachment.image_layout = image.backing->state.layout;
    if (HasDepth(db)) {
        attachment.has_depth = true;
        attachment.depth_clear = depth_clear;
        attachment.clear_value[0] = depth_clear ? std::bit_cast<u32>(regs.depth_clear) : 0;
    }
    if (HasStencil(db)) {
        attachment.has_stencil = true;
        attachment.stencil_clear = regs.depth_render_control.stencil_clear_enable;
        attachment.clear_value[1] =
            regs.depth_render_control.stencil_clear_enable ? regs.stencil_clear : 0;
    }
    image.usage.depth_target = 1;
}

void Rasterizer::EliminateFastClear() {
    ++bind_epoch;
    const AmdGpu::Regs& regs = DrawRegs();
    const AmdGpu::ColorBuffer& cb = regs.color_buffers[0];
    if (cb.base_address == 0 || cb.info.format == 0 || !cb.info.fast_clear ||
        !KnownColorTarget(cb)) {
        return;
    }
    VideoCore::TextureCache& cache = *impl->texture_cache;
    ImageDesc desc = MaintenanceColorDesc(cb, DrawCbExtents()[0]);
    const ImageId id = cache.FindImage(desc, false);
    cache.FindRenderTarget(id, desc);
    const VAddr cmask = cb.CmaskAddress();
    if (!cache.IsMetaCleared(cmask, cb.view.slice_start % 32)) {
        return;
    }
    for (u32 slice = cb.view.slice_start; slice <= cb.view.slice_max; ++slice) {
        cache.ConsumeMetaClear(cmask, slice % 32);
    }
    impl->runtime.ClearImage(&cache.GetImage(id), desc.view_info.range,
                             LiverpoolToVK::ColorBufferClearValue(cb));
}

void Rasterizer::Resolve() {
    ++bind_epoch;
    const AmdGpu::Regs& regs = DrawRegs();
    VideoCore::TextureCache& cache = *impl->texture_cache;
    if (!KnownColorTarget(regs.color_buffers[0]) || !KnownColorTarget(regs.color_buffers[1])) {
        return;
    }
    ImageDesc src_desc = MaintenanceColorDesc(regs.color_buffers[0], DrawCbExtents()[0]);
    ImageDesc dst_desc = MaintenanceColorDesc(regs.color_buffers[1], DrawCbExtents()[1]);
    if (src_desc.info.guest_address == 0 || dst_desc.info.guest_address == 0) {
        return;
    }
    const ImageId src = cache.FindImage(src_desc, true);
    cache.TouchImage(cache.GetImage(src));
    const ImageId dst = cache.FindImage(dst_desc, true);
    cache.TouchImage(cache.GetImage(dst));
    impl->runtime.ResolveImage(&cache.GetImage(src), &cache.GetImage(dst),
                               src_desc.view_info.range, dst_desc.view_info.range);
}

void Rasterizer::DepthStencilCopy(bool, bool) {
    ++bind_epoch;
    const AmdGpu::Regs& regs = DrawRegs();
    // The slice size of a depth buffer needs its Z format: a stencil-only copy is not made.
    if (regs.depth_buffer.z_info.format == AmdGpu::ZFormat::Invalid) {
        LOG_WARNING(Render_Vulkan, "Stencil-only depth copy skipped");
        return;
    }
    VideoCore::TextureCache& cache = *impl->texture_cache;
    const VAddr htile = regs.depth_buffer.z_info.tile_surface_enable
                            ? VAddr{regs.depth_htile_data_base.address} << 8
                            : 0;
    const AmdGpu::Liverpool::CbDbExtent hint = DrawDbExtent();
    ImageDesc src_desc{regs.depth_buffer, regs.depth_view, regs.depth_control, htile, hint,
                       false};
    ImageDesc dst_desc{regs.depth_buffer, regs.depth_view, regs.depth_control, htile, hint, true};
    const ImageId src = cache.FindImage(src_desc, false);
    cache.TouchImage(cache.GetImage(src));
    const ImageId dst = cache.FindImage(dst_desc, false);
    cache.TouchImage(cache.GetImage(dst));
    const u32 base = regs.depth_view.slice_start;
    const u32 max = regs.depth_view.slice_max;
    VideoCore::SubresourceRange range{};
    range.base.layer = base;
    range.extent.levels = 1;
    range.extent.layers = max >= base ? max - base + 1 : 1;
    impl->runtime.CopyDepthStencil(&cache.GetImage(src), &cache.GetImage(dst), range);
}

} // namespace Vulkan
