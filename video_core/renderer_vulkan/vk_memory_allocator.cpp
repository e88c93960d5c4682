#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <mutex>
#include <new>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

struct MemoryAllocator {
    VkPhysicalDevice physical_device;
    VkDevice device;
    bool buffer_device_address;
    bool memory_budget;
    VkPhysicalDeviceMemoryProperties memory_properties;
    VkDeviceSize non_coherent_atom;

    PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2;
    PFN_vkAllocateMemory allocate_memory;
    PFN_vkFreeMemory free_memory;
    PFN_vkMapMemory map_memory;
    PFN_vkUnmapMemory unmap_memory;
    PFN_vkFlushMappedMemoryRanges flush_ranges;
    PFN_vkInvalidateMappedMemoryRanges invalidate_ranges;
    PFN_vkCreateBuffer create_buffer;
    PFN_vkDestroyBuffer destroy_buffer;
    PFN_vkCreateImage create_image;
    PFN_vkDestroyImage destroy_image;
    PFN_vkGetBufferMemoryRequirements2 buffer_requirements;
    PFN_vkGetImageMemoryRequirements2 image_requirements;
    PFN_vkBindBufferMemory bind_buffer;
    PFN_vkBindImageMemory bind_image;

    // Guards the statistics below.
    mutable std::mutex mutex;
    // Guards the map counts of all allocations, so any thread may map and unmap.
    std::mutex map_mutex;
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_bytes{};
    std::array<u64, VK_MAX_MEMORY_HEAPS> heap_allocations{};
    u64 total_allocations = 0;
};

struct Allocation {
    VkDeviceMemory memory;
    VkDeviceSize size;
    u32 memory_type;
    u32 heap;
    u32 map_count;
    bool persistent;
    void* mapped_data;
};

