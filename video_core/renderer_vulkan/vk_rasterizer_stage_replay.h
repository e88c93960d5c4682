#pragma once

// The stage-memo replay, in line in the binding frame's walk over a pipeline's stages: every draw
// replays each of its stages, and a call per stage cost as much as the replay's cheaper checks.
// Only the binding frame and the fast draw path include this header.
#include <algorithm>
#include <array>
#include <cstring>

#include "common/assert.h"
#include "common/perf_tuning.h"
#include "common/types.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stamp.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_word_compare.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace StageReplay {

// A remembered buffer resource's kind.
constexpr u8 KindGuest = 0, KindFlat = 1, KindClip = 2;
// Above this a read-only binding is shortened by the full bind.
constexpr u64 MaxReplaySize = 0x40000000;

} // namespace StageReplay

// In line in the replay of a stage whose buffer moved, which every draw of such a stage makes.
[[gnu::always_inline]] inline Rasterizer::Impl::MovedBuffer
Rasterizer::Impl::ResolveMovedBuffer(const AmdGpu::Buffer& sharp, bool is_formatted) {
    MovedBuffer moved{{VK_NULL_HANDLE, 0, VK_WHOLE_SIZE}, 0, {}};
    const VAddr address = sharp.base_address;
    u64 size = sharp.GetSize();
    if (address == 0 || size == 0) {
        return moved;
    }
    size = memory->ClampRangeSize(address, size);
    if (size == 0) {
        return moved;
    }
    const bool reuse_checks =
        Common::Perf::g_tuning.reuse_buffer_checks.load(std::memory_order_relaxed);
    bool known_unwritten = false;
    const auto [buffer, offset] =
        buffer_cache->ObtainBuffer(address, static_cast<u32>(size), false, is_formatted,
                                   reuse_checks ? &known_unwritten : nullptr);
    if (buffer == nullptr) {
        return moved;
    }
    // Device alignments are powers of two: the offset's remainder without a division.
    const u64 alignment = instance.StorageMinAlignment();
    const u64 adjust = (alignment & (alignment - 1)) == 0 ? offset & (alignment - 1)
                                                          : offset % alignment;
    // What a push block's offset slot holds (Shader::PushData::AddOffset).
    ASSERT(adjust <= 255);
    moved.push_offset = static_cast<u8>(adjust);
    moved.info = vk::DescriptorBufferInfo{buffer->Handle(), offset - adjust, size + adjust};
    if (buffer != static_cast<const VideoCore::Buffer*>(&buffer_cache->Stream())) {
        moved.bound = {buffer, offset, size, false, address};
        if (!known_unwritten) {
            needs_barrier |= active_runtime->IsBufferAccessed(buffer, offset, size, false);
        }
    }
    return moved;
}

[[gnu::always_inline]] inline bool
Rasterizer::Impl::StageMemoImagesUsable(const StageMemo& entry) const {
    const VideoCore::TextureCache& cache = *texture_cache;
    for (u32 i = 0; i < entry.num_bound_images; ++i) {
        const VideoCore::ImageId id{entry.bound_images[i]};
        if (!cache.IsLive(id)) {
            return false;
        }
        // Only looked at: the replay touches the images it binds.
        const auto& binding = cache.Images()[id].binding;
        if (binding.is_target || binding.force_general) {
            return false;
        }
    }
    return true;
}

[[gnu::always_inline]] inline void Rasterizer::Impl::BindStageMemoImages(const StageMemo& entry) {
    if (entry.num_bound_images == 0) {
        return;
    }
    VideoCore::TextureCache& cache = *texture_cache;
    const u64 tick = scheduler.CurrentTick();
    for (u32 i = 0; i < entry.num_bound_images; ++i) {
        const VideoCore::ImageId id{entry.bound_images[i]};
        bound_images.push_back(id);
        // Found live before.
        VideoCore::Image& image = cache.GetRegisteredImage(id);
        image.binding.is_bound = 1;
        image.tick_accessed_last = tick;
    }
}

