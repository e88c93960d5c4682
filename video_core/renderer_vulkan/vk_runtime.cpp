/*
 * Tracks which buffer ranges recorded commands read and write, so that a barrier is recorded when
 * a new access would conflict. Copies and fills follow one order: end rendering, ask
 * IsBufferAccessed, call FlushBarriers on a conflict, record the command, then report its ranges
 * through AccessBuffer. The sources of pending accesses gather in one shared memory_barrier, while
 * the per-buffer records only help decide when it is needed. A flush covers all buffers, so it
 * empties every record.
 */
#include <algorithm>

#include "common/perf.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_command_recorder.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {
constexpr vk::PipelineStageFlags2 COPY_STAGE = vk::PipelineStageFlagBits2::eCopy;
// Validation layers disagree on whether a buffer fill runs in the clear or the copy stage; the
// transfer stage holds both, so the barrier that follows a fill covers it either way.
constexpr vk::PipelineStageFlags2 FILL_STAGE = vk::PipelineStageFlagBits2::eAllTransfer;
} // namespace

Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging_pool{instance_, scheduler_} {
    // An empty source stage mask means no buffer access awaits a flush. The destination is fixed
    // and broad, so only the source half changes later.
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    memory_barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
    memory_barrier.dstAccessMask =
        vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite;
}

Runtime::~Runtime() = default;

void Runtime::LazyReadList::Add(const Common::Interval& range) {
    if (Lazy()) {
        pending.push_back(range);
    } else {
        merged.Add(range);
    }
}

