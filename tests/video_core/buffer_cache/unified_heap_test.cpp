// The unified guest heap on the test device: the guest window imported as host
// memory, read and written in place by the GPU.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/unified_stats.h"
#include "core/memory.h"
#include "tests/video_core/buffer_cache/cache_fixture.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "tests/tools/host_mappings/host_mappings.h"

namespace coherence_test {
namespace {

using VideoCore::BufferCache;
constexpr VAddr kHeap = BufferCache::UNIFIED_BASE;

// Maps the guest window over the whole heap and turns the feature on. The cache imports the window
// at the first ObtainBuffer that falls into it, so a test can still change the mapping or start a
// capture before that call.
class UnifiedHeapTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        kel::unified::enabled = true;
        heap = std::make_unique<GuestMapping>(kHeap, BufferCache::UNIFIED_SIZE);
    }
    // The switch is global and has to be cleared, or later tests in the same process would run
    // with the unified heap on.
    void TearDown() override {
        kel::unified::enabled = false;
        CacheTest::TearDown(); // the cache lets go of the imported memory first
        heap.reset();
    }
    // The CPU's view of a heap address. There is no range check: the address must lie inside the
    // window.
    u8* HeapGuest(VAddr address) const {
        return heap->guest + (address - kHeap);
    }

    std::unique_ptr<GuestMapping> heap;
};

TEST_F(UnifiedHeapTest, DispatchReadsAndWritesGuestMemoryInPlace) {
    std::memset(HeapGuest(kHeap + 0x10000), 0x3C, 0x1000);
    testing::internal::CaptureStderr();
    // Starts as false, so the true expected below must have been set by the call.
    bool unwritten = false;
    const auto [buffer, offset] = cache->ObtainBuffer(kHeap + 0x10000, 0x1000, false, false,
                                                      &unwritten);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("UNIFIED_MEMORY on: guest 0x20000000 "
                                                          "size 0x20000000"),
              std::string::npos);
    ASSERT_EQ(buffer, cache->UnifiedBuffer());
    // Offsets in the imported buffer count from the heap base, so they equal the address minus
    // kHeap.
    EXPECT_EQ(offset, 0x10000u);
    EXPECT_TRUE(unwritten) << "no GPU write is pending there";
    EXPECT_EQ(Download(buffer, offset, 0x1000), std::vector<u8>(0x1000, 0x3C));

    // The GPU writes the guest bytes themselves: no readback, no fault.
    ComputeWrite(kHeap + 0x20000, 64);
    EXPECT_TRUE(cache->HasGpuData(kHeap + 0x20000, 4)) << "until the write completes";
    // Has to come before the CPU reads: it waits for the pending write of 64 words, 256 bytes,
    // after which the guest bytes are current.
    cache->SyncUnifiedRead(kHeap + 0x20000, 256);
    for (u32 i = 0; i < 64; ++i) {
        u32 word;
        std::memcpy(&word, HeapGuest(kHeap + 0x20000 + i * 4), 4);
        ASSERT_EQ(word, i * 3);
    }
    EXPECT_FALSE(cache->HasGpuData(kHeap + 0x20000, 256));
    EXPECT_FALSE(cache->Tracker().IsRegionGpuModified(kHeap + 0x20000, 256)) << "no region tracks it";
}

TEST_F(UnifiedHeapTest, WrittenRangesMarkTheChunksTheyTouch) {
    cache->ObtainBuffer(kHeap + 0x40000, 1, true);              // first byte of chunk 4
    // Chunks are 64 KiB. The range ends at 0x78000, so its last byte, 0x77fff, is in chunk 7, and
    // chunks 5 to 7 are marked although the first and last are half covered.
    cache->ObtainBuffer(kHeap + 0x58000, 0x20000, true);        // middle of 5 to middle of 7
    const auto touched = [&](u64 chunk) {
        return cache->UnifiedTouched(kHeap + (chunk << 16), 1);
    };
    const bool expected[] = {false, false, false, false, true, true, true, true, false};
    for (u64 chunk = 0; chunk < std::size(expected); ++chunk) {
        EXPECT_EQ(touched(chunk), expected[chunk]) << chunk;
    }
    scheduler->Finish();
    EXPECT_FALSE(touched(5)) << "done once the GPU passed the writing tick";
    EXPECT_FALSE(cache->IsUnified(kHeap + BufferCache::UNIFIED_SIZE - 0x1000, 0x2000))
        << "a range running past the heap goes to an arena";
    EXPECT_TRUE(cache->IsUnified(kHeap + BufferCache::UNIFIED_SIZE - 0x1000, 0x1000));
}

TEST_F(UnifiedHeapTest, WindowInTwoMappingsIsRefusedOnce) {
    // Remaps the first 256 MiB of the 512 MiB window, which splits it into two mappings before the
    // cache first tries to import it.
    KelTest::MapFromHost(kHeap, 0x1000'0000, heap->alias);
    testing::internal::CaptureStderr();
    cache->ObtainBuffer(kHeap + 0x100, 64, false);
    cache->ObtainBuffer(kHeap + 0x200, 64, false);
    const std::string text = testing::internal::GetCapturedStderr();
    const std::string refusal = "UNIFIED_MEMORY off: the range is not one contiguous mapping\n";
    // Must stop the test on failure: npos + 1 wraps to 0, so the search for a second refusal would
    // find nothing and pass.
    ASSERT_NE(text.find(refusal), std::string::npos) << text;
    EXPECT_EQ(text.find(refusal, text.find(refusal) + 1), std::string::npos) << "tried once";
    EXPECT_EQ(cache->UnifiedBuffer(), nullptr);
    EXPECT_FALSE(cache->IsUnified(kHeap + 0x100, 64));
    // Puts the window back into one mapping before TearDown releases it.
    KelTest::MapFromHost(kHeap, BufferCache::UNIFIED_SIZE, heap->alias);
}

} // namespace
} // namespace coherence_test
