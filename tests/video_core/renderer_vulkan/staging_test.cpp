#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "sched_fixture.h"

namespace Vulkan::Test {
namespace {

using VideoCore::MemoryType;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;

using StagingTest = SchedTest;

// The number of "STAGING_RING" lines with the given block count.
int RingLines(const std::string& log, std::size_t blocks) {
    const std::regex line{"STAGING_RING type=1 blocks=" + std::to_string(blocks) +
                          " frame=[0-9]+ \\(created [0-9]+\\)\n"};
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), line),
                                          std::sregex_iterator()));
}

TEST_F(StagingTest, RingsStartWithFiveBlocksAndGrowWhenAllAreBusy) {
    Scheduler scheduler{instance()};
    StagingBufferPool pool{instance(), scheduler};
    testing::internal::CaptureStderr();
    const StagingBufferRef first = pool.Request(1 * KiB, MemoryType::HostUncached, 256);
    const StagingBufferRef second = pool.Request(1 * KiB, MemoryType::HostUncached, 256);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostUncached), 5u);
    EXPECT_EQ(RingLines(log, 5), 1) << log;
    EXPECT_EQ(first.offset, 0u);
    EXPECT_NE(first.mapped, nullptr);
    // The next request continues in the same block, aligned.
    EXPECT_EQ(second.buffer, first.buffer);
    EXPECT_EQ(second.offset, 1 * KiB);
    EXPECT_EQ(second.mapped, first.mapped + 1 * KiB);
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostCached), 0u);

    // Whole blocks used by the open session stay busy: four fill the untouched blocks, the next
    // one makes the ring grow.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        pool.Request(16 * MiB, MemoryType::HostUncached);
    }
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostUncached), 5u);
    const StagingBufferRef grown = pool.Request(16 * MiB, MemoryType::HostUncached);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostUncached), 6u);
    EXPECT_EQ(RingLines(log, 6), 1) << log;
    EXPECT_EQ(grown.offset, 0u);

    // Unsynchronized requests take the block after the last one used, at offset 0, and add none.
    const StagingBufferRef aliased =
        pool.Request(16 * MiB, MemoryType::HostUncached, 1, false, true);
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostUncached), 6u);
    EXPECT_EQ(aliased.offset, 0u);
    EXPECT_NE(aliased.buffer, grown.buffer);

    // Once the session is complete the space is reused instead of growing.
    scheduler.Finish();
    pool.Request(16 * MiB, MemoryType::HostUncached);
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostUncached), 6u);
}

TEST_F(StagingTest, IdleRingBlocksAreTrimmedDownToEight) {
    Scheduler scheduler{instance()};
    StagingBufferPool pool{instance(), scheduler};
    testing::internal::CaptureStderr();
    for (int i = 0; i < 9; ++i) {
        pool.Request(16 * MiB, MemoryType::HostCached);
    }
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(pool.NumRingBlocks(MemoryType::HostCached), 9u);
    scheduler.Finish();
    for (int i = 0; i < 4499; ++i) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostCached), 9u);
    pool.TickFrame();
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostCached), 8u);
    for (int i = 0; i < 5000; ++i) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.NumRingBlocks(MemoryType::HostCached), 8u);
    // The ring still serves requests after trimming.
    EXPECT_EQ(pool.Request(64, MemoryType::HostCached).size, 64u);
}

TEST_F(StagingTest, LargeRequestsUseDedicatedBuffersSizedInPowersOfTwo) {
    Scheduler scheduler{instance()};
    StagingBufferPool pool{instance(), scheduler};
    testing::internal::CaptureStderr();
    pool.Request(16 * MiB, MemoryType::DeviceLocal);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.NumLargeBuffers(MemoryType::DeviceLocal), 0u);
    const StagingBufferRef large = pool.Request(16 * MiB + 1, MemoryType::DeviceLocal);
    EXPECT_EQ(pool.NumLargeBuffers(MemoryType::DeviceLocal), 1u);
    EXPECT_EQ(large.buffer->SizeBytes(), 32 * MiB);
    EXPECT_EQ(large.offset, 0u);
    EXPECT_EQ(large.mapped, nullptr);
    EXPECT_EQ(large.size, 16 * MiB + 1);

    // A deferred request holds its buffer until it is freed.
    const StagingBufferRef held = pool.Request(100 * KiB, MemoryType::HostCached, 1, true);
    EXPECT_EQ(held.buffer->SizeBytes(), 128 * KiB);
    scheduler.Finish();
    const StagingBufferRef other = pool.Request(100 * KiB, MemoryType::HostCached, 1, true);
    EXPECT_NE(other.buffer, held.buffer);
    pool.FreeDeferred(held);
    pool.FreeDeferred(other);
    kel::assert_throws = true;
    EXPECT_THROW(pool.FreeDeferred(held), std::runtime_error);
    kel::assert_throws = false;

    // Freed buffers are reused once their tick is complete, for requests of half to all their size.
    scheduler.Finish();
    EXPECT_EQ(pool.Request(63 * KiB, MemoryType::HostCached, 1, true).buffer->SizeBytes(),
              64 * KiB);
    const StagingBufferRef reused = pool.Request(65 * KiB, MemoryType::HostCached, 1, true);
    EXPECT_TRUE(reused.buffer == held.buffer || reused.buffer == other.buffer);
    EXPECT_EQ(pool.NumLargeBuffers(MemoryType::HostCached), 3u);
}

TEST_F(StagingTest, TheSmallestFittingFreeBufferWins) {
    Scheduler scheduler{instance()};
    StagingBufferPool pool{instance(), scheduler};
    const StagingBufferRef big = pool.Request(256 * KiB, MemoryType::HostUncached, 1, true);
    const StagingBufferRef small = pool.Request(128 * KiB, MemoryType::HostUncached, 1, true);
    pool.FreeDeferred(big);
    pool.FreeDeferred(small);
    // Not reused while their tick is open.
    const StagingBufferRef fresh = pool.Request(100 * KiB, MemoryType::HostUncached, 1, true);
    EXPECT_NE(fresh.buffer, small.buffer);
    EXPECT_NE(fresh.buffer, big.buffer);
    pool.FreeDeferred(fresh);
    scheduler.Finish();
    // Of the two free 128 KiB buffers the first wins; 256 KiB would fit but is larger.
    EXPECT_EQ(pool.Request(100 * KiB, MemoryType::HostUncached, 1, true).buffer, small.buffer);
    EXPECT_EQ(pool.Request(100 * KiB, MemoryType::HostUncached, 1, true).buffer, fresh.buffer);
    // A cache far below its limit is never trimmed, however old.
    scheduler.Finish();
    for (int i = 0; i < 300; ++i) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.NumLargeBuffers(MemoryType::HostUncached), 3u);
}

} // namespace
} // namespace Vulkan::Test