namespace {

struct TypeRequest {
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags preferred;
    VkMemoryPropertyFlags not_preferred;
};

TypeRequest MakeTypeRequest(const AllocationCreateInfo& info) {
    TypeRequest request{};
    switch (info.usage) {
    case MemoryUsage::DeviceLocal:
        request.preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        break;
    case MemoryUsage::Upload:
        request.required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        request.preferred = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        request.not_preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        break;
    case MemoryUsage::Download:
        request.required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        request.preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        break;
    }
    if (info.mapped) {
        request.required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    }
    return request;
}

// Memory types allowed by `type_bits` that have every required flag, cheapest first.
u32 RankMemoryTypes(const MemoryAllocator& allocator, u32 type_bits, const TypeRequest& request,
                    std::array<u32, VK_MAX_MEMORY_TYPES>& order) {
    std::array<u32, VK_MAX_MEMORY_TYPES> cost{};
    u32 count = 0;
    const auto& memory = allocator.memory_properties;
    for (u32 i = 0; i < memory.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        if (!(type_bits & (1u << i)) || (flags & request.required) != request.required) {
            continue;
        }
        cost[i] = std::popcount(request.preferred & ~flags) +
                  std::popcount(request.not_preferred & flags);
        order[count++] = i;
    }
    std::stable_sort(order.begin(), order.begin() + count,
                     [&](u32 a, u32 b) { return cost[a] < cost[b]; });
    return count;
}

void QueryDriverBudget(const MemoryAllocator& allocator,
                       VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) {
    budget = {};
    budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    VkPhysicalDeviceMemoryProperties2 properties{};
    properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
    properties.pNext = &budget;
    allocator.get_memory_properties2(allocator.physical_device, &properties);
}

// Whether `size` more bytes in `heap` stay within its budget; called with the mutex held.
bool FitsBudget(const MemoryAllocator& allocator, u32 heap, VkDeviceSize size) {
    VkDeviceSize budget;
    VkDeviceSize usage;
    if (allocator.memory_budget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{};
        QueryDriverBudget(allocator, driver);
        budget = driver.heapBudget[heap];
        usage = driver.heapUsage[heap];
    } else {
        budget = EstimateHeapBudget(allocator.memory_properties.memoryHeaps[heap].size);
        usage = allocator.heap_bytes[heap];
    }
    return usage <= budget && size <= budget - usage;
}

VkResult AllocateFor(MemoryAllocator& allocator, const VkMemoryRequirements& requirements,
                     const AllocationCreateInfo& info, const VkMemoryDedicatedAllocateInfo& dedicated,
                     bool device_address, Allocation** out) {
    std::array<u32, VK_MAX_MEMORY_TYPES> order{};
    const u32 candidates =
        RankMemoryTypes(allocator, requirements.memoryTypeBits, MakeTypeRequest(info), order);
    if (candidates == 0) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (u32 c = 0; c < candidates; ++c) {
        const u32 type = order[c];
        const u32 heap = allocator.memory_properties.memoryTypes[type].heapIndex;
        std::unique_lock lock{allocator.mutex};
        if (info.within_budget && !FitsBudget(allocator, heap, requirements.size)) {
            result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            continue;
        }
        VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, &dedicated,
                                             VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
        const VkMemoryAllocateInfo allocate_info{
            VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
            device_address ? static_cast<const void*>(&flags_info) : &dedicated, requirements.size,
            type};
        VkDeviceMemory memory = VK_NULL_HANDLE;
        result = allocator.allocate_memory(allocator.device, &allocate_info, nullptr, &memory);
        if (result != VK_SUCCESS) {
            continue;
        }
        allocator.heap_bytes[heap] += requirements.size;
        ++allocator.heap_allocations[heap];
        ++allocator.total_allocations;
        lock.unlock();

        auto* allocation = new Allocation{memory, requirements.size, type, heap, 0, false, nullptr};
        if (info.mapped) {
            result = MapMemory(&allocator, allocation, &allocation->mapped_data);
            if (result != VK_SUCCESS) {
                allocation->map_count = 0;
                allocator.free_memory(allocator.device, memory, nullptr);
                std::scoped_lock relock{allocator.mutex};
                allocator.heap_bytes[heap] -= requirements.size;
                --allocator.heap_allocations[heap];
                delete allocation;
                return result;
            }
            allocation->persistent = true;
        }
        *out = allocation;
        return VK_SUCCESS;
    }
    return result;
}

void FreeAllocation(MemoryAllocator& allocator, Allocation* allocation) {
    if (!allocation) {
        return;
    }
    if (allocation->map_count > 0) {
        allocator.unmap_memory(allocator.device, allocation->memory);
    }
    allocator.free_memory(allocator.device, allocation->memory, nullptr);
    {
        std::scoped_lock lock{allocator.mutex};
        allocator.heap_bytes[allocation->heap] -= allocation->size;
        --allocator.heap_allocations[allocation->heap];
    }
    delete allocation;
}

void FillInfo(const Allocation* allocation, AllocationInfo* info) {
    if (info) {
        *info = GetAllocationInfo(allocation);
    }
}

template <typename Fn>
VkResult SyncRange(MemoryAllocator* allocator, Allocation* allocation, VkDeviceSize offset,
                   VkDeviceSize size, Fn&& fn) {
    const VkMemoryPropertyFlags flags =
        allocator->memory_properties.memoryTypes[allocation->memory_type].propertyFlags;
    if (!(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ||
        (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) || size == 0) {
        return VK_SUCCESS;
    }
    const MappedRange range =
        AlignMappedRange(offset, size, allocator->non_coherent_atom, allocation->size);
    const VkMappedMemoryRange memory_range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr,
                                           allocation->memory, range.offset, range.size};
    return fn(allocator->device, 1, &memory_range);
}

} // namespace

MappedRange AlignMappedRange(VkDeviceSize offset, VkDeviceSize size, VkDeviceSize atom,
                             VkDeviceSize allocation_size) {
    atom = std::max<VkDeviceSize>(atom, 1);
    offset = std::min(offset, allocation_size);
    const VkDeviceSize begin = offset / atom * atom;
    const VkDeviceSize requested_end =
        size == VK_WHOLE_SIZE || size > allocation_size - offset ? allocation_size : offset + size;
    const VkDeviceSize end = std::min((requested_end + atom - 1) / atom * atom, allocation_size);
    // A memory object's end needs no rounding: the driver accepts the range up to its size.
    return MappedRange{begin, end - begin};
}

VkDeviceSize EstimateHeapBudget(VkDeviceSize heap_size) {
    return heap_size / 5 * 4;
}

VkResult CreateMemoryAllocator(const MemoryAllocatorCreateInfo& info, MemoryAllocator** out) {
    if (!info.get_instance_proc_addr || !info.get_device_proc_addr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    auto allocator = std::make_unique<MemoryAllocator>();
    allocator->physical_device = info.physical_device;
    allocator->device = info.device;
    allocator->buffer_device_address = info.buffer_device_address;
    allocator->memory_budget = info.memory_budget;

    const auto instance_fn = [&](const char* name) {
        return info.get_instance_proc_addr(info.instance, name);
    };
    const auto device_fn = [&](const char* name) {
        return info.get_device_proc_addr(info.device, name);
    };
    const auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        instance_fn("vkGetPhysicalDeviceProperties"));
    const auto get_memory_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        instance_fn("vkGetPhysicalDeviceMemoryProperties"));
    allocator->get_memory_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        instance_fn("vkGetPhysicalDeviceMemoryProperties2"));

