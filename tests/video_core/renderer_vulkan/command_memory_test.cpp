#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_command_memory.h"

namespace Vulkan {
namespace {

bool Aligned(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

// Every block is aligned as asked, does not overlap another live block, and keeps its bytes until
// it is freed, whichever way it was served.
TEST(CommandMemory, BlocksAreAlignedAndKeepTheirBytes) {
    struct Case {
        std::size_t size;
        std::size_t alignment;
        bool from_heap;
    };
    const Case cases[] = {
        {0, 1, false},
        {1, 1, false},
        {8, 8, false},
        {16, 16, false},
        {17, 8, false},
        {CommandMemory::MaxClassSize - 16, 16, false},
        {CommandMemory::MaxClassSize, 16, false},
        {CommandMemory::MaxClassSize + 1, 8, true},
        // Over-aligned: the class of the size rounded up to the alignment, while that is a class.
        {24, 64, false},
        {1, 256, false},
        {100, CommandMemory::MaxClassSize, false},
        {CommandMemory::MaxClassSize - 100, 128, false},
        {CommandMemory::MaxClassSize, CommandMemory::MaxClassSize, false},
        {CommandMemory::MaxClassSize + 1, 64, true},
        {16, 2 * CommandMemory::MaxClassSize, true},
        {100'000, 256, true},
    };
    CommandMemory memory;
    struct Live {
        u8* block;
        std::size_t size;
        u8 fill;
    };
    std::vector<Live> live;
    // Three of each, so that blocks of one class lie side by side.
    for (u32 round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "size " << c.size << " alignment " << c.alignment);
            const std::size_t heap_before = memory.LiveHeapBlocks();
            u8* const block = static_cast<u8*>(memory.Allocate(c.size, c.alignment));
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(Aligned(block, c.alignment));
            EXPECT_EQ(memory.LiveHeapBlocks() - heap_before, c.from_heap ? 1u : 0u);
            const u8 fill = static_cast<u8>(live.size() + 1);
            std::memset(block, fill, c.size);
            live.push_back({block, c.size, fill});
        }
    }
    for (const Live& l : live) {
        for (std::size_t i = 0; i < l.size; ++i) {
            ASSERT_EQ(l.block[i], l.fill) << "block " << static_cast<int>(l.fill) << " byte " << i;
        }
    }
    for (const Live& l : live) {
        memory.Free(l.block);
    }
    memory.Free(nullptr);
    EXPECT_EQ(memory.LiveClassBlocks(), 0u);
    EXPECT_EQ(memory.LiveHeapBlocks(), 0u);
}

// A freed block is handed out again for the next request of its size class, the last freed
// first, and no new memory is mapped while freed blocks serve the requests, empty ones too. The
// blocks of the second class, allocated in between, take runs of their own, so both classes span
// several.
TEST(CommandMemory, FreedBlocksAreReusedByTheirSizeClass) {
    CommandMemory memory;
    std::vector<void*> blocks;
    std::vector<void*> others;
    for (u32 i = 0; i < 3000; ++i) {
        blocks.push_back(memory.Allocate(40, 8));
        others.push_back(memory.Allocate(200, 8));
    }
    for (void* const other : others) {
        memory.Free(other);
    }
    const std::size_t mapped = memory.SlabBytes();
    EXPECT_GT(mapped, 0u);
    const std::set<void*> first_blocks(blocks.begin(), blocks.end());
    EXPECT_EQ(first_blocks.size(), blocks.size());
    for (void* const block : blocks) {
        memory.Free(block);
    }
    // 33 to 48 bytes are one class; 49 bytes another, served from new memory.
    EXPECT_EQ(memory.Allocate(48, 16), blocks.back());
    EXPECT_EQ(memory.Allocate(33, 8), blocks[blocks.size() - 2]);
    void* const other_class = memory.Allocate(49, 8);
    EXPECT_EQ(first_blocks.count(other_class), 0u);
    for (u32 i = 2; i < blocks.size(); ++i) {
        EXPECT_EQ(first_blocks.count(memory.Allocate(40, 8)), 1u) << i;
    }
    for (u32 i = 0; i < others.size(); ++i) {
        EXPECT_EQ(memory.Allocate(193, 16), others[others.size() - 1 - i]) << i;
    }
    EXPECT_EQ(memory.SlabBytes(), mapped);
    EXPECT_EQ(memory.LiveClassBlocks(), blocks.size() + others.size() + 1);

    // Empty blocks are of the smallest class, and taken from its freed blocks like any other.
    std::vector<void*> small;
    for (u32 i = 0; i < 3; ++i) {
        small.push_back(memory.Allocate(16, 16));
    }
    for (void* const block : small) {
        memory.Free(block);
    }
    const std::size_t mapped_small = memory.SlabBytes();
    EXPECT_EQ(memory.Allocate(0, 1), small[2]);
    EXPECT_EQ(memory.Allocate(0, 16), small[1]);
    memory.Free(small[2]);
    EXPECT_EQ(memory.Allocate(1, 1), small[2]);
    EXPECT_EQ(memory.Allocate(0, 8), small[0]);
    EXPECT_EQ(memory.SlabBytes(), mapped_small);
    EXPECT_EQ(memory.LiveClassBlocks(), blocks.size() + others.size() + 4);
}

// Blocks of a class lie back to back, with nothing of the allocator's between them: a free finds
// the class from the address alone, whatever the bytes around the block hold. A block from the
// process heap is told apart by its address and given back to the heap.
TEST(CommandMemory, FreeFindsTheClassFromTheAddress) {
    CommandMemory memory;
    std::vector<u8*> blocks;
    for (u32 i = 0; i < 8; ++i) {
        blocks.push_back(static_cast<u8*>(memory.Allocate(48, 16)));
    }
    for (u32 i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i] - blocks[i - 1], 48) << i;
    }
    for (u8* const block : blocks) {
        std::memset(block, 0xFF, 48);
    }
    u8* const heap = static_cast<u8*>(memory.Allocate(CommandMemory::MaxClassSize * 3, 8));
    std::memset(heap, 0xFF, CommandMemory::MaxClassSize * 3);
    EXPECT_EQ(memory.LiveHeapBlocks(), 1u);
    memory.Free(heap);
    EXPECT_EQ(memory.LiveHeapBlocks(), 0u);
    for (u8* const block : blocks) {
        memory.Free(block);
    }
    EXPECT_EQ(memory.LiveClassBlocks(), 0u);
    for (u32 i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(memory.Allocate(40, 8), blocks[blocks.size() - 1 - i]) << i;
    }
}

