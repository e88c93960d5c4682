// Create and destroy of a small buffer through the memory allocator, against two baselines on the
// same device: the floor that any allocator pays (create the buffer, query its requirements, bind
// it into a memory object that already exists, destroy it), and the same buffer with a device
// memory object of its own. The sides run in alternating blocks and each keeps its fastest block.
// Run on any Vulkan device; with the software device set VK_ICD_FILENAMES to its manifest.

#include <cstdio>

#include "alternate.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "report.h"

namespace {

constexpr u32 Blocks = 60;
constexpr u32 RoundsPerBlock = 2000;
constexpr VkDeviceSize BufferBytes = 256;
constexpr VkDeviceSize FloorMemoryBytes = VkDeviceSize{32} << 20;

} // namespace

int main() {
    using namespace Vulkan;
    Instance instance{Frontend::WindowSystemInfo{}, -1, false};
    const vk::Device device = instance.GetDevice();
    const vk::BufferCreateInfo buffer_info{{}, BufferBytes, vk::BufferUsageFlagBits::eTransferSrc};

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
    // The floor binds every buffer at offset 0 of one memory object the size of an allocator block.
    auto [floor_result, floor_memory] =
        device.allocateMemory(vk::MemoryAllocateInfo{FloorMemoryBytes, type});
    if (floor_result != vk::Result::eSuccess) {
        std::fprintf(stderr, "memory allocation failed\n");
        return 1;
    }

    bool ok = true;
    const auto floor_round = [&] {
        auto [result, buffer] = device.createBuffer(buffer_info);
        (void)device.getBufferMemoryRequirements(buffer);
        ok &= device.bindBufferMemory(buffer, floor_memory, 0) == vk::Result::eSuccess;
        device.destroyBuffer(buffer);
        ok &= result == vk::Result::eSuccess;
    };
    const auto dedicated_round = [&] {
        auto [result, buffer] = device.createBuffer(buffer_info);
        const vk::MemoryRequirements requirements = device.getBufferMemoryRequirements(buffer);
        const vk::MemoryDedicatedAllocateInfo dedicated{{}, buffer};
        auto [memory_result, memory] =
            device.allocateMemory(vk::MemoryAllocateInfo{requirements.size, type, &dedicated});
        ok &= device.bindBufferMemory(buffer, memory, 0) == vk::Result::eSuccess;
        device.destroyBuffer(buffer);
        device.freeMemory(memory);
        ok &= result == vk::Result::eSuccess && memory_result == vk::Result::eSuccess;
    };
    const VkBufferCreateInfo raw_info = buffer_info;
    const auto allocator_round = [&] {
        VkBuffer buffer = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        ok &= CreateBuffer(instance.GetAllocator(), raw_info, {}, &buffer, &allocation, nullptr) ==
              VK_SUCCESS;
        DestroyBuffer(instance.GetAllocator(), buffer, allocation);
    };
    const auto repeat = [](const auto& round) {
        return [&round] {
            for (u32 i = 0; i < RoundsPerBlock; ++i) {
                round();
            }
        };
    };
    // A first pass of each warms the driver and the allocator's block.
    floor_round();
    dedicated_round();
    allocator_round();
    const std::vector<double> best = KelBench::BestOfAlternatingBlocks(
        Blocks, repeat(floor_round), repeat(allocator_round), repeat(dedicated_round));
    device.freeMemory(floor_memory);
    if (!ok) {
        std::fprintf(stderr, "a round failed\n");
        return 1;
    }
    const double floor_ns = best[0] * 1e9 / RoundsPerBlock;
    const double allocator_ns = best[1] * 1e9 / RoundsPerBlock;
    const double dedicated_ns = best[2] * 1e9 / RoundsPerBlock;
    std::printf("device: %s\n", instance.GetModelName().c_str());
    std::printf("create+destroy ns of a %llu-byte buffer: floor (bind into existing memory) %.0f | "
                "allocator %.0f (x%.2f of the floor, target <= 1.3; %.0f ns above it) | own "
                "memory object %.0f (allocator x%.2f of it)\n",
                static_cast<unsigned long long>(BufferBytes), floor_ns, allocator_ns,
                allocator_ns / floor_ns, allocator_ns - floor_ns, dedicated_ns,
                allocator_ns / dedicated_ns);
    KelBench::ReportRow("allocator buffer create+destroy / bind into existing memory",
                        allocator_ns, floor_ns, "ns", KelBench::Target::AtMost(1.3));
    return 0;
}
