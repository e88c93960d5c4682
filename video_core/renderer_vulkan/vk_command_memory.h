#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Host memory for what the driver keeps of one command pool's recordings, handed to the pool as
// its allocation callbacks. A driver that keeps recorded commands in host memory allocates a few
// small blocks for each command and frees them all when the command buffer is begun again; the
// process heap serves that pattern slowly, the more so on a thread other than the one that frees
// and with command buffers of different rounds freed in between. Here blocks are kept per size
// class and reused, so that an allocation or a free is a push or pop on the class's stack of free
// blocks. The stacks are arrays rather than lists through the blocks: a block freed long ago
// is no longer in any cache, and a list would make each allocation wait for its line.
//
// A free does not read the block either: the driver frees every block of a recording at once,
// long after it wrote them, and most of them (the arrays a command keeps) it does not read on the
// way. So class blocks carry no header. They lie in one reserved address range cut into runs of
// one class each, and a free finds the class from the block's address in the table of runs, whose
// few lines stay in cache. Blocks the classes do not serve come from the process heap with a
// header in front; any block outside the range is one of those.
//
// Not synchronised: the driver calls a pool's callbacks only from commands that use the pool,
// which the pool's owner already calls one thread at a time.
class CommandMemory {
public:
    // Blocks up to this size come from the size classes; larger ones from the process heap.
    static constexpr std::size_t MaxClassSize = 4096;
    // Size classes are this far apart, and every class block is aligned to it at least. A larger
    // alignment, up to the largest class, is served by the class of the size rounded up to it:
    // the blocks of a class lie at multiples of the class's size from the start of their run.
    static constexpr std::size_t ClassAlignment = 16;
    // Address space reserved for the class blocks and made usable as they need it; once it is
    // used up, further blocks come from the heap.
    static constexpr std::size_t ReservedBytes = std::size_t{1} << 30;

    CommandMemory();
    ~CommandMemory();

    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;

    const vk::AllocationCallbacks* Callbacks() const {
        return &callbacks;
    }

    // The common cases, a free block of the class at hand and a free of a class block, are
    // decided in line: the driver calls these a few times for every command it records.
    void* Allocate(std::size_t size, std::size_t alignment) {
        // The last byte's offset gives the class; an empty block, whose offset wraps round, is
        // left to the general case with the sizes past the classes.
        const std::size_t last = size - 1;
        if (last < MaxClassSize && alignment <= ClassAlignment) [[likely]] {
            FreeStack& stack = free_blocks[last / ClassAlignment];
            if (stack.top != stack.base) [[likely]] {
                return *--stack.top;
            }
        }
        return AllocateSlow(size, alignment);
    }
    // A class's stack has room for every block ever cut for the class, so a free of a class block
    // always has a place to go.
    void Free(void* memory) {
        const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(memory) - range_begin;
        if (offset < ReservedBytes) [[likely]] {
            *free_blocks[run_classes[offset >> RunShift]].top++ = memory;
            return;
        }
        FreeSlow(memory);
    }
    void* Reallocate(void* original, std::size_t size, std::size_t alignment);

    // Bytes made usable in the reserved range so far; never given back before destruction.
    std::size_t SlabBytes() const {
        return reserved ? committed_end - range_begin : 0;
    }
    // Blocks now handed out through the size classes and through the heap.
    std::size_t LiveClassBlocks() const;
    std::size_t LiveHeapBlocks() const {
        return live_heap_blocks;
    }

private:
    static constexpr std::size_t NumClasses = MaxClassSize / ClassAlignment;
    // A run holds the blocks of one class; even the largest class fits several times.
    static constexpr std::size_t RunShift = 16;
    static constexpr std::size_t RunSize = std::size_t{1} << RunShift;
    static constexpr std::size_t NumRuns = ReservedBytes / RunSize;
    // The range is made usable a huge page at a time where the system offers them: the memory
    // grows while the driver has recordings in flight, and mapping it in pages of 4 KiB costs a
    // fault for each.
    static constexpr std::size_t SlabSize = 2 * 1024 * 1024;
    static_assert(NumClasses <= 256, "a run's class is kept in one byte");
    static_assert(MaxClassSize <= RunSize && SlabSize % RunSize == 0 &&
                  ReservedBytes % SlabSize == 0);

    // Two words, so that a class's stack is found with a shift. Its capacity is kept apart, as
    // only the cutting of a new block looks at it.
    struct FreeStack {
        void** top = nullptr;
        void** base = nullptr;
    };
    // The unused rest of a class's newest run.
    struct ClassRun {
        std::uintptr_t cursor = 0;
        std::uintptr_t end = 0;
    };

    void* AllocateSlow(std::size_t size, std::size_t alignment);
    void FreeSlow(void* memory);
    void* NewClassBlock(std::size_t size_class);
    // A new block of the class, or one from the heap once the classes cannot have one.
    void* NewClassBlockOrHeap(std::size_t size_class, std::size_t size, std::size_t alignment);
    // Gives the class a new run; false once the range is used up or no memory is left.
    bool NewRun(std::size_t size_class);
    bool Reserve();
    void* AllocateFromHeap(std::size_t size, std::size_t alignment);
    // Room on the class's stack for one more block than the class has; false when out of memory.
    bool GrowStack(std::size_t size_class);
    // The bytes a block may hold.
    std::size_t Capacity(const void* block) const;

    // Where the reserved range begins. Before the range is reserved, an address that no block
    // can lie at or after within the range's size, so that every block counts as the heap's.
    std::uintptr_t range_begin;
    std::uintptr_t committed_end = 0;
    // The first run no class has yet.
    std::uintptr_t next_run = 0;
    bool reserved = false;
    bool reserve_failed = false;
    std::array<FreeStack, NumClasses> free_blocks{};
    // The class of every run handed out, by the run's place in the range; in the object, so that
    // a free reaches it without loading a pointer first.
    std::array<u8, NumRuns> run_classes{};
    std::array<ClassRun, NumClasses> class_runs{};
    // How many blocks each class has ever cut from its runs, and how many its stack can hold. The
    // blocks handed out are those cut less the free ones: the callbacks keep no count of their
    // own.
    std::array<std::size_t, NumClasses> class_blocks{};
    std::array<std::size_t, NumClasses> stack_capacity{};
    std::size_t live_heap_blocks = 0;
    vk::AllocationCallbacks callbacks;
};

} // namespace Vulkan
