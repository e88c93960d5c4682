#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

namespace {

// Small resources share large blocks of device memory: drivers limit the number of memory objects
// (4096 on many) and every object costs a driver call. Larger resources, and those the driver
// wants alone, get a memory object of their own.
constexpr VkDeviceSize BlockSize = VkDeviceSize{32} << 20;
constexpr VkDeviceSize LargestSubAllocation = BlockSize / 4;

// Buffers and linear images never share a block with optimal-tiling images, so the
// buffer-image granularity never separates neighbours.
enum class Layout : u8 { Linear, Optimal };

// The memory types a usage ranks first to last; the allocator ranks once per usage and takes the
// first type a resource allows that has room.
struct MemoryTypeOrder {
    std::array<u32, VK_MAX_MEMORY_TYPES> types;
    u32 count;
};

} // namespace

// One device memory object that resources are carved from.
struct Block {
    VkDeviceMemory memory;
    u32 memory_type;
    u32 heap;
    Layout layout;
    // Free ranges sorted by offset, neighbours always merged. A sorted array: blocks hold few
    // free ranges, and taking and returning one then allocates nothing.
    struct Range {
        VkDeviceSize offset;
        VkDeviceSize size;
    };
    std::vector<Range> free;
    VkDeviceSize used;
    // The block is mapped once for all the allocations in it that are mapped.
    u32 map_count;
    u8* mapped;
};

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

    // Memory types ranked for each usage, unmapped and mapped (see RequestKind).
    std::array<MemoryTypeOrder, 6> rankings;

    // Guards the blocks, the spare allocation records and the statistics below.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Block>> blocks;
    // Allocation records are made in batches and reused, so that creating a resource allocates
    // nothing on the host once the program runs steadily.
    std::vector<std::unique_ptr<Allocation[]>> allocation_batches;
    std::vector<Allocation*> spare_allocations;
    // Guards the map counts of all allocations, so any thread may map and unmap.
    std::mutex map_mutex;
    // Device memory objects (blocks and dedicated allocations) and their bytes, per heap.
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> heap_bytes{};
    std::array<u64, VK_MAX_MEMORY_HEAPS> heap_allocations{};
    // Resource allocations made, freed ones included.
    u64 total_allocations = 0;
};

struct Allocation {
    VkDeviceMemory memory;
    VkDeviceSize offset;
    VkDeviceSize size;
    // The bytes held in the block: the size rounded up to the non-coherent atom when needed.
    VkDeviceSize reserved;
    u32 memory_type;
    u32 heap;
    u32 map_count;
    bool persistent;
    void* mapped_data;
    // The block the allocation lies in; null for a memory object of its own.
    Block* block;
};

