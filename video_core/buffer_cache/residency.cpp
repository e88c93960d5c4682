/*
 * Hands out device memory in pieces that stay allocated until destruction. Allocate first asks the
 * budget source whether the request still fits beside the headroom, which picks the memory type
 * and the pool. Large requests then get an allocation of their own, and the rest go through Carve,
 * which cuts them from the pool's current chunk and has a background thread prepare one spare. On
 * either path AllocateMemory records the handle in owned, and the destructor frees that list once
 * the refills have ended.
 */
#include <cstdio>
#include <utility>

#include "common/assert.h"
#include "video_core/buffer_cache/residency.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VideoCore {

// The returned callable keeps a reference to instance, which must outlive it.
MemoryBudgetSource DeviceBudgetSource(const Vulkan::Instance& instance) {
    return [&instance]() -> std::optional<MemoryBudgetReading> {
        if (!instance.CanReportMemoryUsage()) {
            return std::nullopt;
        }
        const auto chain =
            instance.GetPhysicalDevice()
                .getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2,
                                      vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        const auto& props = chain.get<vk::PhysicalDeviceMemoryProperties2>().memoryProperties;
        const auto& budget = chain.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
        MemoryBudgetReading reading;
        for (u32 heap = 0; heap < props.memoryHeapCount; ++heap) {
            if (instance.IsIntegrated() ||
                (props.memoryHeaps[heap].flags & vk::MemoryHeapFlagBits::eDeviceLocal)) {
                reading.budget += budget.heapBudget[heap];
            }
        }
        reading.usage = instance.GetDeviceMemoryUsage();
        return reading;
    };
}

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 allowed_bits) {
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((allowed_bits & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

ResidencyMemory::ResidencyMemory(vk::Device device_, u32 arena_type_,
                                 std::optional<u32> spill_type_, MemoryBudgetSource budget_,
                                 bool device_address_)
    : device{device_}, arena_type{arena_type_}, spill_type{spill_type_},
      budget{std::move(budget_)}, device_address{device_address_} {}

ResidencyMemory::~ResidencyMemory() {
    // A running refill still appends to owned, so it has to end before the list is walked.
    WaitForRefills();
    // Chunks, spares and dedicated allocations alike.
    for (const vk::DeviceMemory memory : owned) {
        device.freeMemory(memory);
    }
}

void ResidencyMemory::WaitForRefills() {
    for (Pool& pool : pools) {
        std::thread refill;
        {
            std::unique_lock lock{pool.mutex};
            pool.refilled.wait(lock, [&] { return !pool.refilling; });
            // The thread is moved out under the lock and joined outside it, so the join does not
            // hold up Stats or Carve.
            refill = std::move(pool.refill);
        }
        if (refill.joinable()) {
            refill.join();
        }
    }
}

bool ResidencyMemory::ShouldSpill(u64 bytes) const {
    if (!spill_type || !budget) {
        return false;
    }
    const std::optional<MemoryBudgetReading> reading = budget();
    if (!reading || reading->budget == 0) {
        return false;
    }
    // Written as a sum so that usage above the budget cannot wrap. With an 8 GiB budget and 7 GiB
    // in use, a 64 MiB request spills, since the right side is 8 GiB plus 64 MiB; an exact fit
    // does not spill.
    return reading->budget < bytes + reading->usage + BUDGET_HEADROOM;
}

vk::DeviceMemory ResidencyMemory::AllocateMemory(u32 type, u64 bytes) {
    vk::MemoryAllocateFlagsInfo flags{vk::MemoryAllocateFlagBits::eDeviceAddress};
    const vk::MemoryAllocateInfo info{bytes, type, device_address ? &flags : nullptr};
    const vk::DeviceMemory memory = Vulkan::Check(device.allocateMemory(info));
    // Refill threads and callers can allocate at the same time, so the list has a lock of its own.
    std::scoped_lock lock{owned_mutex};
    owned.push_back(memory);
    return memory;
}

ResidencyMemory::Allocation ResidencyMemory::Carve(Pool& pool, u32 type, u64 bytes) {
    std::unique_lock lock{pool.mutex};
    // With 48 MiB used, 16 MiB fits exactly, while 20 MiB opens a new chunk.
    if (pool.chunk && pool.chunk_used + bytes <= CHUNK_SIZE) {
        const u64 offset = pool.chunk_used;
        pool.chunk_used += bytes;
        return {pool.chunk, offset, type, false};
    }
    // A new chunk; the tail of the old one is never handed out.
    vk::DeviceMemory memory = std::exchange(pool.spare, vk::DeviceMemory{});
    // No spare means the first chunk of the pool or a refill still running; the caller then
    // allocates by itself with the pool locked.
    if (!memory) {
        ++pool.sync_allocations;
        memory = AllocateMemory(type, CHUNK_SIZE);
    }
    pool.chunk = memory;
    pool.chunk_used = bytes;
    ++pool.chunks;
    std::fprintf(stderr, "RESIDENCY_POOL type=%u chunk=%llu synchronous=%llu\n", type,
                 static_cast<unsigned long long>(pool.chunks),
                 static_cast<unsigned long long>(pool.sync_allocations));
    // The spare was taken above and one refill runs at a time, so a stored spare is not
    // overwritten.
    if (!pool.refilling) {
        pool.refilling = true;
        // The previous refill has stored its spare and ended; collect its thread.
        if (pool.refill.joinable()) {
            // Clearing refilling is the thread's last step under pool.mutex, so joining with that
            // mutex held cannot deadlock.
            pool.refill.join();
        }
        pool.refill = std::thread{[this, &pool, type] {
            const vk::DeviceMemory spare = AllocateMemory(type, CHUNK_SIZE);
            {
                std::scoped_lock refill_lock{pool.mutex};
                pool.spare = spare;
                pool.refilling = false;
            }
            pool.refilled.notify_all();
        }};
    }
    return {memory, 0, type, false};
}

ResidencyMemory::Allocation ResidencyMemory::Allocate(u64 bytes) {
    const bool spill = ShouldSpill(bytes);
    const u32 type = spill ? *spill_type : arena_type;
    Allocation allocation;
    if (bytes > MAX_POOLED_BYTES) {
        allocation = {AllocateMemory(type, bytes), 0, type, false};
    } else {
        allocation = Carve(pools[spill ? 1 : 0], type, bytes);
    }
    allocation.spilled = spill;
    // Counts requested bytes, not chunk sizes, so unused chunk tails do not show up.
    resident_bytes[spill ? 1 : 0].fetch_add(bytes, std::memory_order_relaxed);
    return allocation;
}

u64 ResidencyMemory::ResidentBytes(bool spilled) const {
    const u64 spill = resident_bytes[1].load(std::memory_order_relaxed);
    return spilled ? spill : spill + resident_bytes[0].load(std::memory_order_relaxed);
}

ResidencyMemory::PoolStats ResidencyMemory::Stats(bool spill_pool) const {
    Pool& pool = pools[spill_pool ? 1 : 0];
    std::scoped_lock lock{pool.mutex};
    return {pool.chunks, pool.sync_allocations};
}

} // namespace VideoCore
