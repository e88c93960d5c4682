/*
 * Gives the scheduling tests host-readable GPU buffers and a fixture that prepares the tuning
 * switches and timeline semaphores. A test records transfers into a buffer's handle, makes the
 * writes visible to the host with a barrier, waits for the GPU, and only then reads the mapped
 * memory. The switches are shared state that outlives a fixture, so they are set before the test
 * body creates a scheduler and reset after it.
 */
#pragma once

#include <cstring>
#include <span>

#include "common/perf.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "test_device.h"

namespace Vulkan::Test {

// A host-visible buffer for transfers that the test reads back.
class HostBuffer {
public:
    HostBuffer(Instance& instance, VkDeviceSize size_,
               VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                          VK_BUFFER_USAGE_TRANSFER_DST_BIT)
        : allocator{instance.GetAllocator()}, size{size_} {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = usage;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        AllocationInfo allocation_info{};
        const VkResult result = CreateBuffer(allocator, info, {MemoryUsage::Download, true},
                                             &buffer, &allocation, &allocation_info);
        EXPECT_EQ(result, VK_SUCCESS);
        mapped = static_cast<u8*>(allocation_info.mapped_data);
        // Words no command writes must read as 0; the stream order test, for one, expects the 0
        // its first copy takes from word 0.
        std::memset(mapped, 0, size);
        FlushAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
    ~HostBuffer() {
        DestroyBuffer(allocator, buffer, allocation);
    }
    // A copy would destroy the same buffer and allocation a second time.
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    vk::Buffer Handle() const {
        return buffer;
    }
    void Write(const void* bytes, VkDeviceSize count) {
        std::memcpy(mapped, bytes, count);
        FlushAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
    // The span views the mapping itself, so it must not outlive the buffer. A partial last element
    // is dropped: 4096 bytes give 1024 u32 values.
    template <typename T>
    std::span<const T> Read() {
        InvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
        return {reinterpret_cast<const T*>(mapped), size / sizeof(T)};
    }

private:
    MemoryAllocator* allocator;
    VkDeviceSize size;
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    u8* mapped = nullptr;
};

// Device tests of the scheduling layer; they turn on the tuning switches the library turns on.
class SchedTest : public VulkanTest {
protected:
    void SetUp() override {
        VulkanTest::SetUp();
        auto& tuning = Common::Perf::GetTuning();
        tuning.threaded_recording = true;
        tuning.skip_redundant_binds = true;
        tuning.recorder_spin_us = 20;
        tuning.command_pool_memory = true;
    }
    void TearDown() override {
        auto& tuning = Common::Perf::GetTuning();
        tuning.threaded_recording = false;
        tuning.skip_redundant_binds = false;
        tuning.recorder_spin_us = 0;
        tuning.command_pool_memory = false;
        VulkanTest::TearDown();
    }

    // A timeline semaphore the test signals from the host, to hold the GPU at a wait.
    vk::UniqueSemaphore MakeGate() {
        // The counter starts at 0, so a wait for 1 or more blocks until Signal reaches it.
        const vk::StructureChain<vk::SemaphoreCreateInfo, vk::SemaphoreTypeCreateInfo> info{
            {}, vk::SemaphoreTypeCreateInfo{vk::SemaphoreType::eTimeline, 0}};
        auto [result, semaphore] = device().createSemaphoreUnique(info.get());
        EXPECT_EQ(result, vk::Result::eSuccess);
        // A structured binding is not moved implicitly on return, and a unique handle cannot be
        // copied.
        return std::move(semaphore);
    }
    // Vulkan requires value to be greater than the semaphore's current one.
    void Signal(vk::Semaphore semaphore, u64 value) {
        EXPECT_EQ(device().signalSemaphore({semaphore, value}), vk::Result::eSuccess);
    }
};

} // namespace Vulkan::Test
