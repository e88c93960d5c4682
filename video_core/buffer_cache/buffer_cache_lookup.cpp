// Buffer lookup and memory synchronisation: which buffer holds the current
// bytes of a guest range, and the uploads that make it so.
#include <algorithm>
#include <chrono>
#include <execution>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/perf.h"
#include "common/unified_stats.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/buffer_cache/upload_worker.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

using Common::Perf::Add;
using Common::Perf::Counter;

namespace {

// Multiplier for the slot hashes below. The product's top bits pick the slot, since every input
// bit below them can reach them.
constexpr u64 G = BufferCache::HASH_MULTIPLIER;

constexpr u64 PARALLEL_COPY_CHUNK = 4ull << 20;

// Guest bytes into host memory; large copies are cut into 4 MiB chunks copied
// in parallel.
void ParallelGuestCopy(Core::MemoryManager* memory, VAddr address, u8* dst, u64 size) {
    // Below two full chunks the calling thread copies alone. At 10 MiB the offsets are 0, 4 and 8
    // MiB, and the last chunk copies the remaining 2 MiB.
    if (size < 2 * PARALLEL_COPY_CHUNK) {
        memory->CopySparseMemory(address, dst, size);
        return;
    }
    std::vector<u64> offsets;
    for (u64 o = 0; o < size; o += PARALLEL_COPY_CHUNK) {
        offsets.push_back(o);
    }
    // The chunks write disjoint parts of dst, so they need no locking among themselves. The call
    // returns once all of them are copied.
    std::for_each(std::execution::par, offsets.begin(), offsets.end(), [&](u64 o) {
        memory->CopySparseMemory(address + o, dst + o, std::min(PARALLEL_COPY_CHUNK, size - o));
    });
}

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

} // namespace

// The top four bits of the hash pick one of 16 slots. Addresses within the same 4 KiB page and of
// equal size share a slot, so a caller must compare address and size itself before believing the
// entry.
BufferCache::LargeReadMemo& BufferCache::LargeSlot(VAddr address, u64 size) {
    return large_read_memos[(((size * G) ^ (address >> 12)) * G) >> 60];
}

// Tells whether an earlier stream copy can answer this read. The tick tag is compared first; Holds
// then checks the range, the full tick, the upload epoch and the host write generation, since any
// of these moving on makes the copied bytes stale.
bool BufferCache::StreamReusable(size_t slot, VAddr address, u32 size) const {
    const u64 tick = active->scheduler->CurrentTick();
    return (*stream_copy_ticks)[slot] == StreamTickTag(tick) &&
           (*stream_copies)[slot].Holds(address, size, tick, CurrentUploadEpoch(),
                                        CurrentHostWriteGen());
}

