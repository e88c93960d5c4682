#include <string>

#include "common/assert.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

constexpr VkBufferUsageFlags AllUsages =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
    VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;

Vulkan::AllocationCreateInfo AllocationFor(MemoryType type) {
    switch (type) {
    case MemoryType::HostUncached:
    case MemoryType::Stream:
        return {Vulkan::MemoryUsage::Upload, true};
    case MemoryType::HostCached:
        return {Vulkan::MemoryUsage::Download, true};
    default:
        return {Vulkan::MemoryUsage::DeviceLocal, false};
    }
}

} // namespace

Buffer::Buffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_, MemoryType type_,
               VAddr cpu_addr_, u64 size_bytes_, const char* name)
    : scheduler{scheduler_}, allocator{instance.GetAllocator()}, type{type_}, cpu_addr{cpu_addr_},
      size_bytes{size_bytes_} {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size_bytes;
    info.usage = AllUsages;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    Vulkan::AllocationInfo allocation_info{};
    const VkResult result = Vulkan::CreateBuffer(allocator, info, AllocationFor(type), &buffer,
                                                 &allocation, &allocation_info);
    ASSERT_MSG(result == VK_SUCCESS, "Failed to create buffer of {} bytes: {}", size_bytes,
               vk::to_string(static_cast<vk::Result>(result)));
    mapped = static_cast<u8*>(allocation_info.mapped_data);
    Vulkan::SetObjectName(instance.GetDevice(), vk::Buffer{buffer}, name);
}

Buffer::~Buffer() {
    Vulkan::DestroyBuffer(allocator, buffer, allocation);
}

void Buffer::Flush(u64 offset, u64 size) const {
    Vulkan::FlushAllocation(allocator, allocation, offset, size);
}

void Buffer::Invalidate(u64 offset, u64 size) const {
    Vulkan::InvalidateAllocation(allocator, allocation, offset, size);
}

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           MemoryType type, u64 size_bytes)
    : Buffer{instance, scheduler_, type, 0, size_bytes, "StreamBuffer"} {}

bool StreamBuffer::PrepareMap(u64 size, u64 alignment) {
    if (size > SizeBytes()) {
        return false;
    }
    const u64 align = alignment ? alignment : 1;
    u64 candidate = (offset + align - 1) / align * align;
    if (candidate + size > SizeBytes()) {
        candidate = 0;
    }
    while (!watches.empty() && scheduler.GetWorkSemaphore()->IsFree(watches.front().tick)) {
        watches.pop_front();
    }
    bool refreshed = false;
    for (const Watch& watch : watches) {
        if (watch.begin >= candidate + size || watch.end <= candidate) {
            continue;
        }
        if (!refreshed) {
            scheduler.GetWorkSemaphore()->Refresh();
            refreshed = true;
        }
        if (!scheduler.GetWorkSemaphore()->IsFree(watch.tick)) {
            return false;
        }
    }
    offset = candidate;
    return true;
}

void StreamBuffer::AdvanceAndWatch(u64 size, u64 tick) {
    watches.push_back({offset, offset + size, tick});
    offset += size;
    last_tick = std::max(last_tick, tick);
}

} // namespace VideoCore
