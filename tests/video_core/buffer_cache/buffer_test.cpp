// Buffer objects and the stream ring on the test device.
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/sched_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan::Test {
namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using VideoCore::StreamBuffer;

using BufferTest = SchedTest;

TEST_F(BufferTest, MemoryKindsDecideMappingAndCoherence) {
    struct Case {
        MemoryType type;
        bool mapped;
    };
    for (const Case& c : std::vector<Case>{{MemoryType::DeviceLocal, false},
                                           {MemoryType::HostUncached, true},
                                           {MemoryType::HostCached, true},
                                           {MemoryType::Stream, true}}) {
        Buffer buffer{instance(), 0x10000, 0x10000, c.type};
        EXPECT_EQ(buffer.MappedData().empty(), !c.mapped) << VideoCore::BufferTypeName(c.type);
        EXPECT_EQ(buffer.MappedData().size(), c.mapped ? 0x10000u : 0u);
        EXPECT_NE(buffer.BufferDeviceAddress(), 0u);
        EXPECT_EQ(buffer.Offset(0x10040), 0x40u);
        const VkMemoryPropertyFlags props = GetMemoryTypeProperties(
            instance().GetAllocator(), GetAllocationInfo(buffer.GetAllocation()).memory_type);
        EXPECT_EQ(buffer.IsCoherent(), (props & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0);
        if (c.mapped) {
            EXPECT_NE(props & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0u);
            std::memset(buffer.Mapped(), 0x5A, 256);
        }
        // No-ops for unmapped or coherent memory, real flushes otherwise; none may
        // fail.
        buffer.Flush(0, 256);
        buffer.Invalidate(0, 256);
    }
    EXPECT_EQ(VideoCore::BufferTypeName(static_cast<MemoryType>(9)), "Invalid");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Sparse), "Sparse");
}

TEST_F(BufferTest, UniqueBufferMovesOwnership) {
    VideoCore::UniqueBuffer first{device(), instance().GetAllocator()};
    vk::BufferCreateInfo info{};
    info.size = 4096;
    info.usage = vk::BufferUsageFlagBits::eStorageBuffer;
    first.Create(info, MemoryType::DeviceLocal, nullptr);
    ASSERT_TRUE(first.Handle());
    EXPECT_EQ(first.bda_addr, 0u) << "no device-address usage asked";
    const vk::Buffer handle = first.Handle();
    VideoCore::UniqueBuffer second{std::move(first)};
    EXPECT_FALSE(first.Handle());
    EXPECT_EQ(second.Handle(), handle);
    second.Destroy();
    EXPECT_FALSE(second.Handle());
    EXPECT_EQ(second.GetAllocation(), nullptr);
}

constexpr u64 kRing = 64 * 1024;

