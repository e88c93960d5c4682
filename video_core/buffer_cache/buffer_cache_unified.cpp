// The unified guest heap: a guest window imported as host memory, which the
// GPU reads and writes in place.
#include <cstdio>

#include "common/perf.h"
#include "common/unified_stats.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

// Lower bound for the import alignment: the device's own minimum is used only when it is larger. A
// device that reports 64 is held to 4096, one that reports 65536 keeps 65536.
constexpr u64 IMPORT_ALIGNMENT = 4096;

// A buffer over imported memory the cache owns apart.
class ImportedBuffer : public Buffer {
public:
    ImportedBuffer(vk::Device device, vk::Buffer handle, VAddr base, u64 size)
        : Buffer{device, base, size, MemoryType::HostCached} {
        Adopt(handle, {}, true);
    }
};

// Sets the caller's flag and returns false, so a failing step can log and leave in one statement.
// EnableUnified returns a plain false instead where the flag must stay as it was.
bool Refuse(bool& failed, const char* reason) {
    failed = true;
    std::fprintf(stderr, "UNIFIED_MEMORY off: %s\n", reason);
    return false;
}

} // namespace

// Runs every check before it makes a Vulkan object, and sets the unified members only once the
// import is bound. The buffer and memory are raw handles until then, so each failure after
// createBuffer has to destroy what was made so far.
bool BufferCache::EnableUnified() {
    if (!IsCpThread()) {
        return false;
    }
    if (!instance.HasExternalMemoryHost()) {
        return Refuse(unified_failed, "VK_EXT_external_memory_host not available");
    }
    const u64 clamp = memory->ClampOf(UNIFIED_BASE, UNIFIED_SIZE);
    u8* const host = clamp != 0 ? memory->BackingOf(UNIFIED_BASE, clamp) : nullptr;
    // A zero clamp or a null backing leaves unified_failed untouched, unlike a mapping that exists
    // but is shorter than the window, which is refused.
    if (clamp == 0 || host == nullptr) {
        return false;
    }
    if (clamp < UNIFIED_SIZE) {
        return Refuse(unified_failed, "the range is not one contiguous mapping");
    }
    // The address entries written below assume that block first_block begins exactly at
    // UNIFIED_BASE. With 64 KiB blocks and a base of 0x11000, first_block would be 1, which begins
    // at 0x10000, and each entry would be 0x1000 bytes off.
    if (UNIFIED_BASE % block_size != 0) {
        return Refuse(unified_failed, "the range is not aligned to sparse blocks");
    }
    const u64 first_block = UNIFIED_BASE >> block_shift;
    // Inclusive, hence the -1: a window that ends on a block boundary does not take in the block
    // after it.
    const u64 last_block = (UNIFIED_BASE + UNIFIED_SIZE - 1) >> block_shift;
    {
        std::scoped_lock lock{residency_mutex};
        // Whole 64-bit words are tested, so a resident block that only shares the first or last
        // word with the window also refuses it. If first_block is 70, word 1 is read, which covers
        // blocks 64 to 127.
        for (u64 w = first_block >> 6; w <= last_block >> 6; ++w) {
            if (resident_bits[w].load(std::memory_order_relaxed) != 0) {
                return Refuse(unified_failed, "the arena already backs part of the range");
            }
        }
    }
    const vk::Device device = instance.GetDevice();
    const u64 alignment = std::max<u64>(
        instance.GetPhysicalDevice()
            .getProperties2<vk::PhysicalDeviceProperties2,
                            vk::PhysicalDeviceExternalMemoryHostPropertiesEXT>()
            .get<vk::PhysicalDeviceExternalMemoryHostPropertiesEXT>()
            .minImportedHostPointerAlignment,
        IMPORT_ALIGNMENT);
    // The extension requires both the host pointer and the imported size to be multiples of the
    // alignment.
    if (reinterpret_cast<uintptr_t>(host) % alignment != 0 || UNIFIED_SIZE % alignment != 0) {
        return Refuse(unified_failed, "the backing is not aligned for import");
    }
    // A buffer may only be bound to imported host memory if it was created with that handle type,
    // so this has to be chained into the create info.
    const vk::ExternalMemoryBufferCreateInfo external{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT};
    const vk::BufferCreateInfo info{{}, UNIFIED_SIZE, BUFFER_USAGE, vk::SharingMode::eExclusive,
                                    {}, &external};
    const auto [buffer_result, handle] = device.createBuffer(info);
    if (buffer_result != vk::Result::eSuccess) {
        return Refuse(unified_failed, "createBuffer");
    }
    const vk::MemoryRequirements req = device.getBufferMemoryRequirements(handle);
    const auto [props_result, host_props] = device.getMemoryHostPointerPropertiesEXT(
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, host);
    if (props_result != vk::Result::eSuccess) {
        device.destroyBuffer(handle);
        return Refuse(unified_failed, "getMemoryHostPointerPropertiesEXT");
    }
    // The type must suit both the buffer and the host pointer. Masks of 0b1011 and 0b0110 leave
    // 0b0010, so only type 1 could be chosen.
    const u32 allowed = req.memoryTypeBits & host_props.memoryTypeBits;
    const auto& types = instance.GetMemoryProperties();
    // Index 0 is a valid memory type, so all ones stands for none found. The loop takes the first
    // allowed type that is host coherent, which spares flushes and invalidates when the CPU and
    // GPU share the pages.
    u32 type = ~0u;
    for (u32 i = 0; i < types.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 &&
            (types.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eHostCoherent)) {
            type = i;
            break;
        }
    }
    if (type == ~0u) {
        device.destroyBuffer(handle);
        return Refuse(unified_failed, "no host coherent memory type for the import");
    }
    vk::ImportMemoryHostPointerInfoEXT import{
        vk::ExternalMemoryHandleTypeFlagBits::eHostAllocationEXT, host};
    // Memory behind a buffer whose device address is queried must be allocated with this flag. The
    // import structure hangs behind it in the same chain.
    vk::MemoryAllocateFlagsInfo flags{vk::MemoryAllocateFlagBits::eDeviceAddress, 0, &import};
    const auto [alloc_result, device_memory] =
        device.allocateMemory(vk::MemoryAllocateInfo{UNIFIED_SIZE, type, &flags});
    if (alloc_result != vk::Result::eSuccess) {
        device.destroyBuffer(handle);
        return Refuse(unified_failed, "allocateMemory (import)");
    }
    if (device.bindBufferMemory(handle, device_memory, 0) != vk::Result::eSuccess) {
        device.destroyBuffer(handle);
        device.freeMemory(device_memory);
        return Refuse(unified_failed, "bindBufferMemory");
    }
    unified_memory = device_memory;
    unified_buffer = std::make_unique<ImportedBuffer>(device, handle, UNIFIED_BASE, UNIFIED_SIZE);
    Vulkan::SetObjectName(device, handle, "Unified guest heap");
    // One tick per chunk of the window. Zero means no GPU write was noted, which SyncUnifiedRead
    // takes as nothing to wait for.
    unified_chunk_tick.assign(UNIFIED_SIZE >> UNIFIED_CHUNK_SHIFT, 0);

    // Device addresses of the window's blocks point into the heap.
    const u64 count = last_block - first_block + 1;
    const auto staging = Staging().Request(count * sizeof(u64), MemoryType::HostUncached, 8);
    auto* entries = reinterpret_cast<u64*>(staging.mapped);
    const vk::DeviceAddress heap_address = unified_buffer->BufferDeviceAddress();
    for (u64 b = 0; b < count; ++b) {
        // The heap is linear, so block b of the window lies b * block_size bytes in: with 64 KiB
        // blocks, entry 3 is heap_address + 0x30000.
        entries[b] = heap_address + b * block_size;
    }
    staging.Flush();
    // The table holds one u64 per block, indexed by the absolute block number, so a window that
    // starts at block 16 is written from byte 128.
    const vk::BufferCopy copy{staging.offset, first_block * sizeof(u64), count * sizeof(u64)};
    Rt().CopyBuffer(staging.buffer, bda_pagetable_buffer.get(), {&copy, 1});
    {
        std::scoped_lock lock{residency_mutex};
        MarkResidentLocked(first_block, last_block);
    }
    arena_binding_generation.fetch_add(1, std::memory_order_acq_rel);
    Rt().untracked_reads = unified_buffer.get();
    // The bounds are set last, after the buffer, the chunk ticks and the recorded table copy that
    // go with them.
    unified_base = UNIFIED_BASE;
    unified_end = UNIFIED_BASE + UNIFIED_SIZE;
    std::fprintf(stderr,
                 "UNIFIED_MEMORY on: guest 0x%llx size 0x%llx host %p memory type %u (bits 0x%x)\n",
                 static_cast<unsigned long long>(UNIFIED_BASE),
                 static_cast<unsigned long long>(UNIFIED_SIZE), static_cast<void*>(host), type,
                 host_props.memoryTypeBits);
    return true;
}

