// Residency: which blocks of the guest space have memory behind them, and for sparse
// arenas the memory itself, its binds and their publication to the graphics queue.
#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace VideoCore {

// Tests an inclusive block range against one bit per block without taking a lock. Only the two end
// words are read bit by bit; full words between them are looked up in resident_full, where one bit
// stands for 64 blocks. Blocks 70 to 200 read word 1 from bit 6 up, word 3 up to bit 8, and word 2
// through the summary. Needs first_block <= last_block.
bool BufferCache::IsResidentBits(u64 first_block, u64 last_block) const {
    const u64 first_word = first_block >> 6;
    const u64 last_word = last_block >> 6;
    const u64 first_mask = ~u64{0} << (first_block & 63);
    // Shifting by 63 minus the bit index keeps the shift within 0 to 63 and keeps the last block
    // itself in the mask.
    const u64 last_mask = ~u64{0} >> (63 - (last_block & 63));
    const auto word = [&](u64 w) { return resident_bits[w].load(std::memory_order_acquire); };
    if (first_word == last_word) {
        const u64 mask = first_mask & last_mask;
        return (word(first_word) & mask) == mask;
    }
    if ((word(first_word) & first_mask) != first_mask || (word(last_word) & last_mask) != last_mask) {
        return false;
    }
    // Full words between the ends are tested through the summary, 64 at a time.
    u64 w = first_word + 1;
    while (w < last_word) {
        const u64 summary = resident_full[w >> 6].load(std::memory_order_acquire);
        const u64 count = std::min<u64>(64 - (w & 63), last_word - w);
        // A count of 64 gets its own case because shifting a 64-bit value by 64 is undefined. For
        // w = 62 and last_word = 70 the first pass has count 2 and tests bits 62 and 63; the next
        // starts at summary bit 0.
        const u64 mask = (count == 64 ? ~u64{0} : ((u64{1} << count) - 1)) << (w & 63);
        if ((summary & mask) != mask) {
            return false;
        }
        w += count;
    }
    return true;
}

bool BufferCache::IsResident(u64 first_block, u64 last_block) const {
    return IsResidentBits(first_block, last_block);
}

// Sets the bits of an inclusive range word by word, and raises a word's summary bit once all 64
// are set. Marking a block twice changes nothing.
void BufferCache::MarkResidentLocked(u64 first_block, u64 last_block) {
    for (u64 w = first_block >> 6; w <= last_block >> 6; ++w) {
        const u64 lo = w == first_block >> 6 ? first_block & 63 : 0;
        const u64 hi = w == last_block >> 6 ? last_block & 63 : 63;
        const u64 mask = (~u64{0} << lo) & (~u64{0} >> (63 - hi));
        // fetch_or returns the old value, so the mask is merged in again to see the word as it now
        // stands. With several markers on one word, the one that completes it sees it full. The
        // summary follows the bits, so a reader in between can only get a false "not resident".
        const u64 now = resident_bits[w].fetch_or(mask, std::memory_order_acq_rel) | mask;
        if (now == ~u64{0}) {
            resident_full[w >> 6].fetch_or(u64{1} << (w & 63), std::memory_order_acq_rel);
        }
    }
}

// Sets the bits only: no address table entry is written, no backing is recorded and resident_bytes
// stays as it was.
void BufferCache::MarkResident(u64 first_block, u64 last_block) {
    MarkResidentLocked(first_block, last_block);
}

