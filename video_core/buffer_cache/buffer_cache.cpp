// Construction, the arena table and residency of the buffer cache.
#include <bit>
#include <cerrno>
#include <cstdio>

#include <sys/mman.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/readback_queue.h"
#include "video_core/buffer_cache/upload_worker.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace VideoCore {

namespace {

// The memory requirements of a would-be sparse arena page.
vk::MemoryRequirements SparseRequirements(const Vulkan::Instance& instance) {
    vk::BufferCreateInfo info{vk::BufferCreateFlagBits::eSparseBinding |
                                  vk::BufferCreateFlagBits::eSparseResidency,
                              u64{1} << SPARSE_ARENA_PAGE_SHIFT, BUFFER_USAGE,
                              vk::SharingMode::eExclusive};
    return instance.GetDevice()
        .getBufferMemoryRequirements(vk::DeviceBufferMemoryRequirements{&info})
        .memoryRequirements;
}

// The device-address table: one entry per block of the guest space, zero wherever nothing is
// resident. With 16 KiB blocks it spans 512 MiB, which a software device zeroes by touching every
// page, seconds of work before the first submission completes. Where device memory is host memory
// and host allocations can be imported, the table is a file instead: it reads zero until written,
// and only the pages holding entries of resident blocks ever take memory.
std::unique_ptr<Buffer> MakeBdaPageTable(const Vulkan::Instance& instance, Vulkan::Runtime& runtime,
                                         u64 bytes) {
    const vk::PhysicalDeviceType type = instance.GetPhysicalDevice().getProperties().deviceType;
    const bool host_memory =
        type == vk::PhysicalDeviceType::eCpu || type == vk::PhysicalDeviceType::eIntegratedGpu;
    if (host_memory && DeviceOffers(instance, ArenaBacking::HostImport)) {
        const int file = memfd_create("kel-bda-table", MFD_CLOEXEC);
        ASSERT_MSG(file >= 0, "Page table file not created: {}", errno);
        ASSERT_MSG(ftruncate(file, static_cast<off_t>(bytes)) == 0,
                   "Page table file not sized: {}", errno);
        auto table = std::make_unique<Arena>(instance, ArenaBacking::HostImport, 0, bytes, file);
        // The mapping keeps the file.
        close(file);
        Vulkan::SetObjectName(instance.GetDevice(), table->Handle(), "BDA Page Table Buffer");
        return table;
    }
    auto table = std::make_unique<Buffer>(instance, 0, bytes, MemoryType::DeviceLocal,
                                          "BDA Page Table Buffer");
    runtime.FillBuffer(table.get(), 0, bytes, 0);
    return table;
}

} // namespace

