// Watchers to merged protection calls, deferred protection and shader-resource
// write watches.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "common/singleton.h"
#include "core/memory.h"
#include "tests/video_core/buffer_cache/coherence_fixture.h"

namespace coherence_test {
namespace {

using VideoCore::PageOp;
constexpr u32 kNone = 0;
constexpr u32 kRead = 1;
constexpr u32 kReadWrite = 3;

class PageManagerTest : public CoherenceTest {
protected:
    VAddr PageAt(u64 page) const {
        return kGuestBase + page * kPage;
    }
    VideoCore::PageManager& pm() {
        return *world->page_manager;
    }
    u32 Writers(u64 page) {
        return pm().GetPageCounts(PageAt(page))->write_watchers;
    }
};

TEST_F(PageManagerTest, WatcherChangesMergeIntoFewestCalls) {
    // Three unwatched pages: one call; a page already write-watched: none.
    pm().UpdatePageWatchers(PageAt(1), 3 * kPage, PageOp::Track);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(1), 3 * kPage, kRead}}));
    pm().UpdatePageWatchers(PageAt(2), kPage, PageOp::Track);
    EXPECT_TRUE(world->TakeProtects().empty());
    EXPECT_EQ(Writers(2), 2u);

    // Pages 1 and 3 lose their watcher while page 2 keeps one: two calls.
    pm().UpdatePageWatchers(PageAt(1), kPage, PageOp::Untrack);
    pm().UpdatePageWatchers(PageAt(3), kPage, PageOp::Untrack);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(1), kPage, kReadWrite},
                                                               {PageAt(3), kPage, kReadWrite}}));

    // As one region update over pages 1-3 with page 2 kept: still two calls; when
    // page 2 goes too, one call over all three.
    VideoCore::RegionBits write_mask;
    write_mask[0] = 0b1010;
    VideoCore::RegionBits none;
    pm().UpdatePageWatchers(PageAt(1), kPage, PageOp::Track);
    pm().UpdatePageWatchers(PageAt(3), kPage, PageOp::Track);
    world->TakeProtects();
    pm().UpdatePageWatchersForRegion(kGuestBase, {0, 1, 0, 3}, write_mask, none, PageOp::Untrack,
                                     PageOp::None);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(1), kPage, kReadWrite},
                                                               {PageAt(3), kPage, kReadWrite}}));
    pm().UpdatePageWatchers(PageAt(1), kPage, PageOp::Track);
    pm().UpdatePageWatchers(PageAt(3), kPage, PageOp::Track);
    pm().UpdatePageWatchers(PageAt(2), kPage, PageOp::Untrack);
    world->TakeProtects();
    write_mask[0] = 0b1110;
    pm().UpdatePageWatchersForRegion(kGuestBase, {0, 1, 0, 3}, write_mask, none, PageOp::Untrack,
                                     PageOp::None);
    EXPECT_EQ(world->TakeProtects(),
              (std::vector<ProtectCall>{{PageAt(1), 3 * kPage, kReadWrite}}));
}

TEST_F(PageManagerTest, RunsReprotectUnchangedPagesBetweenChangedOnes) {
    // Page 2 already has a watcher; tracking 1-3 changes 1 and 3 only, and page 2
    // has the same target permission, so one call covers all three.
    pm().UpdatePageWatchers(PageAt(2), kPage, PageOp::Track);
    world->TakeProtects();
    pm().UpdatePageWatchers(PageAt(1), 3 * kPage, PageOp::Track);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(1), 3 * kPage, kRead}}));
    // A page with a different target permission always ends a run.
    VideoCore::RegionBits write_mask;
    VideoCore::RegionBits read_mask;
    read_mask[0] = 0b100;
    pm().UpdatePageWatchersForRegion(kGuestBase, {0, 1, 0, 3}, write_mask, read_mask, PageOp::None,
                                     PageOp::Track);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(2), kPage, kNone}}));
}

