// Readback of GPU-written guest memory on the test device: windows, the
// narrowing of reads to their pages, prefetch of hot windows, writes split at
// host mapping boundaries, and the choice of the readback queue.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/perf.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "tests/video_core/buffer_cache/cache_fixture.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace coherence_test {
namespace {

using VideoCore::BufferCache;

constexpr u64 kWindow = 0x80000;

// Reads `size` guest bytes on a thread that does not own the cache, so that a
// read fault takes the asynchronous road; the owner serves it meanwhile.
std::vector<u8> ReadOnGameThread(u8* guest, u64 size) {
    std::vector<u8> out(size);
    std::atomic<bool> finished{false};
    std::thread reader{[&] {
        std::memcpy(out.data(), guest, size);
        finished = true;
    }};
    while (!finished) {
        TestCp::ServiceFor(10);
    }
    reader.join();
    return out;
}

TEST_F(CacheTest, ReadbackWindows) {
    struct Case {
        VAddr address;
        u64 size;
        VAddr start;
        VAddr end;
    };
    const VAddr a = kGuestBase;
    const Case cases[] = {
        {a + 0x1234, 4, a, a + kWindow},
        // Crossing into the next 512 KiB block: up to its own end, in pages.
        {a + kWindow - 8, 0x2000, a, a + kWindow + 0x2000},
        // Never beyond the arena of the lookup.
        {a + 0x3FFF'FF00, 0x80, a + 0x3FF8'0000, a + 0x4000'0000},
    };
    for (const Case& c : cases) {
        const u64 block = c.address >> cache->GetSparsePageShift();
        const auto* arena = cache->GetArena(block, block);
        ASSERT_LE(arena->CpuAddr() + arena->SizeBytes(), a + 0x4000'0000)
            << "the arena of the first page only";
        EXPECT_EQ(cache->GetReadbackWindow(arena, c.address, c.size), std::make_pair(c.start, c.end))
            << std::hex << c.address;
    }
}

TEST_F(CacheTest, ComputeWriteReachesAGameThreadReadingItsWindow) {
    const VAddr base = kGuestBase + 0x200'0000;
    const u64 before = Common::Perf::Total(Common::Perf::Counter::ReadbackAsync);
    ComputeWrite(base, 4096);               // 16 KiB
    ComputeWrite(base + 0x40000, 64);       // same window, further on
    ComputeWrite(base + kWindow + 0x100, 8); // the next window
    scheduler->Flush();

    const auto bytes = ReadOnGameThread(Guest(base + 0x100), 16);
    for (u32 i = 0; i < 4; ++i) {
        u32 word;
        std::memcpy(&word, bytes.data() + i * 4, 4);
        EXPECT_EQ(word, (0x40 + i) * 3);
    }
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ReadbackAsync), before + 1);
    // The whole window came back in that one readback; the next window did not.
    auto& tracker = cache->Tracker();
    EXPECT_FALSE(tracker.IsRegionGpuModified(base, kWindow));
    EXPECT_TRUE(tracker.IsRegionGpuModified(base + kWindow, 0x1000));
    u32 far_word;
    std::memcpy(&far_word, Alias(base + 0x40000 + 63 * 4), 4);
    EXPECT_EQ(far_word, 63u * 3);
}

TEST_F(CacheTest, ReadNarrowsToItsPagesWhenOnlyTheyAreDone) {
    const VAddr base = kGuestBase + 0x280'0000;
    GpuFill(base, 0x1000, 0x11111111);
    scheduler->Finish();
    // A second writer of the same window (write ticks are kept per 256 KiB), still
    // being recorded.
    GpuFill(base + 0x40000, 0x1000, 0x22222222);
    const u64 narrowed = VideoCore::g_request_page_readbacks.load();

    auto bytes = ReadOnGameThread(Guest(base + 8), 4);
    EXPECT_EQ(bytes, std::vector<u8>(4, 0x11));
    EXPECT_EQ(VideoCore::g_request_page_readbacks.load(), narrowed + 1);
    EXPECT_TRUE(cache->Tracker().IsRegionGpuModified(base + 0x40000, 0x1000))
        << "the other writer's page waits for its own read";

    // That read takes the whole window again.
    bytes = ReadOnGameThread(Guest(base + 0x40000), 4);
    EXPECT_EQ(bytes, std::vector<u8>(4, 0x22));
    EXPECT_EQ(VideoCore::g_request_page_readbacks.load(), narrowed + 1);
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(base, kWindow));
}

