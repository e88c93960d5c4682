// Region state and the memory tracker over a real page manager: which runs
// uploads report, which watcher changes and protection calls each state change
// makes, and the counters memos compare.
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "common/perf.h"
#include "tests/video_core/buffer_cache/coherence_fixture.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/region_definitions.h"

namespace coherence_test {
namespace {

using VideoCore::HIGHER_PAGE_SIZE;
using VideoCore::RegionManager;
// Drives a memory tracker through uploads, CPU marks, GPU writes and write-backs, and compares
// what it reports with the protection calls it makes. An upload returns the CPU-modified runs of
// its range, clears them and write-watches their pages; a later CPU mark undoes both. TakeProtects
// hands over the calls gathered since it was last asked, so tests drain it after their
// preparation. Page state lives in regions created on first use, in bitmap words of 64 pages.
// Tests that move the global frame counter put it back at their end.
constexpr u32 kRead = 1;
// A page is at read-write while it is CPU-modified, at read once it has been uploaded, and at none
// while its newest bytes are on the GPU, when reads must fault too.
constexpr u32 kReadWrite = 3;
constexpr u32 kNone = 0;

class RegionStateTest : public CoherenceTest {
protected:
    void SetUp() override {
        CoherenceTest::SetUp();
        // Set after the base set-up, so that nothing done there can override it. The summary test
        // counts the skips this switch brings.
        Common::Perf::GetTuning().region_summary = true;
    }
    // Uploads the whole first region so that every page is clean and
    // write-watched.
    void CleanFirstRegion() {
        // Leaves no protection calls behind, so a test that starts here sees just those of its own
        // steps.
        world->Upload(kGuestBase, HIGHER_PAGE_SIZE);
        world->TakeProtects();
    }
    // Page numbers count from the start of the first region, so page / 64 is the bitmap word:
    // pages 63 and 64 lie in neighbouring words.
    VAddr PageAt(u64 page) const {
        return kGuestBase + page * kPage;
    }
};

TEST_F(RegionStateTest, FreshRegionUploadsOneRunAndWatchesItInOneCall) {
    EXPECT_FALSE(world->tracker->IsRegionCpuModified(PageAt(1), 3 * kPage))
        << "no region exists yet";
    // This query may err only towards yes. The exact one above says no for a missing region, yet
    // the first upload there reports every page asked for, so a caller skipping uploads on the
    // exact answer would lose that data.
    EXPECT_TRUE(world->tracker->MayHaveCpuModified(PageAt(1), 3 * kPage));
    EXPECT_TRUE(world->tracker->MayHaveCpuModified(0x12'3400'0000, 1));
    EXPECT_FALSE(world->tracker->MayHaveCpuModified(PageAt(1), 0));

    // A range that ends mid-page reports whole pages up to its end.
    const auto runs = world->Upload(PageAt(1), 3 * kPage - 100);
    EXPECT_EQ(runs, (std::vector<MemoryCall>{{PageAt(1), 3 * kPage}}));
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(1), 3 * kPage, kRead}}));
    // Page 0 came into being with the region and was not part of the upload, so it still counts as
    // CPU-modified.
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(0), kPage));
    EXPECT_FALSE(world->tracker->IsRegionCpuModified(PageAt(1), 3 * kPage));
    // The first upload cleaned and watched these pages, so repeating it finds no run and has no
    // permission to change.
    EXPECT_TRUE(world->Upload(PageAt(1), 3 * kPage).empty());
    EXPECT_TRUE(world->TakeProtects().empty());
}

