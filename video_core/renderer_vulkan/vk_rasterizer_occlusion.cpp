// The guest's ZPASS_DONE counter dumps answered with real occlusion queries, and the result blocks
// filled that way, whose words the command processor may then know without reading memory.
#include <algorithm>
#include <cstring>

#include "common/perf.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_occlusion_queries.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Bit 63 of a counter value marks it as written.
constexpr u64 WrittenCounter = 0x8000000000000000ull;
constexpr u32 WrittenHigh = 0x80000000u;
constexpr u64 PairBytes = 16;

} // namespace

void Rasterizer::Impl::WriteOcclusionResults(const VideoCore::Buffer* buffer, u64 offset,
                                             u32 pairs,
                                             const OcclusionQueries::QueryList& queries) {
    // The block is assembled in staging memory of our own and reaches guest memory in one copy:
    // the small query copies never target the imported guest arena themselves.
    const u64 size = pairs * PairBytes;
    StagingBufferPool& pool = runtime.GetStagingPool();
    const StagingBufferRef staging = pool.Request(size, VideoCore::MemoryType::HostUncached, 16);
    for (u32 i = 0; i < pairs * 2; ++i) {
        std::memcpy(staging.mapped + i * sizeof(u64), &WrittenCounter, sizeof(u64));
    }
    staging.Flush();
    scheduler.EndRendering();
    if (runtime.IsBufferAccessed(staging.buffer, staging.offset, size, true)) {
        runtime.FlushBarriers();
    }
    const CommandRecorder recorder = scheduler.Recorder();
    const u32 counts = std::min<u32>(pairs, static_cast<u32>(queries.size()));
    for (u32 i = 0; i < counts; ++i) {
        // The low word of pair i's end value; the high word keeps the written bit.
        recorder.copyQueryPoolResults(occlusion->Pool(), queries[i], 1, staging.buffer->Handle(),
                                      staging.offset + i * PairBytes + 8, sizeof(u32),
                                      vk::QueryResultFlagBits::eWait);
    }
    runtime.AccessBuffer(staging.buffer, staging.offset, size,
                         vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    const vk::BufferCopy copy{staging.offset, offset, size};
    runtime.CopyBuffer(staging.buffer, buffer, {&copy, 1});
}

OcclusionDumpResult Rasterizer::OcclusionDump(VAddr address, u32 num_counter_pairs) {
    ++bind_epoch;
    if (IsDumping()) {
        DumpNote("occlusion", {});
    }
    Impl& s = *impl;
    OcclusionQueries& queries = *s.occlusion;
    const u32 pairs = std::clamp<u32>(num_counter_pairs, 1, OcclusionQueries::MaxCounterPairs);
    const u64 size = pairs * PairBytes;
    const auto resume = [&] {
        queries.Resume();
    };
    if (address % PairBytes == 0) {
        s.ForgetCountedResults(address, size);
        if (IsMapped(address, size) && queries.Begin(address, pairs)) {
            return OcclusionDumpResult::Counted;
        }
        Common::Perf::Add(Common::Perf::Counter::OcclusionEmulated, 1);
        return OcclusionDumpResult::Emulated;
    }
    if (address % PairBytes != 8) {
        Common::Perf::Add(Common::Perf::Counter::OcclusionEmulated, 1);
        return OcclusionDumpResult::Emulated;
    }
    const VAddr block = address - 8;
    s.ForgetCountedResults(block, size);
    OcclusionQueries::QueryList segments;
    if (!queries.End(block, segments)) {
        resume();
        Common::Perf::Add(Common::Perf::Counter::OcclusionEmulated, 1);
        return OcclusionDumpResult::EmulatedWithBegin;
    }
    s.texture_cache->InvalidateMemoryFromGPU(block, size);
    const auto [buffer, offset] =
        s.buffer_cache->ObtainBuffer(block, static_cast<u32>(size), true, false);
    if (buffer == nullptr) {
        // The begin was taken on mapped memory, so this is not expected; the command processor's
        // own values keep the guest going.
        resume();
        Common::Perf::Add(Common::Perf::Counter::OcclusionEmulated, 1);
        return OcclusionDumpResult::EmulatedWithBegin;
    }
    s.WriteOcclusionResults(buffer, offset, pairs, segments);
    queries.MarkUsed(segments);
    if (s.counted_results.size() == Impl::MaxCountedResults) {
        s.counted_results.erase(s.counted_results.begin());
    }
    const u32 counts = std::min<u32>(pairs, static_cast<u32>(segments.size()));
    s.counted_results.push_back({block, pairs, counts});
    resume();
    Common::Perf::Add(Common::Perf::Counter::OcclusionQueries, 1);
    Common::Perf::Add(Common::Perf::Counter::OcclusionSegments, segments.size());
    return OcclusionDumpResult::Counted;
}

bool Rasterizer::IsCountedOcclusionResult(VAddr address, std::optional<u32>* value) {
    if (value != nullptr) {
        value->reset();
    }
    const auto& counted = impl->counted_results;
    const auto it = std::find_if(counted.rbegin(), counted.rend(), [&](const CountedResults& r) {
        return r.address <= address && address < r.address + r.num_pairs * PairBytes;
    });
    if (it == counted.rend()) {
        return false;
    }
    const u64 offset = address - it->address;
    const u32 word = (offset >> 2) % 4;
    const u32 pair = static_cast<u32>(offset >> 4);
    std::optional<u32> known;
    if (word == 1 || word == 3) {
        known = WrittenHigh;
    } else if (word == 0 || pair >= it->num_counts) {
        known = 0;
    }
    if (value != nullptr) {
        *value = known;
    }
    return true;
}

} // namespace Vulkan
