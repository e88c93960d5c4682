// Readback of GPU-written bytes into guest memory.
#include <algorithm>
#include <bit>

#include "common/logging/log.h"
#include "common/perf.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/readback_queue.h"
#include "video_core/buffer_cache/upload_worker.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace VideoCore {

using Common::Perf::Add;
using Common::Perf::Counter;

namespace {

constexpr u64 PAGE = 4096;

// Rounds up to a multiple of 64: 1 becomes 64, 64 stays 64 and 65 becomes 128.
u64 AlignUp64(u64 value) {
    return (value + 63) & ~u64{63};
}

// Writes GPU bytes into guest memory mapping by mapping: a range that crosses
// from one host mapping into another is still written in full, and pages
// without backing are passed over.
void WriteGuest(Core::MemoryManager* memory, VAddr address, const u8* data, u64 size) {
    // The usual case is one write within one mapping. The loop below runs only when that is
    // refused.
    if (memory->TryWriteBacking(address, data, size)) {
        return;
    }
    u64 done = 0;
    while (done < size) {
        const u64 left = size - done;
        const u64 span = std::min(memory->ClampOf(address + done, left), left);
        if (span == 0 || !memory->TryWriteBacking(address + done, data + done, span)) {
            // Skips to the next page boundary, or to the end if that is nearer. At address 0x1234
            // the step is 0xdcc bytes, landing on 0x2000, so a hole costs one attempt per page and
            // the pages after it are still written.
            done += std::min(left, PAGE - ((address + done) & (PAGE - 1)));
            continue;
        }
        done += span;
    }
}

} // namespace

// Copies out the GPU-written pieces of the range together with the write generation, both under
// one hold of the lock. The generation is what SubtractGpuRangeIfUnchanged later needs to tell
// whether the snapshot is still complete.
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
    // If the generation moved since the snapshot, a newer write may lie in this range and removing
    // it would lose those bytes. The ranges are then kept and merely collected again by a later
    // readback.
    if (coherence_write_generation != write_generation) {
        return;
    }
    gpu_modified_ranges.Subtract(address, address + size);
    ++gpu_ranges_subtracts;
}

// Widens a request to a window so that neighbouring reads are served by one copy. With an arena at
// 0 and a 0x10000 window, address 0x1fff0 with 0x20 bytes starts at 0x10000; the end grows to
// 0x20010 to cover the request and is rounded up to 0x21000. Both ends stay inside the arena.
std::pair<VAddr, VAddr> BufferCache::GetReadbackWindow(const Buffer* arena, VAddr device_addr,
                                                       u64 size) {
    const u64 window = std::max<u64>(
        Common::Perf::GetTuning().readback_window_bytes.load(std::memory_order_relaxed), PAGE);
    const VAddr start = std::max<VAddr>(arena->CpuAddr(), device_addr - device_addr % window);
    VAddr end = std::max<VAddr>(start + window, device_addr + size);
    end = (end + PAGE - 1) & ~(PAGE - 1);
    end = std::min<VAddr>(end, arena->CpuAddr() + arena->SizeBytes());
    return {start, end};
}