u64 SparseBlockSize(u64 alignment) {
    alignment = std::max<u64>(alignment, 1);
    u64 size = std::max<u64>(alignment, BufferCache::MIN_BLOCK_SIZE);
    size = (size + alignment - 1) / alignment * alignment;
    ASSERT_MSG(std::has_single_bit(size), "Sparse block size {} is not a power of 2", size);
    return size;
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                         TextureCache* texture_cache_, PageManager& page_manager_,
                         std::optional<ArenaBacking> backing, MemoryBudgetSource budget)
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
      stream_copy_ticks{std::make_unique<std::array<u16, NumStreamCopies>>()},
      sync_memos{std::make_unique<std::array<SyncMemo, NumSyncMemos>>()},
      word_state_memos{std::make_unique<WordStateMemos>()} {
    graphics_queue.stream_buffer = stream_buffer.get();
    graphics_queue.clock = scheduler_.GetWorkSemaphore();
    // An entry no lookup's range matches until a copy is made into it.
    last_reuse = stream_copies->data();

    memory_semaphore = std::make_unique<Vulkan::Semaphore>(instance);
    const ArenaGeometry geometry = ChooseArenaGeometry(instance, backing);
    block_size = UNBOUND_BLOCK_SIZE;
    ArenaTable::CreatedFunc created;
    if (geometry.backing == ArenaBacking::Sparse) {
        const vk::MemoryRequirements req = SparseRequirements(instance);
        block_size = SparseBlockSize(req.alignment);
        const auto& types = instance.GetMemoryProperties();
        const std::optional<u32> arena_type =
            FindMemoryType(types, vk::MemoryPropertyFlagBits::eDeviceLocal, req.memoryTypeBits);
        ASSERT_MSG(arena_type.has_value(), "No device-local memory for sparse arenas ({:#x})",
                   req.memoryTypeBits);
        arena_memory_type_index = *arena_type;
        for (u32 i = 0; i < types.memoryTypeCount; ++i) {
            if ((req.memoryTypeBits & (1u << i)) != 0 &&
                !(types.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eDeviceLocal)) {
                arena_spill_type_index = i;
                break;
            }
        }
        std::fprintf(stderr, "ARENA_SPILL type=%d (arena type %u, allowed types 0x%x)\n",
                     arena_spill_type_index ? static_cast<int>(*arena_spill_type_index) : -1,
                     arena_memory_type_index, req.memoryTypeBits);
        residency_memory = std::make_unique<ResidencyMemory>(
            instance.GetDevice(), arena_memory_type_index, arena_spill_type_index,
            budget ? std::move(budget) : DeviceBudgetSource(instance),
            static_cast<bool>(BUFFER_USAGE & vk::BufferUsageFlagBits::eShaderDeviceAddress));
        // Runs under the table's lock, before the arena is visible: a merged arena gets
        // the memory of the ranges it covers bound again.
        created = [this](const Arena* arena) {
            std::scoped_lock lock{residency_mutex};
            sparse_arenas.push_back(arena);
            RebindResidentRangesLocked(arena);
        };
    }
    arena_table = std::make_unique<ArenaTable>(instance, scheduler, geometry, std::move(created));
    LOG_INFO(Render, "Guest arenas: {}, {} KiB blocks", ArenaBackingName(geometry.backing),
             block_size >> 10);
    block_shift = static_cast<u32>(std::countr_zero(block_size));
    ASSERT_MSG(block_shift <= geometry.page_shift, "Arena page smaller than a block");
    blocks_per_arena_page = (u64{1} << geometry.page_shift) >> block_shift;
    blocks_per_arena_page_shift = geometry.page_shift - block_shift;
    const u64 num_blocks = GUEST_SPACE_SIZE >> block_shift;
    resident_bits = std::vector<std::atomic<u64>>((num_blocks + 63) / 64);
    resident_full = std::vector<std::atomic<u64>>((resident_bits.size() + 63) / 64);

    fault_manager =
        std::make_unique<FaultManager>(instance, scheduler, *this, block_shift, num_blocks);
    bda_pagetable_buffer = MakeBdaPageTable(instance, runtime, num_blocks * sizeof(u64));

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
    // Bind batches the GPU may still be executing finish before their memory goes.
    if (const u64 submitted = residency_publication.SubmittedTick(); submitted != 0) {
        memory_semaphore->Wait(submitted);
    }
    // A driver may still be retiring submissions that waited on or signalled the residency
    // semaphore after those waits have returned, and touch the semaphore while it does; it has
    // let go of them once the queue is idle.
    {
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        (void)instance.GetGraphicsQueue().waitIdle();
    }
    // Readbacks still in flight are dropped with the cache; their staging memory
    // belongs to the pool.
    pending_readbacks.clear();
    readback_queue.reset();
    arena_table.reset();
    residency_memory.reset();
    fault_manager.reset();
}

ArenaBacking BufferCache::ArenaKind() const {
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
    const auto [arena, offset] = PeekArena(device_addr, size);
    if (arena == nullptr) {
        return {};
    }
    if (residency_memory == nullptr) {
        // Arenas that own their memory have nothing to bind: a resident range is
        // published as soon as it is marked.
        return {arena, offset, 0, 0};
    }
    std::scoped_lock lock{residency_mutex};
    const std::optional<u64> required = residency_publication.RequiredSubmittedTick(arena);
    if (!required || *required == 0 || *required > residency_publication.SubmittedTick()) {
        return {};
    }
    return {arena, offset, *required, 0};
}

} // namespace VideoCore