// Tries the cheapest answer first: a unified range, then for small reads without GPU data a reused
// stream copy, an in-place arena bind or a fresh stream copy, then a remembered synchronisation,
// and last an arena with a full upload check. The result is a buffer and an offset into it, with a
// null buffer when the range can't be bound. known_unwritten is set to true just on the small-read
// paths that found no GPU data, apart from whatever ObtainUnified reports.
std::pair<const Buffer*, u64> BufferCache::LookUp(VAddr device_addr, u32 size, bool is_written,
                                                  bool is_texel_buffer, bool* known_unwritten) {
    if (kel::unified::enabled) {
        // Setup is attempted from the first lookup that gets here, and not again once unified_end
        // is set or unified_failed is raised.
        if (unified_end == 0 && !unified_failed) {
            EnableUnified();
        }
        if (IsUnified(device_addr, size)) {
            return ObtainUnified(device_addr, size, is_written, known_unwritten);
        }
    }
    if (known_unwritten != nullptr) {
        *known_unwritten = false;
    }
    // Guest descriptors may name any range: one that no arena can hold is not bound.
    if (!ArenaCanCover(device_addr, size)) {
        LOG_ERROR(Render_Vulkan, "Buffer of {} bytes at {:#x} is beyond what an arena holds; not bound",
                  size, device_addr);
        return {nullptr, 0};
    }
    // A texel buffer over an image's memory or over surface metadata is refilled on the arena
    // path; a copy of guest memory would show bytes the GPU has since replaced.
    const bool may_alias_image =
        is_texel_buffer && texture_cache != nullptr &&
        (texture_cache->HasImagesInRange(device_addr, size) || texture_cache->IsMeta(device_addr));
    // Written ranges must live in an arena, where later GPU work finds them, so the stream ring is
    // for reads alone.
    const bool small_read = !is_written && size <= STREAM_THRESHOLD && !may_alias_image;
    // A small read within one region learns whether the GPU wrote it and whether the CPU left it
    // alone long enough to bind in place under one hold of the region's lock, or from what an
    // earlier hold found while the region's state has not moved since.
    bool small_gpu_data = false;
    bool small_cpu_clean = false;
    RangeStateStamp small_state;
    const bool small_known =
        small_read && !IsUnified(device_addr, size) &&
        memory_tracker->SmallRangeState(device_addr, size, tuning.stream_static_frames.load(),
                                        small_gpu_data, small_cpu_clean, word_state_memos.get(),
                                        &small_state);
    // When the combined query gave no answer, small_gpu_data is meaningless and the question is
    // put to HasGpuData instead. A range holding GPU bytes must skip this branch, because guest
    // memory may be older than the arena.
    if (small_read && !(small_known ? small_gpu_data : HasGpuData(device_addr, size))) {
        // The epoch and generation are read before the copy, so that a write during it leaves
        // the copy unreused.
        const u64 epoch = CurrentUploadEpoch();
        const u64 host_gen = CurrentHostWriteGen();
        const bool dedup = tuning.stream_dedup.load(std::memory_order_relaxed);
        const size_t slot = StreamSlotIndex(device_addr, size);
        StreamCopy& reuse = (*stream_copies)[slot];
        const u64 now = Sched().CurrentTick();
        if (dedup && (*stream_copy_ticks)[slot] == StreamTickTag(now) &&
            reuse.Holds(device_addr, size, now, epoch, host_gen)) {
            Add(Counter::StreamReuses, 1);
            Add(Counter::StreamReuseBytes, size);
            // Leaves the entry that answered in last_reuse for code that runs after this lookup.
            last_reuse = &reuse;
            if (known_unwritten != nullptr) {
                *known_unwritten = true;
            }
            return {stream_buffer.get(), reuse.offset};
        }
        // Data the CPU has left alone for the configured number of frames is bound straight from
        // its arena, which saves the copy. The size test also keeps the block computation below
        // from wrapping on an empty range.
        if (tuning.stream_static.load(std::memory_order_relaxed) && !is_texel_buffer && size != 0 &&
            (small_known ? small_cpu_clean
                         : memory_tracker->IsRegionCpuClean(device_addr, size,
                                                            tuning.stream_static_frames.load()))) {
            const u64 first = device_addr >> block_shift;
            const u64 last = (device_addr + size - 1) >> block_shift;
            const Buffer* arena = GetArena(first, last);
            const u64 offset = device_addr - arena->CpuAddr();
            // If recorded work already touches this range in a conflicting way, binding it would
            // cost a barrier, so the read falls through to a stream copy. Nothing has been bound
            // or changed for the caller at that point.
            if (!Rt().IsBufferAccessed(arena, offset, size, false)) {
                Add(Counter::StreamArenaBinds, 1);
                // SynchronizeMemory is not called on this path: the clean check above stands in
                // for the upload, and only residency of the blocks remains to be ensured.
                EnsureResident(arena, first, last);
                if (known_unwritten != nullptr) {
                    *known_unwritten = true;
                }
                return {arena, offset};
            }
            Add(Counter::StreamBarrierAvoided, 1);
        }
        StreamBuffer& stream = Stream();
        const auto [pointer, offset] = stream.Map(size, instance.UniformMinAlignment(), true);
        ASSERT_MSG(pointer != nullptr, "Stream ring gave no space for {} bytes", size);
        memory->CopySparseMemory(device_addr, pointer, size);
        // Read after the mapping, which may have waited for the GPU and so submitted the work
        // recorded so far.
        const u64 tick = Sched().CurrentTick();
        // The mapped space is tied to the tick whose work will read it, so the tick must be the
        // one read after Map and not the earlier value in now.
        stream.Commit(tick);
        Add(Counter::StreamCopies, 1);
        Add(Counter::StreamCopyBytes, size);
        if (dedup) {
            // The entry mixes two moments on purpose: the epoch and generation come from before
            // the copy, the tick from after the mapping. A tick from before Map could name work
            // already submitted, and a later lookup would then fail to match.
            reuse = {device_addr, tick, epoch, host_gen, offset, size, 0, small_state};
            (*stream_copy_ticks)[slot] = StreamTickTag(tick);
        }
        if (known_unwritten != nullptr) {
            *known_unwritten = true;
        }
        return {stream_buffer.get(), offset};
    }

    // Remembers that a plain read was already synchronised. The version words are loaded before
    // any upload below, so a CPU write arriving during the upload leaves the stored versions
    // behind and the next lookup misses. Written ranges and texel buffers take no part, as they
    // have work to do on each lookup.
    SyncMemo* memo = nullptr;
    const std::atomic<u64>* sources[2]{};
    u64 versions[2]{};
    bool have_versions = false;
    if (tuning.sync_memo.load(std::memory_order_relaxed) && !is_written && !is_texel_buffer) {
        memo = &SyncSlot(device_addr, size);
        have_versions = memory_tracker->GetCpuVersionWords(device_addr, size, sources);
        if (have_versions) {
            versions[0] = MemoryTracker::LoadVersion(sources[0]);
            versions[1] = MemoryTracker::LoadVersion(sources[1]);
        }
        if (have_versions && memo->Answers(device_addr, size, versions)) {
            Add(Counter::SyncMemoHits, 1);
            return {memo->arena, device_addr - memo->arena->CpuAddr()};
        }
    }

    const u64 first = device_addr >> block_shift;
    // An empty range is treated as one byte; without that, size - 1 would wrap and name a block
    // far away.
    const u64 last = (device_addr + std::max<u64>(size, 1) - 1) >> block_shift;
    const Buffer* arena = GetArena(first, last);
    EnsureResident(arena, first, last);

    if (!is_written && tuning.large_read_memo.load(std::memory_order_relaxed) &&
        size >= LARGE_READ_MEMO_SIZE) {
        Add(Counter::LargeReadMemoChecks, 1);
        LargeReadMemo& large = LargeSlot(device_addr, size);
        // The slot is shared by hash, so arena, address and size are compared first, then the
        // global epoch and generation, and last the per-region versions, which cost the most to
        // check. With the last argument true the versions are compared; with false they are
        // captured into the entry.
        if (large.valid && large.arena == arena && large.address == device_addr &&
            large.size == size && large.epoch == CurrentUploadEpoch() &&
            large.host_write_gen == CurrentHostWriteGen() && large.queue == 0 &&
            memory_tracker->CheckLargeCpuVersions(device_addr, size, large.versions, true)) {
            Add(Counter::LargeReadMemoHits, 1);
            // A hit proves only that guest memory has not changed. An image over the range may
            // have been drawn to since, so a texel buffer still asks for its bytes.
            if (is_texel_buffer) {
                SynchronizeMemoryFromImage(arena, device_addr, size);
            }
        } else {
            // The capture below overwrites the entry's versions, so the entry is disabled first.
            // If the capture fails it stays disabled rather than pairing new versions with old
            // fields.
            large.valid = false;
            const bool captured =
                memory_tracker->CheckLargeCpuVersions(device_addr, size, large.versions, false);
            // The epoch and generation are taken before the upload so that a
            // write during it invalidates the entry.
            const u64 epoch = CurrentUploadEpoch();
            const u64 host_gen = CurrentHostWriteGen();
            SynchronizeMemory(arena, device_addr, size, false, is_texel_buffer);
            if (captured) {
                large.arena = arena;
                large.address = device_addr;
                large.size = size;
                large.epoch = epoch;
                large.host_write_gen = host_gen;
                large.queue = 0;
                large.valid = true;
            }
        }
    } else {
        SynchronizeMemory(arena, device_addr, size, is_written, is_texel_buffer);
    }

    const u64 offset = device_addr - arena->CpuAddr();
    if (is_written) {
        // Published after the upload, so that the range's older CPU bytes are in the arena before
        // the range counts as written by the current tick.
        PublishGpuWrite(device_addr, size, Sched().CurrentTick(), 0);
        return {arena, offset};
    }
    if (memo != nullptr && have_versions) {
        // Stores the versions read before the upload together with their source words, letting the
        // next lookup of this range compare them without asking the tracker for more.
        Add(Counter::SyncMemoMisses, 1);
        *memo = {device_addr, arena, {versions[0], versions[1]}, size, {sources[0], sources[1]},
                 arena->CpuAddr()};
    }
    return {arena, offset};
}