TEST_F(RegionStateTest, ModifiedRunsJoinAcrossWordsAndSplitAtGaps) {
    CleanFirstRegion();
    struct Case {
        std::vector<std::pair<u64, u64>> marked; // (first page, page count)
        std::vector<MemoryCall> runs;
        // Re-watching: pages between two runs keep their permission and join the
        // call; a call covers at most 32 pages.
        std::vector<ProtectCall> protects;
    };
    // Pages 3 to 5 and page 9 give two runs but a single call over pages 3 to 9, seven in all: 6
    // to 8 are already read-only, so covering them changes nothing. Pages 63 and 64 sit in
    // different words and must still come out as one run.
    const std::vector<Case> cases{
        {{{63, 1}, {64, 1}}, {{PageAt(63), 2 * kPage}}, {{PageAt(63), 2 * kPage, 1}}},
        {{{3, 3}, {9, 1}},
         {{PageAt(3), 3 * kPage}, {PageAt(9), kPage}},
         {{PageAt(3), 7 * kPage, 1}}},
        {{{4095, 1}}, {{PageAt(4095), kPage}}, {{PageAt(4095), kPage, 1}}},
        {{{0, 64}},
         {{PageAt(0), 64 * kPage}},
         {{PageAt(0), 32 * kPage, 1}, {PageAt(32), 32 * kPage, 1}}},
    };
    for (const Case& c : cases) {
        for (const auto& [first, count] : c.marked) {
            world->tracker->MarkRegionAsCpuModified(PageAt(first), count * kPage);
        }
        // Drops the calls that made the marked pages writable, so that the comparison below sees
        // the re-watching alone. The upload also leaves the region clean for the next case.
        world->TakeProtects();
        EXPECT_EQ(world->Upload(kGuestBase, HIGHER_PAGE_SIZE), c.runs);
        EXPECT_EQ(world->TakeProtects(), c.protects);
    }
}

TEST_F(RegionStateTest, RangeEndingAtWordBoundaryLeavesNextWord) {
    CleanFirstRegion();
    // Sixty-four pages fill word 0 exactly. An end taken one page too far would set the first bit
    // of word 1, which is page 64.
    world->tracker->MarkRegionAsCpuModified(PageAt(0), 64 * kPage);
    EXPECT_EQ(world->TakeProtects(),
              (std::vector<ProtectCall>{{PageAt(0), 32 * kPage, kReadWrite},
                                        {PageAt(32), 32 * kPage, kReadWrite}}));
    EXPECT_FALSE(world->tracker->IsRegionCpuModified(PageAt(64), kPage));
    EXPECT_TRUE(world->tracker->IsRegionCpuModified(PageAt(63), kPage));
}

TEST_F(RegionStateTest, MarkingModifiedPagesAdvancesVersionsWithoutProtection) {
    // Only page 0 becomes watched. Page 1 is already writable, so marking it later has no
    // permission to raise.
    world->Upload(PageAt(0),
                  kPage); // creates the region; page 1 stays CPU-modified
    world->TakeProtects();
    u64 versions[2] = {};
    // The array has one slot per region, for two at most. This range lies in one region, so the
    // second slot stays zero.
    ASSERT_TRUE(world->tracker->GetCpuVersions(PageAt(1), kPage, versions));
    const u64 dirty = VideoCore::g_cpu_dirty_seq.load();
    world->tracker->MarkRegionAsCpuModified(PageAt(1), kPage);
    EXPECT_TRUE(world->TakeProtects().empty());
    u64 after[2] = {};
    ASSERT_TRUE(world->tracker->GetCpuVersions(PageAt(1), kPage, after));
    // The version moves although the page was modified before and no bitmap bit changes. A memo
    // comparing versions would otherwise miss the second write.
    EXPECT_EQ(after[0], versions[0] + 1);
    EXPECT_EQ(after[1], 0u);
    EXPECT_EQ(VideoCore::g_cpu_dirty_seq.load(), dirty + 1);
}