TEST_F(PageManagerTest, EmptyAndUntrackedRangesDoNothing) {
    pm().UpdatePageWatchers(PageAt(4), 0, PageOp::Track);
    EXPECT_TRUE(world->TakeProtects().empty());
    // Pages without state (beyond every GPU mapping) are skipped by region
    // updates.
    constexpr VAddr far = 0x80'0000'0000;
    VideoCore::RegionBits all;
    all.Fill(~u64{0});
    pm().UpdatePageWatchersForRegion(far, {0, 0, 63, 63}, all, all, PageOp::Track, PageOp::None);
    EXPECT_TRUE(world->TakeProtects().empty());
    EXPECT_FALSE(pm().GetPageCounts(far).has_value());
    EXPECT_FALSE(pm().GetPageCounts(VAddr{1} << 40).has_value());
}

TEST_F(PageManagerTest, TrackingUnmappedMemoryCreatesStateAndProtects) {
    // The part of the guest view above the GPU-mapped range has no page state
    // until tracked.
    world->mapped_end = kGuestBase + (16ull << 20);
    const VAddr outside = kGuestBase + (32ull << 20);
    world->tracker.reset();
    world->page_manager = std::make_unique<VideoCore::PageManager>(world->rasterizer.get());
    world->page_manager->OnGpuMap(kGuestBase, 16ull << 20);
    EXPECT_FALSE(world->page_manager->GetPageCounts(outside).has_value());
    world->tracker = std::make_unique<VideoCore::MemoryTracker>(*world->page_manager);
    world->page_manager->UpdatePageWatchers(outside, kPage, PageOp::Track);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{outside, kPage, kRead}}));
    EXPECT_EQ(world->page_manager->GetPageCounts(outside)->write_watchers, 1u);
}

TEST_F(PageManagerTest, DeferredProtectionAppliesOnRefresh) {
    std::vector<std::pair<u64, u64>> deferred;
    VideoCore::PageManager::DeferProtect(&deferred);
    const auto runs = world->Upload(PageAt(0), 4 * kPage);
    VideoCore::PageManager::DeferProtect(nullptr);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_TRUE(world->TakeProtects().empty());
    const u64 first = PageAt(0) >> 12;
    EXPECT_EQ(deferred, (std::vector<std::pair<u64, u64>>{{first, first + 4}}));

    // A second deferred update that leaves page 1's permission as it is keeps it
    // pending.
    VideoCore::PageManager::DeferProtect(&deferred);
    pm().UpdatePageWatchers(PageAt(9), kPage,
                            PageOp::Track); // not a region update: applied
    VideoCore::RegionBits write_mask;
    write_mask[0] = 0b10;
    VideoCore::RegionBits none;
    pm().UpdatePageWatchersForRegion(kGuestBase, {0, 1, 0, 1}, write_mask, none, PageOp::Track,
                                     PageOp::None);
    VideoCore::PageManager::DeferProtect(nullptr);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(9), kPage, kRead}}));

    EXPECT_EQ(pm().RefreshDeferredProtect(first, first + 8), 4u);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(0), 4 * kPage, kRead}}));
    EXPECT_EQ(pm().RefreshDeferredProtect(first, first + 8), 0u);
    EXPECT_TRUE(world->TakeProtects().empty());
    // Protected now: a store faults and marks the page CPU-modified again.
    EXPECT_TRUE(GuardedStore(Guest(PageAt(2)), 7));
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(2), kPage));
}

