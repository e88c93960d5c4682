#pragma once

// The stage-memo stamp, defined where its callers see it: a fast draw takes it twice and every
// stage-memo replay once, so a call and a returned copy of the record are paid on every draw.
// Only the recording paths that compare stamps include this header.
#include <atomic>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

inline Rasterizer::StageMemoStamp Rasterizer::CaptureStageMemoStamp() const {
    const Impl& d = *impl;
    constexpr auto relaxed = std::memory_order_relaxed;
    return StageMemoStamp{
        .upload_epoch = VideoCore::g_upload_epoch.load(relaxed),
        .host_write_gen = VideoCore::g_host_write_gen.load(relaxed),
        .mapping_gen = d.buffer_cache->MappingGeneration(),
        .arena_gen = d.buffer_cache->ArenaBindingGeneration(),
        // The tracker's counter, which the cache's GpuWriteSeq returns from behind a call.
        .gpu_write_seq = d.buffer_cache->Tracker().CurrentWriteSeq(),
        .cpu_dirty_seq = VideoCore::g_cpu_dirty_seq.load(relaxed),
        .hazard_seq = d.runtime.HazardSeq(),
        .bind_epoch = bind_epoch.load(relaxed),
        .tex_gen = d.texture_cache->Generation(),
        .sampler_gen = d.texture_cache->SamplersGeneration(),
    };
}

} // namespace Vulkan
