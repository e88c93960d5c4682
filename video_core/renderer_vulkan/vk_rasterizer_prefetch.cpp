// Warms the processor caches for the lookups the binding of a draw will make, one draw ahead,
// from the pre-walker's record of which buffers and textures each stage reads. Nothing here
// changes what binding produces.
#include <algorithm>
#include <cstddef>

#include "common/perf.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_record_lines.h"

namespace Vulkan {

namespace {

// Calls `fn` with each usable stage of the record and how many of its buffer ranges it holds.
template <typename Fn>
void ForEachValidStage(const AmdGpu::ScoutDraw& draw, Fn&& fn) {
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

} // namespace

bool Rasterizer::Impl::PrefetchScoutLookups(const AmdGpu::ScoutDraw& draw) {
    Common::Perf::Add(Common::Perf::Counter::PrefetchedDraws, 1);
    bool any_ranges = false;
    ForEachValidStage(draw, [&](const AmdGpu::ScoutStage& stage, u32 num_ranges) {
        any_ranges |= num_ranges != 0;
        for (u32 i = 0; i < num_ranges; ++i) {
            buffer_cache->PrefetchLookup(stage.buffer_addresses[i], stage.buffer_sizes[i]);
        }
        const u32 num_keys = std::min<u32>(stage.num_image_keys, AmdGpu::ScoutStage::MaxImageKeys);
        for (u32 i = 0; i < num_keys; ++i) {
            PrefetchTexMemo(stage.image_keys[i]);
        }
    });
    return any_ranges;
}

void Rasterizer::Impl::PrefetchDrawLookups(bool is_indexed, u32 index_offset) {
    // A run of draws in one state shares one record, prefetched by the first of them (or, as the
    // next record, by the draw before it): with no buffer range to warm and no index buffer, a
    // draw of that record, followed by it or by nothing known, has nothing left to prefetch.
    const AmdGpu::ScoutDraw* const draw = liverpool->CurrentScoutDraw();
    if (draw != nullptr && draw == last_prefetched_draw && !last_prefetched_ranges &&
        !is_indexed && liverpool->ScoutSubmissionSeq() == last_prefetched_seq) [[likely]] {
        const AmdGpu::ScoutDraw* const next = liverpool->PeekNextScoutDraw();
        if (next == nullptr ||
            (next == draw && liverpool->PeekAfterNextScoutDraw() == draw)) {
            pending_prefetch_draw = nullptr;
            return;
        }
    }
    PrefetchNewLookups(is_indexed, index_offset);
}

void Rasterizer::Impl::PrefetchNewLookups(bool is_indexed, u32 index_offset) {
    const u64 seq = liverpool->ScoutSubmissionSeq();
    pending_prefetch_draw = nullptr;
    if (const AmdGpu::ScoutDraw* draw = liverpool->CurrentScoutDraw()) {
        PrefetchRecordOnce(*draw, seq);
        // Whether the record has any buffer range was found when it was prefetched: a run of
        // draws that share a record without any walks its stages only once.
        if (last_prefetched_ranges) {
            WarmStreamSources(*draw);
        }
    }
    // A draw the pre-walker found in the same state as this one shares its record, whose
    // lookups are warm already. Another record's lookups are warmed once this draw is recorded,
    // from lines asked for a draw earlier.
    const AmdGpu::ScoutDraw* const next = liverpool->PeekNextScoutDraw();
    const bool next_new =
        next != nullptr && (next != last_prefetched_draw || seq != last_prefetched_seq);
    PrefetchComingRecordLines(next_new ? next : nullptr);
    if (next_new) {
        pending_prefetch_draw = next;
    }
    if (is_indexed) {
        const AmdGpu::Regs& regs = Regs();
        const u64 index_size = (regs.index_buffer_type.raw & 3) != 0 ? 4 : 2;
        const VAddr address = regs.index_base_address.Address() + u64{index_offset} * index_size;
        buffer_cache->PrefetchLookup(address, u64{regs.num_indices} * index_size);
    }
}

void Rasterizer::Impl::PrefetchRecordOnce(const AmdGpu::ScoutDraw& draw, u64 seq) {
    if (&draw != last_prefetched_draw || seq != last_prefetched_seq) {
        last_prefetched_ranges = PrefetchScoutLookups(draw);
        last_prefetched_draw = &draw;
        last_prefetched_seq = seq;
    }
}

void Rasterizer::Impl::FinishDrawPrefetch() {
    // Set by this draw, so of the submission being executed.
    const AmdGpu::ScoutDraw& next = *pending_prefetch_draw;
    pending_prefetch_draw = nullptr;
    PrefetchRecordOnce(next, liverpool->ScoutSubmissionSeq());
}

void Rasterizer::Impl::PrefetchComingRecordLines(const AmdGpu::ScoutDraw* next) {
    // The stages were written on the pre-walker's core, and a draw's lookups read them a draw
    // before it: their lines are asked for two draws ahead, by the draw before next, so that they
    // have arrived when the lookups read them, and the lines past their heads a draw ahead. The
    // next record's lines were asked for by the draw before this one, unless it knew no record
    // after its next (the walk's first draws, the end of the window) or it warmed nothing: then
    // they are all asked for now.
    const AmdGpu::ScoutDraw* const current = liverpool->CurrentScoutDraw();
    if (next != nullptr && next != current) {
        if (next != lines_asked_draw) {
            RecordLines::Ahead(*next, true, LineAsker(*next));
        } else {
            RecordLines::Tails(*next, LineAsker(*next));
        }
    }
    const AmdGpu::ScoutDraw* const after = liverpool->PeekAfterNextScoutDraw();
    if (after != nullptr && after != next && after != current) {
        RecordLines::Ahead(*after, false, LineAsker(*after));
    }
    lines_asked_draw = after;
}

void Rasterizer::Impl::WarmStreamSources(const AmdGpu::ScoutDraw& draw) {
    ForEachValidStage(draw, [&](const AmdGpu::ScoutStage& stage, u32 num_ranges) {
        for (u32 i = 0; i < num_ranges; ++i) {
            buffer_cache->PrefetchStreamSource(stage.buffer_addresses[i], stage.buffer_sizes[i]);
        }
    });
}

const AmdGpu::ScoutDraw* Rasterizer::Impl::PrefetchNextFastRecord() {
    // The record's first line, with its stage count, was touched two draws ahead by the walk's
    // cursor; the stages' lines were not.
    const AmdGpu::ScoutDraw* const next = liverpool->PeekNextScoutDraw();
    PrefetchComingRecordLines(next);
    return next;
}

void Rasterizer::Impl::PrefetchNextFastLookups(const AmdGpu::ScoutDraw* next,
                                               const AmdGpu::ScoutDraw* current) const {
    if (next == nullptr || next == current) {
        return;
    }
    ForEachValidStage(*next, [&](const AmdGpu::ScoutStage& stage, u32 num_ranges) {
        if (stage.flat != nullptr) {
            __builtin_prefetch(stage.flat);
        }
        for (u32 i = 0; i < num_ranges; ++i) {
            buffer_cache->PrefetchLookup(stage.buffer_addresses[i], stage.buffer_sizes[i]);
        }
    });
}

} // namespace Vulkan