// Once the reserved range is used up, the heap serves every class; blocks freed back to a class
// serve it again. The blocks are never written, so the range costs address space, not memory.
TEST(CommandMemory, HeapServesOnceTheRangeIsUsedUp) {
    CommandMemory memory;
    constexpr std::size_t Fitting = CommandMemory::ReservedBytes / CommandMemory::MaxClassSize;
    std::vector<void*> blocks;
    blocks.reserve(Fitting);
    for (std::size_t i = 0; i < Fitting; ++i) {
        blocks.push_back(memory.Allocate(CommandMemory::MaxClassSize, 16));
        ASSERT_NE(blocks.back(), nullptr);
    }
    EXPECT_EQ(memory.LiveClassBlocks(), Fitting);
    EXPECT_EQ(memory.LiveHeapBlocks(), 0u);
    EXPECT_EQ(memory.SlabBytes(), CommandMemory::ReservedBytes);
    void* const large = memory.Allocate(CommandMemory::MaxClassSize, 16);
    void* const small = memory.Allocate(24, 8);
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(memory.LiveHeapBlocks(), 2u);
    std::memset(small, 0x5A, 24);
    memory.Free(large);
    memory.Free(small);
    memory.Free(blocks.back());
    EXPECT_EQ(memory.LiveHeapBlocks(), 0u);
    EXPECT_EQ(memory.Allocate(CommandMemory::MaxClassSize - 1, 8), blocks.back());
    EXPECT_EQ(memory.LiveClassBlocks(), Fitting);
    for (void* const block : blocks) {
        memory.Free(block);
    }
    EXPECT_EQ(memory.LiveClassBlocks(), 0u);
}

// Reallocation keeps the bytes the block held, up to the smaller size, whether it stays in place,
// moves to another class or to or from the heap; no size frees, no block allocates.
TEST(CommandMemory, ReallocationKeepsTheBytes) {
    struct Case {
        std::size_t from;
        std::size_t to;
        std::size_t alignment;
    };
    const Case cases[] = {
        {20, 30, 8},                                 // within its class
        {20, 300, 8},                                // to a larger class
        {300, 20, 8},                                // to a smaller size, kept in place
        {100, CommandMemory::MaxClassSize + 100, 8}, // to the heap
        {CommandMemory::MaxClassSize + 100, 100, 8}, // back from the heap
        {32, 48, 64},                                // to a larger alignment
        {48, 48, 256},                               // same size, larger alignment
        {16, 17, 8},                                 // across a class boundary
        {CommandMemory::MaxClassSize, CommandMemory::MaxClassSize + 1, 8}, // largest class to heap
        {17, 16, 16},                                // smaller, kept in its class
    };
    CommandMemory memory;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " to " << c.to << " at " << c.alignment);
        u8* const block = static_cast<u8*>(memory.Allocate(c.from, 8));
        for (std::size_t i = 0; i < c.from; ++i) {
            block[i] = static_cast<u8>(i * 7 + 1);
        }
        u8* const moved = static_cast<u8*>(memory.Reallocate(block, c.to, c.alignment));
        ASSERT_NE(moved, nullptr);
        EXPECT_TRUE(Aligned(moved, c.alignment));
        for (std::size_t i = 0; i < std::min(c.from, c.to); ++i) {
            ASSERT_EQ(moved[i], static_cast<u8>(i * 7 + 1)) << i;
        }
        std::memset(moved, 0xAB, c.to);
        EXPECT_EQ(memory.LiveClassBlocks() + memory.LiveHeapBlocks(), 1u);
        EXPECT_EQ(memory.Reallocate(moved, 0, 8), nullptr);
        EXPECT_EQ(memory.LiveClassBlocks() + memory.LiveHeapBlocks(), 0u);
    }
    void* const fresh = memory.Reallocate(nullptr, 24, 8);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(memory.LiveClassBlocks(), 1u);
    memory.Free(fresh);
}

// The callbacks handed to the driver reach the same memory.
TEST(CommandMemory, CallbacksServeTheDriver) {
    CommandMemory memory;
    const VkAllocationCallbacks& callbacks = *memory.Callbacks();
    void* const block = callbacks.pfnAllocation(callbacks.pUserData, 64, 8,
                                                VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memory.LiveClassBlocks(), 1u);
    void* const grown = callbacks.pfnReallocation(callbacks.pUserData, block, 8192, 16,
                                                  VK_SYSTEM_ALLOCATION_SCOPE_COMMAND);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(memory.LiveClassBlocks(), 0u);
    EXPECT_EQ(memory.LiveHeapBlocks(), 1u);
    callbacks.pfnFree(callbacks.pUserData, grown);
    EXPECT_EQ(memory.LiveHeapBlocks(), 0u);
}

} // namespace
} // namespace Vulkan