TEST_F(CacheTest, HotWindowsArePrefetchedAtFences) {
    const VAddr base = kGuestBase + 0x2A0'0000;
    GpuFill(base, 0x1000, 0x33333333);
    scheduler->Flush();
    ReadOnGameThread(Guest(base), 4); // a small read makes its window hot
    ASSERT_EQ(cache->HotWindows().size(), 1u);
    EXPECT_EQ(cache->HotWindows()[0].start, base);

    // The GPU writes the window again; the fence reads it back before any fault.
    GpuFill(base + 0x2000, 0x1000, 0x44444444);
    const u64 prefetches = Common::Perf::Total(Common::Perf::Counter::ReadbackPrefetches);
    // Read again just now, so that a slow machine does not let the window age out.
    cache->NoteHotWindow(cache->HotWindows()[0].start, cache->HotWindows()[0].end);
    ASSERT_EQ(cache->HotWindows().size(), 1u);
    cache->PrefetchReadbacks();
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::ReadbackPrefetches), prefetches + 1);
    ASSERT_EQ(cache->PendingReadbacks().size(), 1u);
    EXPECT_TRUE(cache->PendingReadbacks()[0].prefetch);
    scheduler->Finish();
    cache->RetireReadbacks();
    EXPECT_TRUE(cache->PendingReadbacks().empty());
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(base + 0x2000, 0x1000));
    EXPECT_EQ(Alias(base + 0x2000)[0], 0x44);

    // Nothing GPU-written left: the next fence records nothing.
    cache->PrefetchReadbacks();
    EXPECT_TRUE(cache->PendingReadbacks().empty());
}

TEST_F(CacheTest, HotWindowListKeepsTheSixtyFourMostRecent) {
    for (u64 i = 0; i < BufferCache::MaxHotWindows; ++i) {
        cache->NoteHotWindow(i * kWindow, (i + 1) * kWindow);
    }
    cache->NoteHotWindow(0, kWindow); // re-read: refreshed, not added
    cache->NoteHotWindow(1000 * kWindow, 1001 * kWindow);
    const auto& windows = cache->HotWindows();
    ASSERT_EQ(windows.size(), BufferCache::MaxHotWindows);
    EXPECT_EQ(windows[0].start, 0u) << "the refreshed window stays";
    EXPECT_EQ(windows[1].start, 2 * kWindow) << "the least recently read one left";
    EXPECT_EQ(windows.back().start, 1000 * kWindow);
}

TEST_F(CacheTest, ReadbackWritesAcrossHostMappings) {
    // A guest range whose bytes live in two host mappings: the readback is
    // written piece by piece instead of being dropped.
    const VAddr split = kGuestBase + 0x2E0'0000;
    std::vector<u8> other(0x10000, 0);
    KelTest::MapFromHost(split - 0x10000, 0x10000, other.data());
    GpuFill(split - 0x1000, 0x2000, 0x5A5A5A5A);
    cache->ReadMemory(split - 0x1000, 0x2000, false, true, 0);
    EXPECT_EQ(std::vector<u8>(other.end() - 0x1000, other.end()), std::vector<u8>(0x1000, 0x5A));
    EXPECT_EQ(std::vector<u8>(Alias(split), Alias(split) + 0x1000), std::vector<u8>(0x1000, 0x5A));
    // Later tests see the guest mapping alone again.
    KelTest::MapFromHost(kGuestBase, kGuestSize, mapping->alias);
}

TEST(ReadbackQueueChoice, QueueOnlyForSubmittedWritersOfADeviceWithTheQueue) {
    struct Case {
        bool queue_enabled;
        bool submitted;
        bool on_queue;
    };
    const Case cases[] = {
        {false, true, false}, // one queue family, as on the test device: the graphics stream
        {false, false, false},
        {true, true, true},
        {true, false, false}, // the writers are still being recorded: behind them on graphics
    };
    for (const Case& c : cases) {
        BufferCache::WindowWriters writers;
        writers.submitted = c.submitted;
        EXPECT_EQ(BufferCache::ReadbackOnQueue(c.queue_enabled, writers), c.on_queue);
    }
}

} // namespace
} // namespace coherence_test

namespace coherence_test {
namespace {

TEST_F(CacheTest, PagesWrittenAgainAfterCollectionStayGpuModified) {
    const VAddr page = kGuestBase + 0x2C0'0000;
    const auto gpu_modified = [&] { return cache->Tracker().IsRegionGpuModified(page, 0x1000); };
    Vulkan::Semaphore* semaphore = nullptr;
    GpuFill(page, 0x1000, 0x01010101);
    ASSERT_NE(cache->BeginReadback(page, 4, false, semaphore), 0u);
    // Written again after the first readback collected it: a younger readback
    // collects the new bytes.
    GpuFill(page, 0x1000, 0x02020202);
    ASSERT_NE(cache->BeginReadback(page, 4, false, semaphore), 0u);
    // A readback begins by retiring those the GPU has finished: a quick device may already have
    // landed the first one's bytes.
    const size_t pending = cache->PendingReadbacks().size();
    ASSERT_TRUE(pending == 2u || (pending == 1u && Alias(page)[0] == 0x01)) << pending;
    // And once more, collected by nobody yet.
    GpuFill(page, 0x1000, 0x03030303);
    scheduler->Finish();

    cache->CompleteReadbacks(false);
    EXPECT_TRUE(cache->PendingReadbacks().empty()) << "both finished, oldest first";
    EXPECT_EQ(Alias(page)[0], 0x02) << "the younger readback's bytes land last";
    EXPECT_TRUE(gpu_modified()) << "the third write is still only on the GPU";

    cache->ReadbackSync(page, 4, false);
    EXPECT_EQ(Alias(page)[0], 0x03);
    EXPECT_FALSE(gpu_modified());
    cache->CompleteReadbacks(true); // nothing pending: returns at once
}

} // namespace
} // namespace coherence_test