void Runtime::LazyReadList::Merge() {
    if (pending.empty()) {
        return;
    }
    // The ranges merged earlier take part again, so that overlaps between old and new ones
    // collapse too.
    pending.insert(pending.end(), merged.begin(), merged.end());
    std::sort(pending.begin(), pending.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    merged.Clear();
    Common::Interval run = pending.front();
    for (size_t i = 1; i < pending.size(); ++i) {
        // Touching ranges join as well: [0, 4), [4, 8) and [12, 16) become [0, 8) and [12, 16).
        // The max keeps the longer end when a range lies inside the run.
        if (pending[i].start <= run.end) {
            run.end = std::max(run.end, pending[i].end);
        } else {
            merged.Add(run);
            run = pending[i];
        }
    }
    merged.Add(run);
    pending.clear();
}

bool Runtime::LazyReadList::Overlaps(u64 start, u64 end) {
    Merge();
    return merged.Overlaps(start, end);
}

void Runtime::LazyReadList::Clear() {
    merged.Clear();
    pending.clear();
}

// Tries the last record used, then a hashed slot, then a scan of the records. If none has the
// handle, it takes over a released record or appends one.
Runtime::BufferBarriers& Runtime::MakeCurrent(const VideoCore::Buffer* handle) {
    if (resource != nullptr && resource->handle == handle) {
        return *resource;
    }
    const u64 hash = reinterpret_cast<u64>(handle) * 0x9E3779B97F4A7C15ull;
    // The top six bits pick a slot from 0 to 63. It holds the index plus one, with 0 for empty,
    // and is only a hint: a flush or a colliding buffer can leave it stale, so the record's handle
    // is compared before use.
    u32& slot = resource_slots[hash >> 58];
    if (slot != 0 && slot <= resources.size() && resources[slot - 1].handle == handle) {
        resource = &resources[slot - 1];
        return *resource;
    }
    size_t index = resources.size();
    for (size_t i = 0; i < resources.size(); ++i) {
        if (resources[i].handle == handle) {
            index = i;
            break;
        }
    }
    if (index == resources.size()) {
        // FlushBarriers empties a record's ranges before nulling its handle, so the record can be
        // taken over without cleanup.
        for (size_t i = 0; i < resources.size(); ++i) {
            if (resources[i].handle == nullptr) {
                index = i;
                resources[i].handle = handle;
                break;
            }
        }
    }
    if (index == resources.size()) {
        if (resources.size() == resources.capacity()) {
            // Growth moves the records, so references returned by earlier calls become invalid;
            // resource is set again below.
            resources.reserve(std::max<size_t>(8, resources.capacity() * 2));
        }
        resources.push_back(BufferBarriers{handle, {}, {}});
    }
    slot = static_cast<u32>(index + 1);
    resource = &resources[index];
    return *resource;
}

void Runtime::AssertCpRecordingLane() const {
    scheduler.AssertCpRecordingLane();
}

void Runtime::AccessBuffer(const VideoCore::Buffer* handle, u64 offset, u64 size,
                           vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access) {
    AssertCpRecordingLane();
    const vk::AccessFlags2 writes = src_access & WRITE_MASK;
    // Reads of this buffer leave their stage but no range. IsBufferAccessed makes up for that by
    // reporting a conflict to every query that checks reads.
    if (handle == untracked_reads && handle != nullptr && !writes) {
        memory_barrier.srcStageMask |= src_stage;
        return;
    }
    BufferBarriers& record = MakeCurrent(handle);
    if (writes) {
        record.write_ranges.Add(Common::Interval{offset, offset + size});
        ++hazard_seq;
    }
    if (src_access & READ_MASK) {
        record.read_ranges.Add(Common::Interval{offset, offset + size});
    }
    memory_barrier.srcStageMask |= src_stage;
    // Only write access enters the mask: a write after a read needs just the execution dependency
    // that the stage mask gives.
    memory_barrier.srcAccessMask |= writes;
}

// Pass true for check_read_access before a write and false before a read, as two reads do not
// conflict. After a tracked write of [0, 256), a query at offset 128 with size 64 returns true
// either way.
bool Runtime::IsBufferAccessed(const VideoCore::Buffer* handle, u64 offset, u64 size,
                               bool check_read_access) {
    if (handle == untracked_reads && handle != nullptr && check_read_access) {
        return true;
    }
    BufferBarriers& record = MakeCurrent(handle);
    if (size == 0) {
        // An empty range has no conflict to find, but the pending reads are still merged.
        if (check_read_access) {
            record.read_ranges.Merge();
        }
        return false;
    }
    if (record.write_ranges.Overlaps(offset, offset + size)) {
        return true;
    }
    return check_read_access && record.read_ranges.Overlaps(offset, offset + size);
}

void Runtime::FlushBarriers() {
    // The stage mask is tested because the access mask stays empty when only reads were reported.
    const bool has_memory_barrier = static_cast<bool>(memory_barrier.srcStageMask);
    if (!has_memory_barrier && image_barriers.empty()) {
        return;
    }
    vk::DependencyInfo dependency{};
    if (has_memory_barrier) {
        dependency.memoryBarrierCount = 1;
        dependency.pMemoryBarriers = &memory_barrier;
    }
    dependency.imageMemoryBarrierCount = static_cast<u32>(image_barriers.size());
    dependency.pImageMemoryBarriers = image_barriers.data();
    ++flush_seq;
    if (has_memory_barrier) {
        Common::Perf::Add(Common::Perf::Counter::BufferBarrierFlushes, 1);
    }
    scheduler.EndRendering();
    CommandRecorder{scheduler}.pipelineBarrier2(dependency);
    // Cleared only after the barrier is recorded, because dependency points into this storage.
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    for (BufferBarriers& record : resources) {
        record.read_ranges.Clear();
        record.write_ranges.Clear();
        record.handle = nullptr;
    }
    resource = nullptr;
}

void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> copies) {
    // Vulkan does not allow buffer copies inside a rendering pass, so it ends even when no barrier
    // follows.
    scheduler.EndRendering();
    bool needs_flush = false;
    // Every range is checked before the copy is recorded, so one flush serves the whole batch.
    for (const vk::BufferCopy& copy : copies) {
        needs_flush |= IsBufferAccessed(src, copy.srcOffset, copy.size, false);
        needs_flush |= IsBufferAccessed(dst, copy.dstOffset, copy.size, true);
    }
    if (needs_flush) {
        Common::Perf::Add(Common::Perf::Counter::CopyBarrierFlushes, 1);
        FlushBarriers();
    }
    CommandRecorder{scheduler}.copyBuffer(src->Handle(), dst->Handle(), copies);
    // Reported after the possible flush, which would otherwise wipe these ranges and hide the copy
    // from later checks.
    for (const vk::BufferCopy& copy : copies) {
        AccessBuffer(src, copy.srcOffset, copy.size, COPY_STAGE,
                     vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, copy.dstOffset, copy.size, COPY_STAGE,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

void Runtime::FillBuffer(const VideoCore::Buffer* dst, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    // A fill writes, so earlier reads of the range conflict as well as earlier writes.
    if (IsBufferAccessed(dst, offset, size, true)) {
        FlushBarriers();
    }
    CommandRecorder{scheduler}.fillBuffer(dst->Handle(), offset, size, value);
    // Puts the fill into the pending barrier's source, so the next flush makes later commands wait
    // for it.
    AccessBuffer(dst, offset, size, FILL_STAGE, vk::AccessFlagBits2::eTransferWrite);
}

} // namespace Vulkan