// Brings GPU-written bytes of the range into guest memory, and for a write then marks the range as
// CPU-modified. The copy is started on the command-processor thread, the wait happens on this one,
// and the results are delivered on the command-processor thread again.
void BufferCache::ReadMemory(VAddr device_addr, u64 size, bool is_write, bool assume_locks,
                             u64 guest_rip) {
    // The GPU writes nothing above the guest space, and a range that no one arena holds (a large
    // invalidation) is read back one arena page at a time.
    if (device_addr >= GUEST_SPACE_SIZE) {
        return;
    }
    size = std::min(size, GUEST_SPACE_SIZE - device_addr);
    // With 1 MiB arena pages, 0x180000 plus 0x100000 bytes becomes 0x180000 to 0x200000 and
    // 0x200000 to 0x280000. The mask needs a page size that is a power of two. The timer starts
    // below, so each piece is timed once and the split itself isn't.
    if (!ArenaCanCover(device_addr, size)) {
        const u64 page = ArenaPageSize();
        for (VAddr piece = device_addr; piece < device_addr + size;) {
            const VAddr next = std::min(device_addr + size, (piece + page) & ~(page - 1));
            ReadMemory(piece, next - piece, is_write, assume_locks, guest_rip);
            piece = next;
        }
        return;
    }
    Common::Perf::ScopedTimer timer{is_write ? Counter::ReadbackWrites : Counter::ReadbackReads,
                                    Counter::ReadbackStallNs};
    const u64 request_ns = Common::Perf::NowNs();
    // The whole readback runs on the calling thread here, with no command sent to the command
    // processor.
    if (assume_locks) {
        Add(Counter::ReadbackQueueNs, Common::Perf::NowNs() - request_ns);
        ReadbackSync(device_addr, size, is_write);
        return;
    }
    // The command-processor thread starts the copies; this thread waits on the
    // GPU without holding anything the command processor needs.
    Vulkan::Semaphore* wait_semaphore = nullptr;
    u64 wait_tick = 0;
    // The lambda fills locals of this function through references, and they are read right after
    // the call, so the call must not return before the lambda has run.
    RunOnCpThread(false, [&] {
        Add(Counter::ReadbackQueueNs, Common::Perf::NowNs() - request_ns);
        wait_tick = BeginReadback(device_addr, size, is_write, wait_semaphore);
    });
    // Zero means that nothing is in flight for this range and any marking for a write is already
    // done.
    if (wait_tick == 0) {
        return;
    }
    WaitReadback(device_addr, wait_semaphore, wait_tick);
    // Each round delivers finished readbacks and then checks whether the range is still
    // GPU-modified, as newer GPU writes or another readback may have kept it so. Rounds 0 to 3 may
    // wait again; from round 4 on the synchronous path ends the loop, so a range that the GPU
    // keeps rewriting can't hold the thread forever.
    for (u32 round = 0;; ++round) {
        const bool may_wait = round < 4;
        Vulkan::Semaphore* next_semaphore = nullptr;
        u64 next_tick = 0;
        RunOnCpThread(false, [&] {
            CompleteReadbacks(false);
            if (!memory_tracker->IsRegionGpuModified(device_addr, size)) {
                if (is_write) {
                    // The CPU takes the range over only after the GPU's bytes have reached guest
                    // memory; marking earlier would let an upload carry stale bytes back to the
                    // arena.
                    memory_tracker->MarkRegionAsCpuModified(device_addr, size);
                }
                return;
            }
            if (may_wait) {
                if (const PendingReadback* r = FirstUnfinishedReadback(device_addr, size)) {
                    next_semaphore = r->on_readback_queue ? &readback_queue->Semaphore()
                                                          : scheduler.GetWorkSemaphore();
                    // Semaphore and tick are copied out because the entry may be erased as soon as
                    // the command-processor thread goes on.
                    next_tick = r->tick;
                    return;
                }
            }
            Add(Counter::ReadbackAsyncRetries, 1);
            ReadbackSync(device_addr, size, is_write);
        });
        if (next_tick == 0) {
            return;
        }
        WaitReadback(device_addr, next_semaphore, next_tick);
    }
}