TEST_F(RegionStateTest, ExtendWriteFaultMarksOnlyCleanPages) {
    CleanFirstRegion();
    // Page 16 is now CPU-modified and page 17 GPU-modified, the two states that widening a fault
    // must leave alone.
    world->tracker->MarkRegionAsCpuModified(PageAt(16), kPage);
    world->GpuWrite(PageAt(17), kPage, 0xAA);
    world->TakeProtects();
    u64 before[2] = {};
    ASSERT_TRUE(world->tracker->GetCpuVersions(PageAt(16), kPage, before));
    const u64 dirty = VideoCore::g_cpu_dirty_seq.load();

    // Only CPU- or GPU-modified pages: nothing at all changes.
    EXPECT_EQ(world->tracker->ExtendWriteFault(PageAt(16), 2 * kPage), 0u);
    u64 same[2] = {};
    ASSERT_TRUE(world->tracker->GetCpuVersions(PageAt(16), kPage, same));
    EXPECT_EQ(same[0], before[0]);
    EXPECT_EQ(VideoCore::g_cpu_dirty_seq.load(), dirty);
    EXPECT_TRUE(world->TakeProtects().empty());

    // A 64 KiB window: 14 clean pages are marked and unprotected around the two
    // kept ones.
    EXPECT_EQ(world->tracker->ExtendWriteFault(PageAt(16), 16 * kPage), 14u);
    EXPECT_EQ(world->TakeProtects(),
              (std::vector<ProtectCall>{{PageAt(18), 14 * kPage, kReadWrite}}));
    // The newest bytes of page 17 are on the GPU. Marking it CPU-modified would claim a CPU write
    // that did not happen.
    EXPECT_TRUE(world->tracker->IsRegionGpuModified(PageAt(17), kPage));
    EXPECT_FALSE(world->tracker->IsRegionCpuModified(PageAt(17), kPage));
}

TEST_F(RegionStateTest, WrittenUploadWatchesReadsAndWritesInOneCall) {
    // Fresh pages go from ReadWrite to None at once.
    world->Upload(PageAt(8), 2 * kPage, true);
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(8), 2 * kPage, kNone}}));
    EXPECT_TRUE(world->tracker->IsRegionGpuModified(PageAt(8), 2 * kPage));

    // Already GPU-modified throughout with no CPU change: only a skip is counted.
    const u64 skips = Common::Perf::Total(Common::Perf::Counter::WrittenRangeSkips);
    EXPECT_TRUE(world->Upload(PageAt(8), 2 * kPage, true).empty());
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::WrittenRangeSkips), skips + 1);
    EXPECT_TRUE(world->TakeProtects().empty());

    // Written back: the read watch goes, the write watch stays.
    world->tracker->UnmarkRegionAsGpuModified(PageAt(8), 2 * kPage, false);
    // The pages are still CPU-clean, so they return to read and not to read-write: the next CPU
    // write has to fault to be noticed.
    EXPECT_EQ(world->TakeProtects(), (std::vector<ProtectCall>{{PageAt(8), 2 * kPage, kRead}}));
}

TEST_F(RegionStateTest, StabilityCountsTrackerFramesInSixteenBits) {
    world->Upload(PageAt(0), kPage);
    auto* region = world->tracker->GetRegion(kGuestBase);
    ASSERT_NE(region, nullptr);
    const u32 start = VideoCore::g_tracker_frame.load();
    {
        // The region is called directly here, not through the tracker, so the test takes the
        // region's lock itself.
        std::scoped_lock lock{region->mutex};
        region->NoteWriteFrame(0, kPage);
    }
    // A page is stable once more than `frames` frames have passed since its write: 8 later is not
    // enough, 9 is. Ages wrap at 65536, so 65536 frames look like 0 and 65545 like 9. The wrap can
    // make an old write look recent, but not a recent one look old.
    struct Case {
        u32 frames_later;
        u32 frames;
        bool stable;
    };
    for (const Case& c : std::vector<Case>{
             {0, 8, false}, {8, 8, false}, {9, 8, true}, {65536, 8, false}, {65545, 8, true}}) {
        VideoCore::g_tracker_frame = start + c.frames_later;
        EXPECT_EQ(region->IsRegionStable(0, kPage, c.frames), c.stable) << c.frames_later;
    }
    // The counter is global and outlives the fixture, so a shifted value would reach later tests.
    VideoCore::g_tracker_frame = start;
}

