/*
 * Creates buffers and images through the allocator of the test instance, uses their memory, and
 * destroys them again. Results are judged by the returned handles and allocation info, by bytes
 * written through mappings, and by the allocator's counters. Those counters may already hold
 * earlier work, so growth is measured against a snapshot taken at the start of a test. Two
 * counters matter: one follows the device memory objects that exist now, the other the allocations
 * made so far, which destroying does not lower.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "allocator_create_infos.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

using MemoryAllocatorTest = VulkanTest;

TEST_F(MemoryAllocatorTest, BuffersOfEachUsageAreMappedFlushedAndFreed) {
    MemoryAllocator* allocator = instance().GetAllocator();
    const AllocatorStatistics before = GetStatistics(allocator);
    struct Case {
        MemoryUsage usage;
        bool mapped;
        VkBufferUsageFlags buffer_usage;
    };
    // Upload appears twice: once mapped for its whole life, and once with no pointer until
    // MapMemory is called.
    const std::vector<Case> cases{
        {MemoryUsage::DeviceLocal, false,
         VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT},
        {MemoryUsage::Upload, true, VK_BUFFER_USAGE_TRANSFER_SRC_BIT},
        {MemoryUsage::Download, true, VK_BUFFER_USAGE_TRANSFER_DST_BIT},
        {MemoryUsage::Upload, false, VK_BUFFER_USAGE_TRANSFER_SRC_BIT},
    };
    for (const auto& c : cases) {
        VkBuffer buffer = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        AllocationInfo info{};
        ASSERT_EQ(CreateBuffer(allocator, BufferInfo(1000, c.buffer_usage), {c.usage, c.mapped},
                               &buffer, &allocation, &info),
                  VK_SUCCESS);
        EXPECT_NE(buffer, VK_NULL_HANDLE);
        // The size is what the driver requires for the buffer, which may be rounded up: with a
        // granularity of 256, 1000 bytes become 1024.
        EXPECT_GE(info.size, 1000u);
        const VkMemoryPropertyFlags flags = GetMemoryTypeProperties(allocator, info.memory_type);
        if (c.usage != MemoryUsage::DeviceLocal) {
            EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
        } else {
            EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        }
        EXPECT_EQ(info.mapped_data != nullptr, c.mapped);

        // The memory type decides here, not the usage, because device-local memory can be
        // host-visible as well, as on integrated GPUs.
        if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            void* data = nullptr;
            ASSERT_EQ(MapMemory(allocator, allocation, &data), VK_SUCCESS);
            ASSERT_NE(data, nullptr);
            if (c.mapped) {
                // Mapping an allocation that is already persistently mapped must give the same
                // pointer, not a second view.
                EXPECT_EQ(data, info.mapped_data);
            }
            std::memset(data, 0x5a, 1000);
            // Vulkan wants flush ranges in multiples of nonCoherentAtomSize. Offset 10 is no
            // multiple of an atom of 4 or more, so the allocator has to accept ranges that callers
            // did not align.
            EXPECT_EQ(FlushAllocation(allocator, allocation, 10, 100), VK_SUCCESS);
            EXPECT_EQ(InvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
            EXPECT_EQ(static_cast<u8*>(data)[999], 0x5a);
            UnmapMemory(allocator, allocation);
            // A persistent map outlives the extra map and unmap.
            EXPECT_EQ(GetAllocationInfo(allocation).mapped_data, c.mapped ? data : nullptr);
        }
        DestroyBuffer(allocator, buffer, allocation);
    }
    const AllocatorStatistics after = GetStatistics(allocator);
    // Small buffers share blocks; at most one emptied block per memory type stays for reuse.
    EXPECT_LE(after.allocation_count, before.allocation_count + cases.size());
    // All four buffers are destroyed by now, yet this counter has still grown by exactly four.
    EXPECT_EQ(after.total_allocations - before.total_allocations, cases.size());
}

TEST_F(MemoryAllocatorTest, DeviceAddressBuffersGetAnAddress) {
    MemoryAllocator* allocator = instance().GetAllocator();
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    ASSERT_EQ(CreateBuffer(allocator,
                           BufferInfo(256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                                               VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT),
                           {}, &buffer, &allocation, nullptr),
              VK_SUCCESS);
    const vk::BufferDeviceAddressInfo address_info{vk::Buffer{buffer}};
    // Vulkan gives an address only for a buffer bound to memory that was itself allocated with the
    // device address flag, so this also covers how the allocator made the memory.
    EXPECT_NE(device().getBufferAddress(address_info), 0u);
    DestroyBuffer(allocator, buffer, allocation);
}

TEST_F(MemoryAllocatorTest, ImagesOfEachUsage) {
    MemoryAllocator* allocator = instance().GetAllocator();
    for (const MemoryUsage usage : {MemoryUsage::DeviceLocal, MemoryUsage::Upload}) {
        // Host-visible images are read by the CPU, which needs a linear layout.
        const VkImageCreateInfo info = ImageInfo(
            {64, 32, 1}, usage == MemoryUsage::Upload ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL,
            VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        VkImage image = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        AllocationInfo allocation_info{};
        ASSERT_EQ(CreateImage(allocator, info, {usage, usage == MemoryUsage::Upload}, &image,
                              &allocation, &allocation_info),
                  VK_SUCCESS);
        // At four bytes per texel this is 64 * 32 * 4 = 8192 bytes. It is a lower bound, since row
        // pitch and alignment can add to it.
        EXPECT_GE(allocation_info.size, 64u * 32u * 4u);
        if (usage == MemoryUsage::Upload) {
            ASSERT_NE(allocation_info.mapped_data, nullptr);
            std::memset(allocation_info.mapped_data, 0xff, 64);
            EXPECT_EQ(FlushAllocation(allocator, allocation, 0, 64), VK_SUCCESS);
        }
        DestroyImage(allocator, image, allocation);
    }
}

TEST_F(MemoryAllocatorTest, OverBudgetRequestFailsCleanly) {
    MemoryAllocator* allocator = instance().GetAllocator();
    const AllocatorStatistics before = GetStatistics(allocator);
    // One entry per memory heap, in the number the device reports.
    std::vector<HeapBudget> budgets(instance().GetMemoryProperties().memoryHeapCount);
    GetHeapBudgets(allocator, budgets);
    VkDeviceSize largest_budget = 0;
    for (const auto& heap : budgets) {
        EXPECT_LE(heap.usage, heap.budget);
        largest_budget = std::max(largest_budget, heap.budget);
    }
    ASSERT_GT(largest_budget, 0u);

    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    // The last member turns on the budget check, which both requests below go through.
    AllocationCreateInfo within{MemoryUsage::DeviceLocal, false, true};
    EXPECT_EQ(CreateBuffer(allocator,
                           BufferInfo(largest_budget + 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT),
                           within, &buffer, &allocation, nullptr),
              VK_ERROR_OUT_OF_DEVICE_MEMORY);
    // A failed request leaves both handles null and, as checked next, neither counter changed.
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(allocation, nullptr);
    const AllocatorStatistics after = GetStatistics(allocator);
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.total_allocations, before.total_allocations);

    // The same budget check lets a small request through.
    ASSERT_EQ(CreateBuffer(allocator, BufferInfo(4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT), within,
                           &buffer, &allocation, nullptr),
              VK_SUCCESS);
    GetHeapBudgets(allocator, budgets);
    u64 counted = 0;
    for (const auto& heap : budgets) {
        counted += heap.allocation_count;
    }
    // A memory object belongs to exactly one heap, so the counts per heap add up to the total.
    EXPECT_EQ(counted, GetStatistics(allocator).allocation_count);
    EXPECT_LE(counted, before.allocation_count + 1);
    DestroyBuffer(allocator, buffer, allocation);
}

// Ten thousand small buffers and images share a few device memory objects; every mapped one
// keeps bytes of its own, and the ranges freed are taken again before any new object is made.
TEST_F(MemoryAllocatorTest, SmallResourcesShareBlocksAndReuseFreedRanges) {
    MemoryAllocator* allocator = instance().GetAllocator();
    const u64 objects_before = GetStatistics(allocator).allocation_count;
    // Just one of buffer and image is set, and destroy picks its call by that.
    struct Made {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkImage image = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        AllocationInfo info{};
    };
    const VkImageCreateInfo image_info =
        ImageInfo({16, 16, 1}, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_SAMPLED_BIT);
    // The result depends on i alone, so making the same index again asks for the same kind and
    // size. For example, 12 gives a mapped upload buffer of 192 + 5 * 16 = 272 bytes, 13 a
    // device-local one of 288 bytes, and 14 an image.
    const auto make = [&](size_t i) {
        Made made;
        if (i % 5 == 4) {
            EXPECT_EQ(CreateImage(allocator, image_info, {}, &made.image, &made.allocation, &made.info),
                      VK_SUCCESS);
        } else {
            // Every other buffer is a mapped upload buffer.
            const bool mapped = i % 2 == 0;
            EXPECT_EQ(CreateBuffer(allocator,
                                   BufferInfo(192 + (i % 7) * 16, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
                                   {mapped ? MemoryUsage::Upload : MemoryUsage::DeviceLocal, mapped},
                                   &made.buffer, &made.allocation, &made.info),
                      VK_SUCCESS);
        }
        return made;
    };
    const auto destroy = [&](Made& made) {
        if (made.image != VK_NULL_HANDLE) {
            DestroyImage(allocator, made.image, made.allocation);
        } else {
            DestroyBuffer(allocator, made.buffer, made.allocation);
        }
        // Clears the handles, so the entry can be filled again without keeping stale ones.
        made = {};
    };
    constexpr size_t Count = 10'000;
    std::vector<Made> all;
    for (size_t i = 0; i < Count; ++i) {
        all.push_back(make(i));
    }
    const u64 objects = GetStatistics(allocator).allocation_count - objects_before;
    EXPECT_LE(objects, 24u);

    // Each mapped buffer holds its own index in every word; flushing one never disturbs another.
    for (size_t i = 0; i < Count; ++i) {
        // Images and device-local buffers have no mapped pointer and are skipped. The fill covers
        // the whole reported size, including what the driver added, so an overlap in the padding
        // shows too.
        if (auto* words = static_cast<u32*>(all[i].info.mapped_data)) {
            std::fill(words, words + all[i].info.size / 4, static_cast<u32>(i));
            EXPECT_EQ(FlushAllocation(allocator, all[i].allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
        }
    }
    // Reading starts only after every buffer has been written; checking each one right after its
    // fill would miss a later buffer overwriting an earlier one.
    for (size_t i = 0; i < Count; ++i) {
        if (const auto* words = static_cast<const u32*>(all[i].info.mapped_data)) {
            ASSERT_EQ(InvalidateAllocation(allocator, all[i].allocation, 0, VK_WHOLE_SIZE), VK_SUCCESS);
            for (size_t w = 0; w < all[i].info.size / 4; ++w) {
                ASSERT_EQ(words[w], static_cast<u32>(i)) << "buffer " << i << " word " << w;
            }
        }
    }

    // Half of them freed and made again: the freed ranges are taken, no new memory object.
    for (size_t i = 0; i < Count; i += 2) {
        destroy(all[i]);
    }
    for (size_t i = 0; i < Count; i += 2) {
        all[i] = make(i);
    }
    EXPECT_EQ(GetStatistics(allocator).allocation_count - objects_before, objects);
    for (auto& made : all) {
        destroy(made);
    }
    // Not expected to return to zero, because an emptied block can stay for reuse.
    EXPECT_LE(GetStatistics(allocator).allocation_count - objects_before, objects);
}

} // namespace
} // namespace Vulkan::Test