namespace {

void FreeAllocation(MemoryAllocator& allocator, Allocation* allocation);

struct TypeRequest {
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags preferred;
    VkMemoryPropertyFlags not_preferred;
};

TypeRequest MakeTypeRequest(MemoryUsage usage, bool mapped) {
    TypeRequest request{};
    switch (usage) {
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
    if (mapped) {
        request.required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    }
    return request;
}

// The allocator's ranking for one request: made once per usage, so an allocation only filters it
// by the resource's type bits. Filtering keeps the relative order, so the result is the ranking of
// the allowed types alone.
std::size_t RequestKind(const AllocationCreateInfo& info) {
    return static_cast<std::size_t>(info.usage) * 2 + (info.mapped ? 1 : 0);
}

// Memory types a usage may take, best first: those with every flag the usage needs, ordered by
// the number of preferred flags missing plus unwanted flags present, ties in type order.
MemoryTypeOrder RankMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory, MemoryUsage usage,
                                bool mapped) {
    const TypeRequest request = MakeTypeRequest(usage, mapped);
    std::array<u32, VK_MAX_MEMORY_TYPES> cost{};
    MemoryTypeOrder order{};
    for (u32 i = 0; i < std::min<u32>(memory.memoryTypeCount, VK_MAX_MEMORY_TYPES); ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        if ((flags & request.required) != request.required) {
            continue;
        }
        cost[i] = std::popcount(request.preferred & ~flags) +
                  std::popcount(request.not_preferred & flags);
        order.types[order.count++] = i;
    }
    std::stable_sort(order.types.begin(), order.types.begin() + order.count,
                     [&](u32 a, u32 b) { return cost[a] < cost[b]; });
    return order;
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

VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool NonCoherent(const MemoryAllocator& allocator, u32 type) {
    const VkMemoryPropertyFlags flags = allocator.memory_properties.memoryTypes[type].propertyFlags;
    return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
           !(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// Allocates one device memory object; called with the mutex held.
VkResult AllocateMemoryObject(MemoryAllocator& allocator, VkDeviceSize size, u32 type,
                              const void* chain, bool device_address, VkDeviceMemory* memory) {
    VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, chain,
                                         VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    const VkMemoryAllocateInfo allocate_info{
        VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        device_address ? static_cast<const void*>(&flags_info) : chain, size, type};
    const VkResult result = allocator.allocate_memory(allocator.device, &allocate_info, nullptr, memory);
    if (result == VK_SUCCESS) {
        const u32 heap = allocator.memory_properties.memoryTypes[type].heapIndex;
        allocator.heap_bytes[heap] += size;
        ++allocator.heap_allocations[heap];
    }
    return result;
}

void FreeMemoryObject(MemoryAllocator& allocator, VkDeviceMemory memory, VkDeviceSize size,
                      u32 heap) {
    allocator.free_memory(allocator.device, memory, nullptr);
    allocator.heap_bytes[heap] -= size;
    --allocator.heap_allocations[heap];
}

// Takes `size` bytes aligned to `alignment` from the block's free ranges, first fit.
std::optional<VkDeviceSize> TakeRange(Block& block, VkDeviceSize size, VkDeviceSize alignment) {
    for (auto it = block.free.begin(); it != block.free.end(); ++it) {
        const VkDeviceSize start = it->offset;
        const VkDeviceSize end = start + it->size;
        const VkDeviceSize aligned = AlignUp(start, alignment);
        if (aligned < start || aligned > end || end - aligned < size) {
            continue;
        }
        const bool front = aligned > start;
        const bool back = aligned + size < end;
        if (front && back) {
            it->size = aligned - start;
            block.free.insert(std::next(it), Block::Range{aligned + size, end - (aligned + size)});
        } else if (front) {
            it->size = aligned - start;
        } else if (back) {
            *it = Block::Range{aligned + size, end - (aligned + size)};
        } else {
            block.free.erase(it);
        }
        block.used += size;
        return aligned;
    }
    return std::nullopt;
}

// Gives a range back, merged with its free neighbours. The common cases grow a neighbour in
// place, so the array moves elements only when a range joins two neighbours or neither.
void ReturnRange(Block& block, VkDeviceSize offset, VkDeviceSize size) {
    block.used -= size;
    const auto next = std::lower_bound(
        block.free.begin(), block.free.end(), offset,
        [](const Block::Range& range, VkDeviceSize at) { return range.offset < at; });
    const bool joins_next = next != block.free.end() && offset + size == next->offset;
    const bool joins_previous =
        next != block.free.begin() && std::prev(next)->offset + std::prev(next)->size == offset;
    if (joins_previous && joins_next) {
        std::prev(next)->size += size + next->size;
        block.free.erase(next);
    } else if (joins_previous) {
        std::prev(next)->size += size;
    } else if (joins_next) {
        next->offset = offset;
        next->size += size;
    } else {
        block.free.insert(next, Block::Range{offset, size});
    }
}

// A sub-allocation of the requirements from a block of `type`, making a block when none has room
// (and, with `within_budget`, the heap's budget has room for a whole block); called with the
// mutex held.
VkResult SubAllocate(MemoryAllocator& allocator, const VkMemoryRequirements& requirements, u32 type,
                     Layout layout, bool within_budget, Allocation& out) {
    VkDeviceSize alignment = std::max<VkDeviceSize>(requirements.alignment, 1);
    VkDeviceSize reserved = requirements.size;
    if (NonCoherent(allocator, type)) {
        // Flushes round to the atom; neighbours must never share one.
        alignment = std::max(alignment, allocator.non_coherent_atom);
        reserved = AlignUp(reserved, std::max<VkDeviceSize>(allocator.non_coherent_atom, 1));
    }
    for (const auto& block : allocator.blocks) {
        if (block->memory_type != type || block->layout != layout) {
            continue;
        }
        if (const auto offset = TakeRange(*block, reserved, alignment)) {
            out.memory = block->memory;
            out.offset = *offset;
            out.reserved = reserved;
            out.block = block.get();
            return VK_SUCCESS;
        }
    }
    if (within_budget &&
        !FitsBudget(allocator, allocator.memory_properties.memoryTypes[type].heapIndex, BlockSize)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult result = AllocateMemoryObject(allocator, BlockSize, type, nullptr,
                                                 allocator.buffer_device_address, &memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    auto block = std::make_unique<Block>();
    block->memory = memory;
    block->memory_type = type;
    block->heap = allocator.memory_properties.memoryTypes[type].heapIndex;
    block->layout = layout;
    block->free.push_back(Block::Range{0, BlockSize});
    const auto offset = TakeRange(*block, reserved, alignment);
    out.memory = memory;
    out.offset = *offset;
    out.reserved = reserved;
    out.block = block.get();
    allocator.blocks.push_back(std::move(block));
    return VK_SUCCESS;
}

// Gives the allocation's range back; an emptied block is kept only while no other empty block
// of its kind exists, so create-destroy cycles reuse it. Called with the mutex held.
void ReleaseFromBlock(MemoryAllocator& allocator, Allocation& allocation) {
    Block* block = allocation.block;
    ReturnRange(*block, allocation.offset, allocation.reserved);
    if (block->used != 0) {
        return;
    }
    const bool another_empty = std::any_of(
        allocator.blocks.begin(), allocator.blocks.end(), [block](const auto& other) {
            return other.get() != block && other->used == 0 &&
                   other->memory_type == block->memory_type && other->layout == block->layout;
        });
    if (!another_empty) {
        return;
    }
    if (block->map_count > 0) {
        allocator.unmap_memory(allocator.device, block->memory);
    }
    FreeMemoryObject(allocator, block->memory, BlockSize, block->heap);
    std::erase_if(allocator.blocks, [block](const auto& other) { return other.get() == block; });
}

// A record for a new allocation; called with the mutex held.
Allocation* TakeAllocationRecord(MemoryAllocator& allocator) {
    if (allocator.spare_allocations.empty()) {
        constexpr std::size_t Batch = 256;
        allocator.allocation_batches.push_back(std::make_unique<Allocation[]>(Batch));
        Allocation* const batch = allocator.allocation_batches.back().get();
        allocator.spare_allocations.reserve(allocator.allocation_batches.size() * Batch);
        for (std::size_t i = Batch; i > 0; --i) {
            allocator.spare_allocations.push_back(&batch[i - 1]);
        }
    }
    Allocation* const record = allocator.spare_allocations.back();
    allocator.spare_allocations.pop_back();
    return record;
}

VkResult AllocateFor(MemoryAllocator& allocator, const VkMemoryRequirements2& requirements2,
                     const AllocationCreateInfo& info, const VkMemoryDedicatedAllocateInfo& dedicated,
                     bool device_address, Layout layout, Allocation** out) {
    const VkMemoryRequirements& requirements = requirements2.memoryRequirements;
    const auto* wants = static_cast<const VkMemoryDedicatedRequirements*>(requirements2.pNext);
    const bool alone = requirements.size > LargestSubAllocation ||
                       (wants && (wants->prefersDedicatedAllocation || wants->requiresDedicatedAllocation));
    const MemoryTypeOrder& ranking = allocator.rankings[RequestKind(info)];
    bool any_candidate = false;
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (u32 c = 0; c < ranking.count; ++c) {
        const u32 type = ranking.types[c];
        if (!(requirements.memoryTypeBits & (1u << type))) {
            continue;
        }
        any_candidate = true;
        const u32 heap = allocator.memory_properties.memoryTypes[type].heapIndex;
        std::unique_lock lock{allocator.mutex};
        if (info.within_budget && !FitsBudget(allocator, heap, requirements.size)) {
            result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            continue;
        }
        Allocation allocation{VK_NULL_HANDLE, 0, requirements.size, requirements.size, type, heap,
                              0, false, nullptr, nullptr};
        if (!alone) {
            result = SubAllocate(allocator, requirements, type, layout, info.within_budget,
                                 allocation);
        }
        // A resource the driver wants alone, a large one, or a small one when no block can be
        // made gets a memory object of its own.
        if (alone || result != VK_SUCCESS) {
            allocation = Allocation{VK_NULL_HANDLE, 0, requirements.size, requirements.size, type,
                                    heap, 0, false, nullptr, nullptr};
            result = AllocateMemoryObject(allocator, requirements.size, type, &dedicated,
                                          device_address, &allocation.memory);
        }
        if (result != VK_SUCCESS) {
            continue;
        }
        ++allocator.total_allocations;
        Allocation* const made = TakeAllocationRecord(allocator);
        lock.unlock();

        *made = allocation;
        if (info.mapped) {
            result = MapMemory(&allocator, made, &made->mapped_data);
            if (result != VK_SUCCESS) {
                made->map_count = 0;
                FreeAllocation(allocator, made);
                return result;
            }
            made->persistent = true;
        }
        *out = made;
        return VK_SUCCESS;
    }
    return any_candidate ? result : VK_ERROR_FEATURE_NOT_PRESENT;
}

void FreeAllocation(MemoryAllocator& allocator, Allocation* allocation) {
    if (!allocation) {
        return;
    }
    // Only the owner frees an allocation, and nothing maps it meanwhile, so its map count is read
    // without the map lock; the lock is taken only to give the block's map back.
    if (allocation->block) {
        if (allocation->map_count > 0) {
            std::scoped_lock map_lock{allocator.map_mutex};
            Block& block = *allocation->block;
            block.map_count -= allocation->map_count;
            if (block.map_count == 0) {
                allocator.unmap_memory(allocator.device, block.memory);
                block.mapped = nullptr;
            }
        }
        std::scoped_lock lock{allocator.mutex};
        ReleaseFromBlock(allocator, *allocation);
        allocator.spare_allocations.push_back(allocation);
    } else {
        if (allocation->map_count > 0) {
            allocator.unmap_memory(allocator.device, allocation->memory);
        }
        std::scoped_lock lock{allocator.mutex};
        FreeMemoryObject(allocator, allocation->memory, allocation->size, allocation->heap);
        allocator.spare_allocations.push_back(allocation);
    }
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
    // A block's allocation ends on an atom (its reserved size); a memory object of its own may
    // end anywhere, which the driver accepts at the object's end.
    const MappedRange range =
        AlignMappedRange(offset, size, allocator->non_coherent_atom, allocation->reserved);
    const VkMappedMemoryRange memory_range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr,
                                           allocation->memory, allocation->offset + range.offset,
                                           range.size};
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
    for (const MemoryUsage usage :
         {MemoryUsage::DeviceLocal, MemoryUsage::Upload, MemoryUsage::Download}) {
        for (const bool mapped : {false, true}) {
            allocator->rankings[RequestKind({usage, mapped})] =
                RankMemoryTypes(allocator->memory_properties, usage, mapped);
        }
    }
    *out = allocator.release();
    return VK_SUCCESS;
}

void DestroyMemoryAllocator(MemoryAllocator* allocator) {
    if (allocator) {
        for (const auto& block : allocator->blocks) {
            if (block->map_count > 0) {
                allocator->unmap_memory(allocator->device, block->memory);
            }
            allocator->free_memory(allocator->device, block->memory, nullptr);
        }
    }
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
    VkMemoryDedicatedRequirements wants{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS, nullptr,
                                        VK_FALSE, VK_FALSE};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &wants, {}};
    allocator->buffer_requirements(allocator->device, &requirements_info, &requirements);
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                  nullptr, VK_NULL_HANDLE, *buffer};
    const bool device_address =
        allocator->buffer_device_address &&
        (buffer_info.usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) != 0;
    result = AllocateFor(*allocator, requirements, alloc_info, dedicated, device_address,
                         Layout::Linear, allocation);
    if (result == VK_SUCCESS) {
        result = allocator->bind_buffer(allocator->device, *buffer, (*allocation)->memory,
                                        (*allocation)->offset);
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
    VkMemoryDedicatedRequirements wants{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS, nullptr,
                                        VK_FALSE, VK_FALSE};
    VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &wants, {}};
    allocator->image_requirements(allocator->device, &requirements_info, &requirements);
    const VkMemoryDedicatedAllocateInfo dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                  nullptr, *image, VK_NULL_HANDLE};
    const Layout layout =
        image_info.tiling == VK_IMAGE_TILING_LINEAR ? Layout::Linear : Layout::Optimal;
    result = AllocateFor(*allocator, requirements, alloc_info, dedicated, false, layout, allocation);
    if (result == VK_SUCCESS) {
        result = allocator->bind_image(allocator->device, *image, (*allocation)->memory,
                                       (*allocation)->offset);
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
    return AllocationInfo{allocation->memory, allocation->offset, allocation->size,
                          allocation->memory_type,
                          allocation->map_count > 0 ? allocation->mapped_data : nullptr};
}

VkMemoryPropertyFlags GetMemoryTypeProperties(const MemoryAllocator* allocator, u32 memory_type) {
    return allocator->memory_properties.memoryTypes[memory_type].propertyFlags;
}

VkResult MapMemory(MemoryAllocator* allocator, Allocation* allocation, void** data) {
    std::scoped_lock lock{allocator->map_mutex};
    if (Block* block = allocation->block) {
        if (block->map_count == 0) {
            void* mapped = nullptr;
            const VkResult result = allocator->map_memory(allocator->device, block->memory, 0,
                                                          VK_WHOLE_SIZE, 0, &mapped);
            if (result != VK_SUCCESS) {
                *data = nullptr;
                return result;
            }
            block->mapped = static_cast<u8*>(mapped);
        }
        ++block->map_count;
        ++allocation->map_count;
        allocation->mapped_data = block->mapped + allocation->offset;
        *data = allocation->mapped_data;
        return VK_SUCCESS;
    }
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
    --allocation->map_count;
    if (Block* block = allocation->block) {
        if (--block->map_count == 0) {
            allocator->unmap_memory(allocator->device, block->memory);
            block->mapped = nullptr;
        }
        if (allocation->map_count == 0) {
            allocation->mapped_data = nullptr;
        }
        return;
    }
    if (allocation->map_count == 0) {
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
