// Memory behind sparse arenas: chunks, dedicated allocations and the budget's spill
// on the test device, then a cache whose arenas are sparse: binds, their batches
// and ticks, ranges made resident later, merged arenas and the device-address table.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/buffer_cache/cache_fixture.h"
#include "video_core/buffer_cache/residency.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace coherence_test {
namespace {

using VideoCore::MemoryBudgetReading;
using VideoCore::ResidencyMemory;

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

// Runs the allocator directly on the test device, with no cache on top, so each test sets the
// memory type, the spill type and the budget reading itself and then reads the results from the
// returned allocations and the counters.
class ResidencyMemoryTest : public Vulkan::Test::SchedTest {
protected:
    // Asks for no property flags and allows every type index, so any memory type matches; that is
    // why the optional is dereferenced without a check.
    u32 AnyType() {
        return *VideoCore::FindMemoryType(instance().GetMemoryProperties(), {}, ~0u);
    }
};

TEST_F(ResidencyMemoryTest, PooledRequestsShareChunksAndLargeOnesAreDedicated) {
    // No spill type and no budget callback: everything here has to land in the ordinary pool,
    // which the final ResidentBytes(true) of 0 confirms.
    ResidencyMemory memory{device(), AnyType(), std::nullopt, {}, false};
    testing::internal::CaptureStderr();
    std::vector<ResidencyMemory::Allocation> parts;
    // Three requests take 60 MiB of the first chunk, at offsets 0, 20 and 40 MiB. The 4 MiB left
    // over cannot hold a fourth, so that one has to open the second chunk.
    for (int i = 0; i < 3; ++i) {
        parts.push_back(memory.Allocate(20 * MiB));
    }
    // The refill has left its spare by now: the fourth request takes it.
    memory.WaitForRefills();
    parts.push_back(memory.Allocate(20 * MiB));
    // The largest request that is still pooled: it follows the fourth part in chunk 2 and covers
    // 20 to 52 MiB there.
    const ResidencyMemory::Allocation exact = memory.Allocate(32 * MiB);
    // Above the 32 MiB limit, so it gets memory of its own at offset 0 and leaves the chunk count
    // at 2.
    const ResidencyMemory::Allocation large = memory.Allocate(40 * MiB);
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(parts[1].memory, parts[0].memory);
    EXPECT_EQ(parts[2].memory, parts[0].memory);
    EXPECT_EQ(parts[0].offset, 0u);
    EXPECT_EQ(parts[1].offset, 20 * MiB);
    EXPECT_EQ(parts[2].offset, 40 * MiB);
    EXPECT_NE(parts[3].memory, parts[0].memory) << "the last 4 MiB of a chunk are not handed out";
    EXPECT_EQ(parts[3].offset, 0u);
    EXPECT_EQ(exact.memory, parts[3].memory) << "32 MiB still comes from the pool";
    EXPECT_EQ(exact.offset, 20 * MiB);
    EXPECT_NE(large.memory, parts[3].memory);
    EXPECT_EQ(large.offset, 0u);
    EXPECT_EQ(memory.Stats(false).chunks, 2u) << "a dedicated allocation is no chunk";
    // Just the first chunk was allocated while a request waited for it; the second was the spare
    // that the refill had prepared.
    EXPECT_EQ(memory.Stats(false).sync_allocations, 1u);
    // Counts the bytes handed out, 152 MiB, not the size of the chunks behind them, so the unused
    // tail of chunk 1 is left out.
    EXPECT_EQ(memory.ResidentBytes(false), (4 * 20 + 32 + 40) * MiB);
    EXPECT_EQ(memory.ResidentBytes(true), 0u);

    const std::string type = std::to_string(AnyType());
    const std::string first = "RESIDENCY_POOL type=" + type + " chunk=1 synchronous=1\n";
    // The synchronous figure is a running count, not a flag for this chunk: it stays at 1 for
    // chunk 2, in line with sync_allocations above.
    const std::string second = "RESIDENCY_POOL type=" + type + " chunk=2 synchronous=1\n";
    ASSERT_NE(log.find(first), std::string::npos) << log;
    // The search starts at the first line's position, so this checks the order of the two lines as
    // well as their presence. The assertion before it guarantees that the position is valid.
    EXPECT_NE(log.find(second, log.find(first)), std::string::npos) << log;
}

TEST_F(ResidencyMemoryTest, NewBlocksSpillOnlyWhenTheBudgetRunsShort) {
    struct Case {
        const char* what;
        std::optional<MemoryBudgetReading> reading;
        bool has_spill_type;
        bool spills;
    };
    // Each reading is the budget followed by the usage. The limit shows in the third case: 7 GiB -
    // 1 MiB in use plus the 1 MiB request makes exactly 7 GiB, which leaves 1 GiB free and does
    // not spill, while 7.2 GiB in use leaves 0.8 GiB and does. Without a second type there is
    // nowhere to spill to, and a budget of 0 counts as no reading, although the usage is above it.
    const std::vector<Case> cases{
        {"6.5 of 8 GiB in use", MemoryBudgetReading{8 * GiB, 13 * GiB / 2}, true, false},
        {"7.2 of 8 GiB in use", MemoryBudgetReading{8 * GiB, 72 * GiB / 10}, true, true},
        {"headroom exactly kept", MemoryBudgetReading{8 * GiB, 7 * GiB - MiB}, true, false},
        {"no spill type", MemoryBudgetReading{8 * GiB, 72 * GiB / 10}, false, false},
        {"no budget reported", std::nullopt, true, false},
        {"a budget of 0", MemoryBudgetReading{0, 72 * GiB / 10}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device has one memory type; its second pool stands for the spill type.
        const u32 type = AnyType();
        // A new allocator for each case, so the counters start from zero and no chunk left by an
        // earlier case can serve the request.
        ResidencyMemory memory{device(), type,
                               c.has_spill_type ? std::optional<u32>{type} : std::nullopt,
                               [&c] { return c.reading; }, false};
        testing::internal::CaptureStderr();
        const ResidencyMemory::Allocation allocation = memory.Allocate(MiB);
        // The text is not needed, but the capture must end here: googletest allows one stderr
        // capture at a time, and the next case starts another.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(allocation.spilled, c.spills);
        EXPECT_EQ(memory.ResidentBytes(true), c.spills ? MiB : 0u);
        // The flag differs between the two queries: ResidentBytes(false) is the total including
        // spilled bytes, so it is 1 MiB in every case, while Stats(false) below covers the
        // ordinary pool alone and shows 0 chunks after a spill.
        EXPECT_EQ(memory.ResidentBytes(false), MiB);
        EXPECT_EQ(memory.Stats(true).chunks, c.spills ? 1u : 0u);
        EXPECT_EQ(memory.Stats(false).chunks, c.spills ? 0u : 1u);
    }
}

// Alignments below 16 KiB are raised to 16 KiB, so 4096 and 1 both give 16384; the larger ones, 64
// KiB and 2 MiB, come back unchanged.
TEST(SparseBlockSize, FollowsTheAlignmentWithAFloor) {
    EXPECT_EQ(VideoCore::SparseBlockSize(64 * 1024), 64u * 1024);
    EXPECT_EQ(VideoCore::SparseBlockSize(4096), 16u * 1024);
    EXPECT_EQ(VideoCore::SparseBlockSize(1), 16u * 1024);
    EXPECT_EQ(VideoCore::SparseBlockSize(2 * MiB), 2 * MiB);
}

// A cache whose arenas are sparse; only devices with sparse buffer residency have them.
class SparseCacheTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        // The backing kind can be asked only once the base class has set up the cache. A skip here
        // also keeps the test body from running, so no helper divides by a block size of 0.
        if (cache->ArenaKind() != VideoCore::ArenaBacking::Sparse) {
            GTEST_SKIP() << "the device has no sparse buffer residency";
        }
        block = cache->BlockSize();
    }
    // The arena of the blocks of [address, address + size) with those blocks resident.
    const VideoCore::Buffer* Resident(VAddr address, u64 size) {
        const u64 first = address / block;
        // The last byte decides, not the end address: one whole block from an aligned address
        // gives last == first instead of reaching into the next block.
        const u64 last = (address + size - 1) / block;
        const VideoCore::Buffer* arena = cache->GetArena(first, last);
        cache->EnsureResident(arena, first, last);
        return arena;
    }
    // The table holds one 8-byte entry per block, indexed by the block's number in the whole
    // address space rather than within an arena, so the read starts at first_block * 8.
    std::vector<u64> PageTable(u64 first_block, u64 count) {
        const auto bytes = Download(&cache->GetBdaPageTableBuffer(), first_block * 8, count * 8);
        std::vector<u64> entries(count);
        std::memcpy(entries.data(), bytes.data(), count * 8);
        return entries;
    }
    // Size must be a multiple of 4, or the last copy would run past the end of the vector.
    static std::vector<u8> Words(u64 size, u32 value) {
        std::vector<u8> bytes(size);
        for (u64 i = 0; i < size; i += 4) {
            std::memcpy(bytes.data() + i, &value, 4);
        }
        return bytes;
    }