// Makes an inclusive block range resident and writes its entries in the device-address table. With
// residency_memory set, the work goes to EnsureSparseResident, which also has to find memory and
// bind it.
void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    // Other threads go on to the mutex even when the bits are set. On the sparse path that makes
    // them wait until a thread backing the same range has queued its binds and recorded its table
    // copy.
    if (IsCpThread() && IsResidentBits(first_block, last_block)) {
        return;
    }
    if (residency_memory != nullptr) {
        EnsureSparseResident(arena, first_block, last_block);
        return;
    }
    std::vector<std::pair<u64, u64>> missing;
    {
        std::scoped_lock lock{residency_mutex};
        u64 block = first_block;
        while (block <= last_block) {
            if ((resident_bits[block >> 6].load(std::memory_order_relaxed) >> (block & 63)) & 1) {
                ++block;
                continue;
            }
            // Runs are half-open: a request for 10 to 15 with block 12 already resident gives [10,
            // 12) and [13, 16).
            const u64 start = block;
            while (block <= last_block &&
                   ((resident_bits[block >> 6].load(std::memory_order_relaxed) >> (block & 63)) &
                    1) == 0) {
                ++block;
            }
            missing.emplace_back(start, block);
        }
        if (missing.empty()) {
            return;
        }
        // Marking under the same lock that collected the gaps keeps two threads from both claiming
        // a block, writing its entry twice and counting its bytes twice.
        MarkResidentLocked(first_block, last_block);
    }
    // The arena owns memory for every block already; what remains is the
    // device-address table the shaders translate guest addresses through.
    u64 count = 0;
    for (const auto& [s, e] : missing) {
        count += e - s;
    }
    const auto staging = Staging().Request(count * sizeof(u64), MemoryType::HostUncached, 8);
    std::vector<vk::BufferCopy> copies;
    u64 at = 0;
    const vk::DeviceAddress base = arena->BufferDeviceAddress();
    for (const auto& [s, e] : missing) {
        LOG_INFO(Render, "Making range start={}, end={} resident", s, e);
        auto* out = reinterpret_cast<u64*>(staging.mapped + at);
        for (u64 b = s; b < e; ++b) {
            // An entry is the device address of the block's first byte within the arena. If the
            // arena starts at block 100, block 103 maps to base plus three blocks. The subtraction
            // is unsigned, so the range must not begin below the arena.
            out[b - s] = base + ((b << block_shift) - arena->CpuAddr());
        }
        // The table is indexed by guest block number, so the destination offset depends on s
        // alone. The mapped pointer already starts at this request, while the source offset counts
        // from the start of the staging buffer.
        copies.push_back({staging.offset + at, s * sizeof(u64), (e - s) * sizeof(u64)});
        at += (e - s) * sizeof(u64);
    }
    resident_bytes.fetch_add(count << block_shift, std::memory_order_relaxed);
    staging.Flush();
    Rt().CopyBuffer(staging.buffer, bda_pagetable_buffer.get(), copies);
}

