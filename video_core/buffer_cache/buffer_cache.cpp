// Construction, the arena table and residency of the buffer cache.
#include <bit>
#include <cstdio>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/readback_queue.h"
#include "video_core/buffer_cache/upload_worker.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {


// Block size of a sparse arena: the device's sparse alignment, at least 16 KiB.
u64 SparseBlockSize(const Vulkan::Instance& instance) {
    vk::BufferCreateInfo info{vk::BufferCreateFlagBits::eSparseBinding |
                                  vk::BufferCreateFlagBits::eSparseResidency,
                              u64{1} << SPARSE_ARENA_PAGE_SHIFT, BUFFER_USAGE,
                              vk::SharingMode::eExclusive};
    const vk::Device device = instance.GetDevice();
    const vk::MemoryRequirements req = device.getBufferMemoryRequirements(
        vk::DeviceBufferMemoryRequirements{&info})
                                           .memoryRequirements;
    const u64 alignment = std::max<u64>(req.alignment, 1);
    u64 size = std::max<u64>(alignment, BufferCache::MIN_BLOCK_SIZE);
    size = (size + alignment - 1) / alignment * alignment;
    ASSERT_MSG(std::has_single_bit(size), "Sparse block size {} is not a power of 2", size);
    return size;
}

} // namespace

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache* texture_cache_, PageManager& page_manager_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      graphics_queue{&scheduler_, &runtime_, nullptr, 0}, active{&graphics_queue},
      liverpool{liverpool_}, memory{Common::Singleton<Core::MemoryManager>::Instance()},
      texture_cache{texture_cache_}, page_manager{page_manager_},
      memory_tracker{std::make_unique<MemoryTracker>(page_manager_)},
      stream_buffer{std::make_unique<StreamBuffer>(instance_, scheduler_, MemoryType::Stream,
                                                   STREAM_BUFFER_SIZE)},
      gds_buffer{std::make_unique<Buffer>(instance_, 0, GDS_BUFFER_SIZE, MemoryType::Stream,
                                          "GDS Buffer")},
      stream_copies{std::make_unique<std::array<StreamCopy, NumStreamCopies>>()},
      sync_memos{std::make_unique<std::array<SyncMemo, NumSyncMemos>>()} {
    graphics_queue.stream_buffer = stream_buffer.get();

    // Sparse arenas need memory bound block by block, which this cache does not
    // do yet; every device takes one of the fully backed arenas instead.
    const ArenaGeometry geometry = ChooseArenaGeometry(instance, false);
    arena_table = std::make_unique<ArenaTable>(instance, scheduler, geometry);
    block_size =
        geometry.backing == ArenaBacking::Sparse ? SparseBlockSize(instance) : UNBOUND_BLOCK_SIZE;
    block_shift = static_cast<u32>(std::countr_zero(block_size));
    ASSERT_MSG(block_shift <= geometry.page_shift, "Arena page smaller than a block");
    blocks_per_arena_page = (u64{1} << geometry.page_shift) >> block_shift;
    blocks_per_arena_page_shift = geometry.page_shift - block_shift;
    const u64 num_blocks = GUEST_SPACE_SIZE >> block_shift;
    resident_bits = std::vector<std::atomic<u64>>((num_blocks + 63) / 64);
    resident_full = std::vector<std::atomic<u64>>((resident_bits.size() + 63) / 64);

    fault_manager =
        std::make_unique<FaultManager>(instance, scheduler, *this, block_shift, num_blocks);
    bda_pagetable_buffer = std::make_unique<Buffer>(instance, 0, num_blocks * sizeof(u64),
                                                    MemoryType::DeviceLocal,
                                                    "BDA Page Table Buffer");
    runtime.FillBuffer(bda_pagetable_buffer.get(), 0, num_blocks * sizeof(u64), 0);

    if (instance.HasReadbackQueue()) {
        readback_queue = std::make_unique<ReadbackQueue>(instance);
    }
    upload_worker = std::make_unique<UploadWorker>(page_manager);
    {
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        scheduler.SetSubmitDependency([worker = upload_worker.get()](u64 seq) {
            worker->Wait(seq);
        });
    }
}