// Only warms the cache for a coming LookUp and changes no state. Small sizes touch the stream
// entry, larger ones the memo entry, whose index is the top 12 bits of the hash, thus 0 to 4095.
void BufferCache::PrefetchLookup(VAddr device_addr, u64 size) const {
    const u32 narrow = static_cast<u32>(size);
    const void* slot =
        size <= STREAM_THRESHOLD
            ? static_cast<const void*>(&(*stream_copies)[StreamSlotIndex(device_addr, narrow)])
            : static_cast<const void*>(
                  &(*sync_memos)[(((u64{narrow} << 40) ^ device_addr ^ 0x5bd1e995ull) * G) >> 52]);
    // Both kinds of entry are one cache line.
    __builtin_prefetch(slot);
    if (device_addr < GUEST_SPACE_SIZE) {
        memory_tracker->PrefetchRegion(device_addr);
    }
}

// Warms the guest bytes that a stream copy would read. The early exits follow the cases in LookUp
// where no such copy is made: a size over the threshold, a reusable copy, or a range clean enough
// to bind in place.
void BufferCache::PrefetchStreamSource(VAddr device_addr, u64 size) const {
    if (size == 0 || size > STREAM_THRESHOLD) {
        return;
    }
    const auto narrow = static_cast<u32>(size);
    if (tuning.stream_dedup.load(std::memory_order_relaxed) &&
        StreamReusable(StreamSlotIndex(device_addr, narrow), device_addr, narrow)) {
        return;
    }
    if (tuning.stream_static.load(std::memory_order_relaxed) &&
        memory_tracker->IsRegionCpuClean(device_addr, size, tuning.stream_static_frames.load())) {
        return;
    }
    const u8* host = memory->BackingOf(device_addr, size);
    if (host == nullptr) {
        return;
    }
    const u8* line = reinterpret_cast<const u8*>(reinterpret_cast<uintptr_t>(host) & ~uintptr_t{63});
    for (u32 i = 0; i < 16 && line < host + size; ++i, line += 64) {
        __builtin_prefetch(line);
    }
}

