// The road of real guest faults: SIGSEGV on the protected guest view, the page
// manager's handler, invalidation or readback, and the retried access.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/perf.h"
#include "common/singleton.h"
#include "core/signal_dispatch.h"
#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "video_core/buffer_cache/write_fault.h"

namespace coherence_test {
namespace {

// Protection values as the recorded protection calls carry them: 1 is read, and 3 is read plus
// write.
constexpr u32 kRead = 1;
constexpr u32 kReadWrite = 3;

// Page numbers count from the guest base, so PageAt(3) and offset 3 * kPage of `world->alias` name
// the same bytes. The tests store through the protected guest view and check the result through
// the alias, which takes no fault.
class WriteFaultTest : public CoherenceTest {
protected:
    VAddr PageAt(u64 page) const {
        return kGuestBase + page * kPage;
    }
};

TEST_F(WriteFaultTest, StoreToWatchedPageUnprotectsAndMarksExactlyThatPage) {
    world->Upload(PageAt(0), 8 * kPage);
    // Drops the calls made by the upload itself, so the list compared below holds just the one the
    // fault caused.
    world->TakeProtects();
    // The counter is a running total that other tests also raise, so it is compared with a
    // starting value.
    const u64 writes = Common::Perf::Total(Common::Perf::Counter::FaultWrites);

    ASSERT_TRUE(GuardedStore(Guest(PageAt(3)) + 100, 0x42));
    EXPECT_EQ(world->alias[3 * kPage + 100], 0x42);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(3), kPage, kReadWrite}}));
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::FaultWrites), writes + 1);
    for (u64 page = 0; page < 8; ++page) {
        EXPECT_EQ(world->tracker->IsRegionCpuModified(PageAt(page), kPage), page == 3) << page;
    }
    // The page is writable now: a second store takes no fault.
    ASSERT_TRUE(GuardedStore(Guest(PageAt(3)), 1));
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::FaultWrites), writes + 1);
    // Reads of write-watched pages never fault.
    u8 value = 0;
    ASSERT_TRUE(GuardedLoad(Guest(PageAt(4)), value));
    EXPECT_TRUE(world->readbacks.empty());
}

TEST_F(WriteFaultTest, FaultSizeStopsAtThePageEnd) {
    world->Upload(PageAt(0), 4 * kPage);
    struct Case {
        u64 page;
        u64 offset;
        u64 size;
    };
    // The expected size is the smaller of 8 and the bytes left in the page: offset 4090 leaves
    // 4096 - 4090 = 6, while 4088 leaves exactly 8. Each case takes a page of its own, because a
    // store unprotects its page and a second one there would not fault.
    for (const Case& c : std::vector<Case>{{0, 0, 8}, {1, 4095, 1}, {2, 4090, 6}, {3, 4088, 8}}) {
        world->invalidations.clear();
        ASSERT_TRUE(GuardedStore(Guest(PageAt(c.page)) + c.offset, 9));
        EXPECT_EQ(world->invalidations,
                  (std::vector<MemoryCall>{{PageAt(c.page) + c.offset, c.size}}));
    }
}

TEST_F(WriteFaultTest, StoreIntoGpuWrittenPageLandsOnTopOfReadBackBytes) {
    std::memset(world->alias, 0x11, 4 * kPage);
    // The GPU write covers pages 1 and 2, so page 0 keeps 0x11 and shows at the end that the
    // readback did not spill below them.
    world->GpuWrite(PageAt(1), 2 * kPage, 0xEE);
    world->TakeProtects();
    ASSERT_TRUE(GuardedStore(Guest(PageAt(2)) + 8, 0x77));
    // The GPU bytes of the faulting page arrived before the store, and the store
    // is not lost.
    EXPECT_EQ(world->alias[2 * kPage + 8], 0x77);
    // The neighbour of the stored byte and the first byte of the page hold GPU data, so the
    // readback filled more than the faulting address.
    EXPECT_EQ(world->alias[2 * kPage + 9], 0xEE);
    EXPECT_EQ(world->alias[2 * kPage], 0xEE);
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(2), kPage));
    EXPECT_FALSE(world->tracker->IsRegionGpuModified(PageAt(2), kPage));
    EXPECT_EQ(world->alias[0], 0x11);
}

