#pragma once

// Every guest range the GPU touches has a fixed place in an arena buffer; the
// cache keeps the arena copy and guest memory coherent page by page.

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/perf.h"
#include "common/perf_tuning.h"
#include "common/types.h"
#include "common/unified_stats.h"
#include "video_core/buffer_cache/arena.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/buffer_cache/region_definitions.h"
#include "video_core/buffer_cache/residency.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace AmdGpu {
class Liverpool;
}

namespace Core {
class MemoryManager;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
class StagingBufferPool;
struct SubmitInfo;
} // namespace Vulkan

namespace VideoCore {

class FaultManager;
class MemoryTracker;
struct WordStateMemos;
class PageManager;
class ReadbackQueue;
class TextureCache;
class UploadWorker;

// Statistics printed by the frame tick.
extern std::atomic<u64> fault_window_faults;
extern std::atomic<u64> fault_window_pages;
extern std::atomic<u64> fault_streak_extends;
extern std::atomic<u64> g_publish_repeat_skips;
extern std::atomic<u64> g_prefetch_scan_skips;
extern std::atomic<u64> g_request_page_readbacks;

// The scheduler, transfer runtime and stream ring the cache records through, and the scheduler's
// clock, which the lookups in line read the current tick from.
struct QueueContext {
    Vulkan::Scheduler* scheduler = nullptr;
    Vulkan::Runtime* runtime = nullptr;
    StreamBuffer* stream_buffer = nullptr;
    u32 index = 0;
    const Vulkan::Semaphore* clock = nullptr;
};

class BufferCache {
public:
    static constexpr u64 ADDRESS_SPACE_BITS = 40;
    static constexpr u64 GUEST_SPACE_SIZE = u64{1} << ADDRESS_SPACE_BITS;
    static constexpr u64 MIN_BLOCK_SIZE = 16384;
    // Blocks of arenas that own all their memory: residency is bookkeeping there,
    // and larger blocks keep the device-address table small.
    static constexpr u64 UNBOUND_BLOCK_SIZE = 65536;
    static constexpr u32 STREAM_THRESHOLD = 16384;
    static constexpr size_t NumStreamCopies = 4096;
    static constexpr size_t NumSyncMemos = 4096;
    static constexpr size_t NumLargeReadMemos = 16;
    // The golden-ratio multiplier of the memo slot hashes.
    static constexpr u64 HASH_MULTIPLIER = 0x9e3779b97f4a7c15ull;
    static constexpr u64 LARGE_READ_MEMO_SIZE = 64ull << 20;
    static constexpr u64 STREAM_BUFFER_SIZE = 128ull << 20;
    static constexpr u64 GDS_BUFFER_SIZE = 64ull << 10;
    static constexpr u64 MaxUploadPartBytes = 256ull << 20;

    struct PublishedArena {
        const Buffer* arena = nullptr;
        u64 offset = 0;
        u64 residency_tick = 0;
        u64 graphics_bda_tick = 0;
    };

    struct PreparedReadToken {
        VAddr address = 0;
        u32 size = 0;
        const Buffer* buffer = nullptr;
        u64 offset = 0;
        u64 writer_sequence = 0;
        std::array<u64, 2> cpu_versions{};
        std::array<u64, 2> mapping_versions{};
    };

    // The GPU writes a readback window depends on.
    struct WindowWriters {
        std::array<u64, 2> ticks{};
        bool submitted = true;
        bool done = true;
        bool current = false;
    };

    // A readback in flight: its copies are recorded, its bytes not yet in guest memory.
    struct PendingReadback {
        u64 tick = 0;
        Vulkan::StagingBufferRef download{};
        std::vector<vk::BufferCopy> copies;
        VAddr arena_base = 0;
        VAddr window_start = 0;
        VAddr window_end = 0;
        vk::Buffer arena_handle;
        bool prefetch = false;
        bool on_readback_queue = false;
    };

    // A window small CPU reads touched recently; prefetched at fences.
    struct HotWindow {
        VAddr start = 0;
        VAddr end = 0;
        u64 last_read_ns = 0;
        u64 prefetch_tick = 0;
        bool prefetch_on_queue = false;
    };
    static constexpr size_t MaxHotWindows = 64;
    static constexpr u64 HotWindowLifetimeNs = 1'000'000'000;
    static constexpr u64 MaxPrefetchBytes = 8ull << 20;