    // Bytes per sparse block, read from the cache in SetUp; the helpers divide by it and the tests
    // build their addresses from it.
    u64 block = 0;
};

TEST_F(SparseCacheTest, GuestRangesAreBoundWhereTheGpuUsesThem) {
    // Guest bytes uploaded into an arena, then a range of the same arena made resident
    // after that arena's first submitted use, then a compute shader's writes.
    constexpr u32 Size = 65536;
    for (u32 i = 0; i < Size / 4; ++i) {
        std::memcpy(Guest(kGuestBase + i * 4), &i, 4);
    }
    const auto [first, first_offset] = cache->ObtainBuffer(kGuestBase, Size, false);
    // Submits the first bind together with the upload, so the next range joins an arena the GPU
    // has already used. The published tick then has to be non-zero.
    scheduler->Finish();
    EXPECT_NE(cache->PublishedResidencyTick(), 0u);
    const VAddr later = kGuestBase + 24 * MiB;
    for (u32 i = 0; i < Size / 4; ++i) {
        // The complement differs from i in every word, so a second range bound to the first one's
        // memory would show up in the comparison below.
        const u32 value = ~i;
        std::memcpy(Guest(later + i * 4), &value, 4);
    }
    const auto [second, second_offset] = cache->ObtainBuffer(later, Size, false);
    EXPECT_EQ(second, first) << "one arena page";
    ComputeWrite(kGuestBase + 40 * MiB, 1024);

    const auto low = Download(first, first_offset, Size);
    const auto high = Download(second, second_offset, Size);
    for (u32 i = 0; i < Size / 4; ++i) {
        u32 a, b;
        std::memcpy(&a, low.data() + i * 4, 4);
        std::memcpy(&b, high.data() + i * 4, 4);
        ASSERT_EQ(a, i);
        ASSERT_EQ(b, ~i);
    }
    // The shader wrote 1024 words, 4096 bytes, with word i holding i * 3. The lookup can come back
    // without an arena, so the pointer is checked before the download.
    const auto [written, written_offset] = cache->PeekArena(kGuestBase + 40 * MiB, 4096);
    ASSERT_NE(written, nullptr);
    const auto words = Download(written, written_offset, 4096);
    for (u32 i = 0; i < 1024; ++i) {
        u32 w;
        std::memcpy(&w, words.data() + i * 4, 4);
        ASSERT_EQ(w, i * 3);
    }
}