// Works in two locked phases with the allocation between them, so residency_mutex is not held
// while memory is allocated. The first phase finds the gaps; the second checks them again, records
// and binds the new backings, and writes their table entries.
void BufferCache::EnsureSparseResident(const Buffer* arena, u64 first_block, u64 last_block) {
    // The gaps between the backed ranges inside the request.
    std::vector<std::pair<u64, u64>> missing;
    u64 count = 0;
    {
        std::scoped_lock lock{residency_mutex};
        if (IsResidentBits(first_block, last_block)) {
            return;
        }
        // Finds the first range that ends after first_block, which may have begun before it. For a
        // request of 10 to 19 over ranges [8, 12) and [15, 17), the loop leaves the gaps [12, 15)
        // and [17, 20), six blocks in all.
        auto it = std::upper_bound(resident_ranges.begin(), resident_ranges.end(), first_block,
                                   [](u64 block, const Backing& b) { return block < b.end; });
        u64 at = first_block;
        const u64 end = last_block + 1;
        for (; at < end && it != resident_ranges.end() && it->start < end; ++it) {
            if (it->start > at) {
                missing.emplace_back(at, it->start);
            }
            at = std::max(at, it->end);
        }
        if (at < end) {
            missing.emplace_back(at, end);
        }
        for (const auto& [s, e] : missing) {
            count += e - s;
        }
    }
    if (count == 0) {
        // Blocks marked resident without memory of their own (the unified heap's) are
        // served elsewhere; only the marking was missing.
        std::scoped_lock lock{residency_mutex};
        MarkResidentLocked(first_block, last_block);
        return;
    }
    // One allocation serves all the gaps, laid end to end in it. Its offset must be a multiple of
    // block_size, since it is counted in blocks from here on.
    const ResidencyMemory::Allocation allocation = residency_memory->Allocate(count * block_size);

    std::scoped_lock lock{residency_mutex};
    // Another thread may have made part of the range resident meanwhile: its memory stands,
    // and only the blocks that are still missing take ours.
    std::vector<Backing> backings;
    u64 memory_block = allocation.offset / block_size;
    bool changed = false;
    for (const auto& [s, e] : missing) {
        u64 b = s;
        while (b < e) {
            const bool resident = IsResidentBits(b, b);
            // Each gap is cut into runs whose blocks are all marked or all unmarked, so that every
            // unmarked run becomes one backing.
            u64 run = b + 1;
            while (run < e && IsResidentBits(run, run) == resident) {
                ++run;
            }
            if (resident) {
                changed = true;
            } else {
                // A block's place in the allocation follows its place in the gap, whatever
                // happened to its neighbours. If gap [12, 15) starts at memory block 40 and block
                // 12 has been taken, [13, 15) gets memory block 41.
                backings.push_back({b, run, allocation.memory, memory_block + (b - s)});
            }
            b = run;
        }
        memory_block += e - s;
    }
    if (changed) {
        LOG_WARNING(Render, "Sparse backing changed during G-only preparation");
    }
    if (backings.empty()) {
        MarkResidentLocked(first_block, last_block);
        return;
    }
    // Sized from the backings rather than the gaps, since blocks that became resident in the
    // meantime already have their entries.
    u64 table_bytes = 0;
    for (const Backing& b : backings) {
        table_bytes += (b.end - b.start) * sizeof(u64);
    }
    const auto staging = Staging().Request(table_bytes, MemoryType::HostUncached, 8);
    std::vector<vk::BufferCopy> copies;
    const vk::DeviceAddress base = arena->BufferDeviceAddress();
    u64 at = 0;
    for (const Backing& b : backings) {
        LOG_INFO(Render, "Making range start={}, end={} resident", b.start, b.end);
        const u64 offset = (b.start << block_shift) - arena->CpuAddr();
        auto* out = reinterpret_cast<u64*>(staging.mapped + at);
        for (u64 k = 0; k < b.end - b.start; ++k) {
            out[k] = base + offset + (k << block_shift);
        }
        copies.push_back({staging.offset + at, b.start * sizeof(u64),
                          (b.end - b.start) * sizeof(u64)});
        at += (b.end - b.start) * sizeof(u64);
        // The recorded range lets RebindResidentRangesLocked bind this memory into an arena later;
        // BindBackingLocked covers the arenas that are in sparse_arenas now.
        InsertBackingLocked(b);
        BindBackingLocked(b);
    }
    // Marked only after the binds are queued, because the lock-free check in EnsureResident trusts
    // the bits alone.
    MarkResidentLocked(first_block, last_block);
    staging.Flush();
    Rt().CopyBuffer(staging.buffer, bda_pagetable_buffer.get(), copies);
}

