// The allocator used from many threads at once: the ranges each thread keeps for itself, what
// happens to them when the thread ends, and driver calls that take long.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "allocator_create_infos.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

// Blocks are 32 MiB and take resources up to a quarter of that, so four such resources fill an
// empty block exactly and need a new one when anything else is left in it.
constexpr VkDeviceSize QuarterBlock = VkDeviceSize{8} << 20;
constexpr auto Generous = std::chrono::seconds{60};

struct AllocatorDeleter {
    void operator()(MemoryAllocator* allocator) const {
        DestroyMemoryAllocator(allocator);
    }
};
using OwnAllocator = std::unique_ptr<MemoryAllocator, AllocatorDeleter>;

// The live ranges of every thread per memory object; a range that overlaps a live one is refused.
class LiveRanges {
public:
    bool Add(const AllocationInfo& info) {
        std::scoped_lock lock{mutex};
        auto& ranges = by_memory[info.memory];
        const VkDeviceSize end = info.offset + info.size;
        const auto next = ranges.lower_bound(info.offset);
        if (next != ranges.end() && next->first < end) {
            return false;
        }
        if (next != ranges.begin() && std::prev(next)->second > info.offset) {
            return false;
        }
        ranges.emplace(info.offset, end);
        return true;
    }
    // Taken off before the resource is destroyed, so a range freed and taken again at once by
    // another thread is never mistaken for an overlap.
    void Remove(const AllocationInfo& info) {
        std::scoped_lock lock{mutex};
        by_memory[info.memory].erase(info.offset);
    }

private:
    std::mutex mutex;
    std::map<VkDeviceMemory, std::map<VkDeviceSize, VkDeviceSize>> by_memory;
};

class AllocatorThreadsTest : public VulkanTest {
protected:
    OwnAllocator MakeAllocator(bool thread_caches,
                               PFN_vkGetInstanceProcAddr instance_getter = nullptr,
                               PFN_vkGetDeviceProcAddr device_getter = nullptr) {
        const MemoryAllocatorCreateInfo info{
            instance().GetInstance(),
            instance().GetPhysicalDevice(),
            device(),
            instance_getter ? instance_getter : VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
            device_getter ? device_getter : VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
            true,
            instance().CanReportMemoryUsage(),
            thread_caches,
        };
        MemoryAllocator* allocator = nullptr;
        EXPECT_EQ(CreateMemoryAllocator(info, &allocator), VK_SUCCESS);
        return OwnAllocator{allocator};
    }

