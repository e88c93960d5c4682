/*
 * Hands out command buffers and descriptor sets for reuse once the GPU is done with them, judged
 * by the ticks of a Semaphore. CommitResource stamps a slot with the current tick, and
 * CommandPool::Commit uses the slot's index to pick its buffer. When no slot is free,
 * ManageOverflow grows the slot list and calls the derived class's Allocate. DescriptorHeap tracks
 * whole pools rather than slots: an exhausted pool is queued with its tick and reset once that
 * tick is free.
 */
#include <optional>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_asc_family.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

// Creates no slots, because Allocate is virtual and the derived object is not built yet; the first
// commit grows the pool.
ResourcePool::ResourcePool(Semaphore* work_semaphore_, std::size_t grow_step_)
    : work_semaphore{work_semaphore_}, grow_step{grow_step_} {}

ResourcePool::~ResourcePool() = default;

std::optional<std::size_t> ResourcePool::Search(std::size_t begin, std::size_t end,
                                                u64 gpu_tick) const {
    for (std::size_t i = begin; i < end; ++i) {
        // New slots carry tick 0, so they pass at once; a slot stamped 7 passes when gpu_tick is 7
        // or more.
        if (ticks[i] <= gpu_tick) {
            return i;
        }
    }
    return std::nullopt;
}

std::size_t ResourcePool::CommitResource() {
    std::optional<std::size_t> found =
        Search(hint_iterator, ticks.size(), work_semaphore->KnownGpuTick());
    if (!found) {
        // After the refresh the slots before the hint are tried too, so the pool grows only when
        // no slot is free.
        work_semaphore->Refresh();
        const u64 gpu_tick = work_semaphore->KnownGpuTick();
        found = Search(hint_iterator, ticks.size(), gpu_tick);
        if (!found) {
            found = Search(0, hint_iterator, gpu_tick);
        }
    }
    const std::size_t index = found ? *found : ManageOverflow();
    ticks[index] = work_semaphore->CurrentTick();
    // With 4 slots, committing slot 1 moves the hint to 2 and committing slot 3 wraps it to 0, so
    // the next search starts past the slot just handed out.
    hint_iterator = index + 1 == ticks.size() ? 0 : index + 1;
    return index;
}

// Only the first new slot is returned; the others keep tick 0, so the following commits find them
// without growing again.
std::size_t ResourcePool::ManageOverflow() {
    const std::size_t begin = ticks.size();
    ticks.resize(begin + grow_step, 0);
    Allocate(begin, begin + grow_step);
    return begin;
}

// The grow step of 4 must match Count in Allocate, which asks the driver for that many buffers
// whatever end is.
CommandPool::CommandPool(const Instance& instance_, Semaphore* work_semaphore_,
                         const vk::AllocationCallbacks* allocator)
    : ResourcePool{work_semaphore_, 4}, instance{instance_} {
    // A value of -1 means no override. The family matters because command buffers can be submitted
    // only to queues of the family their pool was created for.
    const s32 override_family = kel::asc_family::pool_family;
    const u32 family = override_family != -1 ? static_cast<u32>(override_family)
                                             : instance.GetGraphicsQueueFamilyIndex();
    // eResetCommandBuffer lets beginning a buffer discard its old contents, which is needed
    // because Commit returns reused buffers without resetting them.
    const vk::CommandPoolCreateInfo pool_info{vk::CommandPoolCreateFlagBits::eTransient |
                                                  vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                              family};
    auto [result, pool] = instance.GetDevice().createCommandPoolUnique(pool_info, allocator);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create command pool: {}",
               vk::to_string(result));
    cmd_pool = std::move(pool);
    SetObjectName(instance.GetDevice(), *cmd_pool, "CommandPool");
}

// The Vulkan pool releases every buffer allocated from it.
CommandPool::~CommandPool() = default;

void CommandPool::Allocate(std::size_t begin, std::size_t end) {
    // The resize comes first to give the driver room to write at begin: on the second growth begin
    // is 4 and slots 4 to 7 are filled.
    cmd_buffers.resize(end);
    constexpr u32 Count = 4;
    const vk::CommandBufferAllocateInfo alloc_info{*cmd_pool, vk::CommandBufferLevel::ePrimary,
                                                   Count};
    const vk::Result result =
        instance.GetDevice().allocateCommandBuffers(&alloc_info, cmd_buffers.data() + begin);
    ASSERT(result == vk::Result::eSuccess);
    for (std::size_t i = begin; i < begin + Count; ++i) {
        SetObjectName(instance.GetDevice(), cmd_buffers[i], "CommandPool: Command Buffer {}", i);
    }
}

