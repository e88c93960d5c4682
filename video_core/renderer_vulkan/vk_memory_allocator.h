#pragma once

// The one seam for device memory: every buffer and image that needs its own memory is created here.
// Small resources are carved from large blocks per memory type; large ones, and those the driver
// wants alone, get a VkDeviceMemory of their own.

#include <span>

#include <vulkan/vulkan_core.h>

#include "common/types.h"

namespace Vulkan {

struct MemoryAllocator;
struct Allocation;

struct MemoryAllocatorCreateInfo {
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    // The allocator fetches every other entry point through these two.
    PFN_vkGetInstanceProcAddr get_instance_proc_addr;
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    // Memory of buffers that ask for a device address gets the device-address flag.
    bool buffer_device_address;
    // Heap budgets come from VK_EXT_memory_budget (enabled on the device) instead of an estimate.
    bool memory_budget;
    // Each thread keeps a few free ranges of every small size it uses, carved from the shared
    // blocks, so that creating and destroying small resources takes no lock in the common case;
    // a thread's ranges go back to the blocks when it ends. Off, every allocation goes through
    // the shared block lists.
    bool thread_caches = true;
};

enum class MemoryUsage : u8 {
    // GPU-only memory.
    DeviceLocal,
    // Host-visible memory the CPU fills sequentially; device-local when such memory is mappable.
    Upload,
    // Host-visible memory the CPU reads back, cached when possible.
    Download,
};

struct AllocationCreateInfo {
    MemoryUsage usage = MemoryUsage::DeviceLocal;
    // Keep the memory mapped for the whole life of the allocation.
    bool mapped = false;
    // Fail with VK_ERROR_OUT_OF_DEVICE_MEMORY instead of going over the heap's budget.
    bool within_budget = false;
};

struct AllocationInfo {
    VkDeviceMemory memory;
    VkDeviceSize offset;
    VkDeviceSize size;
    u32 memory_type;
    // Host address of the allocation when it is mapped, null otherwise.
    void* mapped_data;
};

struct HeapBudget {
    VkDeviceSize budget;
    VkDeviceSize usage;
    // Bytes and number of memory objects this allocator holds in the heap.
    VkDeviceSize allocated_bytes;
    u64 allocation_count;
};

struct AllocatorStatistics {
    // Live device memory objects (blocks and memory of their own) and their bytes.
    u64 allocation_count;
    // Resource allocations made since the allocator was created, freed ones included.
    u64 total_allocations;
    VkDeviceSize allocated_bytes;
    // Of `total_allocations`, those served from a thread's own cache.
    u64 thread_cached_allocations;
};

VkResult CreateMemoryAllocator(const MemoryAllocatorCreateInfo& info, MemoryAllocator** allocator);
void DestroyMemoryAllocator(MemoryAllocator* allocator);

// Creates the buffer, allocates and binds its memory. On failure nothing is left behind.
VkResult CreateBuffer(MemoryAllocator* allocator, const VkBufferCreateInfo& buffer_info,
                      const AllocationCreateInfo& alloc_info, VkBuffer* buffer,
                      Allocation** allocation, AllocationInfo* allocation_info);
void DestroyBuffer(MemoryAllocator* allocator, VkBuffer buffer, Allocation* allocation);

VkResult CreateImage(MemoryAllocator* allocator, const VkImageCreateInfo& image_info,
                     const AllocationCreateInfo& alloc_info, VkImage* image,
                     Allocation** allocation, AllocationInfo* allocation_info);
void DestroyImage(MemoryAllocator* allocator, VkImage image, Allocation* allocation);

AllocationInfo GetAllocationInfo(const Allocation* allocation);
VkMemoryPropertyFlags GetMemoryTypeProperties(const MemoryAllocator* allocator, u32 memory_type);

// Maps are counted, so nested maps of one allocation are fine; persistent maps stay valid.
VkResult MapMemory(MemoryAllocator* allocator, Allocation* allocation, void** data);
void UnmapMemory(MemoryAllocator* allocator, Allocation* allocation);

// Make host writes visible to the device / device writes visible to the host. Ranges are widened to
// the non-coherent atom; nothing is done for coherent memory. VK_WHOLE_SIZE reaches the end.
VkResult FlushAllocation(MemoryAllocator* allocator, Allocation* allocation, VkDeviceSize offset,
                         VkDeviceSize size);
VkResult InvalidateAllocation(MemoryAllocator* allocator, Allocation* allocation,
                              VkDeviceSize offset, VkDeviceSize size);

// One entry per memory heap, as many as fit in `budgets`.
void GetHeapBudgets(const MemoryAllocator* allocator, std::span<HeapBudget> budgets);
AllocatorStatistics GetStatistics(const MemoryAllocator* allocator);

struct MappedRange {
    VkDeviceSize offset;
    VkDeviceSize size;
};

// The range a flush or invalidation of [offset, offset + size) covers inside an allocation of
// `allocation_size` bytes: start rounded down and end rounded up to `atom`, end clamped to the
// allocation's size (which is itself a multiple of the atom or the end of the memory object).
MappedRange AlignMappedRange(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom,
                             VkDeviceSize allocation_size);

// The heap budget without VK_EXT_memory_budget: four fifths of the heap, since other processes and
// the driver share it.
VkDeviceSize EstimateHeapBudget(VkDeviceSize heap_size);

} // namespace Vulkan
