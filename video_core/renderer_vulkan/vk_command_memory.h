#pragma once

#include <array>
#include <cstddef>
#include <vector>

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
// Not synchronised: the driver calls a pool's callbacks only from commands that use the pool,
// which the pool's owner already calls one thread at a time.
class CommandMemory {
public:
    // Blocks up to this size come from the size classes; larger ones from the process heap.
    static constexpr std::size_t MaxClassSize = 4096;
    // Every block of a size class starts at this alignment; larger alignments take the heap too.
    static constexpr std::size_t ClassAlignment = 16;

    CommandMemory();
    ~CommandMemory();

    CommandMemory(const CommandMemory&) = delete;
    CommandMemory& operator=(const CommandMemory&) = delete;

    const vk::AllocationCallbacks* Callbacks() const {
        return &callbacks;
    }

    void* Allocate(std::size_t size, std::size_t alignment);
    void* Reallocate(void* original, std::size_t size, std::size_t alignment);
    void Free(void* memory);

    // Bytes mapped for the size classes so far; never given back before destruction.
    std::size_t SlabBytes() const {
        return slabs.size() * SlabSize;
    }
    // Blocks now handed out through the size classes and through the heap.
    std::size_t LiveClassBlocks() const {
        return live_class_blocks;
    }
    std::size_t LiveHeapBlocks() const {
        return live_heap_blocks;
    }

private:
    static constexpr std::size_t NumClasses = MaxClassSize / ClassAlignment;
    // One huge page where the system offers them: the memory grows while the driver has
    // recordings in flight, and mapping it in pages of 4 KiB costs a fault for each.
    static constexpr std::size_t SlabSize = 2 * 1024 * 1024;

    void* AllocateFromHeap(std::size_t size, std::size_t alignment);
    void* NewClassBlock(std::size_t size_class);

    std::array<std::vector<void*>, NumClasses> free_blocks;
    // The unused rest of the newest slab.
    u8* slab_cursor = nullptr;
    u8* slab_end = nullptr;
    std::vector<void*> slabs;
    std::size_t live_class_blocks = 0;
    std::size_t live_heap_blocks = 0;
    vk::AllocationCallbacks callbacks;
};

} // namespace Vulkan