BufferCache::~BufferCache() {
    {
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        scheduler.SetSubmitDependency({});
    }
    if (unified_buffer != nullptr) {
        if (runtime.untracked_reads == unified_buffer.get()) {
            runtime.untracked_reads = nullptr;
        }
        unified_buffer.reset();
        instance.GetDevice().freeMemory(unified_memory);
    }
    upload_worker.reset();
    // Readbacks still in flight are dropped with the cache; their staging memory
    // belongs to the pool.
    pending_readbacks.clear();
    readback_queue.reset();
    arena_table.reset();
    fault_manager.reset();
}

ArenaBacking BufferCache::Backing() const {
    return arena_table->Backing();
}

const Buffer& BufferCache::GetFaultBuffer() const {
    return fault_manager->GetFaultBuffer();
}

Vulkan::StagingBufferPool& BufferCache::Staging() {
    return active->runtime->GetStagingPool();
}

bool BufferCache::UseReadbackQueue() const {
    return readback_queue != nullptr && Common::Perf::GetTuning().readback_queue.load();
}

const Buffer* BufferCache::GetArena(u64 first_block, u64 last_block) {
    const u64 first_page = first_block >> blocks_per_arena_page_shift;
    const u64 last_page = last_block >> blocks_per_arena_page_shift;
    ASSERT_MSG(last_page == first_page || last_page == first_page + 1,
               "Buffer request cannot span more than two VA arena pages");
    const u64 before = arena_table->BindingGeneration();
    const Arena* arena =
        arena_table->GetArena(first_block << block_shift, ((last_block + 1) << block_shift) - 1);
    if (arena_table->BindingGeneration() != before) {
        arena_binding_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    return arena;
}

std::pair<const Buffer*, u64> BufferCache::PeekArena(VAddr device_addr, u32 size) {
    if (size == 0 || device_addr == 0 || device_addr + size < device_addr ||
        device_addr + size > GUEST_SPACE_SIZE) {
        return {nullptr, 0};
    }
    if (!IsResident(device_addr >> block_shift, (device_addr + size - 1) >> block_shift)) {
        return {nullptr, 0};
    }
    return arena_table->PeekArena(device_addr, size);
}

BufferCache::PublishedArena BufferCache::PeekPublishedArena(VAddr device_addr, u32 size) {
    // Arenas that own their memory have nothing to bind: a resident range is
    // published as soon as it is marked.
    const auto [arena, offset] = PeekArena(device_addr, size);
    if (arena == nullptr) {
        return {};
    }
    return {arena, offset, 0, 0};
}

bool BufferCache::IsResidentBits(u64 first_block, u64 last_block) const {
    const u64 first_word = first_block >> 6;
    const u64 last_word = last_block >> 6;
    const u64 first_mask = ~u64{0} << (first_block & 63);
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

void BufferCache::MarkResidentLocked(u64 first_block, u64 last_block) {
    for (u64 w = first_block >> 6; w <= last_block >> 6; ++w) {
        const u64 lo = w == first_block >> 6 ? first_block & 63 : 0;
        const u64 hi = w == last_block >> 6 ? last_block & 63 : 63;
        const u64 mask = (~u64{0} << lo) & (~u64{0} >> (63 - hi));
        const u64 now = resident_bits[w].fetch_or(mask, std::memory_order_acq_rel) | mask;
        if (now == ~u64{0}) {
            resident_full[w >> 6].fetch_or(u64{1} << (w & 63), std::memory_order_acq_rel);
        }
    }
}

void BufferCache::MarkResident(u64 first_block, u64 last_block) {
    MarkResidentLocked(first_block, last_block);
}

void BufferCache::EnsureResident(const Buffer* arena, u64 first_block, u64 last_block) {
    if (IsCpThread() && IsResidentBits(first_block, last_block)) {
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
            out[b - s] = base + ((b << block_shift) - arena->CpuAddr());
        }
        copies.push_back({staging.offset + at, s * sizeof(u64), (e - s) * sizeof(u64)});
        at += (e - s) * sizeof(u64);
    }
    resident_bytes.fetch_add(count << block_shift, std::memory_order_relaxed);
    staging.Flush();
    Rt().CopyBuffer(staging.buffer, bda_pagetable_buffer.get(), copies);
}

void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo&, bool) {
    // Arenas of these backings are bound in full when created: no bind is ever
    // queued, so a submission needs no residency wait.
}

u64 BufferCache::PublishedResidencyTick() const {
    return 0;
}

u64 BufferCache::ArenaResidentBytes(bool spilled) const {
    return spilled ? 0 : resident_bytes.load(std::memory_order_relaxed);
}

} // namespace VideoCore