TEST_F(PageManagerTest, SrtWatchesShareAGenerationUntilDropped) {
    VideoCore::PageManager::SrtWatchToken a;
    VideoCore::PageManager::SrtWatchToken b;
    ASSERT_TRUE(pm().ArmSrtWriteWatch(PageAt(5) + 123, a));
    ASSERT_TRUE(pm().ArmSrtWriteWatch(PageAt(5), b));
    EXPECT_EQ(a.page, PageAt(5));
    EXPECT_EQ(a.generation, b.generation);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(5), kPage, kRead}}));

    pm().ReleaseSrtWriteWatch(a);
    EXPECT_TRUE(world->TakeProtects().empty());
    EXPECT_TRUE(pm().CheckSrtWriteWatch(b));
    EXPECT_EQ(Writers(5), 1u);

    // Two tokens of one page never publish.
    ASSERT_TRUE(pm().ArmSrtWriteWatch(PageAt(5), a));
    bool published = false;
    const std::array<VideoCore::PageManager::SrtWatchToken, 2> same_page{a, b};
    EXPECT_FALSE(pm().WithSrtWriteWatchesLocked(same_page, [&] { return published = true; }));
    EXPECT_FALSE(published);
    const std::array<VideoCore::PageManager::SrtWatchToken, 1> one{b};
    EXPECT_TRUE(pm().WithSrtWriteWatchesLocked(one, [&] { return published = true; }));
    EXPECT_TRUE(published);

    // A guest store drops both watches and lands.
    EXPECT_TRUE(GuardedStore(Guest(PageAt(5)) + 9, 0x5A));
    EXPECT_EQ(world->alias[5 * kPage + 9], 0x5A);
    EXPECT_FALSE(pm().CheckSrtWriteWatch(a));
    EXPECT_FALSE(pm().CheckSrtWriteWatch(b));
    EXPECT_EQ(Writers(5), 0u);
    pm().ReleaseSrtWriteWatch(a); // stale: nothing happens
    EXPECT_EQ(Writers(5), 0u);

    // Invalid tokens and unmapped pages.
    EXPECT_FALSE(pm().CheckSrtWriteWatch({PageAt(5) + 1, a.generation}));
    EXPECT_FALSE(pm().CheckSrtWriteWatch({PageAt(5), 0}));
    EXPECT_FALSE(pm().ArmSrtWriteWatch(kGuestBase + kGuestSize, a));
    EXPECT_EQ(a.generation, 0u);
    EXPECT_FALSE(pm().WithSrtWriteWatchesLocked({}, [] { return true; }));
}

TEST_F(PageManagerTest, DirectWritesAndRemapsDropSrtWatches) {
    VideoCore::PageManager::SrtWatchToken token;
    ASSERT_TRUE(pm().ArmSrtWriteWatch(PageAt(6), token));
    const u32 value = 0xC0FFEE;
    ASSERT_TRUE(Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(
        PageAt(6) + 16, &value, sizeof(value)));
    EXPECT_FALSE(pm().CheckSrtWriteWatch(token));
    EXPECT_EQ(Writers(6), 0u);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(6), kPage, kRead},
                                                               {PageAt(6), kPage, kReadWrite}}));

    ASSERT_TRUE(pm().ArmSrtWriteWatch(PageAt(6), token));
    pm().OnGpuMap(PageAt(0), 16 * kPage);
    EXPECT_FALSE(pm().CheckSrtWriteWatch(token));

    ASSERT_TRUE(pm().ArmSrtWriteWatch(PageAt(7), token));
    pm().InvalidateAllSrtWriteWatches();
    EXPECT_FALSE(pm().CheckSrtWriteWatch(token));
    EXPECT_EQ(Writers(7), 0u);
}

TEST_F(PageManagerTest, MappingAgainOverWatchedPagesRestoresTheirProtection) {
    world->Upload(PageAt(0), 4 * kPage);
    world->GpuWrite(PageAt(2), kPage, 0x10);
    world->TakeProtects();
    // The runtime maps fresh memory over the range: it arrives writable.
    void* again = mmap(Guest(PageAt(0)), 8 * kPage, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, world->fd, 0);
    ASSERT_EQ(again, static_cast<void*>(Guest(PageAt(0))));
    pm().OnGpuMap(PageAt(0), 8 * kPage);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(0), 2 * kPage, kRead},
                                                               {PageAt(2), kPage, kNone},
                                                               {PageAt(3), kPage, kRead}}));
    // So a store there is noticed again.
    ASSERT_TRUE(GuardedStore(Guest(PageAt(1)), 3));
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(1), kPage));
    world->TakeProtects();
    // A mapping of pages nothing watches protects nothing.
    pm().OnGpuMap(PageAt(64), 8 * kPage);
    EXPECT_TRUE(world->TakeProtects().empty());
}