TEST_F(RegionStateTest, TrackerSplitsClampsAndCountsRegions) {
    // 4 KiB below a region boundary, 8 KiB long: two pieces in two regions.
    const VAddr boundary = kGuestBase + HIGHER_PAGE_SIZE;
    // The two pages are adjacent, but runs are collected region by region and do not join over the
    // boundary.
    EXPECT_EQ(world->Upload(boundary - kPage, 2 * kPage),
              (std::vector<MemoryCall>{{boundary - kPage, kPage}, {boundary, kPage}}));
    u64 versions[2] = {};
    EXPECT_TRUE(world->tracker->GetCpuVersions(boundary - kPage, 2 * kPage, versions));
    // One page before the boundary, the whole second region and one page after it touch three
    // regions, more than the two slots hold.
    EXPECT_FALSE(
        world->tracker->GetCpuVersions(boundary - kPage, HIGHER_PAGE_SIZE + 2 * kPage, versions))
        << "three regions";
    EXPECT_FALSE(world->tracker->GetCpuVersions(boundary + HIGHER_PAGE_SIZE, kPage, versions))
        << "no region there";

    std::vector<u64> large;
    // With false as last argument the call records one version per region; with true it compares
    // against the recorded ones. Marking one page in the second region is enough to make the
    // comparison fail.
    EXPECT_TRUE(world->tracker->CheckLargeCpuVersions(boundary - kPage, 2 * kPage, large, false));
    EXPECT_EQ(large.size(), 2u);
    EXPECT_TRUE(world->tracker->CheckLargeCpuVersions(boundary - kPage, 2 * kPage, large, true));
    world->tracker->MarkRegionAsCpuModified(boundary, kPage);
    EXPECT_FALSE(world->tracker->CheckLargeCpuVersions(boundary - kPage, 2 * kPage, large, true));

    // At or past 2^40 nothing happens; a range running past it is cut there.
    constexpr VAddr top = VAddr{1} << 40;
    EXPECT_TRUE(world->Upload(top, kPage).empty());
    EXPECT_FALSE(world->tracker->IsRegionCpuModified(top, kPage));
    // Of the four pages only the first lies below 2^40, so one page is reported.
    EXPECT_EQ(world->Upload(top - kPage, 4 * kPage),
              (std::vector<MemoryCall>{{top - kPage, kPage}}));
    // The upload above created the region below the limit, so it is the page past 2^40 that fails
    // the query: versions are refused for such a range, not cut.
    EXPECT_FALSE(world->tracker->GetCpuVersions(top - kPage, 2 * kPage, versions));
}

TEST_F(RegionStateTest, CleanQueriesNeedRegionsAndStablePages) {
    EXPECT_FALSE(world->tracker->IsRegionCpuClean(PageAt(0), kPage, 0)) << "no region";
    world->Upload(PageAt(0), 2 * kPage);
    EXPECT_TRUE(world->tracker->IsRegionCpuClean(PageAt(0), 2 * kPage, 0));
    // Page 2 was not uploaded, and one CPU-modified page makes the whole range unclean.
    EXPECT_FALSE(world->tracker->IsRegionCpuClean(PageAt(0), 3 * kPage, 0));
    // During the first frames every page counts as recently written.
    EXPECT_FALSE(world->tracker->IsRegionCpuClean(PageAt(0), kPage, 8));
    // An empty range is not reported as clean, even where its page is.
    EXPECT_FALSE(world->tracker->IsRegionCpuClean(PageAt(0), 0, 0));
}