TEST_F(SparseCacheTest, StraddlingRangeBindsItsTwoGapsFromOneAllocation) {
    const VAddr base = 0x80'0000'0000;
    // Makes block 1 resident on its own first, so the wider request below finds memory in the
    // middle of its range.
    const VideoCore::Buffer* arena = Resident(base + block, block);
    const u64 before = cache->ArenaResidentBytes(false);
    // Blocks 0 to 3 around the resident block 1: gaps {0} and {2, 3}.
    EXPECT_EQ(Resident(base, 4 * block), arena);
    // Blocks 0, 2 and 3 are added, and block 1 keeps its memory and is not counted again.
    EXPECT_EQ(cache->ArenaResidentBytes(false) - before, 3 * block) << "one allocation";
    EXPECT_TRUE(cache->IsResident(base / block, base / block + 3));
    EXPECT_FALSE(cache->IsResident(base / block, base / block + 4));

    const auto entries = PageTable(base / block, 5);
    for (u64 k = 0; k < 4; ++k) {
        // An entry is the arena's device address plus the block's distance from the arena's start.
        // It has to hold for block 1, bound earlier, as well as for the blocks bound around it.
        EXPECT_EQ(entries[k], arena->BufferDeviceAddress() + (base - arena->CpuAddr()) + k * block)
            << "block " << k;
    }
    EXPECT_EQ(entries[4], 0u) << "not resident, not in the table";

    runtime->FillBuffer(arena, base - arena->CpuAddr(), 4 * block, 0x5a5a1234);
    EXPECT_EQ(Download(arena, base - arena->CpuAddr(), 4 * block), Words(4 * block, 0x5a5a1234));
}