// Reads the mapping version of the one or two regions that the range touches, and fails for wider
// ranges. Size must not be zero. A region seen for the first time is entered with version 1, so a
// 0 in the second slot means that the range lies in one region.
bool BufferCache::MappingSnapshot(VAddr address, u32 size, std::array<u64, 2>& versions) {
    const u64 first = address >> HIGHER_PAGE_BITS;
    const u64 last = (address + size - 1) >> HIGHER_PAGE_BITS;
    if (last > first + 1) {
        return false;
    }
    std::scoped_lock lock{coherence_mutex};
    versions = {0, 0};
    for (u64 region = first; region <= last; ++region) {
        auto it = std::find_if(prepared_read_mapping_versions.begin(),
                               prepared_read_mapping_versions.end(),
                               [&](const auto& entry) { return entry.first == region; });
        if (it == prepared_read_mapping_versions.end()) {
            prepared_read_mapping_versions.emplace_back(region, 1);
            it = std::prev(prepared_read_mapping_versions.end());
        }
        versions[region - first] = it->second;
    }
    return true;
}

// Issues a token only when the range could be read from this buffer and offset with no upload,
// download, stream copy or barrier. Versions are sampled, the state is checked, and the versions
// are sampled again, so a change during the checks yields no token.
std::optional<BufferCache::PreparedReadToken> BufferCache::Capture(VAddr address, u32 size,
                                                                   const Buffer* buffer,
                                                                   u64 offset) {
    // The sum test rejects ranges that wrap around the address space. The cache state read below
    // belongs to the command-processor thread, and stream buffer offsets are refused because they
    // name copies rather than the arena.
    if (address == 0 || size == 0 || address + size < address || buffer == nullptr ||
        buffer == stream_buffer.get() || active != &graphics_queue || !IsCpThread() ||
        tuning.hot_page_faults.load() != 0 || tuning.readback_write_merge.load()) {
        return std::nullopt;
    }
    PreparedReadToken token{address, size, buffer, offset};
    if (!MappingSnapshot(address, size, token.mapping_versions)) {
        return std::nullopt;
    }
    u64 versions[2]{};
    if (!memory_tracker->GetCpuVersions(address, size, versions)) {
        return std::nullopt;
    }
    token.cpu_versions = {versions[0], versions[1]};
    token.writer_sequence = memory_tracker->GetWriteSeq(address, size);
    // Pending CPU bytes would need an upload, and GPU bytes rule out a plain read of guest data.
    // The clamp comparison refuses a range that is not mapped over its full size.
    if (memory_tracker->IsRegionCpuModified(address, size) || HasGpuData(address, size) ||
        memory->ClampRangeSize(address, size) != size) {
        return std::nullopt;
    }
    if (PeekArena(address, size) != std::make_pair(buffer, offset) ||
        Rt().IsBufferAccessed(buffer, offset, size, false)) {
        return std::nullopt;
    }
    // Small reads are the ones LookUp may answer from the stream ring. The token is refused while
    // a reusable copy exists, or while the range has not been clean for long enough, because
    // LookUp would then return another buffer.
    if (size <= STREAM_THRESHOLD) {
        if (tuning.stream_dedup.load() &&
            StreamReusable(StreamSlotIndex(address, size), address, size)) {
            return std::nullopt;
        }
        if (tuning.stream_static.load() &&
            !memory_tracker->IsRegionCpuClean(address, size, tuning.stream_static_frames.load())) {
            return std::nullopt;
        }
    }
    std::array<u64, 2> mapping{};
    if (!memory_tracker->GetCpuVersions(address, size, versions) ||
        versions[0] != token.cpu_versions[0] || versions[1] != token.cpu_versions[1] ||
        !MappingSnapshot(address, size, mapping) || mapping != token.mapping_versions ||
        memory_tracker->GetWriteSeq(address, size) != token.writer_sequence) {
        return std::nullopt;
    }
    return token;
}

