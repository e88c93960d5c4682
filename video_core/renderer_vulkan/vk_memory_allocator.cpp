#include <algorithm>
#include <array>
#include <atomic>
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

// Resources up to 64 KiB take ranges of a power-of-two size class, aligned to their own size, so
// that a free range of a class serves any resource of the class whatever its alignment, and
// threads can keep such ranges for themselves (see ThreadCache).
constexpr u32 SmallestClassShift = 6;
constexpr u32 LargestClassShift = 16;
// A thread keeps at most this many bytes, and this many ranges, free per memory type and class.
constexpr VkDeviceSize CachedBytesPerClass = VkDeviceSize{256} << 10;
constexpr u32 MaxCachedRanges = 32;

// Buffers and linear images never share a block with optimal-tiling images, so the
// buffer-image granularity never separates neighbours.
enum class Layout : u8 { Linear, Optimal };

// The memory types a usage ranks first to last; the allocator ranks once per usage and takes the
// first type a resource allows that has room.
struct MemoryTypeOrder {
    std::array<u32, VK_MAX_MEMORY_TYPES> types;
    u32 count;
};

struct ThreadCache;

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
    // Bytes taken from the free ranges, ranges that threads keep in their caches included: a
    // block is given back to the driver only once every range is back in its free list.
    VkDeviceSize used;
    // A block of host-visible memory is mapped as it is made and unmapped as it is freed, when
    // no resource lies in it: maps and unmaps of a memory object must not overlap any other use
    // of it, and other threads bind resources into the block at any time without a lock. The
    // count holds that map and each map of the allocations in the block; a block whose first map
    // failed is mapped when an allocation asks.
    u32 map_count;
    u8* mapped;
};

struct MemoryAllocator {
    // Tells this allocator's thread caches from those of an allocator that lived at the same
    // address before.
    u64 id;
    VkPhysicalDevice physical_device;
    VkDevice device;
    bool buffer_device_address;
    bool memory_budget;
    bool use_thread_caches;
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

    // Guards the blocks, the spare allocation records and the list of thread caches. Never held
    // across a driver call that makes, frees or measures memory: one thread's slow driver must
    // not stall every other thread's allocations.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Block>> blocks;
    // Allocation records are made in batches and reused, so that creating a resource allocates
    // nothing on the host once the program runs steadily.
    std::vector<std::unique_ptr<Allocation[]>> allocation_batches;
    std::vector<Allocation*> spare_allocations;
    // The caches of the live threads that used this allocator; changed under both this mutex and
    // the cache registry's.
    std::vector<ThreadCache*> thread_caches;
    // Guards the map counts of all allocations, so any thread may map and unmap.
    std::mutex map_mutex;
    // Device memory objects (blocks and dedicated allocations) and their bytes, per heap, counted
    // once the driver made them and until it freed them.
    std::array<std::atomic<VkDeviceSize>, VK_MAX_MEMORY_HEAPS> heap_bytes{};
    std::array<std::atomic<u64>, VK_MAX_MEMORY_HEAPS> heap_allocations{};
    // Bytes of the memory objects being made right now, which budget checks count as used, and
    // bytes of all objects ever made, which tells a budget check what was made while it asked the
    // driver.
    std::array<std::atomic<VkDeviceSize>, VK_MAX_MEMORY_HEAPS> pending_bytes{};
    std::array<std::atomic<VkDeviceSize>, VK_MAX_MEMORY_HEAPS> made_bytes{};
    // Resource allocations made, freed ones included, by threads without a cache of their own and
    // by threads that ended; the live caches count their own.
    std::atomic<u64> total_allocations{0};
    std::atomic<u64> cached_allocations{0};
};

struct Allocation {
    VkDeviceMemory memory;
    VkDeviceSize offset;
    VkDeviceSize size;
    // The bytes held in the block: the size rounded up to the non-coherent atom, or to the size
    // class.
    VkDeviceSize reserved;
    u32 memory_type;
    u32 heap;
    u32 map_count;
    bool persistent;
    // For a range of a size class, which thread caches may keep: its memory type, layout and
    // class (see CacheKey), kept here so a free finds its bin without reading the block. 0 for a
    // range of its own size and for a memory object of its own.
    u32 cache_key;
    void* mapped_data;
    // The block the allocation lies in; null for a memory object of its own.
    Block* block;
};