    // Fills an empty block of each usage's memory with four quarter-block buffers: that makes no
    // new memory object only when every range of the earlier resources is back in its block.
    void ExpectEveryRangeBack(MemoryAllocator* allocator,
                              const std::vector<AllocationCreateInfo>& usages) {
        for (const AllocationCreateInfo& usage : usages) {
            const u64 objects = GetStatistics(allocator).allocation_count;
            std::array<VkBuffer, 4> buffers{};
            std::array<Allocation*, 4> allocations{};
            for (u32 i = 0; i < 4; ++i) {
                ASSERT_EQ(CreateBuffer(allocator,
                                       BufferInfo(QuarterBlock, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
                                       usage, &buffers[i], &allocations[i], nullptr),
                          VK_SUCCESS);
            }
            EXPECT_EQ(GetStatistics(allocator).allocation_count, objects)
                << "usage " << static_cast<int>(usage.usage) << " mapped " << usage.mapped;
            for (u32 i = 0; i < 4; ++i) {
                DestroyBuffer(allocator, buffers[i], allocations[i]);
            }
        }
    }
};

// Eight threads make and destroy buffers of many sizes and usages in random order, each keeping
// some alive. No two live buffers ever share bytes (mapped ones keep a pattern of their own to
// the end), the counts add up, and once the threads ended every range is back in its block.
TEST_F(AllocatorThreadsTest, ThreadsWorkingTogetherNeverShareARangeAndGiveEveryRangeBack) {
    OwnAllocator allocator = MakeAllocator(true);
    struct Kind {
        VkDeviceSize size;
        AllocationCreateInfo create;
    };
    // Sizes across the classes, their edges, and past the largest class, which takes ranges of
    // its own size from the shared blocks.
    const std::array<Kind, 9> kinds{{
        {1, {MemoryUsage::DeviceLocal, false, false}},
        {256, {MemoryUsage::DeviceLocal, false, false}},
        {200, {MemoryUsage::Upload, true, false}},
        {257, {MemoryUsage::Upload, true, true}},
        {4096, {MemoryUsage::Download, true, false}},
        {40000, {MemoryUsage::DeviceLocal, false, true}},
        {65536, {MemoryUsage::Upload, true, false}},
        {65537, {MemoryUsage::DeviceLocal, false, false}},
        {300000, {MemoryUsage::Upload, true, false}},
    }};
    constexpr u32 Threads = 8;
    constexpr u32 Rounds = 2500;
    constexpr std::size_t MaxLive = 40;
    LiveRanges live;
    std::mutex types_mutex;
    std::set<u32> types;
    std::atomic<u64> made{0};
    std::atomic<u32> overlaps{0};
    std::atomic<u32> failures{0};
    std::atomic<u32> corrupted{0};

    struct Made {
        VkBuffer buffer;
        Allocation* allocation;
        AllocationInfo info;
        u32 tag;
    };
    const auto destroy = [&](Made& m) {
        if (const auto* words = static_cast<const u32*>(m.info.mapped_data)) {
            for (VkDeviceSize w = 0; w < m.info.size / 4; ++w) {
                if (words[w] != m.tag) {
                    ++corrupted;
                    break;
                }
            }
        }
        live.Remove(m.info);
        DestroyBuffer(allocator.get(), m.buffer, m.allocation);
    };
    const auto work = [&](u32 thread) {
        std::mt19937 random{thread + 1};
        std::vector<Made> mine;
        for (u32 round = 0; round < Rounds; ++round) {
            if (mine.size() < MaxLive && (mine.empty() || random() % 2 == 0)) {
                const Kind& kind = kinds[random() % kinds.size()];
                Made m{};
                if (CreateBuffer(allocator.get(),
                                 BufferInfo(kind.size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                           VK_BUFFER_USAGE_STORAGE_BUFFER_BIT),
                                 kind.create, &m.buffer, &m.allocation, &m.info) != VK_SUCCESS) {
                    ++failures;
                    continue;
                }
                ++made;
                {
                    std::scoped_lock lock{types_mutex};
                    types.insert(m.info.memory_type);
                }
                if (!live.Add(m.info)) {
                    ++overlaps;
                }
                m.tag = thread << 24 | round;
                if (auto* words = static_cast<u32*>(m.info.mapped_data)) {
                    std::fill(words, words + m.info.size / 4, m.tag);
                }
                mine.push_back(m);
            } else {
                const std::size_t index = random() % mine.size();
                destroy(mine[index]);
                mine[index] = mine.back();
                mine.pop_back();
            }
        }
        for (Made& m : mine) {
            destroy(m);
        }
    };
    std::vector<std::thread> threads;
    for (u32 t = 0; t < Threads; ++t) {
        threads.emplace_back(work, t);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(overlaps.load(), 0u);
    EXPECT_EQ(corrupted.load(), 0u);

    const AllocatorStatistics stats = GetStatistics(allocator.get());
    EXPECT_EQ(stats.total_allocations, made.load());
    const u64 cached = GetStatistics(allocator.get()).thread_cached_allocations;
    EXPECT_GT(cached, 0u);
    EXPECT_LT(cached, stats.total_allocations);
    // Every block emptied and all but one per memory type went back to the driver.
    EXPECT_LE(stats.allocation_count, types.size());
    std::vector<AllocationCreateInfo> usages;
    for (const Kind& kind : kinds) {
        usages.push_back(kind.create);
    }
    ExpectEveryRangeBack(allocator.get(), usages);
}

// A thread that ends gives back the ranges it kept: those left of a batch it took for creating
// and those it kept from destroying resources another thread made. While it lives, the
// statistics count its allocations and its ranges keep their block.
TEST_F(AllocatorThreadsTest, AnEndingThreadGivesItsRangesBack) {
    OwnAllocator allocator = MakeAllocator(true);
    constexpr u32 Count = 100;
    const AllocationCreateInfo usage{MemoryUsage::DeviceLocal, false, false};
    std::vector<std::pair<VkBuffer, Allocation*>> handed;
    std::thread maker{[&] {
        for (u32 i = 0; i < Count; ++i) {
            VkBuffer buffer = VK_NULL_HANDLE;
            Allocation* allocation = nullptr;
            ASSERT_EQ(CreateBuffer(allocator.get(), BufferInfo(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
                                   usage, &buffer, &allocation, nullptr),
                      VK_SUCCESS);
            handed.emplace_back(buffer, allocation);
        }
    }};
    maker.join();
    ASSERT_EQ(handed.size(), Count);
    const u64 cached_before = GetStatistics(allocator.get()).thread_cached_allocations;

    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;
    bool may_end = false;
    std::thread destroyer{[&] {
        u32 own_made = 0;
        for (u32 i = 0; i < Count; ++i) {
            DestroyBuffer(allocator.get(), handed[i].first, handed[i].second);
            // Some made and destroyed by this thread too, served from what it kept.
            VkBuffer buffer = VK_NULL_HANDLE;
            Allocation* allocation = nullptr;
            if (i % 10 == 0 &&
                CreateBuffer(allocator.get(), BufferInfo(200, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
                             usage, &buffer, &allocation, nullptr) == VK_SUCCESS) {
                ++own_made;
                DestroyBuffer(allocator.get(), buffer, allocation);
            }
        }
        EXPECT_EQ(own_made, Count / 10);
        std::unique_lock lock{mutex};
        destroyed = true;
        changed.notify_all();
        changed.wait_for(lock, Generous, [&] { return may_end; });
    }};
    {
        std::unique_lock lock{mutex};
        ASSERT_TRUE(changed.wait_for(lock, Generous, [&] { return destroyed; }));
    }
    const AllocatorStatistics alive = GetStatistics(allocator.get());
    EXPECT_EQ(alive.total_allocations, Count + Count / 10);
    // Each of the destroyer's own buffers took a range it kept from destroying another's.
    const u64 alive_cached = GetStatistics(allocator.get()).thread_cached_allocations;
    EXPECT_EQ(alive_cached - cached_before, Count / 10);
    EXPECT_EQ(alive.allocation_count, 1u);
    {
        std::scoped_lock lock{mutex};
        may_end = true;
        changed.notify_all();
    }
    destroyer.join();
    const AllocatorStatistics ended = GetStatistics(allocator.get());
    EXPECT_EQ(ended.total_allocations, alive.total_allocations);
    EXPECT_EQ(GetStatistics(allocator.get()).thread_cached_allocations, alive_cached);
    EXPECT_EQ(ended.allocation_count, 1u);
    ExpectEveryRangeBack(allocator.get(), {usage});
}

// A thread that used an allocator destroyed since, then one made after it (perhaps at the same
// address), never gets a range of the old one's freed memory; it ends without touching the old.
TEST_F(AllocatorThreadsTest, AThreadOutlivingItsAllocatorStartsAfreshWithTheNext) {
    OwnAllocator first = MakeAllocator(true);
    OwnAllocator second;
    std::mutex mutex;
    std::condition_variable changed;
    u32 step = 0;
    const auto wait_for = [&](u32 wanted) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, Generous, [&] { return step >= wanted; });
    };
    const auto advance = [&] {
        std::scoped_lock lock{mutex};
        ++step;
        changed.notify_all();
    };
    AllocationInfo second_info{};
    std::thread worker{[&] {
        VkBuffer buffer = VK_NULL_HANDLE;
        Allocation* allocation = nullptr;
        ASSERT_EQ(CreateBuffer(first.get(), BufferInfo(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT), {},
                               &buffer, &allocation, nullptr),
                  VK_SUCCESS);
        DestroyBuffer(first.get(), buffer, allocation);
        advance();
        ASSERT_TRUE(wait_for(2));
        ASSERT_EQ(CreateBuffer(second.get(), BufferInfo(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT), {},
                               &buffer, &allocation, &second_info),
                  VK_SUCCESS);
        DestroyBuffer(second.get(), buffer, allocation);
    }};
    ASSERT_TRUE(wait_for(1));
    first.reset();
    second = MakeAllocator(true);
    advance();
    worker.join();
    const AllocatorStatistics stats = GetStatistics(second.get());
    EXPECT_EQ(stats.total_allocations, 1u);
    EXPECT_EQ(GetStatistics(second.get()).thread_cached_allocations, 0u);
    EXPECT_EQ(stats.allocation_count, 1u);
    EXPECT_NE(second_info.memory, VkDeviceMemory{VK_NULL_HANDLE});
}

// One thread switching between two live allocators on every call takes each one's ranges from
// that allocator's own cache: no memory object serves both and each counts its own cached
// allocations. The first is destroyed under some of its buffers and the thread goes on with the
// second, which has every range back once the thread ended.
TEST_F(AllocatorThreadsTest, OneThreadSwitchingBetweenAllocatorsKeepsTheirRangesApart) {
    OwnAllocator first = MakeAllocator(true);
    OwnAllocator second = MakeAllocator(true);
    constexpr u32 Rounds = 40;
    std::array<std::set<VkDeviceMemory>, 2> memories;
    std::array<AllocatorStatistics, 2> stats{};
    std::thread worker{[&] {
        std::array<std::vector<std::pair<VkBuffer, Allocation*>>, 2> kept;
        for (u32 i = 0; i < Rounds; ++i) {
            for (u32 which = 0; which < 2; ++which) {
                MemoryAllocator* const allocator = which == 0 ? first.get() : second.get();
                VkBuffer buffer = VK_NULL_HANDLE;
                Allocation* allocation = nullptr;
                AllocationInfo info{};
                ASSERT_EQ(CreateBuffer(allocator, BufferInfo(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT),
                                       {}, &buffer, &allocation, &info),
                          VK_SUCCESS);
                memories[which].insert(info.memory);
                if (i % 8 == 0) {
                    kept[which].emplace_back(buffer, allocation);
                } else {
                    DestroyBuffer(allocator, buffer, allocation);
                }
            }
        }
        stats = {GetStatistics(first.get()), GetStatistics(second.get())};
        for (const auto& [buffer, allocation] : kept[0]) {
            device().destroyBuffer(vk::Buffer{buffer});
        }
        first.reset();
        for (const auto& [buffer, allocation] : kept[1]) {
            DestroyBuffer(second.get(), buffer, allocation);
        }
    }};
    worker.join();
    for (const VkDeviceMemory memory : memories[0]) {
        EXPECT_FALSE(memories[1].contains(memory));
    }
    for (const AllocatorStatistics& made : stats) {
        EXPECT_EQ(made.total_allocations, Rounds);
        EXPECT_GT(made.thread_cached_allocations, 0u);
        EXPECT_EQ(made.allocation_count, 1u);
    }
    EXPECT_EQ(GetStatistics(second.get()).allocation_count, 1u);
    ExpectEveryRangeBack(second.get(), {AllocationCreateInfo{}});
}

// Resources of many sizes, alignments and both image layouts, made, half destroyed and made
// again, with and without thread caches: each lies at an offset its alignment allows, no two
// overlap, linear and optimal resources never share a buffer-image granularity page, and the
// memory types, sizes and statistics are the same either way.
TEST_F(AllocatorThreadsTest, AlignmentAndGranularityHoldThroughTheThreadCache) {
    const VkDeviceSize granularity =
        instance().GetPhysicalDevice().getProperties().limits.bufferImageGranularity;
    struct Resource {
        bool image = false;
        VkBufferCreateInfo buffer_info{};
        VkImageCreateInfo image_info{};
        AllocationCreateInfo create{};
    };
    std::vector<Resource> resources;
    const VkBufferUsageFlags buffer_usages[] = {
        VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
        VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT,
    };
    u32 n = 0;
    for (const VkDeviceSize size : {VkDeviceSize{1}, VkDeviceSize{63}, VkDeviceSize{64},
                                    VkDeviceSize{65}, VkDeviceSize{255}, VkDeviceSize{257},
                                    VkDeviceSize{4095}, VkDeviceSize{4097}, VkDeviceSize{65535},
                                    VkDeviceSize{65536}, VkDeviceSize{65537}}) {
        for (const VkBufferUsageFlags usage : buffer_usages) {
            Resource r;
            r.buffer_info = BufferInfo(size, usage);
            r.create = {n % 3 == 0 ? MemoryUsage::Upload : MemoryUsage::DeviceLocal, n % 3 == 0,
                        n % 2 == 0};
            resources.push_back(r);
            ++n;
        }
    }
    for (const VkExtent3D extent : {VkExtent3D{1, 1, 1}, VkExtent3D{3, 5, 1}, VkExtent3D{16, 16, 1},
                                    VkExtent3D{64, 64, 1}, VkExtent3D{100, 100, 1}}) {
        for (const VkImageTiling tiling : {VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_TILING_LINEAR}) {
            Resource r;
            r.image = true;
            r.image_info = ImageInfo(extent, tiling);
            r.create = {tiling == VK_IMAGE_TILING_LINEAR ? MemoryUsage::Upload
                                                         : MemoryUsage::DeviceLocal,
                        tiling == VK_IMAGE_TILING_LINEAR, false};
            resources.push_back(r);
        }
    }
    // Interleaved, so that linear and optimal resources are made one after the other.
    std::mt19937 random{7};
    std::shuffle(resources.begin(), resources.end(), random);

    struct Outcome {
        std::vector<std::pair<u32, VkDeviceSize>> types_and_sizes;
        AllocatorStatistics stats{};
        u64 cached = 0;
    };
    const auto run = [&](bool thread_caches) {
        OwnAllocator allocator = MakeAllocator(thread_caches);
        Outcome outcome;
        struct Live {
            VkBuffer buffer = VK_NULL_HANDLE;
            VkImage image = VK_NULL_HANDLE;
            Allocation* allocation = nullptr;
            AllocationInfo info{};
            bool linear = true;
        };
        std::vector<Live> live(resources.size());
        LiveRanges ranges;
        const auto make = [&](std::size_t i) {
            const Resource& r = resources[i];
            Live& l = live[i];
            VkMemoryRequirements requirements{};
            if (r.image) {
                ASSERT_EQ(CreateImage(allocator.get(), r.image_info, r.create, &l.image,
                                      &l.allocation, &l.info),
                          VK_SUCCESS);
                requirements = device().getImageMemoryRequirements(vk::Image{l.image});
                l.linear = r.image_info.tiling == VK_IMAGE_TILING_LINEAR;
            } else {
                ASSERT_EQ(CreateBuffer(allocator.get(), r.buffer_info, r.create, &l.buffer,
                                       &l.allocation, &l.info),
                          VK_SUCCESS);
                requirements = device().getBufferMemoryRequirements(vk::Buffer{l.buffer});
            }
            EXPECT_EQ(l.info.offset % requirements.alignment, 0u) << "resource " << i;
            EXPECT_EQ(l.info.size, requirements.size) << "resource " << i;
            EXPECT_TRUE(requirements.memoryTypeBits & (1u << l.info.memory_type));
            EXPECT_TRUE(ranges.Add(l.info)) << "resource " << i << " overlaps a live one";
            outcome.types_and_sizes.emplace_back(l.info.memory_type, l.info.size);
        };
        const auto destroy = [&](std::size_t i) {
            Live& l = live[i];
            ranges.Remove(l.info);
            if (l.image != VK_NULL_HANDLE) {
                DestroyImage(allocator.get(), l.image, l.allocation);
            } else {
                DestroyBuffer(allocator.get(), l.buffer, l.allocation);
            }
            l = {};
        };
        const auto check_granularity = [&] {
            for (std::size_t a = 0; a < live.size(); ++a) {
                for (std::size_t b = 0; b < live.size(); ++b) {
                    const Live& x = live[a];
                    const Live& y = live[b];
                    if (!x.allocation || !y.allocation || x.info.memory != y.info.memory ||
                        !x.linear || y.linear) {
                        continue;
                    }
                    const VkDeviceSize x_first = x.info.offset / granularity;
                    const VkDeviceSize x_last = (x.info.offset + x.info.size - 1) / granularity;
                    const VkDeviceSize y_first = y.info.offset / granularity;
                    const VkDeviceSize y_last = (y.info.offset + y.info.size - 1) / granularity;
                    EXPECT_TRUE(x_last < y_first || y_last < x_first)
                        << "linear resource " << a << " and optimal " << b << " share a page";
                }
            }
        };
        for (std::size_t i = 0; i < resources.size(); ++i) {
            make(i);
        }
        check_granularity();
        for (std::size_t i = 0; i < resources.size(); i += 2) {
            destroy(i);
        }
        for (std::size_t i = 0; i < resources.size(); i += 2) {
            make(i);
        }
        check_granularity();
        for (std::size_t i = 0; i < resources.size(); ++i) {
            destroy(i);
        }
        outcome.stats = GetStatistics(allocator.get());
        outcome.cached = GetStatistics(allocator.get()).thread_cached_allocations;
        return outcome;
    };
    const Outcome cached = run(true);
    const Outcome shared = run(false);
    EXPECT_EQ(cached.types_and_sizes, shared.types_and_sizes);
    EXPECT_EQ(cached.stats.total_allocations, shared.stats.total_allocations);
    EXPECT_EQ(cached.stats.allocation_count, shared.stats.allocation_count);
    EXPECT_EQ(cached.stats.allocated_bytes, shared.stats.allocated_bytes);
    EXPECT_GT(cached.cached, 0u);
    EXPECT_EQ(shared.cached, 0u);
}

// A driver whose memory calls can be held up on one thread, standing in for a slow driver: the
// allocator reaches it through the entry-point getters it is given.
struct SlowDriver {
    static inline PFN_vkGetDeviceProcAddr real_device_getter = nullptr;
    static inline PFN_vkGetInstanceProcAddr real_instance_getter = nullptr;
    static inline PFN_vkAllocateMemory real_allocate = nullptr;
    static inline PFN_vkFreeMemory real_free = nullptr;
    static inline PFN_vkGetPhysicalDeviceMemoryProperties2 real_properties2 = nullptr;

    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline std::thread::id slow_thread;
    static inline bool holding = false;
    static inline bool held = false;

    static void Hold() {
        std::unique_lock lock{mutex};
        if (!holding || std::this_thread::get_id() != slow_thread) {
            return;
        }
        held = true;
        changed.notify_all();
        changed.wait_for(lock, Generous, [] { return !holding; });
    }
    static VKAPI_ATTR VkResult VKAPI_CALL Allocate(VkDevice device, const VkMemoryAllocateInfo* info,
                                                   const VkAllocationCallbacks* callbacks,
                                                   VkDeviceMemory* memory) {
        Hold();
        return real_allocate(device, info, callbacks, memory);
    }
    static VKAPI_ATTR void VKAPI_CALL Free(VkDevice device, VkDeviceMemory memory,
                                           const VkAllocationCallbacks* callbacks) {
        Hold();
        real_free(device, memory, callbacks);
    }
    static VKAPI_ATTR void VKAPI_CALL Properties2(VkPhysicalDevice physical_device,
                                                  VkPhysicalDeviceMemoryProperties2* properties) {
        Hold();
        real_properties2(physical_device, properties);
    }
    static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL DeviceGetter(VkDevice device, const char* name) {
        if (std::strcmp(name, "vkAllocateMemory") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&Allocate);
        }
        if (std::strcmp(name, "vkFreeMemory") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&Free);
        }
        return real_device_getter(device, name);
    }
    static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL InstanceGetter(VkInstance instance,
                                                                   const char* name) {
        if (std::strcmp(name, "vkGetPhysicalDeviceMemoryProperties2") == 0) {
            return reinterpret_cast<PFN_vkVoidFunction>(&Properties2);
        }
        return real_instance_getter(instance, name);
    }
};