// Replaces whatever the new range overlaps. Inserting [4, 6) into [0, 10) held at memory block 100
// leaves [0, 4) at 100, the new range, and [6, 10) at 106.
void BufferCache::InsertBackingLocked(const Backing& backing) {
    // Ranges stay sorted and disjoint; overlapped ranges keep their parts outside.
    auto first = std::lower_bound(resident_ranges.begin(), resident_ranges.end(), backing.start,
                                  [](const Backing& b, u64 block) { return b.end <= block; });
    auto last = first;
    while (last != resident_ranges.end() && last->start < backing.end) {
        ++last;
    }
    std::vector<Backing> replaced;
    if (first != last && first->start < backing.start) {
        replaced.push_back({first->start, backing.start, first->memory, first->offset});
    }
    replaced.push_back(backing);
    if (first != last && std::prev(last)->end > backing.end) {
        // The surviving tail moves its memory offset forward by the blocks cut off in front of it.
        // It is copied into replaced before the erase, which would invalidate this reference.
        const Backing& tail = *std::prev(last);
        replaced.push_back(
            {backing.end, tail.end, tail.memory, tail.offset + (backing.end - tail.start)});
    }
    const auto at = resident_ranges.erase(first, last);
    resident_ranges.insert(at, replaced.begin(), replaced.end());
}

// Keeps a single entry per arena, so a submit names each buffer once with all its binds. The
// reference holds only until another arena is added, as that may move the list.
BufferCache::ArenaBinds& BufferCache::BindsForArena(const Buffer* arena) {
    for (ArenaBinds& binds : pending_binds) {
        if (binds.arena == arena) {
            return binds;
        }
    }
    pending_binds.push_back({arena, {}});
    return pending_binds.back();
}

// Has to accompany queued binds: SubmitPendingArenaBinds asserts that a non-empty list comes with
// a reserved tick.
void BufferCache::NoteArenaBindLocked(const Buffer* arena) {
    residency_publication.NoteBind(arena, [this] { return memory_semaphore->NextTick(); });
}

// Queues the backing for each sparse arena it overlaps, clipped to that arena, so several arenas
// can end up sharing the same memory. CopyMayAlias exists for that case.
void BufferCache::BindBackingLocked(const Backing& backing) {
    for (const Arena* arena : sparse_arenas) {
        const u64 first = arena->Base() >> block_shift;
        const u64 end = (arena->Base() + arena->Size()) >> block_shift;
        const u64 s = std::max(backing.start, first);
        const u64 e = std::min(backing.end, end);
        if (s >= e) {
            continue;
        }
        // For an arena starting at block 100 and a backing [90, 110) at memory block 5, s is 100:
        // the bind goes to arena offset 0, spans ten blocks and starts at memory block 15.
        BindsForArena(arena).binds.push_back(
            vk::SparseMemoryBind{(s - first) << block_shift, (e - s) << block_shift,
                                 backing.memory, (backing.offset + (s - backing.start))
                                                     << block_shift});
        NoteArenaBindLocked(arena);
    }
}

// The counterpart of BindBackingLocked: it takes one arena and queues binds for all recorded
// ranges that reach into it, clipped the same way.
void BufferCache::RebindResidentRangesLocked(const Arena* arena) {
    const u64 first = arena->Base() >> block_shift;
    const u64 end = (arena->Base() + arena->Size()) >> block_shift;
    auto it = std::upper_bound(resident_ranges.begin(), resident_ranges.end(), first,
                               [](u64 block, const Backing& b) { return block < b.end; });
    bool bound = false;
    for (; it != resident_ranges.end() && it->start < end; ++it) {
        const u64 s = std::max(it->start, first);
        const u64 e = std::min(it->end, end);
        BindsForArena(arena).binds.push_back(
            vk::SparseMemoryBind{(s - first) << block_shift, (e - s) << block_shift, it->memory,
                                 (it->offset + (s - it->start)) << block_shift});
        bound = true;
    }
    // Skipped when nothing overlapped, since a submit with no pending binds returns early and
    // would leave a tick reserved for them untaken.
    if (bound) {
        NoteArenaBindLocked(arena);
    }
}