namespace {

// The free ranges one thread keeps of one memory type, layout and size class, with their
// allocation records, newest last.
struct CacheBin {
    u32 key;
    u32 count;
    u32 capacity;
    std::array<Allocation*, MaxCachedRanges> ranges;
};

// What one thread keeps of one allocator. Only the owning thread touches the bins; the counters
// are written by it alone and read by the statistics.
struct ThreadCache {
    u64 allocator_id;
    // Null once the allocator is destroyed; written under the cache registry's mutex.
    MemoryAllocator* allocator;
    std::atomic<u64> allocations{0};
    std::atomic<u64> cached_allocations{0};
    std::vector<std::unique_ptr<CacheBin>> bins;
    CacheBin* last_bin = nullptr;
    // The request served last from a bin and that bin: the memory type and class follow from
    // these fields alone, so a run of like resources skips choosing them. Bins live as long as
    // the cache; no request has size 0.
    struct {
        VkDeviceSize size = 0;
        VkDeviceSize alignment = 0;
        u32 type_bits = 0;
        u32 kind = 0;
        CacheBin* bin = nullptr;
    } last_request;
};

// Guards the link between allocators and thread caches: a cache registering, a thread giving its
// caches back as it ends, and an allocator going away. Taken before an allocator's mutex.
std::mutex cache_registry_mutex;
std::atomic<u64> next_allocator_id{1};

void FreeAllocation(MemoryAllocator& allocator, Allocation* allocation);
void ReturnThreadCache(MemoryAllocator& allocator, ThreadCache& cache);

// The caches of one thread, given back to their allocators when the thread ends.
struct ThreadCaches {
    std::vector<std::unique_ptr<ThreadCache>> caches;
    ~ThreadCaches();
};

// The cache used last with the id of its allocator, so that the common case finds it with one
// thread-local read and no search, and whether the thread has given its caches back already (an
// object destroyed after them may still free resources). The id is kept beside the pointer so that
// a cache of an allocator gone meanwhile is told apart without reading it. Initial-exec: the
// library is loaded with the static TLS reserve, and the general model would call __tls_get_addr
// on every allocation and free.
struct CurrentCache {
    u64 allocator_id = 0;
    ThreadCache* cache = nullptr;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local CurrentCache current_cache{};
[[gnu::tls_model("initial-exec")]] constinit thread_local bool thread_caches_returned = false;

ThreadCaches& OwnThreadCaches() {
    thread_local ThreadCaches caches;
    return caches;
}

ThreadCaches::~ThreadCaches() {
    thread_caches_returned = true;
    current_cache = {};
    std::scoped_lock registry{cache_registry_mutex};
    for (const auto& cache : caches) {
        if (cache->allocator) {
            ReturnThreadCache(*cache->allocator, *cache);
        }
    }
}

// The calling thread's cache for the allocator, made on first use; null when the allocator keeps
// no thread caches or the thread is ending.
[[gnu::noinline]] ThreadCache* FindThreadCache(MemoryAllocator& allocator) {
    if (!allocator.use_thread_caches || thread_caches_returned) {
        return nullptr;
    }
    ThreadCaches& own = OwnThreadCaches();
    for (const auto& cache : own.caches) {
        if (cache->allocator_id == allocator.id) {
            current_cache = {allocator.id, cache.get()};
            return cache.get();
        }
    }
    auto made = std::make_unique<ThreadCache>();
    made->allocator_id = allocator.id;
    made->allocator = &allocator;
    std::scoped_lock registry{cache_registry_mutex};
    // Caches of allocators destroyed meanwhile hold nothing any more.
    std::erase_if(own.caches, [](const auto& cache) { return cache->allocator == nullptr; });
    {
        std::scoped_lock lock{allocator.mutex};
        allocator.thread_caches.push_back(made.get());
    }
    own.caches.push_back(std::move(made));
    current_cache = {allocator.id, own.caches.back().get()};
    return current_cache.cache;
}

// As FindThreadCache, without a call when the thread used the same allocator last. Allocator ids
// are never reused and never 0, so an allocator without thread caches never matches.
ThreadCache* ThisThreadCache(MemoryAllocator& allocator) {
    const CurrentCache current = current_cache;
    if (current.allocator_id == allocator.id) [[likely]] {
        return current.cache;
    }
    return FindThreadCache(allocator);
}

// The owner's counters are read by the statistics from other threads; a plain increment without
// a locked instruction suffices since only the owner writes them.
void CountOwn(std::atomic<u64>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

u32 CacheKey(u32 type, Layout layout, u32 size_class) {
    return type << 8 | static_cast<u32>(layout) << 7 | size_class;
}

[[gnu::noinline]] CacheBin& FindBin(ThreadCache& cache, u32 key) {
    for (const auto& bin : cache.bins) {
        if (bin->key == key) {
            cache.last_bin = bin.get();
            return *bin;
        }
    }
    const u32 size_class = key & 0x7f;
    auto bin = std::make_unique<CacheBin>();
    bin->key = key;
    bin->count = 0;
    bin->capacity = static_cast<u32>(std::clamp<VkDeviceSize>(
        CachedBytesPerClass >> size_class, 2, MaxCachedRanges));
    cache.bins.push_back(std::move(bin));
    cache.last_bin = cache.bins.back().get();
    return *cache.last_bin;
}

// The bin of `key`, made on first use; the bin used last is found without a call.
CacheBin& BinOf(ThreadCache& cache, u32 key) {
    CacheBin* const last = cache.last_bin;
    if (last && last->key == key) [[likely]] {
        return *last;
    }
    return FindBin(cache, key);
}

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

// Whether `size` more bytes fit the budget of `heap` with `usage` bytes of it in use.
bool Fits(VkDeviceSize budget, VkDeviceSize usage, VkDeviceSize size) {
    return usage <= budget && size <= budget - usage;
}

// Whether `size` more bytes in `heap` stay within its budget, the memory objects being made by
// other threads counted as used. Takes no lock; for a request that makes no memory object.
bool FitsBudget(const MemoryAllocator& allocator, u32 heap, VkDeviceSize size) {
    // Pending bytes first: an object that completes meanwhile is then counted twice, never missed.
    const VkDeviceSize pending = allocator.pending_bytes[heap].load();
    if (allocator.memory_budget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{};
        QueryDriverBudget(allocator, driver);
        return Fits(driver.heapBudget[heap], driver.heapUsage[heap] + pending, size);
    }
    return Fits(EstimateHeapBudget(allocator.memory_properties.memoryHeaps[heap].size),
                allocator.heap_bytes[heap].load() + pending, size);
}

// Counts `size` bytes of `heap` as being made, when with `within_budget` they fit its budget. The
// check and the count are one step for all threads, so two of them never both take the last room;
// the driver is asked before, outside the lock, and whatever this allocator made meanwhile is
// added to its answer.
bool ReserveHeapBytes(MemoryAllocator& allocator, u32 heap, VkDeviceSize size, bool within_budget) {
    if (!within_budget) {
        allocator.pending_bytes[heap] += size;
        return true;
    }
    VkPhysicalDeviceMemoryBudgetPropertiesEXT driver{};
    VkDeviceSize made_before = 0;
    if (allocator.memory_budget) {
        made_before = allocator.made_bytes[heap].load();
        QueryDriverBudget(allocator, driver);
    }
    std::scoped_lock lock{allocator.mutex};
    const VkDeviceSize pending = allocator.pending_bytes[heap].load();
    const bool fits =
        allocator.memory_budget
            ? Fits(driver.heapBudget[heap],
                   driver.heapUsage[heap] + pending +
                       (allocator.made_bytes[heap].load() - made_before),
                   size)
            : Fits(EstimateHeapBudget(allocator.memory_properties.memoryHeaps[heap].size),
                   allocator.heap_bytes[heap].load() + pending, size);
    if (fits) {
        allocator.pending_bytes[heap] += size;
    }
    return fits;
}

VkDeviceSize AlignUp(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

bool NonCoherent(const MemoryAllocator& allocator, u32 type) {
    const VkMemoryPropertyFlags flags = allocator.memory_properties.memoryTypes[type].propertyFlags;
    return (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) &&
           !(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

// Makes one device memory object of `size` bytes reserved with ReserveHeapBytes, and settles the
// reservation. Called without the mutex.
VkResult AllocateMemoryObject(MemoryAllocator& allocator, VkDeviceSize size, u32 type,
                              const void* chain, bool device_address, VkDeviceMemory* memory) {
    VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO, chain,
                                         VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT, 0};
    const VkMemoryAllocateInfo allocate_info{
        VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        device_address ? static_cast<const void*>(&flags_info) : chain, size, type};
    const VkResult result = allocator.allocate_memory(allocator.device, &allocate_info, nullptr, memory);
    const u32 heap = allocator.memory_properties.memoryTypes[type].heapIndex;
    if (result == VK_SUCCESS) {
        allocator.heap_bytes[heap] += size;
        ++allocator.heap_allocations[heap];
        allocator.made_bytes[heap] += size;
    }
    // Given up after the object is counted, so a budget check never misses it.
    allocator.pending_bytes[heap] -= size;
    return result;
}

// Called without the mutex.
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

// Gives the allocation's range back; an emptied block is kept only while no other empty block
// of its kind exists, so create-destroy cycles reuse it. Called with the mutex held; the block
// returned, taken off the list, is for the caller to free once the mutex is released.
std::unique_ptr<Block> ReleaseFromBlock(MemoryAllocator& allocator, const Allocation& allocation) {
    Block* block = allocation.block;
    ReturnRange(*block, allocation.offset, allocation.reserved);
    if (block->used != 0) {
        return nullptr;
    }
    const bool another_empty = std::any_of(
        allocator.blocks.begin(), allocator.blocks.end(), [block](const auto& other) {
            return other.get() != block && other->used == 0 &&
                   other->memory_type == block->memory_type && other->layout == block->layout;
        });
    if (!another_empty) {
        return nullptr;
    }
    const auto it = std::find_if(allocator.blocks.begin(), allocator.blocks.end(),
                                 [block](const auto& other) { return other.get() == block; });
    std::unique_ptr<Block> taken = std::move(*it);
    allocator.blocks.erase(it);
    return taken;
}

// Gives a block taken off the list back to the driver; called without the mutex.
void FreeBlock(MemoryAllocator& allocator, std::unique_ptr<Block> block) {
    if (!block) {
        return;
    }
    if (block->map_count > 0) {
        allocator.unmap_memory(allocator.device, block->memory);
    }
    FreeMemoryObject(allocator, block->memory, BlockSize, block->heap);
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

// A new empty block of `type`, when (with `within_budget`) the heap's budget has room for it.
// Called without the mutex; the caller puts the block on the list.
VkResult MakeBlock(MemoryAllocator& allocator, u32 type, Layout layout, bool within_budget,
                   std::unique_ptr<Block>& out) {
    const u32 heap = allocator.memory_properties.memoryTypes[type].heapIndex;
    if (!ReserveHeapBytes(allocator, heap, BlockSize, within_budget)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult result = AllocateMemoryObject(allocator, BlockSize, type, nullptr,
                                                 allocator.buffer_device_address, &memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    out = std::make_unique<Block>();
    out->memory = memory;
    out->memory_type = type;
    out->heap = heap;
    out->layout = layout;
    out->free.push_back(Block::Range{0, BlockSize});
    out->used = 0;
    out->map_count = 0;
    out->mapped = nullptr;
    if (allocator.memory_properties.memoryTypes[type].propertyFlags &
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
        void* mapped = nullptr;
        if (allocator.map_memory(allocator.device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) ==
            VK_SUCCESS) {
            out->map_count = 1;
            out->mapped = static_cast<u8*>(mapped);
        }
    }
    return VK_SUCCESS;
}

// Takes a range of `size` bytes aligned to `alignment` from the block into a new record, or
// nothing when the block has no room; called with the mutex held.
Allocation* CarveRange(MemoryAllocator& allocator, Block& block, VkDeviceSize size,
                       VkDeviceSize alignment, u32 cache_key) {
    const auto offset = TakeRange(block, size, alignment);
    if (!offset) {
        return nullptr;
    }
    Allocation* const record = TakeAllocationRecord(allocator);
    *record = Allocation{block.memory, *offset,   size,       size,    block.memory_type,
                         block.heap,   0,         false,      cache_key, nullptr, &block};
    return record;
}

// Takes up to `count` ranges from the blocks of `type` and `layout`, first fit, making a block
// when none has room (and, with `within_budget`, the heap's budget has room for a whole block).
// Takes the mutex itself and never holds it while the driver makes or frees memory.
VkResult CarveRanges(MemoryAllocator& allocator, u32 type, Layout layout, bool within_budget,
                     VkDeviceSize size, VkDeviceSize alignment, u32 cache_key, u32 count,
                     Allocation** out, u32& carved) {
    carved = 0;
    {
        std::scoped_lock lock{allocator.mutex};
        for (const auto& block : allocator.blocks) {
            if (block->memory_type != type || block->layout != layout) {
                continue;
            }
            while (carved < count) {
                Allocation* const record = CarveRange(allocator, *block, size, alignment, cache_key);
                if (!record) {
                    break;
                }
                out[carved++] = record;
            }
            if (carved == count) {
                break;
            }
        }
    }
    if (carved > 0) {
        return VK_SUCCESS;
    }
    // Two threads may both find every block full and both make one; the one emptied first is
    // given back when the other is empty too.
    std::unique_ptr<Block> block;
    const VkResult result = MakeBlock(allocator, type, layout, within_budget, block);
    if (result != VK_SUCCESS) {
        return result;
    }
    std::scoped_lock lock{allocator.mutex};
    while (carved < count) {
        Allocation* const record = CarveRange(allocator, *block, size, alignment, cache_key);
        if (!record) {
            break;
        }
        out[carved++] = record;
    }
    allocator.blocks.push_back(std::move(block));
    return VK_SUCCESS;
}

// A memory object of its own for one resource, when (with `within_budget`) its heap's budget has
// room.
VkResult AllocateAlone(MemoryAllocator& allocator, VkDeviceSize size, u32 type, const void* chain,
                       bool device_address, bool within_budget, Allocation*& out) {
    const u32 heap = allocator.memory_properties.memoryTypes[type].heapIndex;
    if (!ReserveHeapBytes(allocator, heap, size, within_budget)) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    const VkResult result =
        AllocateMemoryObject(allocator, size, type, chain, device_address, &memory);
    if (result != VK_SUCCESS) {
        return result;
    }
    std::scoped_lock lock{allocator.mutex};
    out = TakeAllocationRecord(allocator);
    *out = Allocation{memory, 0, size, size, type, heap, 0, false, 0, nullptr, nullptr};
    return VK_SUCCESS;
}

// Gives ranges back to their blocks' free lists and their records to the spare list, and frees
// the blocks that emptied.
void ReleaseRanges(MemoryAllocator& allocator, Allocation* const* ranges, u32 count) {
    std::array<std::unique_ptr<Block>, MaxCachedRanges> emptied;
    u32 emptied_count = 0;
    u32 done = 0;
    while (done < count) {
        {
            std::scoped_lock lock{allocator.mutex};
            for (; done < count && emptied_count < emptied.size(); ++done) {
                if (auto block = ReleaseFromBlock(allocator, *ranges[done])) {
                    emptied[emptied_count++] = std::move(block);
                }
                allocator.spare_allocations.push_back(ranges[done]);
            }
        }
        for (u32 i = 0; i < emptied_count; ++i) {
            FreeBlock(allocator, std::move(emptied[i]));
        }
        emptied_count = 0;
    }
}

// The thread's bin had no range: a batch of half its capacity is taken from the blocks, so that
// the frees that follow find room in it as well.
VkResult RefillBin(MemoryAllocator& allocator, CacheBin& bin, u32 type, Layout layout,
                   bool within_budget) {
    const u32 size_class = bin.key & 0x7f;
    const VkDeviceSize size = VkDeviceSize{1} << size_class;
    u32 carved = 0;
    const VkResult result =
        CarveRanges(allocator, type, layout, within_budget, size, size,
                    bin.key, std::max<u32>(bin.capacity / 2, 1),
                    bin.ranges.data(), carved);
    bin.count = carved;
    return result;
}

// Gives the whole of a thread's cache back and folds its counts into the allocator's; called
// with the cache registry's mutex held.
void ReturnThreadCache(MemoryAllocator& allocator, ThreadCache& cache) {
    for (const auto& bin : cache.bins) {
        ReleaseRanges(allocator, bin->ranges.data(), bin->count);
        bin->count = 0;
    }
    std::scoped_lock lock{allocator.mutex};
    allocator.total_allocations += cache.allocations.load(std::memory_order_relaxed);
    allocator.cached_allocations += cache.cached_allocations.load(std::memory_order_relaxed);
    std::erase(allocator.thread_caches, &cache);
    cache.allocator = nullptr;
}

// The range and alignment a sub-allocation of `requirements` from a block of `type` holds, and
// its size class (0 when it is too large for one).
struct SubRange {
    VkDeviceSize reserved;
    VkDeviceSize alignment;
    u32 size_class;
};

[[gnu::always_inline]] inline SubRange SubRangeOf(const MemoryAllocator& allocator,
                                                  const VkMemoryRequirements& requirements,
                                                  u32 type) {
    SubRange range{requirements.size, std::max<VkDeviceSize>(requirements.alignment, 1), 0};
    if (NonCoherent(allocator, type)) {
        // Flushes round to the atom; neighbours must never share one.
        range.alignment = std::max(range.alignment, allocator.non_coherent_atom);
        range.reserved = AlignUp(range.reserved, std::max<VkDeviceSize>(allocator.non_coherent_atom, 1));
    }
    // Alignments are powers of two, so a range aligned to its power-of-two size satisfies any
    // alignment up to that size.
    const VkDeviceSize need = std::max<VkDeviceSize>(std::max(range.reserved, range.alignment), 1);
    if (need <= VkDeviceSize{1} << LargestClassShift) {
        range.size_class = std::max<u32>(SmallestClassShift, std::bit_width(need - 1));
    }
    return range;
}

// A sub-allocation of the requirements from a block of `type`: from the thread's cache for a
// resource of a size class, from the shared blocks otherwise.
VkResult SubAllocate(MemoryAllocator& allocator, ThreadCache* cache,
                     const VkMemoryRequirements& requirements, u32 type, Layout layout,
                     bool within_budget, Allocation*& out) {
    const SubRange range = SubRangeOf(allocator, requirements, type);
    // Without a cache a resource takes a range of its own size, as classes pay off only through
    // the reuse of a thread's ranges.
    if (range.size_class != 0 && cache) {
        CacheBin& bin = BinOf(*cache, CacheKey(type, layout, range.size_class));
        if (bin.count == 0) {
            const VkResult result = RefillBin(allocator, bin, type, layout, within_budget);
            if (result != VK_SUCCESS) {
                return result;
            }
        } else {
            CountOwn(cache->cached_allocations);
        }
        out = bin.ranges[--bin.count];
        return VK_SUCCESS;
    }
    u32 carved = 0;
    return CarveRanges(allocator, type, layout, within_budget, range.reserved, range.alignment, 0,
                       1, &out, carved);
}

// The thread's cache takes a freed range of a size class, giving its older half back to the
// blocks when full.
void CacheFreedRange(MemoryAllocator& allocator, ThreadCache& cache, Allocation* allocation) {
    CacheBin& bin = BinOf(cache, allocation->cache_key);
    if (bin.count == bin.capacity) {
        const u32 half = bin.capacity / 2;
        ReleaseRanges(allocator, bin.ranges.data(), half);
        std::move(bin.ranges.begin() + half, bin.ranges.begin() + bin.count, bin.ranges.begin());
        bin.count -= half;
    }
    bin.ranges[bin.count++] = allocation;
}

// Whether the driver wants the resource in a memory object of its own. The driver stores the two
// flags one by one; a single wide load of both, which the compiler would make of `a || b`, cannot
// be served from those stores and waits for them to retire, so each flag is read on its own.
bool WantsAlone(const VkMemoryDedicatedRequirements* wants) {
    return wants && (__atomic_load_n(&wants->prefersDedicatedAllocation, __ATOMIC_RELAXED) ||
                     __atomic_load_n(&wants->requiresDedicatedAllocation, __ATOMIC_RELAXED));
}

// The common case of a small resource: a range from the thread's bin for the first memory type
// the resource allows, taken without a lock or a driver call. Null when the bin is empty or the
// resource has no size class, for the general path to decide; what this takes is what the general
// path would take first.
// The bin of the first memory type the resource allows, null when the resource has no size class;
// remembered as the thread's last request.
[[gnu::noinline]] CacheBin* ChooseBin(const MemoryAllocator& allocator, ThreadCache& cache,
                                      const VkMemoryRequirements& requirements,
                                      const AllocationCreateInfo& info, Layout layout, u32 kind) {
    const MemoryTypeOrder& ranking = allocator.rankings[RequestKind(info)];
    u32 c = 0;
    while (c < ranking.count && !(requirements.memoryTypeBits & (1u << ranking.types[c]))) {
        ++c;
    }
    if (c == ranking.count) {
        return nullptr;
    }
    const u32 type = ranking.types[c];
    const u32 size_class = SubRangeOf(allocator, requirements, type).size_class;
    if (size_class == 0) {
        return nullptr;
    }
    CacheBin* const bin = &BinOf(cache, CacheKey(type, layout, size_class));
    auto& last = cache.last_request;
    last.size = requirements.size;
    last.alignment = requirements.alignment;
    last.type_bits = requirements.memoryTypeBits;
    last.kind = kind;
    last.bin = bin;
    return bin;
}

[[gnu::always_inline]] inline Allocation* TakeCachedRange(const MemoryAllocator& allocator,
                                                          ThreadCache& cache,
                                                          const VkMemoryRequirements& requirements,
                                                          const AllocationCreateInfo& info,
                                                          Layout layout) {
    const auto& last = cache.last_request;
    const u32 kind = static_cast<u32>(RequestKind(info)) << 1 | static_cast<u32>(layout);
    CacheBin* bin = last.bin;
    if (last.size != requirements.size || last.alignment != requirements.alignment ||
        last.type_bits != requirements.memoryTypeBits || last.kind != kind) [[unlikely]] {
        bin = ChooseBin(allocator, cache, requirements, info, layout, kind);
        if (!bin) {
            return nullptr;
        }
    }
    if (bin->count == 0) {
        return nullptr;
    }
    CountOwn(cache.cached_allocations);
    return bin->ranges[--bin->count];
}

// Every case: the memory types the usage ranks, best first, each tried from the thread's cache or
// the shared blocks, then alone.
[[gnu::noinline]] VkResult AllocateFromTypes(MemoryAllocator& allocator, ThreadCache* cache,
                                             const VkMemoryRequirements& requirements, bool alone,
                                             const AllocationCreateInfo& info,
                                             const VkMemoryDedicatedAllocateInfo& dedicated,
                                             bool device_address, Layout layout,
                                             Allocation*& made) {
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
        // A memory object of its own checks the budget as it reserves the bytes.
        if (!alone && info.within_budget && !FitsBudget(allocator, heap, requirements.size)) {
            result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            continue;
        }
        if (!alone) {
            result = SubAllocate(allocator, cache, requirements, type, layout, info.within_budget,
                                 made);
        }
        // A resource the driver wants alone, a large one, or a small one when no block can be
        // made gets a memory object of its own.
        if (alone || result != VK_SUCCESS) {
            result = AllocateAlone(allocator, requirements.size, type, &dedicated, device_address,
                                   info.within_budget, made);
        }
        if (result == VK_SUCCESS) {
            return VK_SUCCESS;
        }
    }
    return any_candidate ? result : VK_ERROR_FEATURE_NOT_PRESENT;
}

// Inlined into the two resource kinds' create functions, so that the common case pays for one call
// frame instead of two.
[[gnu::always_inline]] inline VkResult AllocateFor(MemoryAllocator& allocator,
                                                   const VkMemoryRequirements2& requirements2,
                                                   const AllocationCreateInfo& info,
                                                   VkImage image, VkBuffer buffer,
                                                   bool device_address, Layout layout,
                                                   Allocation** out) {
    const VkMemoryRequirements& requirements = requirements2.memoryRequirements;
    const bool alone =
        requirements.size > LargestSubAllocation ||
        WantsAlone(static_cast<const VkMemoryDedicatedRequirements*>(requirements2.pNext));
    ThreadCache* const cache = ThisThreadCache(allocator);
    Allocation* made = nullptr;
    // A budget check asks the driver, so only requests without one take the short way.
    if (cache && !alone && !info.within_budget) {
        made = TakeCachedRange(allocator, *cache, requirements, info, layout);
    }
    if (!made) {
        // Built here, as only a memory object of its own names its resource.
        const VkMemoryDedicatedAllocateInfo dedicated{
            VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, image, buffer};
        const VkResult result = AllocateFromTypes(allocator, cache, requirements, alone, info,
                                                  dedicated, device_address, layout, made);
        if (result != VK_SUCCESS) {
            return result;
        }
    }
    if (cache) {
        CountOwn(cache->allocations);
    } else {
        ++allocator.total_allocations;
    }
    made->size = requirements.size;
    made->map_count = 0;
    made->persistent = false;
    made->mapped_data = nullptr;
    if (info.mapped) {
        const VkResult result = MapMemory(&allocator, made, &made->mapped_data);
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

// Every case of FreeAllocation: mapped ranges, full bins, ranges without a class, memory objects
// of their own.
[[gnu::noinline]] void FreeAllocationSlow(MemoryAllocator& allocator, Allocation* allocation) {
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
        if (allocation->cache_key != 0) {
            if (ThreadCache* const cache = ThisThreadCache(allocator)) {
                CacheFreedRange(allocator, *cache, allocation);
                return;
            }
        }
        ReleaseRanges(allocator, &allocation, 1);
        return;
    }
    if (allocation->map_count > 0) {
        allocator.unmap_memory(allocator.device, allocation->memory);
    }
    FreeMemoryObject(allocator, allocation->memory, allocation->size, allocation->heap);
    std::scoped_lock lock{allocator.mutex};
    allocator.spare_allocations.push_back(allocation);
}

[[gnu::always_inline]] inline void FreeAllocation(MemoryAllocator& allocator,
                                                 Allocation* allocation) {
    if (!allocation) {
        return;
    }
    // The common case: an unmapped range of a size class goes to the thread's bin while it has
    // room (only ranges of a block carry a class).
    if (allocation->cache_key != 0 && allocation->map_count == 0) {
        if (ThreadCache* const cache = ThisThreadCache(allocator)) {
            CacheBin& bin = BinOf(*cache, allocation->cache_key);
            if (bin.count < bin.capacity) {
                bin.ranges[bin.count++] = allocation;
                return;
            }
        }
    }
    FreeAllocationSlow(allocator, allocation);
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
    allocator->id = next_allocator_id++;
    allocator->buffer_device_address = info.buffer_device_address;
    allocator->memory_budget = info.memory_budget;
    allocator->use_thread_caches = info.thread_caches;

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
        {
            // The threads' caches hold only ranges of the blocks freed below; their threads drop
            // them as they end.
            std::scoped_lock registry{cache_registry_mutex};
            for (ThreadCache* cache : allocator->thread_caches) {
                cache->allocator = nullptr;
            }
        }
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
    const bool device_address =
        allocator->buffer_device_address &&
        (buffer_info.usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) != 0;
    result = AllocateFor(*allocator, requirements, alloc_info, VK_NULL_HANDLE, *buffer,
                         device_address, Layout::Linear, allocation);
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
    const Layout layout =
        image_info.tiling == VK_IMAGE_TILING_LINEAR ? Layout::Linear : Layout::Optimal;
    result = AllocateFor(*allocator, requirements, alloc_info, *image, VK_NULL_HANDLE, false, layout,
                         allocation);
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
    const u32 count =
        std::min<u32>(allocator->memory_properties.memoryHeapCount, static_cast<u32>(budgets.size()));
    for (u32 heap = 0; heap < count; ++heap) {
        HeapBudget& out = budgets[heap];
        out.allocated_bytes = allocator->heap_bytes[heap].load();
        out.allocation_count = allocator->heap_allocations[heap].load();
        if (allocator->memory_budget) {
            out.budget = driver.heapBudget[heap];
            out.usage = driver.heapUsage[heap];
        } else {
            out.budget = EstimateHeapBudget(allocator->memory_properties.memoryHeaps[heap].size);
            out.usage = out.allocated_bytes;
        }
    }
}

AllocatorStatistics GetStatistics(const MemoryAllocator* allocator) {
    std::scoped_lock lock{allocator->mutex};
    AllocatorStatistics stats{0, allocator->total_allocations.load(), 0,
                              allocator->cached_allocations.load()};
    for (const ThreadCache* cache : allocator->thread_caches) {
        stats.total_allocations += cache->allocations.load(std::memory_order_relaxed);
        stats.thread_cached_allocations += cache->cached_allocations.load(std::memory_order_relaxed);
    }
    for (u32 heap = 0; heap < allocator->memory_properties.memoryHeapCount; ++heap) {
        stats.allocation_count += allocator->heap_allocations[heap].load();
        stats.allocated_bytes += allocator->heap_bytes[heap].load();
    }
    return stats;
}

} // namespace Vulkan