    // Without `backing` the arenas take the best kind the device offers. `budget` reads the
    // device's memory budget for the residency of sparse arenas (the device's own without one).
    BufferCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, AmdGpu::Liverpool* liverpool,
                TextureCache* texture_cache, PageManager& page_manager,
                std::optional<ArenaBacking> backing = std::nullopt,
                MemoryBudgetSource budget = {});
    ~BufferCache();

    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // The buffer cache is built before the texture cache that reads through it; their owner
    // links them once both exist, before either is used.
    void SetTextureCache(TextureCache* cache) {
        texture_cache = cache;
    }

    // Arenas and residency.
    const Buffer* GetArena(u64 first_block, u64 last_block);
    // Whether one arena can hold [device_addr, device_addr + size): the range lies in the guest
    // space and within two consecutive arena pages.
    bool ArenaCanCover(VAddr device_addr, u64 size) const {
        const u64 end = device_addr + std::max<u64>(size, 1);
        const u32 page_shift = block_shift + blocks_per_arena_page_shift;
        return end > device_addr && end <= GUEST_SPACE_SIZE &&
               ((end - 1) >> page_shift) - (device_addr >> page_shift) <= 1;
    }
    std::pair<const Buffer*, u64> PeekArena(VAddr device_addr, u32 size);
    PublishedArena PeekPublishedArena(VAddr device_addr, u32 size);
    bool IsResident(u64 first_block, u64 last_block) const;
    void MarkResident(u64 first_block, u64 last_block);
    void EnsureResident(const Buffer* arena, u64 first_block, u64 last_block);
    void SubmitPendingArenaBinds(Vulkan::SubmitInfo& info, bool graphics_submit);
    void AddResidencyWait(Vulkan::SubmitInfo& info, u64 required_tick);
    u64 PublishedResidencyTick() const;
    u64 ArenaResidentBytes(bool spilled) const;
    // Whether a source and a destination of `copies` may lie in one memory range: regions of one
    // buffer that overlap, or ranges of sparse arenas bound from one backing (the same guest
    // blocks seen through two arenas, or ranges made resident together).
    bool CopyMayAlias(const Buffer* src, const Buffer* dst,
                      std::span<const vk::BufferCopy> copies);
    // Records `copies` on `rt`, through a scratch range where CopyMayAlias holds.
    void CopyBuffers(Vulkan::Runtime& rt, const Buffer* src, const Buffer* dst,
                     std::span<const vk::BufferCopy> copies);
    ArenaBacking ArenaKind() const;
    // The memory behind sparse arena blocks; null for the other arena kinds.
    const ResidencyMemory* Residency() const {
        return residency_memory.get();
    }
    u32 ArenaMemoryType() const {
        return arena_memory_type_index;
    }
    std::optional<u32> ArenaSpillType() const {
        return arena_spill_type_index;
    }

    // The unified guest heap: one guest window the GPU uses in place.
    static constexpr VAddr UNIFIED_BASE = 0x20000000;
    static constexpr u64 UNIFIED_SIZE = 0x20000000;
    static constexpr u32 UNIFIED_CHUNK_SHIFT = 16;
    bool EnableUnified();
    bool IsUnified(VAddr address, u64 size) const {
        return size != 0 && address >= unified_base && address + size <= unified_end &&
               address + size > address;
    }
    std::pair<const Buffer*, u64> ObtainUnified(VAddr device_addr, u32 size, bool is_written,
                                                bool* known_unwritten);
    bool UnifiedTouched(VAddr address, u64 size);
    void SyncUnifiedRead(VAddr address, u64 size);
    void UnifiedHostBarrier();
    const Buffer* UnifiedBuffer() const {
        return unified_buffer.get();
    }
    VAddr UnifiedBase() const {
        return unified_base;
    }