#define KEL_DEVICE_FN(member, name)                                                                \
    allocator->member = reinterpret_cast<PFN_##name>(device_fn(#name))
    KEL_DEVICE_FN(allocate_memory, vkAllocateMemory);
    KEL_DEVICE_FN(free_memory, vkFreeMemory);
    KEL_DEVICE_FN(map_memory, vkMapMemory);
    KEL_DEVICE_FN(unmap_memory, vkUnmapMemory);
    KEL_DEVICE_FN(flush_ranges, vkFlushMappedMemoryRanges);
    KEL_DEVICE_FN(invalidate_ranges, vkInvalidateMappedMemoryRanges);
    KEL_DEVICE_FN(create_buffer, vkCreateBuffer);
    KEL_DEVICE_FN(destroy_buffer, vkDestroyBuffer);
    KEL_DEVICE_FN(create_image, vkCreateImage);
    KEL_DEVICE_FN(destroy_image, vkDestroyImage);
    KEL_DEVICE_FN(buffer_requirements, vkGetBufferMemoryRequirements2);
    KEL_DEVICE_FN(image_requirements, vkGetImageMemoryRequirements2);
    KEL_DEVICE_FN(bind_buffer, vkBindBufferMemory);
    KEL_DEVICE_FN(bind_image, vkBindImageMemory);
#undef KEL_DEVICE_FN

    const MemoryAllocator& a = *allocator;
    if (!get_properties || !get_memory_properties || !a.get_memory_properties2 ||
        !a.allocate_memory || !a.free_memory || !a.map_memory || !a.unmap_memory ||
        !a.flush_ranges || !a.invalidate_ranges || !a.create_buffer || !a.destroy_buffer ||
        !a.create_image || !a.destroy_image || !a.buffer_requirements || !a.image_requirements ||
        !a.bind_buffer || !a.bind_image) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkPhysicalDeviceProperties properties{};
    get_properties(info.physical_device, &properties);
    allocator->non_coherent_atom = properties.limits.nonCoherentAtomSize;
    get_memory_properties(info.physical_device, &allocator->memory_properties);
    *out = allocator.release();
    return VK_SUCCESS;
}

void DestroyMemoryAllocator(MemoryAllocator* allocator) {
    delete allocator;
}

VkResult CreateBuffer(MemoryAllocator* allocator, const VkBufferCreateInfo& buffer_info,
                      const AllocationCreateInfo& alloc_info, VkBuffer* buffer,
                      Allocation** allocation, AllocationInfo* allocation_info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult result = allocator->create_buffer(allocator->device, &buffer_info, nullptr, buffer);
    if (result != VK_SUCCESS) {
        return result;
    }
    const VkBufferMemoryRequirementsInfo2 requirements_info{
        VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2, nullptr, *buffer};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
    allocator->buffer_requirements(allocator->device, &requirements_info, &requirements);
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                  nullptr, VK_NULL_HANDLE, *buffer};
    const bool device_address =
        allocator->buffer_device_address &&
        (buffer_info.usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) != 0;
    result = AllocateFor(*allocator, requirements.memoryRequirements, alloc_info, dedicated,
                         device_address, allocation);
    if (result == VK_SUCCESS) {
        result = allocator->bind_buffer(allocator->device, *buffer, (*allocation)->memory, 0);
    }
    if (result != VK_SUCCESS) {
        FreeAllocation(*allocator, *allocation);
        allocator->destroy_buffer(allocator->device, *buffer, nullptr);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return result;
    }
    FillInfo(*allocation, allocation_info);
    return VK_SUCCESS;
}

void DestroyBuffer(MemoryAllocator* allocator, VkBuffer buffer, Allocation* allocation) {
    if (buffer != VK_NULL_HANDLE) {
        allocator->destroy_buffer(allocator->device, buffer, nullptr);
    }
    FreeAllocation(*allocator, allocation);
}

