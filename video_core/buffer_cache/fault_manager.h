#pragma once

#include <array>

#include "common/types.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/range_set.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class BufferCache;

// The GPU-side record of device-address misses: one bit per block of the guest
// space, which shaders set for blocks they reach without memory, and the
// compute program that condenses set bits into a list of block addresses.
class FaultManager {
public:
    static constexpr u32 MaxPendingFaults = 8;
    static constexpr u32 MaxPageFaults = 1024;
    static constexpr u64 DownloadAreaSize = MaxPageFaults * sizeof(u64);

    FaultManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 BufferCache& buffer_cache, u32 block_shift, u64 num_blocks);
    ~FaultManager();

    FaultManager(const FaultManager&) = delete;
    FaultManager& operator=(const FaultManager&) = delete;

    const Buffer& GetFaultBuffer() const {
        return fault_buffer;
    }
    const Buffer& GetDownloadBuffer() const {
        return download_buffer;
    }
    vk::Pipeline Pipeline() const {
        return *fault_process_pipeline;
    }
    vk::PipelineLayout PipelineLayout() const {
        return *fault_process_pipeline_layout;
    }
    u64 BitmapBytes() const {
        return fault_buffer_size;
    }

private:
    Vulkan::Scheduler& scheduler;
    BufferCache& buffer_cache;
    RangeSet fault_ranges;
    u64 sparse_pagesize;
    u64 sparse_num_pages;
    u64 fault_buffer_size;
    Buffer fault_buffer;
    Buffer download_buffer;
    std::array<u64, MaxPendingFaults> fault_areas{};
    u32 current_area = 0;
    vk::UniqueDescriptorSetLayout fault_process_desc_layout;
    vk::UniquePipelineLayout fault_process_pipeline_layout;
    vk::UniquePipeline fault_process_pipeline;
};

} // namespace VideoCore
