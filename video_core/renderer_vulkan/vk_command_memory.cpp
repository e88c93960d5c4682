#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_command_memory.h"

namespace Vulkan {

namespace {

// Lies just before every block handed out and tells how to take it back.
struct BlockHeader {
    // The size class, or HeapClass for a block from the process heap.
    u32 size_class;
    // For a heap block: how far the block lies past the start of its heap allocation.
    u32 heap_offset;
    // For a heap block: the size asked for.
    u64 heap_size;
};
static_assert(sizeof(BlockHeader) == CommandMemory::ClassAlignment);

constexpr u32 HeapClass = ~u32{0};

BlockHeader* HeaderOf(void* block) {
    return static_cast<BlockHeader*>(block) - 1;
}

std::size_t ClassOf(std::size_t size) {
    return size == 0 ? 0 : (size - 1) / CommandMemory::ClassAlignment;
}

std::size_t ClassCapacity(std::size_t size_class) {
    return (size_class + 1) * CommandMemory::ClassAlignment;
}

VKAPI_ATTR void* VKAPI_CALL AllocateCallback(void* user, std::size_t size, std::size_t alignment,
                                             VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(user)->Allocate(size, alignment);
}

VKAPI_ATTR void* VKAPI_CALL ReallocateCallback(void* user, void* original, std::size_t size,
                                               std::size_t alignment, VkSystemAllocationScope) {
    return static_cast<CommandMemory*>(user)->Reallocate(original, size, alignment);
}

VKAPI_ATTR void VKAPI_CALL FreeCallback(void* user, void* memory) {
    static_cast<CommandMemory*>(user)->Free(memory);
}

// A slab at its own size's alignment, so that it can be one huge page. Null when out of memory.
void* MapSlab(std::size_t size) {
    // Mapped twice as large, then cut to an aligned piece.
    u8* const mapped = static_cast<u8*>(
        mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (mapped == MAP_FAILED) {
        return nullptr;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(mapped);
    u8* const slab = reinterpret_cast<u8*>((address + size - 1) & ~(std::uintptr_t{size} - 1));
    if (slab != mapped) {
        munmap(mapped, slab - mapped);
    }
    munmap(slab + size, mapped + 2 * size - (slab + size));
    // Only advice: without huge pages the slab is mapped page by page as usual.
    madvise(slab, size, MADV_HUGEPAGE);
    return slab;
}

} // namespace

CommandMemory::CommandMemory() {
    callbacks.pUserData = this;
    callbacks.pfnAllocation = AllocateCallback;
    callbacks.pfnReallocation = ReallocateCallback;
    callbacks.pfnFree = FreeCallback;
}

CommandMemory::~CommandMemory() {
    for (void* const slab : slabs) {
        munmap(slab, SlabSize);
    }
}

void* CommandMemory::Allocate(std::size_t size, std::size_t alignment) {
    if (size > MaxClassSize || alignment > ClassAlignment) [[unlikely]] {
        return AllocateFromHeap(size, alignment);
    }
    const std::size_t size_class = ClassOf(size);
    std::vector<void*>& free = free_blocks[size_class];
    if (!free.empty()) [[likely]] {
        void* const block = free.back();
        free.pop_back();
        ++live_class_blocks;
        return block;
    }
    return NewClassBlock(size_class);
}

void* CommandMemory::NewClassBlock(std::size_t size_class) {
    const std::size_t slot = sizeof(BlockHeader) + ClassCapacity(size_class);
    if (static_cast<std::size_t>(slab_end - slab_cursor) < slot) {
        // The rest of the old slab is left unused: it is smaller than this block.
        void* const slab = MapSlab(SlabSize);
        if (slab == nullptr) {
            return nullptr;
        }
        slabs.push_back(slab);
        slab_cursor = static_cast<u8*>(slab);
        slab_end = slab_cursor + SlabSize;
    }
    auto* const header = reinterpret_cast<BlockHeader*>(slab_cursor);
    slab_cursor += slot;
    header->size_class = static_cast<u32>(size_class);
    ++live_class_blocks;
    return header + 1;
}

void* CommandMemory::AllocateFromHeap(std::size_t size, std::size_t alignment) {
    alignment = std::max(alignment, ClassAlignment);
    // Room for the header in front of the block and for moving the block to its alignment.
    u8* const base = static_cast<u8*>(std::malloc(size + sizeof(BlockHeader) + alignment));
    if (base == nullptr) {
        return nullptr;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(base) + sizeof(BlockHeader);
    const std::uintptr_t aligned = (first + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    void* const block = reinterpret_cast<void*>(aligned);
    BlockHeader* const header = HeaderOf(block);
    header->size_class = HeapClass;
    header->heap_offset = static_cast<u32>(aligned - reinterpret_cast<std::uintptr_t>(base));
    header->heap_size = size;
    ++live_heap_blocks;
    return block;
}

void* CommandMemory::Reallocate(void* original, std::size_t size, std::size_t alignment) {
    if (original == nullptr) {
        return Allocate(size, alignment);
    }
    if (size == 0) {
        Free(original);
        return nullptr;
    }
    const BlockHeader* const header = HeaderOf(original);
    const bool from_heap = header->size_class == HeapClass;
    const std::size_t old_size =
        from_heap ? header->heap_size : ClassCapacity(header->size_class);
    const bool aligned = reinterpret_cast<std::uintptr_t>(original) % alignment == 0;
    if (!from_heap && aligned && size <= old_size) {
        return original;
    }
    void* const moved = Allocate(size, alignment);
    if (moved == nullptr) {
        // The original stays valid, as the callback's contract wants.
        return nullptr;
    }
    std::memcpy(moved, original, std::min(old_size, size));
    Free(original);
    return moved;
}

void CommandMemory::Free(void* memory) {
    if (memory == nullptr) {
        return;
    }
    BlockHeader* const header = HeaderOf(memory);
    if (header->size_class == HeapClass) [[unlikely]] {
        --live_heap_blocks;
        std::free(reinterpret_cast<u8*>(memory) - header->heap_offset);
        return;
    }
    ASSERT_MSG(header->size_class < NumClasses, "Freeing a block that is not the pool's");
    --live_class_blocks;
    free_blocks[header->size_class].push_back(memory);
}

} // namespace Vulkan