vk::CommandBuffer CommandPool::Commit() {
    return cmd_buffers[CommitResource()];
}

// The pool sizes are kept as a span, not copied, and are read again for each new pool, so the
// caller's array must outlive the heap.
DescriptorHeap::DescriptorHeap(const Instance& instance, Semaphore* work_semaphore_,
                               std::span<const vk::DescriptorPoolSize> pool_sizes_,
                               u32 descriptor_heap_count_)
    : device{instance.GetDevice()}, work_semaphore{work_semaphore_},
      descriptor_heap_count{descriptor_heap_count_}, pool_sizes{pool_sizes_} {
    CreateDescriptorPool();
}

DescriptorHeap::~DescriptorHeap() {
    device.destroyDescriptorPool(curr_pool);
    for (const auto& [pool, tick] : pending_pools) {
        // A retired pool may still be in use by the GPU, so the blocking wait is the last resort
        // after a refresh.
        if (!work_semaphore->IsFree(tick)) {
            work_semaphore->Refresh();
        }
        if (!work_semaphore->IsFree(tick)) {
            work_semaphore->Wait(tick);
            work_semaphore->Refresh();
        }
        device.destroyDescriptorPool(pool);
    }
}

// Without eFreeDescriptorSet, sets go back only by resetting the whole pool. The default of 1024
// sets makes room for 32 batches of 32, if the descriptor counts do not run out first.
void DescriptorHeap::CreateDescriptorPool() {
    const vk::DescriptorPoolCreateInfo pool_info{
        vk::DescriptorPoolCreateFlagBits::eUpdateAfterBind, descriptor_heap_count,
        static_cast<u32>(pool_sizes.size()), pool_sizes.data()};
    auto [result, pool] = device.createDescriptorPool(pool_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor pool: {}",
               vk::to_string(result));
    curr_pool = pool;
}

// Serves a set cached for this layout if there is one, otherwise allocates a batch, replacing the
// current pool when it is exhausted.
vk::DescriptorSet DescriptorHeap::Commit(vk::DescriptorSetLayout set_layout) {
    const u64 key = reinterpret_cast<u64>(static_cast<VkDescriptorSetLayout>(set_layout));
    {
        CachedSets& cached = descriptor_sets[key];
        if (cached.count > 0) {
            return cached.sets[--cached.count];
        }
    }
    std::array<vk::DescriptorSetLayout, DescriptorSetBatch> layouts;
    layouts.fill(set_layout);
    std::array<vk::DescriptorSet, DescriptorSetBatch> sets;
    vk::DescriptorSetAllocateInfo alloc_info{curr_pool, DescriptorSetBatch, layouts.data()};
    vk::Result result = device.allocateDescriptorSets(&alloc_info, sets.data());
    if (result == vk::Result::eErrorOutOfPoolMemory || result == vk::Result::eErrorFragmentedPool) {
        // The open session's tick: the pool just retired can never be the one reused below.
        pending_pools.emplace_back(curr_pool, work_semaphore->CurrentTick());
        // Pools are queued in the order they were retired, so the front has waited longest and is
        // the only one tested.
        if (work_semaphore->IsFree(pending_pools.front().second)) {
            curr_pool = pending_pools.front().first;
            pending_pools.pop_front();
            const auto reset = static_cast<vk::Result>(VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool(
                static_cast<VkDevice>(device), static_cast<VkDescriptorPool>(curr_pool), 0));
            ASSERT_MSG(reset == vk::Result::eSuccess,
                       "Unexpected error resetting descriptor pool: {}", vk::to_string(reset));
        } else {
            CreateDescriptorPool();
        }
        alloc_info.descriptorPool = curr_pool;
        result = device.allocateDescriptorSets(&alloc_info, sets.data());
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation {}", vk::to_string(result));
        // Every cached set came from the retired pool.
        descriptor_sets.clear();
    } else {
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Unexpected error during descriptor set allocation: {}",
                   vk::to_string(result));
    }
    // Looked up again because the clear above may have removed the entry.
    CachedSets& cached = descriptor_sets[key];
    // The last of the 32 sets is returned and 31 stay cached; the next call for this layout takes
    // sets[30].
    std::copy(sets.begin(), sets.end() - 1, cached.sets.begin());
    cached.count = DescriptorSetBatch - 1;
    return sets.back();
}

} // namespace Vulkan