// Starts an asynchronous readback and returns the tick to wait for on wait_semaphore, or 0 when
// there is nothing to wait for. It changes pending_readbacks without a lock, so it must run on the
// command-processor thread or where that thread is kept out.
u64 BufferCache::BeginReadback(VAddr device_addr, u64 size, bool is_write,
                               Vulkan::Semaphore*& wait_semaphore) {
    CompleteReadbacks(false);
    if (size == 0) {
        return 0;
    }
    const Buffer* arena =
        GetArena(device_addr >> block_shift, (device_addr + size - 1) >> block_shift);
    auto [window_start, window_end] = GetReadbackWindow(arena, device_addr, size);
    const bool small = size <= PAGE && !is_write;
    // The full window is noted before it is narrowed below, so that prefetching later covers the
    // neighbours too.
    if (small) {
        NoteHotWindow(window_start, window_end);
    }
    // A read does not wait for GPU work that only wrote other parts of its window.
    const VAddr page_start = std::max<VAddr>(window_start, device_addr & ~(PAGE - 1));
    const VAddr page_end =
        std::min<VAddr>(window_end, (device_addr + size + PAGE - 1) & ~(PAGE - 1));
    // For a window 0x10000 to 0x20000 and a read at 0x12345, the window shrinks to 0x12000 to
    // 0x13000 if that page's writer has finished while the window's has not.
    if (page_start < page_end && (page_start > window_start || page_end < window_end) &&
        !WindowWritersOf(window_start, window_end - window_start).done &&
        WindowWritersOf(page_start, page_end - page_start).done) {
        window_start = page_start;
        window_end = page_end;
        g_request_page_readbacks.fetch_add(1, std::memory_order_relaxed);
    }

    PendingReadback readback;
    readback.arena_base = arena->CpuAddr();
    readback.window_start = window_start;
    readback.window_end = window_end;
    // Asked again because the window may just have been narrowed, and the choice of queue depends
    // on the writers of what is really copied.
    const WindowWriters writers = WindowWritersOf(window_start, window_end - window_start);
    if (small) {
        Add(writers.done        ? Counter::ReadbackProducerDone
            : writers.submitted ? Counter::ReadbackProducerSubmitted
            : writers.current   ? Counter::ReadbackProducerCurrent
                                : Counter::ReadbackProducerQueued,
            1);
    }
    const bool queue_enabled = UseReadbackQueue();
    const bool use_queue = ReadbackOnQueue(queue_enabled, writers);
    const PendingReadback* overlapping = nullptr;
    // Searched from the back to find the youngest overlapping readback, before this request adds
    // its own entry.
    for (auto it = pending_readbacks.rbegin(); it != pending_readbacks.rend(); ++it) {
        if (it->window_start < window_end && window_start < it->window_end) {
            overlapping = &*it;
            break;
        }
    }
    // Collecting nothing doesn't mean the bytes have arrived: an earlier readback may have taken
    // the ranges and still be running, so its tick is returned. The pending mark set by
    // CollectReadback has to be removed here, since no entry will do it.
    if (!CollectReadback(arena, readback)) {
        memory_tracker->RemovePendingReadback(window_start, window_end);
        if (overlapping != nullptr) {
            if (overlapping->prefetch) {
                Add(Counter::ReadbackPrefetchHits, 1);
            }
            wait_semaphore = overlapping->on_readback_queue ? &readback_queue->Semaphore()
                                                            : scheduler.GetWorkSemaphore();
            return overlapping->tick;
        }
        if (is_write) {
            memory_tracker->MarkRegionAsCpuModified(device_addr, size);
        }
        return 0;
    }
    u64 submit_start = 0;
    if (use_queue) {
        submit_start = Common::Perf::NowNs();
        Add(Counter::ReadbackQueueReads, 1);
        const ReadbackQueue::Job job{readback.arena_handle, readback.download.buffer->Handle(),
                                     readback.copies};
        // The copy runs on another queue than the writes, so it must wait on the graphics
        // semaphore for the tick that produced the bytes.
        const auto waits = ReadbackWaits(writers);
        std::vector<ReadbackQueue::Wait> queue_waits;
        for (const auto& [semaphore, tick] : waits) {
            queue_waits.push_back({semaphore, tick});
        }
        readback.tick = readback_queue->Submit({&job, 1}, queue_waits);
        readback.on_readback_queue = true;
        wait_semaphore = &readback_queue->Semaphore();
    } else {
        Rt().CopyBuffer(arena, readback.download.buffer, readback.copies);
        submit_start = Common::Perf::NowNs();
        if (queue_enabled) {
            Add(Counter::ReadbackQueueFallbacks, 1);
        }
        // The tick is taken before Flush, which submits the work recorded under it. Read
        // afterwards, it would name later work and prolong the wait.
        readback.tick = scheduler.CurrentTick();
        scheduler.MarkReadbackSession();
        scheduler.Flush();
        wait_semaphore = scheduler.GetWorkSemaphore();
    }
    Add(Counter::ReadbackSyncNs, Common::Perf::NowNs() - submit_start);
    // Kept aside because readback is moved into the list on the next line.
    const u64 tick = readback.tick;
    pending_readbacks.push_back(std::move(readback));
    Add(Counter::ReadbackAsync, 1);
    return tick;
}