// The small-read query answers as the GPU-modified and CPU-clean queries it stands for, in every
// state a page can be in, and leaves ranges across regions, empty ones and ones past 2^40 to them.
TEST_F(RegionStateTest, SmallRangeStateAnswersAsTheTwoQueries) {
    const auto expect_same = [&](VAddr address, u64 size, u32 frames, bool want_gpu,
                                 bool want_clean, const char* what) {
        SCOPED_TRACE(what);
        // Both outputs start at the opposite of the wanted answer, so a query that returns true
        // without writing them fails.
        bool gpu = !want_gpu;
        bool clean = !want_clean;
        ASSERT_TRUE(world->tracker->SmallRangeState(address, size, frames, gpu, clean));
        EXPECT_EQ(gpu, want_gpu);
        EXPECT_EQ(clean, want_clean);
        EXPECT_EQ(gpu, world->tracker->IsRegionGpuModified(address, size));
        EXPECT_EQ(clean, world->tracker->IsRegionCpuClean(address, size, frames));
    };
    expect_same(PageAt(0), 16, 0, false, false, "no region");
    world->Upload(PageAt(0), 4 * kPage);
    expect_same(PageAt(0), 16, 0, false, true, "clean");
    expect_same(PageAt(1) + 8, kPage, 8, false, false, "clean but written in the last frames");
    world->tracker->MarkRegionAsCpuModified(PageAt(1), kPage);
    expect_same(PageAt(1), 16, 0, false, false, "CPU-modified");
    // The range takes the last 8 bytes of page 0 and the first 8 of page 1. Page 0 is clean, but
    // page 1 decides the answer.
    expect_same(PageAt(0) + kPage - 8, 16, 0, false, false, "across a CPU-modified page's start");
    world->GpuWrite(PageAt(2), kPage, 1);
    // The two states are independent: a page the GPU wrote is still clean as far as the CPU is
    // concerned, so both answers are yes.
    expect_same(PageAt(2) + 32, 64, 0, true, true, "GPU-modified");
    expect_same(PageAt(3), 64, 0, false, true, "beside a GPU-modified page");

    bool gpu = false;
    bool clean = false;
    // Eight bytes on each side of the region boundary: short, but in two regions.
    EXPECT_FALSE(world->tracker->SmallRangeState(kGuestBase + HIGHER_PAGE_SIZE - 8, 16, 0, gpu,
                                                 clean));
    EXPECT_FALSE(world->tracker->SmallRangeState(PageAt(0), 0, 0, gpu, clean));
    EXPECT_FALSE(world->tracker->SmallRangeState(VAddr{1} << 40, 16, 0, gpu, clean));
}

// A small read answered from what an earlier hold of the region's lock found for its bitmap word
// answers as the two queries do after every kind of change the region and the frames go through.
TEST_F(RegionStateTest, WordStateMemosFollowEveryChangeOfTheRegion) {
    const u32 start_frame = VideoCore::g_tracker_frame.load();
    // One set per frame count, so that each stays filled across the changes below.
    VideoCore::WordStateMemos memos[2];
    // Uploads exactly word 0. Page 64, the first of word 1, stays CPU-modified.
    world->Upload(PageAt(0), 64 * kPage);
    VideoCore::RegionManager* const region = world->tracker->GetRegion(kGuestBase);
    ASSERT_NE(region, nullptr);
    // Past the first frames, in which every page counts as freshly written.
    VideoCore::g_tracker_frame = start_frame + 20;

    const auto expect_same = [&](const char* what) {
        struct Range {
            VAddr address;
            u64 size;
        };
        // Pages 4 to 6 are asked for as one range, so a change to page 5 or 6 must show there as
        // well as in queries of a single page.
        const Range ranges[] = {{PageAt(0), 16},   {PageAt(1) + 8, kPage}, {PageAt(2), 64},
                                {PageAt(4), 3 * kPage}, {PageAt(6) + 100, 16}, {PageAt(63), 64},
                                {PageAt(64) - 8, 16}}; // the last over two words: not remembered
        for (const u32 frames : {0u, 8u}) {
            for (const Range& r : ranges) {
                SCOPED_TRACE(::testing::Message() << what << ", page "
                                                  << (r.address - kGuestBase) / kPage
                                                  << ", frames " << frames);
                bool gpu = false;
                bool clean = false;
                ASSERT_TRUE(world->tracker->SmallRangeState(r.address, r.size, frames, gpu, clean,
                                                            &memos[frames != 0]));
                // These queries take no memo and so serve as the reference for the remembered
                // answer.
                EXPECT_EQ(gpu, world->tracker->IsRegionGpuModified(r.address, r.size));
                EXPECT_EQ(clean, world->tracker->IsRegionCpuClean(r.address, r.size, frames));
            }
        }
    };
    expect_same("clean");

    // While nothing moves, the word is answered from the memo: a doctored entry shows through.
    VideoCore::WordStateMemo& entry = memos[1].entries[0];
    ASSERT_EQ(entry.region, region);
    // Sets the GPU bit of every page in the remembered word. Page 0 is not GPU-modified, so a yes
    // below can only come from the memo. The true value goes back afterwards, since the entry
    // stays in use.
    const u64 gpu_pages = std::exchange(entry.gpu_pages, ~u64{0});
    bool gpu = false;
    bool clean = false;
    ASSERT_TRUE(world->tracker->SmallRangeState(PageAt(0), 16, 8, gpu, clean, &memos[1]));
    EXPECT_TRUE(gpu);
    entry.gpu_pages = gpu_pages;

    // The order matters, as each step builds on the ones before: page 1 is written and then
    // uploaded, page 2 is written by the GPU and then read back. The memos are not cleared in
    // between, so each step must make the stale entry be noticed.
    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"CPU write", [&] { world->tracker->MarkRegionAsCpuModified(PageAt(1), kPage); }},
        {"upload", [&] { world->Upload(PageAt(1), kPage); }},
        {"GPU write", [&] { world->GpuWrite(PageAt(2), kPage, 1); }},
        {"readback", [&] { world->ReadBack(PageAt(2), kPage, false); }},
        {"write fault's frame",
         [&] {
             std::scoped_lock lock{region->mutex};
             // Takes an offset within the region, not a guest address.
             region->NoteWriteFrame(5 * kPage, kPage);
         }},
        {"frames passing", [&] { VideoCore::g_tracker_frame += 9; }},
        {"fault widening", [&] { world->tracker->ExtendWriteFault(PageAt(6), kPage); }},
    };
    for (const auto& c : changes) {
        c.change();
        expect_same(c.what);
    }
    VideoCore::g_tracker_frame = start_frame;
}

