#pragma once

#include <array>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;
class Semaphore;

// Slots of objects the GPU may still use, each stamped with the tick of its last use and handed
// out again once the timeline has passed it. Used by one thread at a time.
class ResourcePool {
public:
    ResourcePool(Semaphore* work_semaphore, std::size_t grow_step);
    virtual ~ResourcePool();

    ResourcePool(const ResourcePool&) = delete;
    ResourcePool& operator=(const ResourcePool&) = delete;

    std::size_t NumSlots() const {
        return ticks.size();
    }

protected:
    // A free slot, stamped with the current tick.
    std::size_t CommitResource();

    // Creates the resources of slots [begin, end).
    virtual void Allocate(std::size_t begin, std::size_t end) = 0;

private:
    std::size_t ManageOverflow();
    std::optional<std::size_t> Search(std::size_t begin, std::size_t end, u64 gpu_tick) const;

    Semaphore* work_semaphore;
    std::size_t grow_step;
    std::size_t hint_iterator = 0;
    std::vector<u64> ticks;
};

// Primary command buffers recycled by tick.
class CommandPool final : public ResourcePool {
public:
    // The driver allocates the pool's host memory through `allocator` when one is given; it must
    // outlive the pool.
    CommandPool(const Instance& instance, Semaphore* work_semaphore,
                const vk::AllocationCallbacks* allocator = nullptr);
    ~CommandPool() override;

    // A command buffer ready to be begun with the one-time-submit flag.
    vk::CommandBuffer Commit();

protected:
    void Allocate(std::size_t begin, std::size_t end) override;

private:
    const Instance& instance;
    vk::UniqueCommandPool cmd_pool;
    std::vector<vk::CommandBuffer> cmd_buffers;
};

// Descriptor counts per pool of the pipeline cache's heap.
inline constexpr std::array DescriptorHeapSizes{
    vk::DescriptorPoolSize{vk::DescriptorType::eUniformBuffer, 512},
    vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 8192},
    vk::DescriptorPoolSize{vk::DescriptorType::eSampledImage, 8192},
    vk::DescriptorPoolSize{vk::DescriptorType::eStorageImage, 1024},
    vk::DescriptorPoolSize{vk::DescriptorType::eSampler, 1024},
};

// Descriptor sets from pools that are reset whole once the tick of their last use is complete.
// Sets are never given back one by one.
class DescriptorHeap {
public:
    static constexpr u32 DescriptorSetBatch = 32;

    DescriptorHeap(const Instance& instance, Semaphore* work_semaphore,
                   std::span<const vk::DescriptorPoolSize> pool_sizes,
                   u32 descriptor_heap_count = 1024);
    ~DescriptorHeap();

    DescriptorHeap(const DescriptorHeap&) = delete;
    DescriptorHeap& operator=(const DescriptorHeap&) = delete;

    vk::DescriptorSet Commit(vk::DescriptorSetLayout set_layout);

    std::size_t NumPendingPools() const {
        return pending_pools.size();
    }
    vk::DescriptorPool CurrentPool() const {
        return curr_pool;
    }

private:
    struct CachedSets {
        std::array<vk::DescriptorSet, DescriptorSetBatch> sets;
        u32 count = 0;
    };

    void CreateDescriptorPool();

    vk::Device device;
    Semaphore* work_semaphore;
    u32 descriptor_heap_count;
    std::span<const vk::DescriptorPoolSize> pool_sizes;
    vk::DescriptorPool curr_pool;
    std::deque<std::pair<vk::DescriptorPool, u64>> pending_pools;
    tsl::robin_map<u64, CachedSets> descriptor_sets;
};

} // namespace Vulkan