void BufferCache::WaitReadback(VAddr device_addr, Vulkan::Semaphore* semaphore, u64 tick) {
    const u64 start = Common::Perf::NowNs();
    // The first wait is bounded at two seconds (the timeout is in nanoseconds) so that a stall
    // gets logged with the state of both queues. The wait then continues without a limit, because
    // the caller depends on the bytes.
    if (!semaphore->WaitFor(tick, 2'000'000'000)) {
        const bool on_queue = readback_queue != nullptr && semaphore == &readback_queue->Semaphore();
        LOG_WARNING(Render_Vulkan,
                    "Readback of {:#x} still waiting after 2 s: tick {} of the {} queue (done {}), "
                    "graphics submitted {} recorded {} done {}",
                    device_addr, tick, on_queue ? "readback" : "graphics",
                    semaphore->KnownGpuTick(), scheduler.SubmittedTick(),
                    scheduler.GetWorkSemaphore()->CurrentTick(),
                    scheduler.GetWorkSemaphore()->KnownGpuTick());
        semaphore->Wait(tick);
    }
    Add(Counter::ReadbackAsyncWaitNs, Common::Perf::NowNs() - start);
}

// Delivers one finished readback: copies its bytes to guest memory, clears the GPU mark of pages
// with nothing newer to come, and releases its pending mark and staging memory. The GPU must be
// done with the entry, no older overlapping entry may remain, and the caller erases the entry
// afterwards.
void BufferCache::FinishReadback(size_t index) {
    PendingReadback& readback = pending_readbacks[index];
    const u64 finish_start = Common::Perf::NowNs();
    std::vector<std::pair<VAddr, VAddr>> pages;
    // The tracker is asked again now rather than relying on the state at collection, so pages no
    // longer marked for download are not overwritten with the collected bytes.
    memory_tracker->ForEachDownloadRange(
        readback.window_start, readback.window_end - readback.window_start,
        [&](VAddr run, u64 length) { pages.emplace_back(run, run + length); });
    if (!pages.empty()) {
        readback.download.Invalidate();
        for (const vk::BufferCopy& c : readback.copies) {
            const VAddr copy_start = readback.arena_base + c.srcOffset;
            const VAddr copy_end = copy_start + c.size;
            for (const auto& [s, e] : pages) {
                const VAddr lo = std::max(s, copy_start);
                const VAddr hi = std::min(e, copy_end);
                if (lo < hi) {
                    // dstOffset already includes the staging block's own offset, while mapped
                    // points at the block's start, hence the subtraction. With dstOffset 0x840,
                    // block offset 0x800 and lo 0x100 past copy_start, the source is mapped +
                    // 0x140.
                    WriteGuest(memory, lo,
                               readback.download.mapped + (c.dstOffset - readback.download.offset) +
                                   (lo - copy_start),
                               hi - lo);
                }
            }
        }
        NoteHostWrite();
    }
    // A page stays GPU-modified while newer GPU bytes are still to be collected
    // or a younger readback will deliver them.
    const auto stays = [&](VAddr page) {
        if (GpuRangesIntersect(page, PAGE)) {
            return true;
        }
        for (size_t j = index + 1; j < pending_readbacks.size(); ++j) {
            const PendingReadback& later = pending_readbacks[j];
            if (page < later.window_start || page >= later.window_end) {
                continue;
            }
            for (const vk::BufferCopy& c : later.copies) {
                const VAddr s = later.arena_base + c.srcOffset;
                if (s < page + PAGE && page < s + c.size) {
                    return true;
                }
            }
        }
        return false;
    };
    for (const auto& [s, e] : pages) {
        // Pages to clear are gathered into runs that end at each page that stays. For three pages
        // of which the middle one stays, the first and the third are cleared by separate calls.
        VAddr run = s;
        for (VAddr page = s; page < e; page += PAGE) {
            if (stays(page)) {
                if (run < page) {
                    memory_tracker->UnmarkRegionAsGpuModified(run, page - run, false);
                }
                run = page + PAGE;
            }
        }
        if (run < e) {
            memory_tracker->UnmarkRegionAsGpuModified(run, e - run, false);
        }
    }
    memory_tracker->RemovePendingReadback(readback.window_start, readback.window_end);
    if (readback.download.buffer != nullptr) {
        Staging().FreeDeferred(readback.download);
    }
    Add(Counter::ReadbackSyncNs, Common::Perf::NowNs() - finish_start);
}

// Turns the window's GPU-written ranges into copies and reserves staging memory, without recording
// anything. The window is marked pending even when the result is false, so a caller that gets
// false must call RemovePendingReadback.
bool BufferCache::CollectReadback(const Buffer* arena, PendingReadback& readback) {
    memory_tracker->AddPendingReadback(readback.window_start, readback.window_end);
    readback.arena_handle = arena->Handle();
    std::vector<std::pair<VAddr, u64>> runs;
    memory_tracker->ForEachDownloadRange(
        readback.window_start, readback.window_end - readback.window_start,
        [&](VAddr run, u64 length) { runs.emplace_back(run, length); });
    u64 total = 0;
    for (const auto& [run, length] : runs) {
        u64 generation = 0;
        for (const auto& [first, end] : SnapshotGpuRanges(run, length, &generation)) {
            readback.copies.push_back({first - readback.arena_base, total, end - first});
            // Destinations are spaced in 64-byte steps while the copies keep their exact size.
            // Pieces of 100 and 30 bytes go to offsets 0 and 128, for a total of 192.
            total += AlignUp64(end - first);
        }
        if (!Common::Perf::GetTuning().readback_keep_ranges.load(std::memory_order_relaxed)) {
            // Taking the ranges out keeps the next readback from copying the same bytes again;
            // from here on this entry is what will deliver them.
            SubtractGpuRangeIfUnchanged(run, length, generation);
        }
    }
    if (readback.copies.empty()) {
        return false;
    }
    // Requests are rounded up to a power of two and are at least 64 KiB: 70000 bytes ask for
    // 131072. The last argument belongs with FreeDeferred in FinishReadback, which gives the block
    // back.
    readback.download = Staging().Request(std::max<u64>(64 * 1024, std::bit_ceil(total)),
                                          MemoryType::HostCached, 0, true);
    for (vk::BufferCopy& copy : readback.copies) {
        copy.dstOffset += readback.download.offset;
    }
    Add(Counter::ReadbackBytes, total);
    return true;
}

// Records the copy on the current command stream but doesn't submit it. The caller must flush
// before waiting for the entry's tick.
bool BufferCache::RecordReadback(const Buffer* arena, PendingReadback& readback) {
    if (!CollectReadback(arena, readback)) {
        return false;
    }
    Rt().CopyBuffer(arena, readback.download.buffer, readback.copies);
    return true;
}

// The two queues count ticks separately, so a tick means something only against the semaphore of
// the queue that issued it.
bool BufferCache::IsReadbackDone(bool on_readback_queue, u64 tick) {
    if (on_readback_queue) {
        return readback_queue->IsFree(tick);
    }
    return scheduler.IsFree(tick);
}

// With wait set, drains the list from the oldest entry on, blocking where needed. Without it,
// delivers just what the GPU is known to have finished and never blocks on the GPU.
void BufferCache::CompleteReadbacks(bool wait) {
    if (wait) {
        while (!pending_readbacks.empty()) {
            const PendingReadback& oldest = pending_readbacks.front();
            if (!IsReadbackDone(oldest.on_readback_queue, oldest.tick)) {
                const u64 start = Common::Perf::NowNs();
                if (oldest.on_readback_queue) {
                    readback_queue->Semaphore().Wait(oldest.tick);
                } else {
                    scheduler.Wait(oldest.tick);
                }
                Add(Counter::ReadbackSyncNs, Common::Perf::NowNs() - start);
            }
            FinishReadback(0);
            pending_readbacks.pop_front();
        }
        return;
    }
    if (pending_readbacks.empty()) {
        return;
    }
    // The tests below read the last known ticks, so both semaphores are refreshed once here
    // instead of once per entry.
    scheduler.GetWorkSemaphore()->Refresh();
    if (readback_queue != nullptr) {
        readback_queue->Semaphore().Refresh();
    }
    const auto known_done = [&](const PendingReadback& r) {
        const Vulkan::Semaphore& semaphore =
            r.on_readback_queue ? readback_queue->Semaphore() : *scheduler.GetWorkSemaphore();
        return semaphore.KnownGpuTick() >= r.tick;
    };
    size_t i = 0;
    while (i < pending_readbacks.size()) {
        const PendingReadback& entry = pending_readbacks[i];
        bool blocked = false;
        // An entry may overtake older ones only if it shares no byte of window with them.
        // Otherwise the older entry, delivered later, would put old bytes over newer ones.
        for (size_t j = 0; j < i && !blocked; ++j) {
            blocked = pending_readbacks[j].window_start < entry.window_end &&
                      entry.window_start < pending_readbacks[j].window_end;
        }
        if (blocked || !known_done(entry)) {
            ++i;
            continue;
        }
        if (i > 0) {
            Add(Counter::ReadbackOutOfOrder, 1);
        }
        FinishReadback(i);
        // The index is not advanced after an erase, because the next entry has moved into this
        // position.
        pending_readbacks.erase(pending_readbacks.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// A cheap check for finished work: it first looks at ticks already known and refreshes only the
// readback queue's semaphore, and only if some entry uses it. One finished entry is enough to hand
// over to CompleteReadbacks.
void BufferCache::RetireReadbacks() {
    if (pending_readbacks.empty()) {
        return;
    }
    bool on_queue = false;
    for (const PendingReadback& r : pending_readbacks) {
        const Vulkan::Semaphore& semaphore =
            r.on_readback_queue ? readback_queue->Semaphore() : *scheduler.GetWorkSemaphore();
        if (semaphore.KnownGpuTick() >= r.tick) {
            CompleteReadbacks(false);
            return;
        }
        on_queue = on_queue || r.on_readback_queue;
    }
    if (!on_queue) {
        return;
    }
    readback_queue->Semaphore().Refresh();
    for (const PendingReadback& r : pending_readbacks) {
        if (r.on_readback_queue && readback_queue->Semaphore().KnownGpuTick() >= r.tick) {
            CompleteReadbacks(false);
            return;
        }
    }
}

// Finds what a reader of this range has to wait for, or null if nothing is outstanding. The
// pointer refers into pending_readbacks and must not be kept once the list changes.
BufferCache::PendingReadback* BufferCache::FirstUnfinishedReadback(VAddr device_addr, u64 size) {
    const auto intersects = [](VAddr a0, VAddr a1, VAddr b0, VAddr b1) {
        return a0 < b1 && b0 < a1;
    };
    for (size_t i = 0; i < pending_readbacks.size(); ++i) {
        PendingReadback& entry = pending_readbacks[i];
        if (!intersects(entry.window_start, entry.window_end, device_addr, device_addr + size)) {
            continue;
        }
        if (!IsReadbackDone(entry.on_readback_queue, entry.tick)) {
            return &entry;
        }
        // A finished entry can still be held back by an older overlapping one, even one that
        // doesn't touch the requested range. In that case the older entry is the one to wait for,
        // or the caller would retry without progress.
        for (size_t j = 0; j < i; ++j) {
            PendingReadback& earlier = pending_readbacks[j];
            if (intersects(earlier.window_start, earlier.window_end, entry.window_start,
                           entry.window_end) &&
                !IsReadbackDone(earlier.on_readback_queue, earlier.tick)) {
                return &earlier;
            }
        }
    }
    return nullptr;
}

// Refreshes the read time of a known window or adds a new one. When the list is full, the window
// read longest ago makes room. The new entry's prefetch tick of 0 means that no prefetch was
// issued yet.
void BufferCache::NoteHotWindow(VAddr start, VAddr end) {
    const u64 now = Common::Perf::NowNs();
    for (HotWindow& w : hot_windows) {
        if (w.start == start && w.end == end) {
            w.last_read_ns = now;
            return;
        }
    }
    if (hot_windows.size() >= MaxHotWindows) {
        hot_windows.erase(std::min_element(
            hot_windows.begin(), hot_windows.end(),
            [](const HotWindow& a, const HotWindow& b) { return a.last_read_ns < b.last_read_ns; }));
    }
    hot_windows.push_back({start, end, now, 0, false});
}

BufferCache::WindowWriters BufferCache::WindowWritersOf(VAddr start, u64 size) {
    WindowWriters writers;
    {
        std::scoped_lock lock{coherence_mutex};
        writers.ticks = memory_tracker->GetWriteTicks(start, size);
    }
    // Only the first tick, which is compared with the graphics scheduler, is used for readbacks.
    // If it is 0, no writer is known and the flags keep their initial values.
    writers.ticks[1] = 0;
    const u64 tick = writers.ticks[0];
    if (tick != 0) {
        writers.submitted = scheduler.SubmittedTick() >= tick;
        writers.done = scheduler.IsFree(tick);
        // True while the writing commands are still being recorded, so no wait could succeed
        // before a flush.
        writers.current = tick >= scheduler.CurrentTick();
    }
    return writers;
}

std::vector<std::pair<vk::Semaphore, u64>> BufferCache::ReadbackWaits(
    const WindowWriters& writers) {
    if (writers.ticks[0] == 0) {
        return {};
    }
    return {{scheduler.GetWorkSemaphore()->Handle(), writers.ticks[0]}};
}

// Starts readbacks for windows the CPU has read lately, before it asks for them again. Graphics
// copies are recorded per window and flushed together, while queue copies are only collected in
// the loop and submitted as one batch at the end.
void BufferCache::PrefetchReadbacks() {
    // Every upload leaves the protection of its pages to the worker, whatever the tuning says.
    // The command processor writes the fence right after this, and a CPU thread that sees it
    // must fault on the pages the GPU is writing, so they are protected before it.
    if (upload_worker != nullptr) {
        upload_worker->WaitIdle();
    }
    if (hot_windows.empty() || !tuning.async_readbacks.load() || !tuning.readback_prefetch.load()) {
        return;
    }
    RetireReadbacks();
    const u64 now = Common::Perf::NowNs();
    const u64 tick = scheduler.CurrentTick();
    const bool queue_enabled = UseReadbackQueue();
    // Entries from this index on were added by this call; the batch below relies on that to find
    // its own entries.
    const size_t first_queued = pending_readbacks.size();
    u64 queue_wait_tick = 0;
    bool recorded_on_queue = false;
    bool recorded_on_graphics = false;
    u64 prefetched = 0;
    for (size_t i = 0; i < hot_windows.size();) {
        HotWindow& w = hot_windows[i];
        if (now - w.last_read_ns > HotWindowLifetimeNs) {
            hot_windows.erase(hot_windows.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Advanced here because the checks below leave through continue. Only the expiry case
        // above keeps the index, since its erase moves the next window into place.
        ++i;
        // A window with a prefetch still running is skipped, which limits each window to one
        // prefetch in flight.
        if (w.prefetch_tick != 0) {
            const bool reached = w.prefetch_on_queue
                                     ? readback_queue->IsFree(w.prefetch_tick)
                                     : scheduler.GetWorkSemaphore()->KnownGpuTick() >= w.prefetch_tick;
            if (!reached) {
                continue;
            }
        }
        if (!GpuRangesIntersect(w.start, w.end - w.start) ||
            !memory_tracker->IsRegionGpuModified(w.start, w.end - w.start)) {
            continue;
        }
        const WindowWriters writers = WindowWritersOf(w.start, w.end - w.start);
        const bool on_queue = ReadbackOnQueue(queue_enabled, writers);
        const Buffer* arena = GetArena(w.start >> block_shift, (w.end - 1) >> block_shift);
        PendingReadback readback;
        // For a graphics copy this is the final tick, since the flush below submits it. For a
        // queue copy it is a placeholder until Submit returns the real one.
        readback.tick = tick;
        readback.prefetch = true;
        readback.on_readback_queue = on_queue;
        readback.arena_base = arena->CpuAddr();
        readback.window_start = w.start;
        readback.window_end = w.end;
        const bool recorded =
            on_queue ? CollectReadback(arena, readback) : RecordReadback(arena, readback);
        if (!recorded) {
            memory_tracker->RemovePendingReadback(w.start, w.end);
            continue;
        }
        prefetched += readback.download.size;
        w.prefetch_tick = tick;
        w.prefetch_on_queue = on_queue;
        if (on_queue) {
            // One submission serves all the windows, so it waits for the latest writer; on an
            // increasing tick counter this covers the earlier writers too.
            queue_wait_tick = std::max(queue_wait_tick, writers.ticks[0]);
            recorded_on_queue = true;
        } else {
            recorded_on_graphics = true;
        }
        pending_readbacks.push_back(std::move(readback));
        Add(Counter::ReadbackPrefetches, 1);
        // Tested after the window is added, so the last one may carry the sum past the limit.
        if (prefetched >= MaxPrefetchBytes) {
            break;
        }
    }
    if (recorded_on_graphics) {
        scheduler.MarkReadbackSession();
        scheduler.Flush();
        Add(Counter::ReadbackPrefetchFlushes, 1);
    }
    if (recorded_on_queue) {
        std::vector<ReadbackQueue::Job> jobs;
        for (size_t i = first_queued; i < pending_readbacks.size(); ++i) {
            const PendingReadback& r = pending_readbacks[i];
            if (r.on_readback_queue) {
                jobs.push_back({r.arena_handle, r.download.buffer->Handle(), r.copies});
            }
        }
        WindowWriters waits_for;
        waits_for.ticks[0] = queue_wait_tick;
        std::vector<ReadbackQueue::Wait> waits;
        for (const auto& [semaphore, wait_tick] : ReadbackWaits(waits_for)) {
            waits.push_back({semaphore, wait_tick});
        }
        const u64 queue_tick = readback_queue->Submit(jobs, waits);
        for (size_t i = first_queued; i < pending_readbacks.size(); ++i) {
            PendingReadback& r = pending_readbacks[i];
            if (r.on_readback_queue) {
                // The placeholder ticks must be replaced both in the entries and in their hot
                // windows. Left alone, a graphics tick would be compared with the readback queue's
                // counter.
                r.tick = queue_tick;
                for (HotWindow& w : hot_windows) {
                    if (w.start == r.window_start && w.end == r.window_end) {
                        w.prefetch_tick = queue_tick;
                    }
                }
            }
        }
    }
}

// The blocking path, which returns with the whole window in guest memory. Outstanding readbacks
// are drained first, so none of them can deliver older bytes after this download.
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

// Gathers the GPU-written pieces, copies them to staging memory, waits for the GPU and writes them
// to the guest, all before returning.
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
    // The copy has only been recorded so far; the staging memory holds nothing useful until this
    // has submitted it and waited.
    FinishAllQueues();
    Add(Counter::ReadbackSyncNs, Common::Perf::NowNs() - start);
    Add(Counter::ReadbackBytes, total);
    // The memory is host-cached, so the CPU's view has to be invalidated after the GPU has
    // finished and before the first read.
    download.buffer->Invalidate(download.offset, download.size);
    for (const vk::BufferCopy& copy : copies) {
        WriteGuest(memory, arena->CpuAddr() + copy.srcOffset,
                   download.mapped + (copy.dstOffset - download.offset), copy.size);
    }
    NoteHostWrite();
    // Cleared last: once the mark is gone, guest memory counts as current, so the bytes must
    // already be there.
    memory_tracker->UnmarkRegionAsGpuModified(device_addr, size, false);
}

void BufferCache::FinishAllQueues() {
    // Covers the active queue's scheduler only. Work on the readback queue is drained by
    // CompleteReadbacks, which ReadbackSync calls beforehand.
    active->scheduler->Finish();
}

} // namespace VideoCore