std::optional<BufferCache::PreparedReadToken> BufferCache::CapturePreparedRead(
    VAddr address, u32 size, const Buffer* buffer, u64 offset) {
    return Capture(address, size, buffer, offset);
}

// Repeats the whole capture instead of only comparing versions, so a changed arena, a new
// conflicting access or a changed tuning value also rejects the token. Address, size, buffer and
// offset need no comparison, being the inputs of the second capture.
bool BufferCache::ValidatePreparedRead(const PreparedReadToken& token) {
    const auto again = Capture(token.address, token.size, token.buffer, token.offset);
    return again.has_value() && again->cpu_versions == token.cpu_versions &&
           again->mapping_versions == token.mapping_versions &&
           again->writer_sequence == token.writer_sequence;
}

// Uploads the parts of the range that the CPU changed. The tracker names the runs, the copy into
// the arena is recorded at once, and the worker fills the staging memory and protects the pages
// later. Returns true only when an image supplied the bytes.
bool BufferCache::SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size,
                                    bool is_written, bool is_texel_buffer) {
    std::vector<vk::BufferCopy> copies;
    u64 total = 0;
    deferred_pages.clear();
    // While this list is set, page protections requested by the tracker are gathered in it instead
    // of being applied one at a time. It must be reset right after the walk, or later protections
    // would land in a list nobody applies.
    PageManager::DeferProtect(&deferred_pages);
    memory_tracker->ForEachUploadRange(device_addr, size, is_written, [&](VAddr run, u64 length) {
        // srcOffset counts up from zero within the staging block, and dstOffset holds the guest
        // address for now. Both are rebased once the staging block is known.
        copies.push_back({total, run, length});
        total += length;
    });
    PageManager::DeferProtect(nullptr);

    if (total > MaxUploadPartBytes) {
        // With no bytes to copy there can still be pages to protect, and these need a worker job
        // as well.
        UploadLarge(arena, device_addr, size, is_written, is_texel_buffer, copies, total);
    } else if (total != 0 || !deferred_pages.empty()) {
        Common::Perf::ScopedTimer timer{Counter::BufferUploads, Counter::BufferUploadNs};
        Add(Counter::BufferUploadBytes, total);
        UploadWorker::Job job;
        job.pages = deferred_pages;
        if (!copies.empty()) {
            const auto staging = Staging().Request(total, MemoryType::HostUncached, 0);
            for (vk::BufferCopy& copy : copies) {
                // The worker needs the guest address, so its entry is built before dstOffset
                // becomes arena-relative. With an arena at 0x100000, a run at 0x102000 ends up
                // with destination 0x2000.
                job.copies.push_back({copy.dstOffset, staging.mapped + copy.srcOffset, copy.size});
                copy.srcOffset += staging.offset;
                copy.dstOffset -= arena->CpuAddr();
            }
            job.flush_buffer = staging.buffer;
            job.flush_offset = staging.offset;
            job.flush_size = staging.size;
            Rt().CopyBuffer(staging.buffer, arena, copies);
            NoteQueueUpload(device_addr, size);
        }
        const u64 seq = upload_worker->Enqueue(std::move(job));
        // The recorded copy reads staging memory that the worker may not have filled yet. Tying
        // the job's number to the next submission keeps the GPU from reading it too early.
        Sched().RequireBeforeSubmit(seq);
    }
    if (is_texel_buffer && !is_written && active == &graphics_queue) {
        return SynchronizeMemoryFromImage(arena, device_addr, size);
    }
    return false;
}

