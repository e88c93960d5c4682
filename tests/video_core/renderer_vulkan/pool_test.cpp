#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

using namespace std::chrono_literals;

using PoolTest = SchedTest;

// The timeline is driven by hand: NextTick closes a "session", Signal completes it.
TEST_F(PoolTest, CommandBuffersAreReusedOnlyAfterTheirTick) {
    Semaphore semaphore{instance()};
    CommandPool pool{instance(), &semaphore};
    EXPECT_EQ(pool.NumSlots(), 0u);

    std::set<VkCommandBuffer> first_session;
    for (int i = 0; i < 4; ++i) {
        first_session.insert(pool.Commit());
        EXPECT_EQ(pool.NumSlots(), 4u);
    }
    EXPECT_EQ(first_session.size(), 4u);
    first_session.insert(pool.Commit());
    EXPECT_EQ(pool.NumSlots(), 8u);
    for (int i = 0; i < 3; ++i) {
        first_session.insert(pool.Commit());
    }
    EXPECT_EQ(first_session.size(), 8u);

    // Tick 1 is not complete: nothing of it is handed out again.
    semaphore.NextTick();
    const VkCommandBuffer busy = pool.Commit();
    EXPECT_EQ(pool.NumSlots(), 12u);
    EXPECT_FALSE(first_session.contains(busy));

    // Once tick 1 completes, its slots are found by the refreshed search without growing.
    Signal(semaphore.Handle(), 1);
    std::set<VkCommandBuffer> second_session;
    for (int i = 0; i < 11; ++i) {
        second_session.insert(pool.Commit());
    }
    EXPECT_EQ(pool.NumSlots(), 12u);
    EXPECT_EQ(second_session.size(), 11u);
    EXPECT_FALSE(second_session.contains(busy));
    // Every slot now carries tick 2, which is not complete.
    pool.Commit();
    EXPECT_EQ(pool.NumSlots(), 16u);
}

// The software device never runs out of pool memory, so the tests count the sets of each pool and
// refuse an allocation past the pool's limit the way other drivers do.
struct PoolLimits {
    static inline PFN_vkAllocateDescriptorSets allocate = nullptr;
    static inline PFN_vkResetDescriptorPool reset = nullptr;
    static inline PFN_vkCreateDescriptorPool create = nullptr;
    static inline std::map<VkDescriptorPool, u32> used;
    static inline u32 limit = 0;

