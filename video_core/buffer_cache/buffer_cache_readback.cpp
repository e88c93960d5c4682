// Readback of GPU-written bytes into guest memory.
#include "common/perf.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

using Common::Perf::Add;
using Common::Perf::Counter;

namespace {

constexpr u64 PAGE = 4096;

u64 AlignUp64(u64 value) {
    return (value + 63) & ~u64{63};
}

// Writes GPU bytes into guest memory mapping by mapping: a range that crosses
// from one host mapping into another is still written in full, and pages
// without backing are passed over.
void WriteGuest(Core::MemoryManager* memory, VAddr address, const u8* data, u64 size) {
    if (memory->TryWriteBacking(address, data, size)) {
        return;
    }
    u64 done = 0;
    while (done < size) {
        const u64 left = size - done;
        const u64 span = std::min(memory->ClampOf(address + done, left), left);
        if (span == 0 || !memory->TryWriteBacking(address + done, data + done, span)) {
            done += std::min(left, PAGE - ((address + done) & (PAGE - 1)));
            continue;
        }
        done += span;
    }
}

} // namespace

std::vector<std::pair<u64, u64>> BufferCache::SnapshotGpuRanges(VAddr address, u64 size,
                                                                u64* write_generation) {
    std::scoped_lock lock{coherence_mutex};
    if (write_generation != nullptr) {
        *write_generation = coherence_write_generation;
    }
    return gpu_modified_ranges.Pieces(address, address + size);
}

void BufferCache::SubtractGpuRangeIfUnchanged(VAddr address, u64 size, u64 write_generation) {
    std::scoped_lock lock{coherence_mutex};
    if (coherence_write_generation != write_generation) {
        return;
    }
    gpu_modified_ranges.Subtract(address, address + size);
    ++gpu_ranges_subtracts;
}

std::pair<VAddr, VAddr> BufferCache::GetReadbackWindow(const Buffer* arena, VAddr device_addr,
                                                       u64 size) {
    const VAddr start = std::max<VAddr>(device_addr & ~(PAGE - 1), arena->CpuAddr());
    const VAddr end = std::min<VAddr>((device_addr + size + PAGE - 1) & ~(PAGE - 1),
                                      arena->CpuAddr() + arena->SizeBytes());
    return {start, end};
}

void BufferCache::ReadMemory(VAddr device_addr, u64 size, bool is_write, bool assume_locks,
                             u64) {
    Common::Perf::ScopedTimer timer{is_write ? Counter::ReadbackWrites : Counter::ReadbackReads,
                                    Counter::ReadbackStallNs};
    const u64 request_ns = Common::Perf::NowNs();
    RunOnCpThread(assume_locks, [&] {
        Add(Counter::ReadbackQueueNs, Common::Perf::NowNs() - request_ns);
        ReadbackSync(device_addr, size, is_write);
    });
}

void BufferCache::CompleteReadbacks(bool) {
}

void BufferCache::RetireReadbacks() {
}

void BufferCache::ReadbackSync(VAddr device_addr, u64 size, bool is_write) {
    CompleteReadbacks(true);
    if (size == 0) {
        return;
    }
    const Buffer* arena =
        GetArena(device_addr >> block_shift, (device_addr + size - 1) >> block_shift);
    const auto [window_start, window_end] = GetReadbackWindow(arena, device_addr, size);
    memory_tracker->AddPendingReadback(window_start, window_end);
    DownloadMemory(arena, window_start, window_end - window_start);
    memory_tracker->RemovePendingReadback(window_start, window_end);
    if (is_write) {
        memory_tracker->MarkRegionAsCpuModified(device_addr, size);
    }
}

void BufferCache::DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size) {
    std::vector<std::pair<VAddr, u64>> runs;
    memory_tracker->ForEachDownloadRange(device_addr, size,
                                         [&](VAddr run, u64 length) { runs.emplace_back(run, length); });
    std::vector<vk::BufferCopy> copies;
    u64 total = 0;
    for (const auto& [run, length] : runs) {
        u64 generation = 0;
        for (const auto& [first, last] : SnapshotGpuRanges(run, length, &generation)) {
            copies.push_back({first - arena->CpuAddr(), total, last - first});
            total += AlignUp64(last - first);
        }
        SubtractGpuRangeIfUnchanged(run, length, generation);
    }
    if (total == 0) {
        return;
    }
    const auto download = Staging().Request(total, MemoryType::HostCached, 0);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += download.offset;
    }
    Rt().CopyBuffer(arena, download.buffer, copies);
    const u64 start = Common::Perf::NowNs();
    Sched().MarkReadbackSession();
    FinishAllQueues();
    Add(Counter::ReadbackSyncNs, Common::Perf::NowNs() - start);
    Add(Counter::ReadbackBytes, total);
    download.buffer->Invalidate(download.offset, download.size);
    for (const vk::BufferCopy& copy : copies) {
        WriteGuest(memory, arena->CpuAddr() + copy.srcOffset,
                   download.mapped + (copy.dstOffset - download.offset), copy.size);
    }
    NoteHostWrite();
    memory_tracker->UnmarkRegionAsGpuModified(device_addr, size, false);
}

void BufferCache::FinishAllQueues() {
    active->scheduler->Finish();
}

} // namespace VideoCore