// Uploads more than one staging part can hold. At most two parts are in flight, each filled on
// this thread and submitted by itself, except the last, which stays recorded for the caller's next
// submission. The copies must still carry guest addresses in dstOffset; their srcOffset is not
// used.
void BufferCache::UploadLarge(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                              bool is_texel_buffer, std::vector<vk::BufferCopy>& copies,
                              u64 total) {
    Common::Perf::ScopedTimer timer{Counter::BufferUploads, Counter::BufferUploadNs};
    Add(Counter::BufferUploadBytes, total);
    // Protections first, so that no byte is copied before its page is watched.
    UploadWorker::Job protect;
    protect.pages = std::move(deferred_pages);
    upload_worker->Wait(upload_worker->Enqueue(std::move(protect)));
    deferred_pages.clear();

    // Rounds up: with a part size of P, a total of 2P + 1 gives three parts.
    const u64 num_parts = (total + MaxUploadPartBytes - 1) / MaxUploadPartBytes;
    u64 part_index = 0;
    std::array<u64, 2> slot_ticks{};
    u64 reuse_wait = 0, staging_request = 0, guest_copy = 0, staging_flush = 0, gpu_record = 0;
    const u64 start = Common::Perf::NowNs();
    const auto timed = [](u64& timer_ns, auto&& fn) {
        const u64 t0 = Common::Perf::NowNs();
        fn();
        timer_ns += Common::Perf::NowNs() - t0;
    };

    std::vector<vk::BufferCopy> part;
    size_t run = 0;
    u64 run_done = 0;
    while (run < copies.size()) {
        const u32 slot = part_index & 1;
        // Parts alternate between two slots, so part 2 first waits for part 0, and part 3 for part
        // 1. The tick is zero for the first two parts, which have nothing to wait for.
        if (slot_ticks[slot] != 0) {
            timed(reuse_wait, [&] { Sched().Wait(slot_ticks[slot]); });
        }
        Vulkan::StagingBufferRef staging{};
        timed(staging_request, [&] {
            staging = Staging().Request(MaxUploadPartBytes, MemoryType::HostUncached, 0);
        });
        u64 used = 0;
        while (run < copies.size() && used < MaxUploadPartBytes) {
            const vk::BufferCopy& c = copies[run];
            // A piece ends where either the run or the part ends. With part size P and runs of
            // 1.5P and 0.5P, the first part takes P of run one, and the second takes its remaining
            // 0.5P and then all of run two.
            const u64 piece = std::min(c.size - run_done, MaxUploadPartBytes - used);
            const VAddr guest = c.dstOffset + run_done;
            timed(guest_copy, [&] { ParallelGuestCopy(memory, guest, staging.mapped + used, piece); });
            part.push_back({staging.offset + used, guest - arena->CpuAddr(), piece});
            used += piece;
            run_done += piece;
            if (run_done == c.size) {
                ++run;
                run_done = 0;
            }
        }
        timed(staging_flush, [&] { staging.Flush(); });
        timed(gpu_record, [&] {
            Rt().CopyBuffer(staging.buffer, arena, part);
            for (const vk::BufferCopy& c : part) {
                NoteQueueUpload(arena->CpuAddr() + c.dstOffset, c.size);
            }
        });
        part.clear();
        ++part_index;
        if (part_index < num_parts) {
            // part_index has already moved on, hence the - 1 to reach the slot just filled. The
            // tick is read before Flush, since that is the tick being submitted.
            slot_ticks[(part_index - 1) & 1] = Sched().CurrentTick();
            Sched().Flush();
        }
    }
    LOG_INFO(Render_Vulkan,
             "Large upload: guest={:x}+{:x} copied={} ranges={} parts={} written={} texel={} "
             "elapsed_ms={:.3f} reuse_wait_ms={:.3f} staging_ms={:.3f} guest_copy_ms={:.3f} "
             "flush_ms={:.3f} record_ms={:.3f}",
             device_addr, size, total, copies.size(), num_parts, is_written, is_texel_buffer,
             Ms(Common::Perf::NowNs() - start), Ms(reuse_wait), Ms(staging_request),
             Ms(guest_copy), Ms(staging_flush), Ms(gpu_record));
}