TEST_F(RegionStateTest, SummaryBitsFollowRegionsWithModifiedPages) {
    world->Upload(kGuestBase, HIGHER_PAGE_SIZE);
    EXPECT_FALSE(world->tracker->MayHaveCpuModified(kGuestBase, HIGHER_PAGE_SIZE));
    const u64 skips = Common::Perf::Total(Common::Perf::Counter::RegionSummarySkips);
    // The region has no modified page left, so the upload is answered from the summary and the
    // skip counter moves.
    EXPECT_TRUE(world->Upload(PageAt(5), kPage).empty());
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::RegionSummarySkips), skips + 1);
    world->tracker->MarkRegionAsCpuModified(PageAt(5), kPage);
    // Page 5 was marked but page 0 is asked about: the summary keeps one answer for the whole
    // region, so it may say yes for a clean page.
    EXPECT_TRUE(world->tracker->MayHaveCpuModified(kGuestBase, kPage));
    EXPECT_EQ(world->Upload(kGuestBase, HIGHER_PAGE_SIZE),
              (std::vector<MemoryCall>{{PageAt(5), kPage}}));
    EXPECT_FALSE(world->tracker->MayHaveCpuModified(kGuestBase, HIGHER_PAGE_SIZE));
}

TEST_F(RegionStateTest, WriteTicksFollowGpuModifiedWords) {
    world->GpuWrite(PageAt(0), kPage, 1);
    // The fourth argument picks which of the two ticks is set: 10 goes to the first for word 0, 20
    // to the second for word 1. Every call takes the next sequence number.
    const u64 seq_a = world->tracker->SetWriteTick(PageAt(0), kPage, 10, 0, 0, 0);
    const u64 seq_b = world->tracker->SetWriteTick(PageAt(64), kPage, 20, 1, 0, 0);
    EXPECT_EQ(seq_b, seq_a + 1);
    EXPECT_EQ(world->tracker->CurrentWriteSeq(), seq_b);
    // Word 1 has no GPU-modified page, so its tick does not count.
    EXPECT_EQ(world->tracker->GetWriteTicks(PageAt(0), 128 * kPage), (std::array<u64, 2>{10, 0}));
    // The tick of word 1 was kept all along; it counts as soon as the word has a GPU-modified
    // page.
    world->GpuWrite(PageAt(64), kPage, 1);
    EXPECT_EQ(world->tracker->GetWriteTicks(PageAt(0), 128 * kPage), (std::array<u64, 2>{10, 20}));
    EXPECT_EQ(world->tracker->GetWriteSeq(PageAt(0), 128 * kPage), seq_b);
    // The two ticks are folded into one here, and the higher, 20, is returned.
    EXPECT_EQ(world->tracker->GetWriteTick(PageAt(0), 128 * kPage), 20u);
}