    // Lookup. Inline: a read too large for a stream copy that the sync memo answers needs
    // nothing else, nor does a small read of the range whose stream copy was last reused while
    // that copy still holds and its region's state stands, and those are the common cases of a
    // draw's lookups. The switches are read from the record itself rather than through `tuning`,
    // which would cost a hit a load.
    [[gnu::always_inline]] std::pair<const Buffer*, u64> ObtainBuffer(
        VAddr device_addr, u32 size, bool is_written, bool is_texel_buffer = false,
        bool* known_unwritten = nullptr) {
        if (!is_written && !is_texel_buffer && !kel::unified::enabled) {
            if (size > STREAM_THRESHOLD) {
                if (Common::Perf::g_tuning.sync_memo.load(std::memory_order_relaxed)) {
                    const SyncMemo& memo = SyncSlot(device_addr, size);
                    if (memo.Current(device_addr, size)) [[likely]] {
                        if (known_unwritten != nullptr) {
                            *known_unwritten = false;
                        }
                        Common::Perf::Add(Common::Perf::Counter::SyncMemoHits, 1);
                        return {memo.arena, device_addr - memo.arena_base};
                    }
                }
            } else if (Common::Perf::g_tuning.stream_dedup.load(std::memory_order_relaxed)) {
                const StreamCopy& reuse = *last_reuse;
                if (reuse.address == device_addr && reuse.size == size && reuse.Current(*active)) {
                    if (known_unwritten != nullptr) {
                        *known_unwritten = true;
                    }
                    Common::Perf::Add(Common::Perf::Counter::StreamReuses, 1);
                    Common::Perf::Add(Common::Perf::Counter::StreamReuseBytes, size);
                    return {stream_buffer.get(), reuse.offset};
                }
            }
        }
        return LookUp(device_addr, size, is_written, is_texel_buffer, known_unwritten);
    }
    std::pair<const Buffer*, u64> ObtainBufferForImage(VAddr device_addr, u32 size);
    void PrefetchLookup(VAddr device_addr, u64 size) const;
    void PrefetchStreamSource(VAddr device_addr, u64 size) const;
    std::optional<PreparedReadToken> CapturePreparedRead(VAddr address, u32 size,
                                                         const Buffer* buffer, u64 offset);
    bool ValidatePreparedRead(const PreparedReadToken& token);

    // Memory synchronisation.
    bool SynchronizeMemory(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                           bool is_texel_buffer);
    bool SynchronizeMemoryFromImage(const Buffer* arena, VAddr device_addr, u32 size);
    bool HasGpuData(VAddr addr, u64 size);

    // CPU writes, GPU writes and mapping changes.
    void InvalidateMemory(VAddr device_addr, u64 size, bool assume_locks);
    void OnGpuThreadWrite(VAddr device_addr, u64 size);
    u64 PublishGpuWrite(VAddr address, u64 size, u64 tick, u32 queue);
    void SubtractGpuRange(VAddr address, u64 size);
    u64 GpuWriteSeq() const;
    void NoteMappingChange(VAddr address, u64 size);
    bool GpuRangesIntersect(VAddr address, u64 size);

    // Readback of GPU-written bytes into guest memory. A readback goes to the
    // readback queue when the device has one and the window's writers are all
    // submitted; otherwise it is recorded into the graphics command stream.
    static bool ReadbackOnQueue(bool queue_enabled, const WindowWriters& writers) {
        return queue_enabled && writers.submitted;
    }
    void ReadMemory(VAddr device_addr, u64 size, bool is_write, bool assume_locks,
                    u64 guest_rip);
    void ReadbackSync(VAddr device_addr, u64 size, bool is_write);
    void DownloadMemory(const Buffer* arena, VAddr device_addr, u64 size);
    void FinishAllQueues();
    u64 BeginReadback(VAddr device_addr, u64 size, bool is_write,
                      Vulkan::Semaphore*& wait_semaphore);
    void WaitReadback(VAddr device_addr, Vulkan::Semaphore* semaphore, u64 tick);
    void FinishReadback(size_t index);
    bool CollectReadback(const Buffer* arena, PendingReadback& readback);
    bool RecordReadback(const Buffer* arena, PendingReadback& readback);
    void CompleteReadbacks(bool wait);
    void RetireReadbacks();
    bool IsReadbackDone(bool on_readback_queue, u64 tick);
    PendingReadback* FirstUnfinishedReadback(VAddr device_addr, u64 size);
    void NoteHotWindow(VAddr start, VAddr end);
    void PrefetchReadbacks();
    WindowWriters WindowWritersOf(VAddr start, u64 size);
    std::vector<std::pair<vk::Semaphore, u64>> ReadbackWaits(const WindowWriters& writers);
    const std::deque<PendingReadback>& PendingReadbacks() const {
        return pending_readbacks;
    }
    const std::vector<HotWindow>& HotWindows() const {
        return hot_windows;
    }
    std::vector<std::pair<u64, u64>> SnapshotGpuRanges(VAddr address, u64 size,
                                                       u64* write_generation);
    void SubtractGpuRangeIfUnchanged(VAddr address, u64 size, u64 write_generation);
    std::pair<VAddr, VAddr> GetReadbackWindow(const Buffer* arena, VAddr device_addr, u64 size);