// Protection reapplied over a long run of watched pages comes in pieces, each holding the locks
// of its own pages only, so lock-order checkers can follow every lock the walk takes.
TEST_F(PageManagerTest, MappingAgainOverManyWatchedPagesProtectsThemInBoundedRuns) {
    constexpr u64 Pages = 100;
    // Watched in a few short walks, each protecting its own pages.
    for (u64 first = 0; first < Pages; first += 25) {
        pm().UpdatePageWatchers(PageAt(first), 25 * kPage, PageOp::Track);
    }
    world->TakeProtects();
    void* again = mmap(Guest(PageAt(0)), Pages * kPage, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED, world->fd, 0);
    ASSERT_EQ(again, static_cast<void*>(Guest(PageAt(0))));
    pm().OnGpuMap(PageAt(0), Pages * kPage);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(0), 32 * kPage, kRead},
                                                               {PageAt(32), 32 * kPage, kRead},
                                                               {PageAt(64), 32 * kPage, kRead},
                                                               {PageAt(96), 4 * kPage, kRead}}));
    for (u64 first = 0; first < Pages; first += 25) {
        pm().UpdatePageWatchers(PageAt(first), 25 * kPage, PageOp::Untrack);
    }
}

// One walk over a long range protects it in bounded runs too, in page order, and a page whose
// permission differs still ends a run wherever it falls.
TEST_F(PageManagerTest, OneWalkOverManyPagesProtectsThemInBoundedRunsInOrder) {
    constexpr u64 Pages = 100;
    pm().UpdatePageWatchers(PageAt(0), Pages * kPage, PageOp::Track);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(0), 32 * kPage, kRead},
                                                               {PageAt(32), 32 * kPage, kRead},
                                                               {PageAt(64), 32 * kPage, kRead},
                                                               {PageAt(96), 4 * kPage, kRead}}));
    // Page 40 keeps a second watcher, so untracking all of them leaves it protected.
    pm().UpdatePageWatchers(PageAt(40), kPage, PageOp::Track);
    pm().UpdatePageWatchers(PageAt(0), Pages * kPage, PageOp::Untrack);
    EXPECT_EQ(world->TakeProtects(),
              (std::vector<ProtectCall>{{PageAt(0), 32 * kPage, kReadWrite},
                                        {PageAt(32), 8 * kPage, kReadWrite},
                                        {PageAt(41), 32 * kPage, kReadWrite},
                                        {PageAt(73), 27 * kPage, kReadWrite}}));
    EXPECT_EQ(Writers(40), 1u);
    u8 value = 0;
    EXPECT_TRUE(GuardedLoad(Guest(PageAt(40)), value));
    pm().UpdatePageWatchers(PageAt(40), kPage, PageOp::Untrack);
}

// Deferred protection over a long range is applied in bounded runs too, in page order.
TEST_F(PageManagerTest, DeferredProtectionOverManyPagesAppliesInBoundedRuns) {
    constexpr u64 Pages = 70;
    std::vector<std::pair<u64, u64>> deferred;
    VideoCore::PageManager::DeferProtect(&deferred);
    world->Upload(PageAt(0), Pages * kPage);
    VideoCore::PageManager::DeferProtect(nullptr);
    EXPECT_TRUE(world->TakeProtects().empty());
    const u64 first = PageAt(0) >> 12;
    EXPECT_EQ(pm().RefreshDeferredProtect(first, first + Pages), Pages);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(0), 32 * kPage, kRead},
                                                               {PageAt(32), 32 * kPage, kRead},
                                                               {PageAt(64), 6 * kPage, kRead}}));
}

} // namespace
} // namespace coherence_test