TEST_F(BufferTest, RingWrapsAndWaitsForThePreviousPass) {
    Scheduler scheduler{instance()};
    StreamBuffer ring{instance(), scheduler, MemoryType::Stream, kRing};
    ASSERT_TRUE(ring.IsCoherent()) << "the rounding cases below assume coherent memory";

    // One byte more than the ring never fits.
    EXPECT_EQ(ring.Map(kRing + 1, 0).first, nullptr);

    const std::vector<u8> bytes(100, 0xAB);
    EXPECT_EQ(ring.Copy(bytes.data(), bytes.size(), 16), 0u);
    EXPECT_EQ(ring.Copy(bytes.data(), bytes.size(), 16), 112u);
    // Two commits within one tick share one watch.
    EXPECT_EQ(ring.WatchCount(), 1u);
    EXPECT_EQ(std::memcmp(ring.Mapped() + 112, bytes.data(), bytes.size()), 0);
    const u64 first_tick = scheduler.CurrentTick();
    EXPECT_EQ(ring.LastTick(), first_tick);

    // The whole ring: wraps first, then has to wait for the previous pass, which
    // is still being recorded. Without waiting it fails, but the wrap has taken
    // place.
    EXPECT_FALSE(ring.PrepareMap(kRing, 0, false));
    EXPECT_EQ(ring.Offset(), 0u);
    EXPECT_EQ(ring.WatchCount(), 0u);
    EXPECT_FALSE(scheduler.IsFree(first_tick));
    const auto [pointer, offset] = ring.Map(kRing, 0, true);
    EXPECT_NE(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(scheduler.IsFree(first_tick)) << "the wait submitted and finished the tick";
    ring.Commit();
    EXPECT_EQ(ring.Offset(), kRing);
}

TEST_F(BufferTest, ReservationsWithoutWaitingRefuseBusyBytes) {
    Scheduler scheduler{instance()};
    StreamBuffer ring{instance(), scheduler, MemoryType::Stream, kRing};
    const u64 first_tick = scheduler.CurrentTick();
    ASSERT_EQ(ring.Reserve(kRing / 2, 0, false), std::optional<u64>{0});
    scheduler.Flush();
    ASSERT_EQ(ring.Reserve(kRing / 2, 0, false), std::optional<u64>{kRing / 2});
    // Wrapped: the first half belongs to a finished tick, the second half to the
    // tick being recorded.
    scheduler.Wait(first_tick);
    EXPECT_EQ(ring.Reserve(kRing / 2, 0, false), std::optional<u64>{0});
    EXPECT_EQ(ring.Reserve(kRing / 4, 0, false), std::nullopt) << "second half still recorded";
    EXPECT_TRUE(ring.WaitPendingOperations(kRing / 2, false));
    EXPECT_FALSE(ring.WaitPendingOperations(kRing, false));
    EXPECT_TRUE(ring.WaitPendingOperations(kRing, true));
    EXPECT_EQ(ring.Reserve(kRing / 4, 0, false), std::optional<u64>{kRing / 2});
}

TEST_F(BufferTest, MappingsAfterAWrapStillWaitForThePreviousPass) {
    Scheduler scheduler{instance()};
    StreamBuffer ring{instance(), scheduler, MemoryType::Stream, kRing};
    // The previous pass: its first half in a tick that is then finished, its second half in the
    // tick being recorded.
    const u64 first_tick = scheduler.CurrentTick();
    ASSERT_EQ(ring.Reserve(kRing / 2, 0, false), std::optional<u64>{0});
    scheduler.Flush();
    const u64 second_tick = scheduler.CurrentTick();
    ASSERT_EQ(ring.Reserve(kRing / 2, 0, false), std::optional<u64>{kRing / 2});
    scheduler.Wait(first_tick);

    constexpr u64 Refused = ~0ull;
    struct Case {
        u64 size;
        u64 alignment;
        u64 offset; // where the mapping lands, or Refused
    };
    const Case cases[] = {
        {100, 16, 0},                  // wraps into the finished half
        {100, 16, 112},                // aligned up past the last one
        {kRing / 2 - 200, 16, Refused}, // would reach into the half still recorded
        {16, 16, 224},                 // the refused mapping moved the position by alignment only
        {kRing / 2 - 240, 16, 240},    // up to the end of the finished half exactly
        {1, 1, Refused},               // one byte more is the recorded half
    };
    const std::vector<u8> bytes(kRing / 2, 0xC4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto [pointer, offset] = ring.Map(c.size, c.alignment, false);
        if (c.offset == Refused) {
            EXPECT_EQ(pointer, nullptr);
            continue;
        }
        ASSERT_NE(pointer, nullptr);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(pointer, ring.Mapped() + offset);
        std::memcpy(pointer, bytes.data(), c.size);
        ring.Commit(scheduler.CurrentTick());
        EXPECT_EQ(ring.Offset(), c.offset + c.size);
    }
    EXPECT_EQ(ring.WatchCount(), 1u) << "every commit of one tick shares the pass's watch";

    // Waiting for the recorded half submits it: the commit that follows is in the next tick.
    ASSERT_NE(ring.Map(16, 16, true).first, nullptr);
    EXPECT_TRUE(scheduler.IsFree(second_tick));
    ring.Commit(scheduler.CurrentTick());
    EXPECT_EQ(ring.WatchCount(), 2u);
    EXPECT_EQ(ring.LastTick(), scheduler.CurrentTick());
    // Nothing of the previous pass is left to wait for: the rest of the ring is had at once.
    const u64 rest = kRing - ring.Offset();
    const auto [pointer, offset] = ring.Map(rest, 1, false);
    EXPECT_EQ(pointer, ring.Mapped() + kRing - rest);
    EXPECT_EQ(offset, kRing - rest);
    ring.Commit();
    EXPECT_EQ(ring.Offset(), kRing);
    scheduler.Finish();
}

TEST_F(BufferTest, WatchListGrowsInSteps) {
    Scheduler scheduler{instance()};
    StreamBuffer ring{instance(), scheduler, MemoryType::Stream, kRing};
    EXPECT_EQ(ring.WatchCapacity(), 256u);
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(ring.Reserve(64, 0, false).has_value());
        scheduler.Flush();
    }
    EXPECT_EQ(ring.WatchCount(), 256u);
    EXPECT_EQ(ring.WatchCapacity(), 512u);
    scheduler.Finish();
}

} // namespace
} // namespace Vulkan::Test