    // Once per frame, on the command-processor thread.
    void TickFrame();
    // Cross-queue notes; only the graphics queue exists, so they change nothing.
    void NoteQueueAccess(VAddr, u64, bool) {}
    void NoteQueueUpload(VAddr, u64) {}
    void NoteGdsAccess(bool) {}
    void NoteBdaAccess() {}
    void FlushComputeQueue() {}
    void SetCrossQueueTracking(QueueContext*) {}

    // Queue contexts.
    void SetQueue(QueueContext* context) {
        active = context;
    }
    QueueContext& ActiveQueue() {
        return *active;
    }
    QueueContext* ActiveQueuePtr() {
        return active;
    }
    QueueContext* GraphicsQueue() {
        return &graphics_queue;
    }
    Vulkan::StagingBufferPool& Staging();
    Vulkan::Scheduler& Sched() {
        return *active->scheduler;
    }
    Vulkan::Runtime& Rt() {
        return *active->runtime;
    }
    StreamBuffer& Stream() {
        return *active->stream_buffer;
    }
    bool UseReadbackQueue() const;

    const Buffer& GetGdsBuffer() const {
        return *gds_buffer;
    }
    const Buffer& GetFaultBuffer() const;
    const Buffer& GetBdaPageTableBuffer() const {
        return *bda_pagetable_buffer;
    }
    const StreamBuffer& GetStreamBuffer() const {
        return *stream_buffer;
    }
    u32 GetSparsePageShift() const {
        return block_shift;
    }
    u64 ArenaPageSize() const {
        return u64{1} << (block_shift + blocks_per_arena_page_shift);
    }
    u64 BlockSize() const {
        return block_size;
    }
    u64 ArenaBindingGeneration() const {
        return arena_binding_generation.load(std::memory_order_acquire);
    }
    u64 MappingGeneration() const {
        return mapping_generation.load(std::memory_order_acquire);
    }
    MemoryTracker& Tracker() {
        return *memory_tracker;
    }

private:
    // One cache line per entry: a lookup that reads one reads one line.
    struct alignas(64) StreamCopy {
        VAddr address = 0;
        u64 tick = 0;
        u64 epoch = 0;
        u64 host_write_gen = 0;
        u64 offset = 0;
        u32 size = 0;
        u32 queue = 0;
        // The tracker state that found no GPU data in the range before the copy; no word when
        // that was not found from a state the tracker keeps.
        RangeStateStamp state;

        // The copy of this range made on the graphics queue in this tick, epoch and host-write
        // generation.
        bool Holds(VAddr range_address, u32 range_size, u64 now_tick, u64 now_epoch,
                   u64 now_host_write_gen) const {
            return address == range_address && size == range_size && queue == 0 &&
                   tick == now_tick && epoch == now_epoch && host_write_gen == now_host_write_gen;
        }
        // Holds for its own range on `queue_context` now, and the GPU has written nothing of the
        // range since the copy: no bitmap of its region changed, nor was a region made for it.
        bool Current(const QueueContext& queue_context) const {
            return state.word != nullptr && queue == 0 &&
                   tick == queue_context.clock->CurrentTick() && epoch == CurrentUploadEpoch() &&
                   host_write_gen == CurrentHostWriteGen() &&
                   state.word->load(std::memory_order_acquire) == state.seq;
        }
    };
    static_assert(sizeof(StreamCopy) == 64);
    // One cache line per entry: a hit reads one line.
    struct alignas(64) SyncMemo {
        VAddr address = 0;
        const Buffer* arena = nullptr;
        u64 versions[2]{};
        u32 size = 0;
        // The tracker's words `versions` were read from (MemoryTracker::GetCpuVersionWords);
        // set by every fill, so an entry with a size has the first. The second is null for a
        // range within one region, the common case, and a hit then reads one word less.
        const std::atomic<u64>* sources[2]{};
        // `arena`'s guest address, so that a hit computes its offset from this line alone.
        VAddr arena_base = 0;