// Returns the heap buffer and the offset into it, without any upload, since the guest memory
// itself is bound. The range must lie inside the window: it is not checked here, and an address
// below unified_base would wrap the offset.
std::pair<const Buffer*, u64> BufferCache::ObtainUnified(VAddr device_addr, u32 size,
                                                         bool is_written, bool* known_unwritten) {
    if (is_written) {
        // The write is stamped with the tick of the work now being recorded, so the chunks count
        // as touched until the GPU is known to have passed that tick.
        const u64 tick = Sched().CurrentTick();
        ForEachUnifiedChunk(device_addr, size, [&](u64& chunk) { chunk = tick; });
        memory_tracker->NoteUnifiedWrite();
        kel::unified::Add(kel::unified::Stat::Writes, 1);
    } else if (UnifiedTouched(device_addr, size)) {
        kel::unified::Add(kel::unified::Stat::Reads, 1);
    } else {
        kel::unified::Add(kel::unified::Stat::UntouchedReads, 1);
        // The flag is only ever set to true, so the caller must initialise it to false.
        if (known_unwritten != nullptr) {
            *known_unwritten = true;
        }
    }
    return {unified_buffer.get(), device_addr - unified_base};
}

// Tells whether a noted GPU write to the range may still be unfinished. A chunk stamped 12 is
// touched while the known tick is 11 and no longer once it is 12. Ticks are kept per chunk, so a
// write to a neighbouring address in the same chunk also counts.
bool BufferCache::UnifiedTouched(VAddr address, u64 size) {
    if (!IsUnified(address, size)) {
        return false;
    }
    const u64 known = Sched().GetWorkSemaphore()->KnownGpuTick();
    bool touched = false;
    ForEachUnifiedChunk(address, size, [&](u64& chunk) { touched = touched || chunk > known; });
    return touched;
}

