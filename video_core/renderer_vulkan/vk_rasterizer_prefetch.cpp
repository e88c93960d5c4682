// Warms the processor caches for the lookups the binding of a draw will make, one draw ahead,
// from the pre-walker's record of which buffers and textures each stage reads. Nothing here
// changes what binding produces.
#include <algorithm>
#include <cstddef>

#include "common/perf.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_rasterizer_index.h"
#include "video_core/renderer_vulkan/vk_rasterizer_prefetch.h"

namespace Vulkan {

bool Rasterizer::Impl::PrefetchScoutLookups(const AmdGpu::ScoutDraw& draw) {
    Common::Perf::Add(Common::Perf::Counter::PrefetchedDraws, 1);
    bool any_ranges = false;
    Prefetch::ForEachValidStage(draw, [&](const AmdGpu::ScoutStage& stage, u32 num_ranges) {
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
        // A small index buffer bound whole is under the one lookup every draw of it makes, warm
        // from the draw before.
        if (!IndexBufferBoundWhole(regs, index_offset, index_size)) {
            const VAddr address =
                regs.index_base_address.Address() + u64{index_offset} * index_size;
            buffer_cache->PrefetchLookup(address, u64{regs.num_indices} * index_size);
        }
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

void Rasterizer::Impl::WarmStreamSources(const AmdGpu::ScoutDraw& draw) {
    Prefetch::ForEachValidStage(draw, [&](const AmdGpu::ScoutStage& stage, u32 num_ranges) {
        for (u32 i = 0; i < num_ranges; ++i) {
            buffer_cache->PrefetchStreamSource(stage.buffer_addresses[i], stage.buffer_sizes[i]);
        }
    });
}

} // namespace Vulkan