TEST_F(SparseCacheTest, MergedArenaIsBoundToTheSameMemory) {
    const u64 size = cache->ArenaPageSize();
    const VAddr page = 0x90'0000'0000;
    // The second to last block of the page. The request that forces the merge starts one block
    // later, so this block is carried over without being asked for again.
    const VAddr low = page + size - 2 * block;
    const VideoCore::Buffer* old_arena = Resident(low, block);
    runtime->FillBuffer(old_arena, low - old_arena->CpuAddr(), block, 0x01020304);
    // Submits the bind and the fill against the old arena before the merge takes its place.
    scheduler->Finish();

    // Across the arena page boundary into an empty page: one arena over both pages.
    const u64 generation = cache->ArenaBindingGeneration();
    const VideoCore::Buffer* merged = Resident(page + size - block, 2 * block);
    ASSERT_NE(merged, old_arena);
    EXPECT_EQ(merged->CpuAddr(), page);
    EXPECT_EQ(merged->SizeBytes(), 2 * size);
    // The generation rises when an arena is replaced, which tells a holder of the old pointer to
    // look it up again.
    EXPECT_GT(cache->ArenaBindingGeneration(), generation);
    EXPECT_EQ(cache->GetArena(low / block, low / block), merged);

    // Offset size in the merged arena is the first block of the second page, the one the old arena
    // never covered.
    runtime->FillBuffer(merged, size, block, 0x0a0b0c0d);
    EXPECT_EQ(Download(merged, low - page, block), Words(block, 0x01020304))
        << "the old arena's memory is bound to the merged one";
    EXPECT_EQ(Download(merged, size, block), Words(block, 0x0a0b0c0d));
    EXPECT_EQ(Download(old_arena, low - old_arena->CpuAddr(), block), Words(block, 0x01020304))
        << "the old arena keeps its binds for work recorded against it";
}

TEST_F(SparseCacheTest, BindsBetweenSubmissionsGoOutInOneBatchWithOneTick) {
    // Flushes whatever set-up has queued, so the tick read next is the baseline and the batch
    // below holds just this test's binds.
    scheduler->Finish();
    const u64 published = cache->PublishedResidencyTick();
    const VAddr base = 0xa0'0000'0000;
    const VideoCore::Buffer* arena = Resident(base, block);
    // Blocks 0, 8 to 9 and 64 are not adjacent, so they stay three separate binds in the same
    // arena.
    Resident(base + 8 * block, 2 * block);
    Resident(base + 64 * block, block);
    EXPECT_EQ(cache->PeekPublishedArena(base, 16).arena, nullptr) << "not submitted yet";

    Vulkan::SubmitInfo info{};
    cache->SubmitPendingArenaBinds(info, true);
    const u64 tick = cache->PublishedResidencyTick();
    EXPECT_EQ(tick, published + 1) << "three binds, one batch, one tick";
    // The batch signals its tick on a timeline semaphore, and the submission that uses the memory
    // is given a wait for that same tick.
    ASSERT_EQ(info.num_wait_semas, 1u);
    EXPECT_EQ(info.wait_ticks[0], tick);
    const auto peek = cache->PeekPublishedArena(base, 16);
    EXPECT_EQ(peek.arena, arena);
    EXPECT_EQ(peek.residency_tick, tick);

    // Nothing queued: no batch and no wait.
    Vulkan::SubmitInfo empty{};
    cache->SubmitPendingArenaBinds(empty, true);
    EXPECT_EQ(empty.num_wait_semas, 0u);
    EXPECT_EQ(cache->PublishedResidencyTick(), tick);

    // The work this submission would have carried waits for the batch; give the GPU that.
    const vk::Semaphore semaphore = info.wait_semas[0];
    const vk::SemaphoreWaitInfo wait{{}, semaphore, tick};
    EXPECT_EQ(device().waitSemaphores(wait, ~u64{0}), vk::Result::eSuccess);
}

TEST_F(SparseCacheTest, ResidencyWaitsMergeIntoOneWait) {
    Resident(0xb0'0000'0000, block);
    Vulkan::SubmitInfo info{};
    cache->SubmitPendingArenaBinds(info, true);
    ASSERT_EQ(info.num_wait_semas, 1u);
    // The raised ticks below are just numbers in info, which is never submitted; no batch here
    // signals tick + 2, so waiting for it would not return.
    const u64 tick = info.wait_ticks[0];
    // A later tick raises the wait, an earlier one or none leaves it.
    cache->AddResidencyWait(info, tick + 2);
    cache->AddResidencyWait(info, tick + 1);
    cache->AddResidencyWait(info, 0);
    ASSERT_EQ(info.num_wait_semas, 1u);
    EXPECT_EQ(info.wait_ticks[0], tick + 2);

}

