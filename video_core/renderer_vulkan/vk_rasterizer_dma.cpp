// DMA fills and copies of the command processor, its batches of guest copies, and GDS reads.
// Ranges the GPU has never written are served in place on the command-processor thread; the
// rest is recorded on the graphics runtime.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include <tbb/parallel_for_each.h>
#include <tbb/task_arena.h>

#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Fills and copies take one of two routes: a direct write through the guest address, or a transfer
// recorded on active_runtime. The direct route has a fixed order: BeforeGpuThreadWrite,
// InvalidateMemory, the write itself, then OnGpuThreadWrite. Either way, counted results over a
// guest destination are forgotten first. CopyBufferHostBatch knows only the direct route and is
// all or nothing, checking the whole set before it changes any memory.
std::atomic<u64> g_batches{0};
std::atomic<u64> g_batched{0};
// Counts destination ranges after merging, so comparing it with g_batched shows how many copies
// had adjoining destinations.
std::atomic<u64> g_merged_ranges{0};

constexpr u64 GdsSize = VideoCore::BufferCache::GDS_BUFFER_SIZE;

// Offsets come from 32-bit packet fields: a range past the 64 KiB window must not reach the
// buffer behind it.
bool InGds(u64 offset, u64 size) {
    // Testing offset first keeps the subtraction from wrapping, and offset + size is never formed.
    // At offset 65532 a size of 4 passes and 8 fails; offset 65536 passes only with size 0.
    return offset <= GdsSize && size <= GdsSize - offset;
}

// Half-open range. The defaulted comparison orders by start, then end, which the sort in
// CopyBufferHostBatch relies on.
struct Range {
    VAddr start;
    VAddr end;
    auto operator<=>(const Range&) const = default;
};

} // namespace

// Tests buffer data only; CopyBuffer and the batch check mapping and source images separately.
bool Rasterizer::Impl::HostServable(VAddr address, u32 size) {
    return !buffer_cache->HasGpuData(address, size);
}

void Rasterizer::Impl::ForgetCountedResults(VAddr address, u64 size) {
    // Drops entries overlapping the written range, at 16 bytes per pair, widened to u64 before
    // multiplying. An entry at 0x1000 with 4 pairs ends at 0x1040: a 4-byte write at 0x103C
    // removes it, one at 0x1040 does not.
    const auto stale = std::remove_if(
        counted_results.begin(), counted_results.end(), [&](const CountedResults& entry) {
            const VAddr end = entry.address + u64{entry.num_pairs} * 16;
            return entry.address < address + size && address < end;
        });
    counted_results.erase(stale, counted_results.end());
}

void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    ++bind_epoch;
    if (IsDumping()) {
        DumpNote("fill", {});
    }
    // The direct route writes whole u32 words. This test precedes the zero-size one, so a
    // misaligned empty fill is still logged.
    if (address % 4 != 0 || num_bytes % 4 != 0) {
        LOG_ERROR(Render_Vulkan, "FillBuffer address and size must be a multiple of 4 bytes");
        return;
    }
    if (num_bytes == 0) {
        return;
    }
    Impl& s = *impl;
    if (is_gds) {
        if (!InGds(address, num_bytes)) {
            LOG_ERROR(Render_Vulkan, "GDS fill at {:#x} of {} bytes leaves the GDS", address,
                      num_bytes);
            return;
        }
        s.buffer_cache->NoteGdsAccess(true);
        // Reset on both recorded routes; the direct route returns without touching it.
        asc_copy_vqid = 0xFFFFFFFF;
        s.active_runtime->FillBuffer(&s.buffer_cache->GetGdsBuffer(), address, num_bytes, value);
        return;
    }
    // Guest memory that is not mapped is never written, on the host or through a buffer.
    if (!IsMapped(address, num_bytes)) {
        LOG_ERROR(Render_Vulkan, "DMA fill into unmapped memory at {:#x} dropped", address);
        return;
    }
    // Done before the route is chosen, because both routes replace the bytes those results
    // describe.
    s.ForgetCountedResults(address, num_bytes);
    s.texture_cache->ClearMeta(address);
    if (s.HostServable(address, num_bytes)) {
        BeforeGpuThreadWrite(address, num_bytes);
        // Cached buffers and images over the range must take the new bytes.
        InvalidateMemory(address, num_bytes, true);
        u32* words = reinterpret_cast<u32*>(address);
        std::fill_n(words, num_bytes / 4, value);
        s.buffer_cache->OnGpuThreadWrite(address, num_bytes);
        return;
    }
    asc_copy_vqid = 0xFFFFFFFF;
    s.texture_cache->InvalidateMemoryFromGPU(address, num_bytes);
    const auto [buffer, offset] = s.buffer_cache->ObtainBuffer(address, num_bytes, true);
    if (buffer == nullptr) {
        return;
    }
    s.active_runtime->FillBuffer(buffer, offset, num_bytes, value);
}