// While one thread waits in the driver making or freeing memory, or asking for the heap budget,
// another creates and destroys a buffer in an existing block and reads the statistics and
// budgets. Thread caches are off, so the other thread needs the allocator's lock each time.
TEST_F(AllocatorThreadsTest, ASlowDriverCallStallsNoOtherThread) {
    SlowDriver::real_device_getter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    SlowDriver::real_instance_getter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr;
    SlowDriver::real_allocate = reinterpret_cast<PFN_vkAllocateMemory>(
        SlowDriver::real_device_getter(device(), "vkAllocateMemory"));
    SlowDriver::real_free =
        reinterpret_cast<PFN_vkFreeMemory>(SlowDriver::real_device_getter(device(), "vkFreeMemory"));
    SlowDriver::real_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        SlowDriver::real_instance_getter(instance().GetInstance(),
                                         "vkGetPhysicalDeviceMemoryProperties2"));
    OwnAllocator allocator =
        MakeAllocator(false, &SlowDriver::InstanceGetter, &SlowDriver::DeviceGetter);
    MemoryAllocator* const a = allocator.get();
    const VkBufferCreateInfo small = BufferInfo(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    const VkBufferCreateInfo large = BufferInfo(2 * QuarterBlock, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // A block for the other thread's buffers exists before anything is held up.
    VkBuffer resident = VK_NULL_HANDLE;
    Allocation* resident_allocation = nullptr;
    ASSERT_EQ(CreateBuffer(a, small, {}, &resident, &resident_allocation, nullptr), VK_SUCCESS);

    struct Case {
        const char* name;
        bool needs_budget;
        // Made before the slow call, and destroyed by it or after it.
        bool prepare_large;
    };
    const std::array<Case, 4> cases{{
        {"memory of its own", false, false},
        {"a new block for optimal images", false, false},
        {"freeing memory of its own", false, true},
        {"a budget query", true, false},
    }};
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& test_case = cases[c];
        if (test_case.needs_budget && !instance().CanReportMemoryUsage()) {
            continue;
        }
        SCOPED_TRACE(test_case.name);
        VkBuffer prepared = VK_NULL_HANDLE;
        Allocation* prepared_allocation = nullptr;
        if (test_case.prepare_large) {
            ASSERT_EQ(CreateBuffer(a, large, {}, &prepared, &prepared_allocation, nullptr),
                      VK_SUCCESS);
        }
        {
            std::scoped_lock lock{SlowDriver::mutex};
            SlowDriver::holding = true;
            SlowDriver::held = false;
        }
        std::thread slow{[&] {
            {
                std::scoped_lock lock{SlowDriver::mutex};
                SlowDriver::slow_thread = std::this_thread::get_id();
            }
            VkBuffer buffer = VK_NULL_HANDLE;
            VkImage image = VK_NULL_HANDLE;
            Allocation* allocation = nullptr;
            switch (c) {
            case 0:
                ASSERT_EQ(CreateBuffer(a, large, {}, &buffer, &allocation, nullptr), VK_SUCCESS);
                DestroyBuffer(a, buffer, allocation);
                break;
            case 1:
                ASSERT_EQ(CreateImage(a, ImageInfo({16, 16, 1}, VK_IMAGE_TILING_OPTIMAL), {},
                                      &image, &allocation, nullptr),
                          VK_SUCCESS);
                DestroyImage(a, image, allocation);
                break;
            case 2:
                DestroyBuffer(a, prepared, prepared_allocation);
                break;
            case 3:
                ASSERT_EQ(CreateBuffer(a, small, {MemoryUsage::DeviceLocal, false, true}, &buffer,
                                       &allocation, nullptr),
                          VK_SUCCESS);
                DestroyBuffer(a, buffer, allocation);
                break;
            }
        }};
        {
            std::unique_lock lock{SlowDriver::mutex};
            ASSERT_TRUE(SlowDriver::changed.wait_for(lock, Generous, [] { return SlowDriver::held; }));
        }
        std::atomic<bool> other_done{false};
        std::thread other{[&] {
            VkBuffer buffer = VK_NULL_HANDLE;
            Allocation* allocation = nullptr;
            EXPECT_EQ(CreateBuffer(a, small, {}, &buffer, &allocation, nullptr), VK_SUCCESS);
            DestroyBuffer(a, buffer, allocation);
            EXPECT_GE(GetStatistics(a).allocation_count, 1u);
            std::vector<HeapBudget> budgets(instance().GetMemoryProperties().memoryHeapCount);
            GetHeapBudgets(a, budgets);
            std::scoped_lock lock{SlowDriver::mutex};
            other_done = true;
            SlowDriver::changed.notify_all();
        }};
        bool finished_while_held = false;
        {
            std::unique_lock lock{SlowDriver::mutex};
            finished_while_held = SlowDriver::changed.wait_for(
                lock, Generous, [&] { return other_done.load(); });
            SlowDriver::holding = false;
            SlowDriver::changed.notify_all();
        }
        EXPECT_TRUE(finished_while_held);
        other.join();
        slow.join();
    }
    DestroyBuffer(a, resident, resident_allocation);
    // What is left is one empty block for buffers and one for optimal images.
    EXPECT_EQ(GetStatistics(a).allocation_count, 2u);
}