// Makes noted GPU writes to the range readable by the CPU. It waits once, for the newest tick over
// the chunks, which covers the older ones as well: stamps of 5, 9 and 7 lead to a wait for 9.
void BufferCache::SyncUnifiedRead(VAddr address, u64 size) {
    if (!IsUnified(address, size)) {
        return;
    }
    u64 newest = 0;
    ForEachUnifiedChunk(address, size, [&](u64& chunk) { newest = std::max(newest, chunk); });
    if (newest == 0 || Sched().IsFree(newest)) {
        return;
    }
    const u64 start = Common::Perf::NowNs();
    // Writes at the current tick are still being recorded, so the barrier can follow them in the
    // same command buffer. It must come before the wait, or the wait would not cover it.
    if (newest >= Sched().CurrentTick()) {
        UnifiedHostBarrier();
    }
    Sched().Wait(newest);
    kel::unified::Add(kel::unified::Stat::CpReadSyncs, 1);
    kel::unified::Add(kel::unified::Stat::CpReadWaitNs, Common::Perf::NowNs() - start);
}

// Waiting for the GPU does not by itself make its writes visible to the host, even in coherent
// memory; that takes a dependency on host reads. Rendering is ended first because a barrier of
// this kind is not allowed inside a rendering pass.
void BufferCache::UnifiedHostBarrier() {
    Sched().EndRendering();
    const vk::MemoryBarrier2 barrier{vk::PipelineStageFlagBits2::eAllCommands,
                                     vk::AccessFlagBits2::eMemoryWrite,
                                     vk::PipelineStageFlagBits2::eHost,
                                     vk::AccessFlagBits2::eHostRead};
    Sched().CommandBuffer().pipelineBarrier2(vk::DependencyInfo{{}, barrier});
}

} // namespace VideoCore