TEST_F(RegionStateTest, PendingReadbacksRemoveFirstCopyOnly) {
    EXPECT_FALSE(world->tracker->IsReadbackPending(0x1000, 0x1000));
    // Adding and removing take a start and an exclusive end, while the query takes an address and
    // a size. The range 0x1000 to 0x3000 therefore covers 0x2fff but not 0x3000.
    world->tracker->AddPendingReadback(0x1000, 0x3000);
    world->tracker->AddPendingReadback(0x1000, 0x3000);
    EXPECT_TRUE(world->tracker->IsReadbackPending(0x2fff, 1));
    EXPECT_FALSE(world->tracker->IsReadbackPending(0x3000, 0x1000));
    // Two readbacks may cover the same range, so each removal takes away one entry and the range
    // stays pending until both are gone.
    world->tracker->RemovePendingReadback(0x1000, 0x3000);
    EXPECT_TRUE(world->tracker->IsReadbackPending(0x1000, 1));
    world->tracker->RemovePendingReadback(0x1000, 0x3000);
    EXPECT_FALSE(world->tracker->IsReadbackPending(0x1000, 1));
}

TEST(RegionGeometry, WordMasksAndBounds) {
    struct Case {
        u64 offset;
        u64 size;
        VideoCore::Bounds bounds;
        std::vector<std::pair<u64, u64>> words; // (word, mask)
    };
    // Bounds are inclusive and come from the last byte. From 5 bytes into page 62, 130 pages end 4
    // bytes into page 192, which is word 3, page 0; the masks are the top two bits of word 0, two
    // full words and one bit. Exactly 64 pages end at page 63 and do not touch word 1.
    const std::vector<Case> cases{
        {0, 1, {0, 0, 0, 0}, {{0, 1}}},
        {kPage * 2, kPage * 3, {0, 2, 0, 4}, {{0, 0b11100}}},
        {0, 64 * kPage, {0, 0, 0, 63}, {{0, ~u64{0}}}},
        {63 * kPage, 2 * kPage, {0, 63, 1, 0}, {{0, u64{1} << 63}, {1, 1}}},
        {62 * kPage + 5,
         130 * kPage,
         {0, 62, 3, 0},
         {{0, 3ull << 62}, {1, ~u64{0}}, {2, ~u64{0}}, {3, 1}}},
    };
    for (const Case& c : cases) {
        const VideoCore::Bounds b = RegionManager::GetBounds(c.offset, c.size);
        EXPECT_EQ(std::tie(b.start_word, b.start_page, b.end_word, b.end_page),
                  std::tie(c.bounds.start_word, c.bounds.start_page, c.bounds.end_word,
                           c.bounds.end_page));
        std::vector<std::pair<u64, u64>> words;
        RegionManager::IterateWords(b, [&](u64 w, u64 m) { words.emplace_back(w, m); });
        EXPECT_EQ(words, c.words) << c.offset << "+" << c.size;
    }
    EXPECT_EQ(RegionManager::BitRangeMask(2, 4), 0b11100u);
    // Both ends are inclusive, so 0 to 63 is the full word, a width at which a plain 64-bit shift
    // would be undefined.
    EXPECT_EQ(RegionManager::BitRangeMask(0, 63), ~u64{0});
}

} // namespace
} // namespace coherence_test