        // Holds the range's arena while its regions' CPU versions are still `now`.
        bool Answers(VAddr range_address, u32 range_size, const u64 now[2]) const {
            return arena != nullptr && address == range_address && size == range_size &&
                   versions[0] == now[0] && versions[1] == now[1];
        }
        // The same answer for a range of non-zero size, with the versions read straight from
        // the words they came from: the same range has the same regions, which never go away.
        bool Current(VAddr range_address, u32 range_size) const {
            return address == range_address && size == range_size &&
                   sources[0]->load(std::memory_order_acquire) == versions[0] &&
                   (sources[1] == nullptr ||
                    sources[1]->load(std::memory_order_acquire) == versions[1]);
        }
    };
    struct LargeReadMemo {
        const Buffer* arena = nullptr;
        VAddr address = 0;
        u64 size = 0;
        u64 epoch = 0;
        u64 host_write_gen = 0;
        u32 queue = 0;
        bool valid = false;
        std::vector<u64> versions;
    };
    struct PublishMemo {
        VAddr address = 0;
        u64 size = 0;
        u64 tick = 0;
        u32 queue = 0;
        u64 subtracts = 0;
    };

    // The calling thread is the command processor that owns this cache.
    bool IsCpThread() const;
    // Runs `func` on the command-processor thread and returns once it has run;
    // inline when `owns_cache` (the caller is that thread) or when the cache has
    // no command processor, whose only user is then the caller.
    void RunOnCpThread(bool owns_cache, const std::function<void()>& func);
    static size_t StreamSlotIndex(VAddr address, u32 size) {
        return (((u64{size} << 40) ^ address) * HASH_MULTIPLIER) >> 52;
    }
    // What `stream_copy_ticks` keeps of a copy's tick.
    static u16 StreamTickTag(u64 tick) {
        return static_cast<u16>(tick);
    }
    SyncMemo& SyncSlot(VAddr address, u32 size) {
        return (*sync_memos)[(((u64{size} << 40) ^ address ^ 0x5bd1e995ull) * HASH_MULTIPLIER) >>
                             52];
    }
    // The lookup past the memos' answers.
    [[gnu::noinline]] std::pair<const Buffer*, u64> LookUp(VAddr device_addr, u32 size,
                                                           bool is_written, bool is_texel_buffer,
                                                           bool* known_unwritten);
    LargeReadMemo& LargeSlot(VAddr address, u64 size);
    // In line in the lookup's own file, the only one that asks.
    [[gnu::always_inline]] inline bool StreamReusable(size_t slot, VAddr address, u32 size) const;
    bool MappingSnapshot(VAddr address, u32 size, std::array<u64, 2>& versions);
    std::optional<PreparedReadToken> Capture(VAddr address, u32 size, const Buffer* buffer,
                                             u64 offset);
    void UploadLarge(const Buffer* arena, VAddr device_addr, u32 size, bool is_written,
                     bool is_texel_buffer, std::vector<vk::BufferCopy>& copies, u64 total);
    void MarkResidentLocked(u64 first_block, u64 last_block);
    bool IsResidentBits(u64 first_block, u64 last_block) const;

    // Which device memory backs blocks [start, end): `offset` is the block index inside
    // `memory` where `start` lies.
    struct Backing {
        u64 start = 0;
        u64 end = 0;
        vk::DeviceMemory memory;
        u64 offset = 0;
    };
    struct ArenaBinds {
        const Buffer* arena = nullptr;
        boost::container::small_vector<vk::SparseMemoryBind, 32> binds;
    };
    void EnsureSparseResident(const Buffer* arena, u64 first_block, u64 last_block);
    void InsertBackingLocked(const Backing& backing);
    ArenaBinds& BindsForArena(const Buffer* arena);
    void NoteArenaBindLocked(const Buffer* arena);
    // Binds to a new (merged) arena the memory of every resident range it covers.
    void RebindResidentRangesLocked(const Arena* arena);
    // Queues the binds of `backing` on every arena that covers part of it.
    void BindBackingLocked(const Backing& backing);