// Two arenas over one arena page (each a page pair, where pages cannot grow past two) see the
// same memory. A copy between ranges of one memory goes through scratch: guest ranges that
// overlap through the two arenas, and ranges made resident together even where their bytes
// are apart; ranges of two backings are copied directly.
TEST_F(SparseCacheTest, CopiesBetweenRangesOfOneMemoryGoThroughScratch) {
    const u64 page = cache->ArenaPageSize();
    const VAddr base = 0xc0'0000'0000;
    // The two requests cross the lower and the upper edge of the page at base, so each needs an
    // arena over two pages and both arenas cover that page.
    const VideoCore::Buffer* low = Resident(base - block, 2 * block);
    const VideoCore::Buffer* high = Resident(base + page - block, 2 * block);
    if (high == low) {
        GTEST_SKIP() << "arena pages grow past two here: one arena covers every page";
    }
    ASSERT_LE(low->CpuAddr(), base);
    ASSERT_GE(high->CpuAddr(), base - page);
    // One request for four blocks gives them a single backing; the block at apart is requested
    // separately and gets another. Both lie in the shared page.
    const VAddr together = base + 16 * block;
    ASSERT_EQ(Resident(together, 4 * block), high);
    const VAddr apart = base + 64 * block;
    ASSERT_EQ(Resident(apart, block), high);
    // The same guest byte has a different offset in each arena, so comparing copy offsets alone
    // cannot reveal an overlap between low and high.
    const auto at = [](const VideoCore::Buffer* arena, VAddr address) {
        return address - arena->CpuAddr();
    };
    // Distinct words over the range made resident together, seen through the low arena.
    std::vector<u8> model(4 * block);
    // Sixteen quarter blocks fill the four blocks, each with its own word. Part 15 wraps in 32
    // bits, 0xffffffff + 7 = 6, and still differs from the others, so a misplaced piece shows up.
    for (u32 part = 0; part < 16; ++part) {
        const u64 offset = part * block / 4;
        runtime->FillBuffer(low, at(low, together) + offset, block / 4, 0x11111111u * part + 7);
        const std::vector<u8> words = Words(block / 4, 0x11111111u * part + 7);
        std::memcpy(model.data() + offset, words.data(), words.size());
    }

    struct Case {
        const char* what;
        const VideoCore::Buffer* src;
        VAddr from;
        const VideoCore::Buffer* dst;
        VAddr to;
        u64 size;
        bool alias;
    };
    const Case cases[] = {
        {"overlapping guest ranges through two arenas", low, together, high, together + 100,
         2 * block, true},
        {"apart within one backing, two arenas", low, together, high, together + 2 * block,
         block, true},
        {"apart within one backing, one arena", high, together + 3 * block, high, together,
         block, true},
        {"two backings, two arenas", low, apart, high, together, block, false},
        {"two backings, one arena", high, together, high, apart, block, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const vk::BufferCopy copy{at(c.src, c.from), at(c.dst, c.to), c.size};
        EXPECT_EQ(cache->CopyMayAlias(c.src, c.dst, {&copy, 1}), c.alias);
    }
    // The overlapping copy lands as a move would, forward and backward.
    const vk::BufferCopy forward{at(low, together), at(high, together + 100), 2 * block};
    cache->CopyBuffers(*runtime, low, high, {&forward, 1});
    std::memmove(model.data() + 100, model.data(), 2 * block);
    // Moves the data down by 36 bytes, the opposite direction. The source ends at 3 * block + 36,
    // still inside the four blocks because a block is at least 16 KiB.
    const vk::BufferCopy backward{at(high, together + block + 36), at(low, together + block),
                                  2 * block};
    cache->CopyBuffers(*runtime, high, low, {&backward, 1});
    std::memmove(model.data() + block, model.data() + block + 36, 2 * block);
    // Each copy wrote through a different arena; reading the result through both shows that they
    // still see the same bytes.
    EXPECT_EQ(Download(high, at(high, together), 4 * block), model);
    EXPECT_EQ(Download(low, at(low, together), 4 * block), model);
}

} // namespace
} // namespace coherence_test
