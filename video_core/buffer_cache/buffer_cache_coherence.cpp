// CPU writes, GPU write publication, mapping changes and the frame tick.
#include <atomic>
#include <cstdio>

#include "common/perf.h"
#include "common/unified_stats.h"
#include "core/fault_thread_state.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace VideoCore {

using Common::Perf::Add;
using Common::Perf::Counter;

// Keeps the cache's view of guest memory current as the CPU writes, the GPU writes or the mapping
// changes. CPU writes go to the memory tracker, and a thread that faults on page after page has
// the pages ahead invalidated early. GPU writes enter both gpu_modified_ranges and the tracker,
// while subtractions and mapping changes take ranges out again; that set, its memo and its
// counters are guarded by coherence_mutex. The frame tick retires readbacks and prints the
// counters below.
std::atomic<u64> fault_window_faults{0};
std::atomic<u64> fault_window_pages{0};
std::atomic<u64> fault_streak_extends{0};
std::atomic<u64> g_publish_repeat_skips{0};
std::atomic<u64> g_prefetch_scan_skips{0};
std::atomic<u64> g_request_page_readbacks{0};

namespace {

constexpr u64 FAULT_BLOCK = 65536;
// 64 pages of 4 KiB; the 65 in InvalidateMemory's next_page is this count plus one, so the two
// must change together.
constexpr u64 LOOK_AHEAD = 256 * 1024;
constexpr u64 LOOK_AHEAD_PIECE = 16384;

// The write-fault streak of the calling thread, or of the thread whose fault it serves.
[[gnu::tls_model("initial-exec")]] constinit thread_local Core::FaultWriteStreak t_write_streak{};
KEL_FAULT_THREAD_STATE(write_streak, t_write_streak);

} // namespace

// A size of 8 bytes or less is taken as a write fault, anything larger as a known range. Only
// faults without assume_locks go on to unprotect the surrounding block and feed the streak.
void BufferCache::InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks) {
    const bool is_fault = size <= 8;
    memory_tracker->InvalidateRegion(device_addr, size, is_fault, assume_locks, [&] {
        ReadMemory(device_addr, size, true, assume_locks, 0);
    });
    if (!is_fault || assume_locks) {
        return;
    }
    const u64 pages = memory_tracker->ExtendWriteFault(device_addr & ~(FAULT_BLOCK - 1), FAULT_BLOCK);
    fault_window_faults.fetch_add(1, std::memory_order_relaxed);
    // Counts what ExtendWriteFault returned; pages invalidated by the look-ahead below are not
    // included.
    fault_window_pages.fetch_add(pages, std::memory_order_relaxed);

    // Bound by reference, so the assignments below persist in the thread's streak until its next
    // fault.
    auto& [last_page, next_page, streak] = t_write_streak;
    const u64 page = device_addr >> 12;
    // A streak grows on the next page in order, or on the page where the last look-ahead ended,
    // since the pages between may no longer fault. A repeat of the same page leaves it unchanged,
    // and zero in next_page means no look-ahead yet.
    if (page == last_page + 1 || (next_page != 0 && page == next_page)) {
        ++streak;
    } else if (page != last_page) {
        streak = 0;
    }
    last_page = page;
    if (streak <= 2) {
        return;
    }
    const VAddr ahead = (page + 1) * 4096;
    // Sixteen pieces of 16 KiB, cut off at the end of the guest space. The callback is empty, so
    // unlike the faulting write the look-ahead calls no ReadMemory.
    for (VAddr piece = ahead; piece < ahead + LOOK_AHEAD && piece < GUEST_SPACE_SIZE;
         piece += LOOK_AHEAD_PIECE) {
        memory_tracker->InvalidateRegion(piece, std::min(LOOK_AHEAD_PIECE, GUEST_SPACE_SIZE - piece),
                                         true, assume_locks, [] {});
    }
    // First page past the look-ahead: a fault on page 103 that takes the streak to 3 covers pages
    // 104 to 167, and a fault on 168 then continues it.
    next_page = page + 65;
    fault_streak_extends.fetch_add(1, std::memory_order_relaxed);
}

void BufferCache::OnGpuThreadWrite(VAddr device_addr, u64 size) {
    if (IsUnified(device_addr, size)) {
        kel::unified::Add(kel::unified::Stat::CpWrites, 1);
        kel::unified::Add(kel::unified::Stat::CpWriteBytes, size);
        const u64 known = Sched().GetWorkSemaphore()->KnownGpuTick();
        // Statistics only: one write counts once for each chunk whose tick is beyond the last
        // known finished one. The host write below is noted for unified and other ranges alike.
        ForEachUnifiedChunk(device_addr, size, [&](u64& chunk) {
            if (chunk > known) {
                kel::unified::Add(kel::unified::Stat::CpWritesTouched, 1);
            }
        });
    }
    NoteHostWrite();
    Add(Counter::HostWrites, 1);
}

