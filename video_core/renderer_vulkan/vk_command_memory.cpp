#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_command_memory.h"

namespace Vulkan {

namespace {

// Lies just before every block from the process heap and tells how to give it back.
struct HeapHeader {
    // How far the block lies past the start of its heap allocation.
    u64 offset;
    // The size asked for.
    u64 size;
};
static_assert(sizeof(HeapHeader) == CommandMemory::ClassAlignment);

HeapHeader* HeaderOf(void* block) {
    return static_cast<HeapHeader*>(block) - 1;
}

std::size_t ClassOf(std::size_t size) {
    return size == 0 ? 0 : (size - 1) / CommandMemory::ClassAlignment;
}

std::size_t ClassCapacity(std::size_t size_class) {
    return (size_class + 1) * CommandMemory::ClassAlignment;
}

// No address a block of the range can have: the top of the address space belongs to the kernel,
// and a null pointer lies just past the range's size from it.
constexpr std::uintptr_t NoRange = ~std::uintptr_t{0} - CommandMemory::ReservedBytes + 1;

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

} // namespace

CommandMemory::CommandMemory() : range_begin{NoRange} {
    callbacks.pUserData = this;
    callbacks.pfnAllocation = AllocateCallback;
    callbacks.pfnReallocation = ReallocateCallback;
    callbacks.pfnFree = FreeCallback;
}

CommandMemory::~CommandMemory() {
    if (reserved) {
        munmap(reinterpret_cast<void*>(range_begin), ReservedBytes);
    }
    for (const FreeStack& stack : free_blocks) {
        delete[] stack.base;
    }
}

void* CommandMemory::AllocateSlow(std::size_t size, std::size_t alignment) {
    std::size_t size_class;
    if (size <= MaxClassSize && alignment <= ClassAlignment) {
        size_class = ClassOf(size);
        // The in-line case has looked at this class's free blocks unless the block is empty.
        if (size != 0) {
            return NewClassBlockOrHeap(size_class, size, alignment);
        }
    } else {
        // An alignment is a power of two; a class whose size is a multiple of it serves it.
        const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) &
                                    ~(alignment - 1);
        if (size > MaxClassSize || alignment > MaxClassSize || rounded > MaxClassSize) {
            return AllocateFromHeap(size, alignment);
        }
        size_class = ClassOf(rounded);
    }
    FreeStack& stack = free_blocks[size_class];
    if (stack.top != stack.base) {
        return *--stack.top;
    }
    return NewClassBlockOrHeap(size_class, size, alignment);
}

void* CommandMemory::NewClassBlockOrHeap(std::size_t size_class, std::size_t size,
                                         std::size_t alignment) {
    if (void* const block = NewClassBlock(size_class)) {
        return block;
    }
    // The range is used up or could not be had: the heap serves what the classes cannot.
    return AllocateFromHeap(size, alignment);
}

void* CommandMemory::NewClassBlock(std::size_t size_class) {
    // The stack makes room for the block before it is cut, so that its free cannot find it full.
    if (class_blocks[size_class] == stack_capacity[size_class] && !GrowStack(size_class)) {
        return nullptr;
    }
    const std::size_t capacity = ClassCapacity(size_class);
    ClassRun& run = class_runs[size_class];
    if (run.end - run.cursor < capacity && !NewRun(size_class)) {
        return nullptr;
    }
    void* const block = reinterpret_cast<void*>(run.cursor);
    run.cursor += capacity;
    ++class_blocks[size_class];
    return block;
}

bool CommandMemory::NewRun(std::size_t size_class) {
    if (!reserved && !Reserve()) {
        return false;
    }
    if (next_run == range_begin + ReservedBytes) {
        return false;
    }
    if (next_run == committed_end) {
        void* const slab = reinterpret_cast<void*>(committed_end);
        if (mprotect(slab, SlabSize, PROT_READ | PROT_WRITE) != 0) {
            return false;
        }
        // Only advice: without huge pages the slab is mapped page by page as usual.
        madvise(slab, SlabSize, MADV_HUGEPAGE);
        committed_end += SlabSize;
    }
    // The rest of the class's old run, smaller than one of its blocks, stays unused.
    run_classes[(next_run - range_begin) >> RunShift] = static_cast<u8>(size_class);
    class_runs[size_class] = {next_run, next_run + RunSize};
    next_run += RunSize;
    return true;
}

