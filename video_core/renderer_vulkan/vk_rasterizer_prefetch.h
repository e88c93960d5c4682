#pragma once

// The fast draw path's warming of the draws after its own, in line in its hit, which every hit
// makes: as calls of their own, their entries and returns saved and restored the registers the
// hit holds, a dozen stores and loads a hit besides the calls. Only the fast draw path and the
// prefetch include this header.
#include <algorithm>
#include <cstddef>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/scout.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_record_lines.h"

namespace Vulkan {

namespace Prefetch {

// Calls `fn` with each usable stage of the record and how many of its buffer ranges it holds.
template <typename Fn>
[[gnu::always_inline]] inline void ForEachValidStage(const AmdGpu::ScoutDraw& draw, Fn&& fn) {
    const u32 num_stages = std::min<u32>(draw.num_stages, AmdGpu::ScoutDraw::MaxStages);
    for (u32 s = 0; s < num_stages; ++s) {
        const AmdGpu::ScoutStage& stage = draw.stages[s];
        if (stage.valid) {
            fn(stage, std::min<u32>(stage.num_buffer_ranges, AmdGpu::ScoutStage::MaxBufferRanges));
        }
    }
}

// Asks for a line of a record, without waiting for it.
[[gnu::always_inline]] inline auto LineAsker(const AmdGpu::ScoutDraw& draw) {
    const auto* const record = reinterpret_cast<const u8*>(&draw);
    return [record](size_t at) __attribute__((always_inline)) { __builtin_prefetch(record + at); };
}

} // namespace Prefetch

[[gnu::always_inline]] inline void Rasterizer::Impl::PrefetchComingRecordLines(
    const AmdGpu::ScoutDraw* next) {
    // The stages were written on the pre-walker's core, and a draw's lookups read them a draw
    // before it: their lines are asked for two draws ahead, by the draw before next, so that they
    // have arrived when the lookups read them, and the lines past their heads a draw ahead. The
    // next record's lines were asked for by the draw before this one, unless it knew no record
    // after its next (the walk's first draws, the end of the window) or it warmed nothing: then
    // they are all asked for now.
    const AmdGpu::ScoutDraw* const current = liverpool->CurrentScoutDraw();
    if (next != nullptr && next != current) {
        if (next != lines_asked_draw) {
            RecordLines::Ahead(*next, true, Prefetch::LineAsker(*next));
        } else {
            RecordLines::Tails(*next, Prefetch::LineAsker(*next));
        }
    }
    const AmdGpu::ScoutDraw* const after = liverpool->PeekAfterNextScoutDraw();
    if (after != nullptr && after != next && after != current) {
        RecordLines::Ahead(*after, false, Prefetch::LineAsker(*after));
    }
    lines_asked_draw = after;
}

[[gnu::always_inline]] inline const AmdGpu::ScoutDraw*
Rasterizer::Impl::PrefetchNextFastRecord() {
    // The record's first line, with its stage count, was touched two draws ahead by the walk's
    // cursor; the stages' lines were not.
    const AmdGpu::ScoutDraw* const next = liverpool->PeekNextScoutDraw();
    PrefetchComingRecordLines(next);
    return next;
}

[[gnu::always_inline]] inline void Rasterizer::Impl::PrefetchNextFastLookups(
    const AmdGpu::ScoutDraw* next, const AmdGpu::ScoutDraw* current) const {
    if (next == nullptr || next == current) {
        return;
    }
    Prefetch::ForEachValidStage(*next, [&](const AmdGpu::ScoutStage& stage, u32 num_ranges) {
        if (stage.flat != nullptr) {
            __builtin_prefetch(stage.flat);
        }
        for (u32 i = 0; i < num_ranges; ++i) {
            buffer_cache->PrefetchLookup(stage.buffer_addresses[i], stage.buffer_sizes[i]);
        }
    });
}

} // namespace Vulkan