u64 BufferCache::PublishGpuWrite(VAddr address, u64 size, u64 tick, u32 queue) {
    std::scoped_lock lock{coherence_mutex};
    // Direct-mapped: address 0x12345000 with size 0x200 gives slot 0x47. A collision merely
    // overwrites the entry and costs another Add.
    PublishMemo& slot = publish_memo[((address >> 12) ^ (size >> 8)) & 255];
    // A full match means the range is still in the set, as nothing was subtracted since it was
    // added. Without the subtracts check, a range removed in between would stay missing.
    if (slot.address == address && slot.size == size && slot.tick == tick &&
        slot.queue == queue && slot.subtracts == gpu_ranges_subtracts) {
        g_publish_repeat_skips.fetch_add(1, std::memory_order_relaxed);
    } else {
        gpu_modified_ranges.Add(address, address + size);
        slot = {address, size, tick, queue, gpu_ranges_subtracts};
    }
    const u64 epoch = memory->MappingEpoch();
    const u64 seq = memory_tracker->SetWriteTick(address, size, tick, static_cast<u8>(queue),
                                                 mapping_generation.load(), epoch);
    // Raised for repeats too, because the write is new even when its range is not.
    ++coherence_write_generation;
    return seq;
}

void BufferCache::SubtractGpuRange(VAddr address, u64 size) {
    std::scoped_lock lock{coherence_mutex};
    gpu_modified_ranges.Subtract(address, address + size);
    // Outdates every publish memo entry, whichever range was removed; done under the same lock so
    // no publish can see the old count with the new set.
    ++gpu_ranges_subtracts;
}

bool BufferCache::GpuRangesIntersect(VAddr address, u64 size) {
    std::scoped_lock lock{coherence_mutex};
    return size != 0 && gpu_modified_ranges.Intersects(address, address + size);
}

u64 BufferCache::GpuWriteSeq() const {
    return memory_tracker->CurrentWriteSeq();
}

void BufferCache::NoteMappingChange(VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    std::scoped_lock lock{coherence_mutex};
    mapping_generation.fetch_add(1, std::memory_order_acq_rel);
    // New memory behind the range: neither the arena's copy nor GPU-written
    // bytes of the old mapping stand for it any more, so the pages are taken
    // as CPU-written and uploaded again on their next use.
    if (address < GUEST_SPACE_SIZE) {
        // Clipping to the guest space also keeps address + span from overflowing.
        const u64 span = std::min(size, GUEST_SPACE_SIZE - address);
        gpu_modified_ranges.Subtract(address, address + span);
        ++gpu_ranges_subtracts;
        memory_tracker->UnmarkRegionAsGpuModified(address, span, false);
        memory_tracker->MarkRegionAsCpuModified(address, span);
    }
    // Compares the last byte, so a range ending exactly at the top of the 64-bit space does not
    // count as wrapping. One that does wrap bumps every region.
    const bool wraps = address + size - 1 < address;
    const u64 first = wraps ? 0 : address >> 24;
    const u64 last = wraps ? ~u64{0} : (address + size - 1) >> 24;
    // Regions are 16 MiB: address 0x1FFF000 with size 0x2000 touches regions 1 and 2. Only regions
    // already listed are bumped; none is added.
    for (auto& [region, version] : prepared_read_mapping_versions) {
        if (region >= first && region <= last) {
            ++version;
        }
    }
}

void BufferCache::TickFrame() {
    static u32 frames = 0;
    ++frames;
    // These totals run on from start-up, unlike the fault window's, which are reset when printed.
    if (frames % 600 == 0) {
        std::fprintf(stderr, "FOREST_SKIPS prefetch_scans=%llu publish_repeats=%llu request_pages=%llu\n",
                     static_cast<unsigned long long>(g_prefetch_scan_skips.load()),
                     static_cast<unsigned long long>(g_publish_repeat_skips.load()),
                     static_cast<unsigned long long>(g_request_page_readbacks.load()));
    }
    RetireReadbacks();
    const u32 frame = g_tracker_frame.fetch_add(1, std::memory_order_acq_rel) + 1;
    // With no faults the window is left unprinted and its counters carry over.
    if (frame % 1800 == 0 && fault_window_faults.load() != 0) {
        const u64 pages = fault_window_pages.exchange(0);
        const u64 extends = fault_streak_extends.exchange(0);
        const u64 faults = fault_window_faults.exchange(0);
        std::fprintf(stderr, "FAULT_WINDOW faults=%llu streak_extends=%llu pages_unprotected=%llu\n",
                     static_cast<unsigned long long>(faults),
                     static_cast<unsigned long long>(extends),
                     static_cast<unsigned long long>(pages));
    }
}

} // namespace VideoCore