    static VKAPI_ATTR VkResult VKAPI_CALL Allocate(VkDevice device,
                                                   const VkDescriptorSetAllocateInfo* info,
                                                   VkDescriptorSet* sets) {
        u32& count = used[info->descriptorPool];
        if (count + info->descriptorSetCount > limit) {
            return VK_ERROR_OUT_OF_POOL_MEMORY;
        }
        count += info->descriptorSetCount;
        return allocate(device, info, sets);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL Reset(VkDevice device, VkDescriptorPool pool,
                                                VkDescriptorPoolResetFlags flags) {
        used[pool] = 0;
        return reset(device, pool, flags);
    }
    // A new pool may reuse the handle of one destroyed earlier.
    static VKAPI_ATTR VkResult VKAPI_CALL Create(VkDevice device,
                                                 const VkDescriptorPoolCreateInfo* info,
                                                 const VkAllocationCallbacks* callbacks,
                                                 VkDescriptorPool* pool) {
        const VkResult result = create(device, info, callbacks, pool);
        used[*pool] = 0;
        return result;
    }
    static void Install(u32 sets_per_pool) {
        limit = sets_per_pool;
        used.clear();
        allocate = std::exchange(VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets, &Allocate);
        reset = std::exchange(VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool, &Reset);
        create = std::exchange(VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool, &Create);
    }
    static void Remove() {
        VULKAN_HPP_DEFAULT_DISPATCHER.vkAllocateDescriptorSets = allocate;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkResetDescriptorPool = reset;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateDescriptorPool = create;
    }
};

class DescriptorHeapTest : public PoolTest {
protected:
    void TearDown() override {
        PoolLimits::Remove();
        PoolTest::TearDown();
    }
    void SetUp() override {
        PoolTest::SetUp();
        PoolLimits::Install(32);
        const vk::DescriptorSetLayoutBinding binding{0, vk::DescriptorType::eStorageBuffer, 1,
                                                     vk::ShaderStageFlagBits::eCompute};
        auto [result, handle] = device().createDescriptorSetLayoutUnique({{}, 1, &binding});
        ASSERT_EQ(result, vk::Result::eSuccess);
        layout = std::move(handle);
    }
    vk::UniqueDescriptorSetLayout layout;
    // One batch of sets fills a pool.
    static constexpr std::array TinySizes{
        vk::DescriptorPoolSize{vk::DescriptorType::eStorageBuffer, 32}};
};

TEST_F(DescriptorHeapTest, SetsComeInBatchesAndDistinct) {
    Semaphore semaphore{instance()};
    DescriptorHeap heap{instance(), &semaphore, DescriptorHeapSizes};
    std::set<VkDescriptorSet> sets;
    for (int i = 0; i < 33; ++i) {
        sets.insert(heap.Commit(*layout));
    }
    EXPECT_EQ(sets.size(), 33u);
    // The 33rd set needed a second batch, which the full pool could not give.
    EXPECT_EQ(heap.NumPendingPools(), 1u);
    // The destructor waits for the retired pool's tick.
    semaphore.NextTick();
    Signal(semaphore.Handle(), 1);
}

TEST_F(DescriptorHeapTest, ExhaustedPoolsAreReplacedAndResetAfterTheirTick) {
    Semaphore semaphore{instance()};
    DescriptorHeap heap{instance(), &semaphore, TinySizes, 32};
    const vk::DescriptorPool first = heap.CurrentPool();
    for (int i = 0; i < 32; ++i) {
        heap.Commit(*layout);
    }
    // The first pool is stamped with the open tick 1, so a second pool is created.
    heap.Commit(*layout);
    const vk::DescriptorPool second = heap.CurrentPool();
    EXPECT_NE(second, first);
    EXPECT_EQ(heap.NumPendingPools(), 1u);

    // Tick 1 completes; exhausting the second pool reuses the first after a reset.
    semaphore.NextTick();
    Signal(semaphore.Handle(), 1);
    semaphore.Refresh();
    for (int i = 0; i < 31; ++i) {
        heap.Commit(*layout);
    }
    EXPECT_EQ(heap.CurrentPool(), second);
    heap.Commit(*layout);
    EXPECT_EQ(heap.CurrentPool(), first);
    EXPECT_EQ(heap.NumPendingPools(), 1u);
    // The second pool now waits for tick 2, which the destructor waits for.
    semaphore.NextTick();
    Signal(semaphore.Handle(), 2);
}

TEST_F(DescriptorHeapTest, DestructionWaitsForRetiredPools) {
    Scheduler scheduler{instance()};
    Semaphore& semaphore = *scheduler.GetWorkSemaphore();
    std::atomic<bool> submitted{false};
    std::thread submitter;
    {
        DescriptorHeap heap{instance(), &semaphore, TinySizes, 32};
        for (int i = 0; i < 33; ++i) {
            heap.Commit(*layout);
        }
        ASSERT_EQ(heap.NumPendingPools(), 1u);
        // The retired pool's session is submitted only after the destructor has started waiting;
        // the recording thread is blocked there, so another thread submits.
        submitter = std::thread{[&] {
            std::this_thread::sleep_for(50ms);
            submitted = true;
            scheduler.Flush();
        }};
    }
    EXPECT_TRUE(submitted.load());
    submitter.join();
    scheduler.Finish();

    // Retired pools whose tick is complete are destroyed without blocking.
    const auto start = std::chrono::steady_clock::now();
    {
        DescriptorHeap heap{instance(), &semaphore, TinySizes, 32};
        for (int i = 0; i < 33; ++i) {
            heap.Commit(*layout);
        }
        scheduler.Finish();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

} // namespace
} // namespace Vulkan::Test