    const Common::Perf::Tuning& tuning = Common::Perf::GetTuning();
    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    QueueContext graphics_queue;
    QueueContext* active;
    std::atomic<u64> mapping_generation{1};
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory;
    TextureCache* texture_cache;
    PageManager& page_manager;
    std::unique_ptr<MemoryTracker> memory_tracker;
    std::unique_ptr<StreamBuffer> stream_buffer;
    std::unique_ptr<Buffer> gds_buffer;

    RangeSet gpu_modified_ranges;
    std::mutex coherence_mutex;
    std::vector<std::pair<u64, u64>> prepared_read_mapping_versions;
    u64 coherence_write_generation = 1;
    std::array<PublishMemo, 256> publish_memo{};
    u64 gpu_ranges_subtracts = 0;

    std::deque<PendingReadback> pending_readbacks;
    std::unique_ptr<ReadbackQueue> readback_queue;
    std::vector<HotWindow> hot_windows;

    std::unique_ptr<FaultManager> fault_manager;
    std::unique_ptr<Buffer> bda_pagetable_buffer;
    std::unique_ptr<std::array<StreamCopy, NumStreamCopies>> stream_copies;
    // The low bits of each entry's tick, so that a lookup finds an entry of another tick, which
    // nothing reuses, without reading the entry's line: a draw's ranges are mostly new, and their
    // entries were last written many draws ago. Written with every entry.
    std::unique_ptr<std::array<u16, NumStreamCopies>> stream_copy_ticks;
    // The entry of the stream copy last reused, which the next lookup of its range finds without
    // the slot's hash: a draw's reused copy is most often of one range, an index buffer say, met
    // between copies of other ranges. Always an entry of `stream_copies`.
    const StreamCopy* last_reuse = nullptr;
    std::unique_ptr<std::array<SyncMemo, NumSyncMemos>> sync_memos;
    std::array<LargeReadMemo, NumLargeReadMemos> large_read_memos{};
    // The region states small reads found, kept for the lookups of the command-processor thread.
    std::unique_ptr<WordStateMemos> word_state_memos;

    std::unique_ptr<ArenaTable> arena_table;
    std::atomic<u64> arena_binding_generation{1};
    mutable std::mutex residency_mutex;
    std::vector<std::atomic<u64>> resident_bits;
    std::vector<std::atomic<u64>> resident_full;
    std::atomic<u64> resident_bytes{0};
    std::vector<ArenaBinds> pending_binds;
    kel::g4::SparseResidencyPublication<const Buffer*> residency_publication;
    std::unique_ptr<Vulkan::Semaphore> memory_semaphore;
    std::vector<Backing> resident_ranges;
    // Every sparse arena: each one that covers a resident range has its memory bound, so
    // that an arena reused for a page pair sees what was made resident through another.
    std::vector<const Arena*> sparse_arenas;
    u32 arena_memory_type_index = 0;
    std::optional<u32> arena_spill_type_index;
    std::unique_ptr<ResidencyMemory> residency_memory;

    u64 block_size = 0;
    u32 block_shift = 0;
    u64 blocks_per_arena_page = 0;
    u32 blocks_per_arena_page_shift = 0;

    std::unique_ptr<UploadWorker> upload_worker;
    std::vector<std::pair<u64, u64>> deferred_pages;

    // func(tick) for the tick of every 64 KiB heap chunk the range touches.
    template <typename Func>
    void ForEachUnifiedChunk(VAddr address, u64 size, Func&& func) {
        const u64 first = (address - unified_base) >> UNIFIED_CHUNK_SHIFT;
        const u64 last = (address + size - 1 - unified_base) >> UNIFIED_CHUNK_SHIFT;
        for (u64 chunk = first; chunk <= last; ++chunk) {
            func(unified_chunk_tick[chunk]);
        }
    }

    VAddr unified_base = 0;
    VAddr unified_end = 0;
    bool unified_failed = false;
    std::unique_ptr<Buffer> unified_buffer;
    vk::DeviceMemory unified_memory;
    std::vector<u64> unified_chunk_tick;
};

// The block size of sparse arenas for a device's sparse alignment: at least
// MIN_BLOCK_SIZE, a multiple of the alignment and a power of two (fatal otherwise).
u64 SparseBlockSize(u64 alignment);

} // namespace VideoCore