bool BufferCache::HasGpuData(VAddr addr, u64 size) {
    if (IsUnified(addr, size)) {
        return UnifiedTouched(addr, size);
    }
    // Addresses above the guest space and empty ranges hold no GPU data. The size is cut at the
    // end of the space, so the tracker is not asked about regions beyond it.
    if (addr >= GUEST_SPACE_SIZE || size == 0) {
        return false;
    }
    return memory_tracker->IsRegionGpuModified(addr, std::min(size, GUEST_SPACE_SIZE - addr));
}

// Supplies the source bytes for filling an image. If the GPU wrote the range, the arena has the
// newest bytes and is used; otherwise guest memory is copied to fresh staging memory, which leaves
// the arenas and the tracker's upload state alone.
std::pair<const Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr device_addr, u32 size) {
    if (IsUnified(device_addr, size)) {
        kel::unified::Add(kel::unified::Stat::ImageSources, 1);
        return ObtainBuffer(device_addr, size, false, false, nullptr);
    }
    if (HasGpuData(device_addr, size)) {
        return ObtainBuffer(device_addr, size, false, false, nullptr);
    }
    const auto staging =
        Staging().Request(size, MemoryType::HostUncached, instance.StorageMinAlignment());
    memory->CopySparseMemory(device_addr, staging.mapped, size);
    staging.Flush();
    return {staging.buffer, staging.offset};
}

} // namespace VideoCore