// A driver that records which memory objects hold bound buffers and every map and unmap of one
// that does: another thread may bind a buffer into such a memory object at that very moment,
// and maps and unmaps must not overlap any other use of the object.
struct MapWatch {
    static inline PFN_vkGetDeviceProcAddr real_device_getter = nullptr;
    static inline PFN_vkMapMemory real_map = nullptr;
    static inline PFN_vkUnmapMemory real_unmap = nullptr;
    static inline PFN_vkBindBufferMemory real_bind = nullptr;
    static inline PFN_vkDestroyBuffer real_destroy = nullptr;

    static inline std::mutex mutex;
    static inline std::map<VkBuffer, VkDeviceMemory> bound;
    static inline u32 maps = 0;
    static inline u32 unmaps = 0;
    static inline u32 while_bound = 0;

    static void Count(VkDeviceMemory memory, u32& calls) {
        std::scoped_lock lock{mutex};
        ++calls;
        for (const auto& [buffer, holder] : bound) {
            if (holder == memory) {
                ++while_bound;
                return;
            }
        }
    }
    static VKAPI_ATTR VkResult VKAPI_CALL Map(VkDevice device, VkDeviceMemory memory,
                                              VkDeviceSize offset, VkDeviceSize size,
                                              VkMemoryMapFlags flags, void** data) {
        Count(memory, maps);
        return real_map(device, memory, offset, size, flags, data);
    }
    static VKAPI_ATTR void VKAPI_CALL Unmap(VkDevice device, VkDeviceMemory memory) {
        Count(memory, unmaps);
        real_unmap(device, memory);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL Bind(VkDevice device, VkBuffer buffer,
                                               VkDeviceMemory memory, VkDeviceSize offset) {
        {
            std::scoped_lock lock{mutex};
            bound[buffer] = memory;
        }
        return real_bind(device, buffer, memory, offset);
    }
    static VKAPI_ATTR void VKAPI_CALL Destroy(VkDevice device, VkBuffer buffer,
                                              const VkAllocationCallbacks* callbacks) {
        {
            std::scoped_lock lock{mutex};
            bound.erase(buffer);
        }
        real_destroy(device, buffer, callbacks);
    }
    static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL DeviceGetter(VkDevice device, const char* name) {
        const std::pair<const char*, PFN_vkVoidFunction> wrapped[] = {
            {"vkMapMemory", reinterpret_cast<PFN_vkVoidFunction>(&Map)},
            {"vkUnmapMemory", reinterpret_cast<PFN_vkVoidFunction>(&Unmap)},
            {"vkBindBufferMemory", reinterpret_cast<PFN_vkVoidFunction>(&Bind)},
            {"vkDestroyBuffer", reinterpret_cast<PFN_vkVoidFunction>(&Destroy)},
        };
        for (const auto& [wrapped_name, function] : wrapped) {
            if (std::strcmp(name, wrapped_name) == 0) {
                return function;
            }
        }
        return real_device_getter(device, name);
    }
};

// Buffers mapped and unmapped, persistently and for a while, beside others in the same block of
// host-visible memory, with and without thread caches: no map or unmap of a memory object happens
// while a buffer is bound into it, and every map is undone once the allocator is gone.
TEST_F(AllocatorThreadsTest, BlocksAreNeverMappedOrUnmappedUnderABoundResource) {
    MapWatch::real_device_getter = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
    const auto real = [this](const char* name) {
        return MapWatch::real_device_getter(VkDevice{device()}, name);
    };
    MapWatch::real_map = reinterpret_cast<PFN_vkMapMemory>(real("vkMapMemory"));
    MapWatch::real_unmap = reinterpret_cast<PFN_vkUnmapMemory>(real("vkUnmapMemory"));
    MapWatch::real_bind = reinterpret_cast<PFN_vkBindBufferMemory>(real("vkBindBufferMemory"));
    MapWatch::real_destroy = reinterpret_cast<PFN_vkDestroyBuffer>(real("vkDestroyBuffer"));
    const VkBufferCreateInfo small = BufferInfo(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    const AllocationCreateInfo upload{MemoryUsage::Upload, false, false};
    const AllocationCreateInfo persistent{MemoryUsage::Upload, true, false};
    for (const bool thread_caches : {true, false}) {
        SCOPED_TRACE(thread_caches ? "thread caches" : "shared blocks");
        {
            std::scoped_lock lock{MapWatch::mutex};
            MapWatch::maps = MapWatch::unmaps = MapWatch::while_bound = 0;
        }
        {
            OwnAllocator allocator = MakeAllocator(thread_caches, nullptr, &MapWatch::DeviceGetter);
            MemoryAllocator* const a = allocator.get();
            VkBuffer plain = VK_NULL_HANDLE;
            Allocation* plain_allocation = nullptr;
            ASSERT_EQ(CreateBuffer(a, small, upload, &plain, &plain_allocation, nullptr),
                      VK_SUCCESS);
            VkBuffer mapped = VK_NULL_HANDLE;
            Allocation* mapped_allocation = nullptr;
            AllocationInfo mapped_info{};
            ASSERT_EQ(CreateBuffer(a, small, persistent, &mapped, &mapped_allocation,
                                   &mapped_info),
                      VK_SUCCESS);
            ASSERT_NE(mapped_info.mapped_data, nullptr);
            std::memset(mapped_info.mapped_data, 0x5a, 256);
            void* data = nullptr;
            ASSERT_EQ(MapMemory(a, plain_allocation, &data), VK_SUCCESS);
            ASSERT_NE(data, nullptr);
            std::memset(data, 0xa5, 256);
            UnmapMemory(a, plain_allocation);
            DestroyBuffer(a, mapped, mapped_allocation);
            ASSERT_EQ(MapMemory(a, plain_allocation, &data), VK_SUCCESS);
            UnmapMemory(a, plain_allocation);
            DestroyBuffer(a, plain, plain_allocation);
        }
        std::scoped_lock lock{MapWatch::mutex};
        EXPECT_EQ(MapWatch::while_bound, 0u);
        EXPECT_GT(MapWatch::maps, 0u);
        EXPECT_EQ(MapWatch::unmaps, MapWatch::maps);
    }
}

} // namespace
} // namespace Vulkan::Test