// With dst_gds or src_gds set, that side is an offset into the GDS; otherwise it is a guest
// address.
void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    ++bind_epoch;
    if (IsDumping()) {
        DumpNote("copy", {});
    }
    if (num_bytes == 0) {
        return;
    }
    Impl& s = *impl;
    if ((dst_gds && !InGds(dst, num_bytes)) || (src_gds && !InGds(src, num_bytes))) {
        LOG_ERROR(Render_Vulkan, "DMA copy of {} bytes leaves the GDS", num_bytes);
        return;
    }
    if ((!dst_gds && !IsMapped(dst, num_bytes)) || (!src_gds && !IsMapped(src, num_bytes))) {
        LOG_ERROR(Render_Vulkan, "DMA copy from {:#x} to {:#x} touches unmapped memory; dropped",
                  src, dst);
        return;
    }
    if (!dst_gds) {
        s.ForgetCountedResults(dst, num_bytes);
    }
    // The direct route needs guest memory on both sides, no GPU data in either range and no image
    // found over the source. Failing one of these sends the copy to the runtime.
    if (!dst_gds && s.HostServable(dst, num_bytes) && !src_gds &&
        s.HostServable(src, num_bytes) &&
        !s.texture_cache->FindImageFromRange(src, num_bytes, true)) {
        BeforeGpuThreadWrite(dst, num_bytes);
        InvalidateMemory(dst, num_bytes, true);
        // Guest copies may overlap their own source.
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), num_bytes);
        s.buffer_cache->OnGpuThreadWrite(dst, num_bytes);
        return;
    }
    if (!dst_gds) {
        s.texture_cache->InvalidateMemoryFromGPU(dst, num_bytes);
    }
    asc_copy_vqid = 0xFFFFFFFF;
    const VideoCore::Buffer& gds = s.buffer_cache->GetGdsBuffer();
    // Resolves one side to a buffer and offset. A GDS address already is the offset, so it passes
    // through unchanged, but the access is still noted as a read or a write.
    const auto obtain = [&](VAddr address, bool gds_side, bool written)
        -> std::pair<const VideoCore::Buffer*, u64> {
        if (gds_side) {
            s.buffer_cache->NoteGdsAccess(written);
            return {&gds, address};
        }
        return s.buffer_cache->ObtainBuffer(address, num_bytes, written, true);
    };
    const auto [src_buffer, src_offset] = obtain(src, src_gds, false);
    const auto [dst_buffer, dst_offset] = obtain(dst, dst_gds, true);
    if (src_buffer == nullptr || dst_buffer == nullptr) {
        return;
    }
    // A copy may not overlap itself, in one buffer or through two arenas over the same memory.
    const vk::BufferCopy region{src_offset, dst_offset, num_bytes};
    s.buffer_cache->CopyBuffers(*s.active_runtime, src_buffer, dst_buffer, {&region, 1});
}