TEST_F(WriteFaultTest, LoadFromGpuWrittenPageReadsItBackFirst) {
    world->GpuWrite(PageAt(4), kPage, 0x3C);
    u8 value = 0;
    ASSERT_TRUE(GuardedLoad(Guest(PageAt(4)) + 5, value));
    EXPECT_EQ(value, 0x3C);
    // The readback request carries the fault address and 8 bytes, yet the whole page must lose its
    // GPU mark.
    EXPECT_EQ(world->readbacks, (std::vector<MemoryCall>{{PageAt(4) + 5, 8}}));
    EXPECT_FALSE(world->tracker->IsRegionGpuModified(PageAt(4), kPage));
    EXPECT_FALSE(world->tracker->IsRegionCpuModified(PageAt(4), kPage));
    // Still write-watched: the next store faults and marks it.
    ASSERT_TRUE(GuardedStore(Guest(PageAt(4)), 1));
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(4), kPage));
}

TEST_F(WriteFaultTest, SrtOnlyWatchIsClaimedOutsideGpuMappings) {
    VideoCore::PageManager::SrtWatchToken token;
    ASSERT_TRUE(world->page_manager->ArmSrtWriteWatch(PageAt(10), token));
    // The watch is armed while the page is still mapped. Lowering the end afterwards leaves the
    // watch as the only reason for the handler to claim this fault.
    world->mapped_end = PageAt(10); // the page no longer counts as GPU-mapped
    const u64 srt_before = VideoCore::g_fault_burst.srt_pages;
    ASSERT_TRUE(GuardedStore(Guest(PageAt(10)), 0x21));
    EXPECT_EQ(world->alias[10 * kPage], 0x21);
    EXPECT_FALSE(world->page_manager->CheckSrtWriteWatch(token));
    EXPECT_EQ(VideoCore::g_fault_burst.srt_pages, srt_before + 1);
}

TEST_F(WriteFaultTest, FaultsThatAreNotTheLibrarysAreLeftToTheGame) {
    const u64 writes = Common::Perf::Total(Common::Perf::Counter::FaultWrites);
    const size_t listed = VideoCore::g_fault_burst.faults.size();

    // Protected by the runtime outside every GPU mapping.
    world->mapped_end = PageAt(16);
    ASSERT_EQ(mprotect(Guest(PageAt(20)), kPage, PROT_READ), 0);
    EXPECT_FALSE(GuardedStore(Guest(PageAt(20)), 1));

    // Protected by the runtime inside a GPU mapping, with no watcher of ours: one
    // retry at most, never a store retried forever.
    ASSERT_EQ(mprotect(Guest(PageAt(12)), kPage, PROT_READ), 0);
    EXPECT_FALSE(GuardedStore(Guest(PageAt(12)), 1));
    EXPECT_LE(Common::Perf::Total(Common::Perf::Counter::FaultWrites), writes + 1);
    u8 value = 0;
    ASSERT_EQ(mprotect(Guest(PageAt(13)), kPage, PROT_NONE), 0);
    EXPECT_FALSE(GuardedLoad(Guest(PageAt(13)), value));
    // Both growths are compared with each other, not with a fixed number, because the store to
    // page 12 may be counted once or not at all.
    EXPECT_EQ(VideoCore::g_fault_burst.faults.size(),
              listed + (Common::Perf::Total(Common::Perf::Counter::FaultWrites) - writes));
}

TEST_F(WriteFaultTest, HandlerFindsNothingOnceThePageManagerIsGone) {
    world->Upload(PageAt(0), kPage);
    world->tracker.reset();
    world->page_manager.reset();
    // The page is still read-only from the upload, so the store does fault; a false result means
    // that nothing resolved it.
    EXPECT_FALSE(GuardedStore(Guest(PageAt(0)), 1));
}

