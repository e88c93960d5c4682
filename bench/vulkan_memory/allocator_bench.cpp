// Create and destroy of a small buffer through the memory allocator, as a ratio against the same
// buffer with a device memory object of its own. Run on any Vulkan device; with the software
// device set VK_ICD_FILENAMES to its manifest.

#include <chrono>
#include <cstdio>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 Rounds = 20000;
constexpr VkDeviceSize BufferBytes = 256;

double NsPerRound(Clock::duration d) {
    return std::chrono::duration<double, std::nano>(d).count() / Rounds;
}

} // namespace

int main() {
    using namespace Vulkan;
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    const vk::Device device = instance.GetDevice();
    const vk::BufferCreateInfo buffer_info{{}, BufferBytes, vk::BufferUsageFlagBits::eTransferSrc};

    // Baseline: a memory object of its own for every buffer.
    u32 type = 0;
    {
        auto [result, probe] = device.createBuffer(buffer_info);
        if (result != vk::Result::eSuccess) {
            std::fprintf(stderr, "buffer creation failed\n");
            return 1;
        }
        const u32 bits = device.getBufferMemoryRequirements(probe).memoryTypeBits;
        while (!(bits & (1u << type))) {
            ++type;
        }
        device.destroyBuffer(probe);
    }
    const auto dedicated_round = [&] {
        auto [result, buffer] = device.createBuffer(buffer_info);
        const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer);
        const vk::MemoryDedicatedAllocateInfo dedicated{{}, buffer};
        auto [memory_result, memory] =
            device.allocateMemory(vk::MemoryAllocateInfo{requirements.size, type, &dedicated});
        (void)device.bindBufferMemory(buffer, memory, 0);
        device.destroyBuffer(buffer);
        device.freeMemory(memory);
        return result == vk::Result::eSuccess && memory_result == vk::Result::eSuccess;
    };
    // The buffer alone, without memory: the driver's share that both variants pay.
    const auto buffer_round = [&] {
        auto [result, buffer] = device.createBuffer(buffer_info);
        (void)device.getBufferMemoryRequirements(buffer);
        device.destroyBuffer(buffer);
        return result == vk::Result::eSuccess;
    };
    const VkBufferCreateInfo raw_info = buffer_info;
    const auto allocator_round = [&] {
        VkBuffer buffer = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        const VkResult result =
            CreateBuffer(instance.GetAllocator(), raw_info, {}, &buffer, &allocation, nullptr);
        DestroyBuffer(instance.GetAllocator(), buffer, allocation);
        return result == VK_SUCCESS;
    };
    // A first pass of each warms the driver and the allocator's block.
    bool ok = dedicated_round() && allocator_round();
    auto start = Clock::now();
    for (u32 i = 0; i < Rounds && ok; ++i) {
        ok = dedicated_round();
    }
    const double dedicated_ns = NsPerRound(Clock::now() - start);
    start = Clock::now();
    for (u32 i = 0; i < Rounds && ok; ++i) {
        ok = allocator_round();
    }
    const double allocator_ns = NsPerRound(Clock::now() - start);
    start = Clock::now();
    for (u32 i = 0; i < Rounds && ok; ++i) {
        ok = buffer_round();
    }
    const double buffer_ns = NsPerRound(Clock::now() - start);
    if (!ok) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    std::printf("device: %s\n", instance.GetModelName().c_str());
    std::printf("create+destroy ns of a %llu-byte buffer: own memory object %.0f | allocator %.0f "
                "(x%.2f)\n",
                static_cast<unsigned long long>(BufferBytes), dedicated_ns, allocator_ns,
                allocator_ns / dedicated_ns);
    // The memory part alone: each variant less the buffer's own creation.
    std::printf("memory part ns: own memory object %.0f | allocator %.0f (x%.2f)\n",
                dedicated_ns - buffer_ns, allocator_ns - buffer_ns,
                (allocator_ns - buffer_ns) / (dedicated_ns - buffer_ns));
    return 0;
}