// False means no copy was made, leaving the caller free to issue them another way. One zero-sized
// copy refuses the whole batch, while an empty span succeeds and counts as a batch.
bool Rasterizer::CopyBufferHostBatch(std::span<const HostCopy> copies) {
    Impl& s = *impl;
    for (const HostCopy& copy : copies) {
        if (copy.size == 0 || !IsMapped(copy.dst, copy.size) || !IsMapped(copy.src, copy.size) ||
            !s.HostServable(copy.dst, copy.size) || !s.HostServable(copy.src, copy.size) ||
            s.texture_cache->FindImageFromRange(copy.src, copy.size, true)) {
            return false;
        }
    }
    std::vector<Range> ranges;
    ranges.reserve(copies.size());
    for (const HostCopy& copy : copies) {
        ranges.push_back({copy.dst, copy.dst + copy.size});
    }
    std::sort(ranges.begin(), ranges.end());
    // Once sorted, comparing neighbours finds any overlap. [0x100, 0x200) followed by a start of
    // 0x200 passes, a start of 0x1F0 fails, and so do two equal destinations.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].start < ranges[i - 1].end) {
            return false;
        }
    }
    for (const HostCopy& copy : copies) {
        const VAddr src_end = copy.src + copy.size;
        // Finds the last destination starting before the source ends. As destinations are
        // disjoint, none before it reaches further, so one test suffices: source [0x150, 0x180)
        // against destination [0x100, 0x160) gives 0x160 > 0x150 and is refused. Without this, one
        // worker could read bytes another is writing, and memcpy could overlap itself.
        const auto after = std::lower_bound(ranges.begin(), ranges.end(), src_end,
                                            [](const Range& r, VAddr at) { return r.start < at; });
        if (after != ranges.begin() && std::prev(after)->end > copy.src) {
            return false;
        }
    }
    // Joins touching destinations so the caches are notified once per run: [0x1000, 0x1100) and
    // [0x1100, 0x1200) become [0x1000, 0x1200).
    std::vector<Range> merged;
    for (const Range& range : ranges) {
        if (!merged.empty() && merged.back().end == range.start) {
            merged.back().end = range.end;
        } else {
            merged.push_back(range);
        }
    }
    // Advanced once for the batch, and only after every check has passed.
    ++bind_epoch;
    for (const HostCopy& copy : copies) {
        s.ForgetCountedResults(copy.dst, copy.size);
    }
    // All ranges are prepared here on the calling thread, before a worker writes its first byte.
    for (const Range& range : merged) {
        BeforeGpuThreadWrite(range.start, range.end - range.start);
        InvalidateMemory(range.start, range.end - range.start, true);
    }
    tbb::task_arena arena;
    // execute returns only after the parallel loop has finished, so OnGpuThreadWrite below sees
    // complete data.
    arena.execute([&] {
        tbb::parallel_for_each(copies.begin(), copies.end(), [](const HostCopy& copy) {
            std::memcpy(reinterpret_cast<void*>(copy.dst), reinterpret_cast<const void*>(copy.src),
                        copy.size);
        });
    });
    for (const Range& range : merged) {
        s.buffer_cache->OnGpuThreadWrite(range.start, range.end - range.start);
    }
    // fetch_add returns the old value; adding the increment gives a total that includes this
    // batch.
    const u64 copies_total = g_batched.fetch_add(copies.size()) + copies.size();
    const u64 ranges_total = g_merged_ranges.fetch_add(merged.size()) + merged.size();
    const u64 batches = g_batches.fetch_add(1) + 1;
    // True only for powers of two, so output thins out: batches 1, 2, 4 and 8 print, while 6 & 5 =
    // 4 does not.
    if ((batches & (batches - 1)) == 0) {
        std::fprintf(stderr, "CP_DMA_BATCH batches=%llu copies=%llu ranges=%llu\n",
                     static_cast<unsigned long long>(batches),
                     static_cast<unsigned long long>(copies_total),
                     static_cast<unsigned long long>(ranges_total));
    }
    return true;
}

u32 Rasterizer::ReadDataFromGds(u32 gds_offset) {
    // Past the 64 KiB window there is no GDS word to read.
    if (!InGds(gds_offset, 4)) {
        return 0;
    }
    u32 value;
    // Reads what the host mapping holds at this moment; a recorded GDS fill or copy shows only
    // once the GPU has executed it. memcpy also permits offsets that are not multiples of 4.
    std::memcpy(&value, impl->buffer_cache->GetGdsBuffer().Mapped() + gds_offset, sizeof(value));
    return value;
}

} // namespace Vulkan