// Sends all queued binds to the graphics queue as one batch that signals a timeline tick, then
// makes the given submit wait for that tick. With nothing queued, info is left alone.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info, bool) {
    std::vector<ArenaBinds> binds;
    u64 tick = 0;
    {
        std::scoped_lock lock{residency_mutex};
        if (pending_binds.empty()) {
            return;
        }
        ASSERT_MSG(residency_publication.PendingTick() != 0,
                   "Sparse batch has no reserved timeline tick");
        // The list and its tick are taken under one lock, so binds queued from now on belong to a
        // later batch and cannot be mistaken for part of this one.
        binds = std::exchange(pending_binds, {});
        tick = residency_publication.TakePendingTick();
    }
    std::vector<vk::SparseBufferMemoryBindInfo> buffer_binds;
    buffer_binds.reserve(binds.size());
    for (const ArenaBinds& entry : binds) {
        // Points into the entries of binds, which therefore has to stay alive and unchanged until
        // bindSparse returns.
        buffer_binds.push_back({entry.arena->Handle(), static_cast<u32>(entry.binds.size()),
                                entry.binds.data()});
    }
    const vk::Semaphore signal = memory_semaphore->Handle();
    // The batch waits on nothing and signals one semaphore, so it carries no wait values and a
    // single signal value.
    const vk::TimelineSemaphoreSubmitInfo timeline{0, nullptr, 1, &tick};
    vk::BindSparseInfo batch{};
    batch.pNext = &timeline;
    batch.bufferBindCount = static_cast<u32>(buffer_binds.size());
    batch.pBufferBinds = buffer_binds.data();
    batch.signalSemaphoreCount = 1;
    batch.pSignalSemaphores = &signal;
    const vk::Result result = instance.GetGraphicsQueue().bindSparse(1, &batch, vk::Fence{});
    if (result != vk::Result::eSuccess) [[unlikely]] {
        if (result == vk::Result::eErrorDeviceLost) {
            Vulkan::GpuCrashDiag::ReportDeviceLost(instance, "sparse binding");
        }
        ASSERT_MSG(false, "Sparse bind submit failed: {}", vk::to_string(result));
    }
    // Published only once the queue has accepted the batch, so that nobody is handed a tick that
    // no submitted work will signal.
    residency_publication.PublishSubmitted(tick);
    AddResidencyWait(info, tick);
}

// Adds a wait for a residency tick unless the tick is zero or has already been reached.
void BufferCache::AddResidencyWait(Vulkan::SubmitInfo& info, u64 required_tick) {
    if (required_tick == 0 || memory_semaphore->IsFree(required_tick)) {
        return;
    }
    const vk::Semaphore semaphore = memory_semaphore->Handle();
    for (u32 i = 0; i < info.num_wait_semas; ++i) {
        if (info.wait_semas[i] == semaphore) {
            // A timeline wait for a higher value covers the lower ones, so one entry per semaphore
            // is enough: ticks 7 and 9 become a wait for 9.
            info.wait_ticks[i] = std::max(info.wait_ticks[i], required_tick);
            return;
        }
    }
    info.AddWait(semaphore, required_tick, vk::PipelineStageFlagBits::eAllCommands);
}