VkResult CreateImage(MemoryAllocator* allocator, const VkImageCreateInfo& image_info,
                     const AllocationCreateInfo& alloc_info, VkImage* image,
                     Allocation** allocation, AllocationInfo* allocation_info) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult result = allocator->create_image(allocator->device, &image_info, nullptr, image);
    if (result != VK_SUCCESS) {
        return result;
    }
    const VkImageMemoryRequirementsInfo2 requirements_info{
        VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2, nullptr, *image};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, nullptr, {}};
    allocator->image_requirements(allocator->device, &requirements_info, &requirements);
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                  nullptr, *image, VK_NULL_HANDLE};
    result = AllocateFor(*allocator, requirements.memoryRequirements, alloc_info, dedicated, false,
                         allocation);
    if (result == VK_SUCCESS) {
        result = allocator->bind_image(allocator->device, *image, (*allocation)->memory, 0);
    }
    if (result != VK_SUCCESS) {
        FreeAllocation(*allocator, *allocation);
        allocator->destroy_image(allocator->device, *image, nullptr);
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
        return result;
    }
    FillInfo(*allocation, allocation_info);
    return VK_SUCCESS;
}

void DestroyImage(MemoryAllocator* allocator, VkImage image, Allocation* allocation) {
    if (image != VK_NULL_HANDLE) {
        allocator->destroy_image(allocator->device, image, nullptr);
    }
    FreeAllocation(*allocator, allocation);
}

AllocationInfo GetAllocationInfo(const Allocation* allocation) {
    return AllocationInfo{allocation->memory, 0, allocation->size, allocation->memory_type,
                          allocation->map_count > 0 ? allocation->mapped_data : nullptr};
}

VkMemoryPropertyFlags GetMemoryTypeProperties(const MemoryAllocator* allocator, u32 memory_type) {
    return allocator->memory_properties.memoryTypes[memory_type].propertyFlags;
}

VkResult MapMemory(MemoryAllocator* allocator, Allocation* allocation, void** data) {
    std::scoped_lock lock{allocator->map_mutex};
    if (allocation->map_count == 0) {
        const VkResult result = allocator->map_memory(allocator->device, allocation->memory, 0,
                                                      VK_WHOLE_SIZE, 0, &allocation->mapped_data);
        if (result != VK_SUCCESS) {
            *data = nullptr;
            return result;
        }
    }
    ++allocation->map_count;
    *data = allocation->mapped_data;
    return VK_SUCCESS;
}

void UnmapMemory(MemoryAllocator* allocator, Allocation* allocation) {
    // A persistent map is held for the allocation's whole life.
    std::scoped_lock lock{allocator->map_mutex};
    const u32 floor = allocation->persistent ? 1 : 0;
    if (allocation->map_count <= floor) {
        return;
    }
    if (--allocation->map_count == 0) {
        allocator->unmap_memory(allocator->device, allocation->memory);
        allocation->mapped_data = nullptr;
    }
}

VkResult FlushAllocation(MemoryAllocator* allocator, Allocation* allocation, VkDeviceSize offset,
                         VkDeviceSize size) {
    return SyncRange(allocator, allocation, offset, size, allocator->flush_ranges);
}

VkResult InvalidateAllocation(MemoryAllocator* allocator, Allocation* allocation,
                              VkDeviceSize offset, VkDeviceSize size) {
    return SyncRange(allocator, allocation, offset, size, allocator->invalidate_ranges);
}

void GetHeapBudgets(const MemoryAllocator* allocator, std::span<HeapBudget> budgets) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{};
    if (allocator->memory_budget) {
        QueryDriverBudget(*allocator, driver);
    }
    std::scoped_lock lock{allocator->mutex};
    const u32 count =
        std::min<u32>(allocator->memory_properties.memoryHeapCount, static_cast<u32>(budgets.size()));
    for (u32 heap = 0; heap < count; ++heap) {
        HeapBudget& out = budgets[heap];
        out.allocated_bytes = allocator->heap_bytes[heap];
        out.allocation_count = allocator->heap_allocations[heap];
        if (allocator->memory_budget) {
            out.budget = driver.heapBudget[heap];
            out.usage = driver.heapUsage[heap];
        } else {
            out.budget = EstimateHeapBudget(allocator->memory_properties.memoryHeaps[heap].size);
            out.usage = allocator->heap_bytes[heap];
        }
    }
}

AllocatorStatistics GetStatistics(const MemoryAllocator* allocator) {
    std::scoped_lock lock{allocator->mutex};
    AllocatorStatistics stats{0, allocator->total_allocations, 0};
    for (u32 heap = 0; heap < allocator->memory_properties.memoryHeapCount; ++heap) {
        stats.allocation_count += allocator->heap_allocations[heap];
        stats.allocated_bytes += allocator->heap_bytes[heap];
    }
    return stats;
}

} // namespace Vulkan