bool CommandMemory::Reserve() {
    if (reserve_failed) {
        return false;
    }
    // Address space only, a slab larger than the range and then cut to a slab-aligned piece, so
    // that every slab can be one huge page. Its pages count as used once their slab is usable.
    const std::size_t length = ReservedBytes + SlabSize;
    void* const mapped =
        mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        reserve_failed = true;
        return false;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t begin = (start + SlabSize - 1) & ~(std::uintptr_t{SlabSize} - 1);
    if (begin != start) {
        munmap(mapped, begin - start);
    }
    const std::uintptr_t end = begin + ReservedBytes;
    if (end != start + length) {
        munmap(reinterpret_cast<void*>(end), start + length - end);
    }
    range_begin = begin;
    committed_end = next_run = begin;
    reserved = true;
    return true;
}

void* CommandMemory::AllocateFromHeap(std::size_t size, std::size_t alignment) {
    alignment = std::max(alignment, ClassAlignment);
    // Room for the header in front of the block and for moving the block to its alignment.
    u8* const base = static_cast<u8*>(std::malloc(size + sizeof(HeapHeader) + alignment));
    if (base == nullptr) {
        return nullptr;
    }
    const auto first = reinterpret_cast<std::uintptr_t>(base) + sizeof(HeapHeader);
    const std::uintptr_t aligned = (first + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    void* const block = reinterpret_cast<void*>(aligned);
    HeapHeader* const header = HeaderOf(block);
    header->offset = aligned - reinterpret_cast<std::uintptr_t>(base);
    header->size = size;
    ++live_heap_blocks;
    return block;
}

void CommandMemory::FreeSlow(void* memory) {
    if (memory == nullptr) {
        return;
    }
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(memory) - range_begin;
    if (offset >= ReservedBytes) {
        --live_heap_blocks;
        std::free(static_cast<u8*>(memory) - HeaderOf(memory)->offset);
        return;
    }
    ASSERT_MSG(memory < reinterpret_cast<void*>(next_run), "Freeing a block that is not the pool's");
    *free_blocks[run_classes[offset >> RunShift]].top++ = memory;
}

std::size_t CommandMemory::LiveClassBlocks() const {
    std::size_t live = 0;
    for (std::size_t size_class = 0; size_class < NumClasses; ++size_class) {
        const FreeStack& stack = free_blocks[size_class];
        live += class_blocks[size_class] - static_cast<std::size_t>(stack.top - stack.base);
    }
    return live;
}

bool CommandMemory::GrowStack(std::size_t size_class) {
    FreeStack& stack = free_blocks[size_class];
    const std::size_t size = stack.top - stack.base;
    const std::size_t capacity = std::max<std::size_t>(64, 2 * stack_capacity[size_class]);
    void** const grown = new (std::nothrow) void*[capacity];
    if (grown == nullptr) {
        return false;
    }
    std::copy(stack.base, stack.top, grown);
    delete[] stack.base;
    stack = {grown + size, grown};
    stack_capacity[size_class] = capacity;
    return true;
}

std::size_t CommandMemory::Capacity(const void* block) const {
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(block) - range_begin;
    if (offset < ReservedBytes) {
        return ClassCapacity(run_classes[offset >> RunShift]);
    }
    return HeaderOf(const_cast<void*>(block))->size;
}

void* CommandMemory::Reallocate(void* original, std::size_t size, std::size_t alignment) {
    if (original == nullptr) {
        return Allocate(size, alignment);
    }
    if (size == 0) {
        Free(original);
        return nullptr;
    }
    const std::size_t old_size = Capacity(original);
    const bool in_range = reinterpret_cast<std::uintptr_t>(original) - range_begin < ReservedBytes;
    const bool aligned = reinterpret_cast<std::uintptr_t>(original) % alignment == 0;
    if (in_range && aligned && size <= old_size) {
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

} // namespace Vulkan