// Tells whether a source region of the copy may share memory with a destination region, either by
// offset within one buffer or through a backing bound into two sparse arenas.
bool BufferCache::CopyMayAlias(const Buffer* src, const Buffer* dst,
                               std::span<const vk::BufferCopy> copies) {
    if (src == dst) {
        for (const vk::BufferCopy& a : copies) {
            // Every source is tested against every destination, not just its own, because the
            // regions of one copy command have no order among them. Regions that merely touch,
            // such as [0, 16) and [16, 32), do not overlap.
            for (const vk::BufferCopy& b : copies) {
                if (a.size != 0 && b.size != 0 && a.srcOffset < b.dstOffset + b.size &&
                    b.dstOffset < a.srcOffset + a.size) {
                    return true;
                }
            }
        }
    }
    if (residency_memory == nullptr) {
        return false;
    }
    std::scoped_lock lock{residency_mutex};
    const auto is_arena = [&](const Buffer* buffer) {
        return std::find(sparse_arenas.begin(), sparse_arenas.end(), buffer) != sparse_arenas.end();
    };
    if (!is_arena(src) || !is_arena(dst)) {
        return false;
    }
    // Each backing is memory of its own, bound as one range into every arena that covers it:
    // two ranges share memory exactly when they touch one backing. Ranges of one backing are
    // copied through scratch even where their bytes are apart, since the checks of copies
    // between sparse ranges (the validation layer's among them) compare whole binds.
    const auto backings = [&](const Buffer* buffer, u64 offset, u64 size) {
        const u64 first = (buffer->CpuAddr() + offset) >> block_shift;
        // Subtracting one gives the last block touched, which is why the callers skip empty
        // copies: a size of zero would name the block before or wrap around.
        const u64 last = (buffer->CpuAddr() + offset + size - 1) >> block_shift;
        const auto lo = std::upper_bound(resident_ranges.begin(), resident_ranges.end(), first,
                                         [](u64 block, const Backing& b) { return block < b.end; });
        auto hi = lo;
        while (hi != resident_ranges.end() && hi->start <= last) {
            ++hi;
        }
        // Returns a half-open span of indices into resident_ranges, empty when no backing is
        // touched. The indices mean something only while the lock is held.
        return std::pair{lo - resident_ranges.begin(), hi - resident_ranges.begin()};
    };
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> sources;
    for (const vk::BufferCopy& copy : copies) {
        if (copy.size == 0) {
            continue;
        }
        if (const auto range = backings(src, copy.srcOffset, copy.size);
            range.first < range.second) {
            sources.push_back(range);
        }
    }
    for (const vk::BufferCopy& copy : copies) {
        if (copy.size == 0) {
            continue;
        }
        const auto [lo, hi] = backings(dst, copy.dstOffset, copy.size);
        if (lo == hi) {
            continue;
        }
        for (const auto& [first, end] : sources) {
            // Spans [2, 4) and [3, 5) share backing 3 and so alias; [2, 3) and [3, 4) share none.
            if (first < hi && lo < end) {
                return true;
            }
        }
    }
    return false;
}

// Copies directly when the regions cannot alias. Otherwise all sources are first gathered in
// scratch memory and then written out, so no destination write can change a source still to be
// read.
void BufferCache::CopyBuffers(Vulkan::Runtime& rt, const Buffer* src, const Buffer* dst,
                              std::span<const vk::BufferCopy> copies) {
    if (!CopyMayAlias(src, dst, copies)) {
        rt.CopyBuffer(src, dst, copies);
        return;
    }
    u64 total = 0;
    for (const vk::BufferCopy& copy : copies) {
        // Rounding each size up to 16 keeps every region aligned in scratch; 20 bytes take 32. The
        // loop that lays out the regions must advance by the same amount, or they would run past
        // the request.
        total += (copy.size + 15) & ~u64{15};
    }
    const auto scratch = rt.GetStagingPool().Request(total, MemoryType::DeviceLocal, 16);
    std::vector<vk::BufferCopy> in;
    std::vector<vk::BufferCopy> out;
    u64 at = scratch.offset;
    for (const vk::BufferCopy& copy : copies) {
        in.push_back({copy.srcOffset, at, copy.size});
        out.push_back({at, copy.dstOffset, copy.size});
        at += (copy.size + 15) & ~u64{15};
    }
    rt.CopyBuffer(src, scratch.buffer, in);
    rt.CopyBuffer(scratch.buffer, dst, out);
}

u64 BufferCache::PublishedResidencyTick() const {
    return residency_publication.SubmittedTick();
}

// Without residency_memory nothing counts as spilled, and the total is what EnsureResident has
// added up; blocks marked through MarkResident alone are not in it.
u64 BufferCache::ArenaResidentBytes(bool spilled) const {
    if (residency_memory != nullptr) {
        return residency_memory->ResidentBytes(spilled);
    }
    return spilled ? 0 : resident_bytes.load(std::memory_order_relaxed);
}

} // namespace VideoCore