TEST(FaultBurst, ReportsFramesWithMoreThanAThousandFaults) {
    VideoCore::FaultBurst burst;
    char* text = nullptr;
    size_t length = 0;
    // The stream updates `text` and `length` only on a flush or close, hence the fflush before
    // each look at them. The buffer belongs to the caller and is freed after the close.
    std::FILE* out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    const auto note_frame = [&](u64 frame, u64 count) {
        for (u64 i = 0; i < count; ++i) {
            // The first address is 0x10000000 and the thread alternates between 7 and 8, which
            // gives "threads=2 first=10000000 0/t7". The code address 0x400100 less the base
            // 0x400000 gives the "rip 100" entry.
            burst.Note(frame, 0x1000'0000 + i * kPage * (i % 3 == 0 ? 1 : 2), 0x400100, 7 + (i & 1),
                       false, false, 0, 0x400000, out);
        }
    };
    note_frame(1, 1000);
    note_frame(2, 1001);
    std::fflush(out);
    EXPECT_EQ(length, 0u) << "a frame with exactly 1000 faults is not reported";
    // A frame is judged when a fault of a later frame arrives, so this single fault brings out the
    // report of frame 2. It also starts the new list, which is why one fault remains at the end.
    note_frame(3, 1);
    std::fflush(out);
    const std::string report{text, length};
    ASSERT_EQ(std::count(report.begin(), report.end(), '\n'), 2);
    EXPECT_EQ(report.rfind("FAULT_BURST frame=2 faults=1001 images=0 srt=0 regions", 0), 0u);
    EXPECT_NE(report.find(" | rip 100:1001\n"), std::string::npos) << report;
    const size_t order = report.find("FAULT_BURST_ORDER threads=2 first=10000000 0/t7 ");
    ASSERT_NE(order, std::string::npos) << report;
    const std::string second = report.substr(order);
    const std::string entries = second.substr(0, second.find(" | callers"));
    // Each entry has one slash between its number and its thread, so 40 slashes mean that 40 of
    // the 1001 faults are listed.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), '/'), 40);
    EXPECT_NE(second.find(" | callers 0:1001\n"), std::string::npos) << second;
    std::fclose(out);
    std::free(text);
    EXPECT_EQ(burst.reported, 1u);
    EXPECT_EQ(burst.faults.size(), 1u);
}

TEST(FaultBurst, ListsAtMost16384FaultsAndStillCountsTheRest) {
    VideoCore::FaultBurst burst;
    std::FILE* sink = std::fopen("/dev/null", "w");
    for (u64 i = 0; i < 16390; ++i) {
        // The flags are set only from index 16384 on, once the list is full: 16384 to 16389 give 6
        // SRT pages, and 16386 to 16389 give 4 image pages.
        burst.Note(5, i * kPage, 0, 1, i >= 16384, i >= 16386, 0, 0, sink);
    }
    std::fclose(sink);
    EXPECT_EQ(burst.faults.size(), 16384u);
    EXPECT_EQ(burst.srt_pages, 6u);
    EXPECT_EQ(burst.image_pages, 4u);
}

TEST(FaultBurst, AddressesAboveTheGuestSpaceCountAsImagePages) {
    auto& burst = VideoCore::g_fault_burst;
    const u64 frame = Common::Perf::GuestFrameCounter().load();
    // This first call moves the shared burst to the current frame, so a reset on a frame change
    // cannot fall between reading `images` and the calls below.
    VideoCore::NoteWriteFault(0x1000, 0, nullptr, false, 0, 1);
    const u64 images = burst.image_pages;
    // The value 8 is merely a non-null pointer with no object behind it, so this path must not
    // dereference it. Of the two calls that pass it, just the address at 1 << 40 adds an image
    // page.
    VideoCore::NoteWriteFault(VAddr{1} << 40, 0, reinterpret_cast<Vulkan::Rasterizer*>(8), false,
                              0, 1);
    VideoCore::NoteWriteFault(0x2000, 0, reinterpret_cast<Vulkan::Rasterizer*>(8), false, 0, 1);
    EXPECT_EQ(burst.frame, frame);
    EXPECT_EQ(burst.image_pages, images + 1);
}

} // namespace
} // namespace coherence_test