[[gnu::always_inline]] inline bool Rasterizer::Impl::ReplayStageMemo(
    u32 slot, const Shader::Info& info, const Pipeline* pipeline,
    Shader::Backend::Bindings& bindings) {
    using namespace StageReplay;
    StageMemoStats& stats = stage_memo_stats;
    ++stats.checks;
    ++stats.slot_checks[slot];
    // The place a stage without images or samplers found last time, tested here rather than
    // behind the lookup's call: every replay of such a stage takes it. A stage with any reads
    // their descriptors once, for its entry's place and for the comparison with the entry's.
    const StageMemoPlace& place = stage_memo_places[slot];
    u32 num_images = 0;
    u32 num_samplers = 0;
    std::array<AmdGpu::Image, StageMemo::MaxImages> tsharps;
    std::array<AmdGpu::Sampler, StageMemo::MaxSamplers> ssharps;
    const StageMemo* found = nullptr;
    if (info.images.empty() && info.samplers.empty()) {
        found = place.entry != nullptr && place.stage == &info &&
                        place.bindings.unified == bindings.unified &&
                        place.bindings.buffer == bindings.buffer
                    ? place.entry
                    : &StageMemoEntry(slot, info, bindings);
    } else {
        num_images = static_cast<u32>(std::min<size_t>(info.images.size(), StageMemo::MaxImages));
        num_samplers =
            static_cast<u32>(std::min<size_t>(info.samplers.size(), StageMemo::MaxSamplers));
        for (u32 i = 0; i < num_images; ++i) {
            tsharps[i] = info.images[i].GetSharp(info);
        }
        for (u32 i = 0; i < num_samplers; ++i) {
            ssharps[i] = info.samplers[i].GetSharp(info);
        }
        found = &HeldStageMemoEntry(slot, info, bindings,
                                    {tsharps.data(), 0, nullptr, ssharps.data()});
    }
    const StageMemo& entry = *found;
    if (!entry.valid) {
        ++stats.no_memo;
        return false;
    }
    if (entry.info != &info) {
        ++stats.other_info;
        ++stats.slot_info[slot];
        return false;
    }
    if (entry.binding_in.unified != bindings.unified || entry.binding_in.buffer != bindings.buffer) {
        ++stats.other_binding;
        return false;
    }
    // One stamp serves every replay of the frame until something in it may have moved one of
    // its counters. An entry stored under the current serial was stored under this very stamp;
    // under another serial the stamps themselves are compared.
    if (!memo_stamp_current) {
        TakeMemoStamp();
    }
    if (entry.stamp_serial != memo_stamp_serial && !(entry.stamp == memo_stamp)) {
        CountStampMiss(slot, entry.stamp);
        return false;
    }
    if (memo_bc_base != entry.ta_bc_base || memo_clip_enable != entry.clip_enable) {
        ++stats.sharps;
        return false;
    }
    u32 changed = 0;
    // The V#s of the buffers that moved, read once here for the comparison and their lookups.
    std::array<AmdGpu::Buffer, StageMemo::MaxBuffers> moved_sharps;
    for (u32 i = 0; i < entry.num_buffers; ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = resource.GetSharp(info);
        if (SameBytes(sharp, entry.vsharps[i])) {
            continue;
        }
        // A range the full bind would cut down is left to the full bind, so that a replay never
        // binds a range the full bind would not.
        if (!entry.partial_ok || entry.flatbuf[i] != KindGuest || resource.is_formatted ||
            resource.is_written || sharp.GetSize() > MaxReplaySize) {
            ++stats.sharps;
            return false;
        }
        changed |= 1u << i;
        moved_sharps[i] = sharp;
    }
    // Copies into the stream buffer are only valid within the submission that made them.
    if ((entry.stream_mask & ~changed) != 0 && entry.tick != scheduler.CurrentTick()) {
        ++stats.tick;
        return false;
    }
    // An entry of this stage remembers as many descriptors as were read above: none for a stage
    // without images or samplers.
    if ((num_images | num_samplers) != 0) {
        bool same = entry.num_images == num_images && entry.num_samplers == num_samplers;
        for (u32 i = 0; same && i < num_images; ++i) {
            same = SameBytes(tsharps[i], entry.tsharps[i]);
        }
        for (u32 i = 0; same && i < num_samplers; ++i) {
            same = SameBytes(ssharps[i], entry.ssharps[i]);
        }
        if (!same) {
            ++stats.sharps;
            return false;
        }
    }
    if (!StageMemoImagesUsable(entry)) {
        ++stats.target;
        return false;
    }
    if (buffer_infos.size() + entry.num_buffers > buffer_infos.capacity() ||
        image_infos.size() + entry.num_image_infos > image_infos.capacity() ||
        bound_buffers.size() + entry.num_bound_buffers > bound_buffers.capacity() ||
        bound_images.size() + entry.num_bound_images > bound_images.capacity() ||
        set_write_index + entry.num_writes > set_writes.size()) {
        ++stats.capacity;
        return false;
    }

    // Replay.
    const u32 buffer_base = static_cast<u32>(buffer_infos.size());
    const u32 image_base = static_cast<u32>(image_infos.size());
    if ((entry.copy_mask | changed) == 0) {
        // Byte by byte beside the descriptors: a copy of this length is a string instruction,
        // whose start costs more than the one or two offsets a stage has.
        u8* const offsets = &push_data.buf_offsets[bindings.buffer];
        for (u32 i = 0; i < entry.num_buffers; ++i) {
            buffer_infos.push_back(entry.buffer_infos[i]);
            offsets[i] = entry.push_offsets[i];
        }
    } else {
        ReplayStageBuffers(info, entry, bindings.buffer, changed, moved_sharps.data());
    }
    // The remembered bound buffers follow the stage's guest buffers in order (with `partial_ok`
    // each has its own, in that order), so when none was looked up again they are all of them.
    if (changed == 0) {
        for (u32 i = 0; i < entry.num_bound_buffers; ++i) {
            const StageMemo::Bound& bound = entry.bound_buffers[i];
            bound_buffers.push_back({bound.buffer, bound.offset, bound.size, false, bound.address});
        }
    } else {
        ++stats.partial_hits;
        // The lookups may have moved any counter of the stamp.
        memo_stamp_current = false;
        frame_moved_slots |= 1u << slot;
    }
    for (u32 i = 0; i < entry.num_image_infos; ++i) {
        image_infos.push_back(entry.image_infos[i]);
    }
    for (u32 i = 0; i < entry.num_writes; ++i) {
        const StageMemo::Write& memo = entry.writes[i];
        vk::WriteDescriptorSet& write = set_writes[set_write_index++];
        write.dstBinding = memo.binding;
        write.dstArrayElement = 0;
        write.descriptorCount = memo.count;
        write.descriptorType = memo.type;
        if (memo.is_buffer) {
            write.pBufferInfo = &buffer_infos[buffer_base + memo.info_index];
            write.pImageInfo = nullptr;
        } else {
            write.pImageInfo = &image_infos[image_base + memo.info_index];
            write.pBufferInfo = nullptr;
        }
    }
    BindStageMemoImages(entry);
    bindings = entry.binding_out;
    // A frame is reused whole only when no stage of it copied anything, and no stage but the
    // last looked a buffer up.
    frame_exact &= entry.copy_mask == 0;
    frame_uses_stream |= entry.stream_mask != 0;
    ++stats.hits;
    ++stats.slot_hits[slot];
    (void)pipeline;
    return true;
}

} // namespace Vulkan
