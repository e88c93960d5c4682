#pragma once

// The stage-memo stamp, eligibility and descriptor comparison, defined where their callers see
// them: a fast draw takes the stamp twice and every stage-memo replay once, and both ask whether
// the memo may be used, so a call (and a returned copy of the stamp) would be paid on every draw. Only the recording paths
// that use the stage memo include this header.
#include <atomic>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/renderer_vulkan/vk_draw_state.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_word_compare.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The counters are read with acquire loads, after which the compiler reads every pointer again:
// the objects that hold them are found first, so that each is followed once.
[[gnu::always_inline]] inline Rasterizer::StageMemoStamp StageMemoStampOf(
    const Rasterizer::Impl& d, const std::atomic<u64>& bind_epoch) {
    constexpr auto relaxed = std::memory_order_relaxed;
    VideoCore::BufferCache& buffers = *d.buffer_cache;
    const VideoCore::MemoryTracker& tracker = buffers.Tracker();
    const VideoCore::TextureCache& textures = *d.texture_cache;
    const Runtime& runtime = d.runtime;
    return Rasterizer::StageMemoStamp{
        .upload_epoch = VideoCore::g_upload_epoch.load(relaxed),
        .host_write_gen = VideoCore::g_host_write_gen.load(relaxed),
        .mapping_gen = buffers.MappingGeneration(),
        .arena_gen = buffers.ArenaBindingGeneration(),
        // The tracker's counter, which the cache's GpuWriteSeq returns from behind a call.
        .gpu_write_seq = tracker.CurrentWriteSeq(),
        .cpu_dirty_seq = VideoCore::g_cpu_dirty_seq.load(relaxed),
        .hazard_seq = runtime.HazardSeq(),
        .bind_epoch = bind_epoch.load(relaxed),
        .tex_gen = textures.Generation(),
        .sampler_gen = textures.SamplersGeneration(),
    };
}

inline Rasterizer::StageMemoStamp Rasterizer::CaptureStageMemoStamp() const {
    return StageMemoStampOf(*impl, bind_epoch);
}

// Asked by every fast draw, so forced in line: left to itself the compiler made it a call.
[[gnu::always_inline]] inline bool Rasterizer::StageMemoContextEligible() const {
    const Impl& d = *impl;
    // Only the graphics queue's draws, recorded on the rasterizer's own scheduler, and never
    // while a diagnostic wants to see every binding made afresh.
    if (DrawQueue() != 0 || d.active_runtime != &d.runtime ||
        d.active_scheduler != &d.scheduler) {
        return false;
    }
    // The diagnostics' switches are tested together: any one set makes the word non-zero.
    const auto& tuning = Common::Perf::g_tuning;
    constexpr auto relaxed = std::memory_order_relaxed;
    return (tuning.trace_reads_lo.load(relaxed) | tuning.trace_reads_hi.load(relaxed) |
            u64{tuning.dump_frames.load(relaxed)} | tuning.trace_shaders[0].load(relaxed)) == 0;
}

// Whether a stage's image and sampler descriptors are the ones a memo remembered for it: asked
// by every stage-memo replay and by every fast draw of a vertex stage with any.
template <size_t MaxImages, size_t MaxSamplers>
[[gnu::always_inline]] inline bool SameImageAndSamplerSharps(
    const Shader::Info& info, const std::array<AmdGpu::Image, MaxImages>& tsharps,
    u32 num_images, const std::array<AmdGpu::Sampler, MaxSamplers>& ssharps, u32 num_samplers) {
    for (u32 i = 0; i < num_images; ++i) {
        if (!SameBytes(info.images[i].GetSharp(info), tsharps[i])) {
            return false;
        }
    }
    for (u32 i = 0; i < num_samplers; ++i) {
        if (!SameBytes(info.samplers[i].GetSharp(info), ssharps[i])) {
            return false;
        }
    }
    return true;
}

} // namespace Vulkan
