// The buffer cache on the test device over real guest memory: lookups land the
// guest's bytes at their arena offsets, GPU writes come back on CPU faults, and
// the memos answer only while nothing changed.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "common/perf.h"
#include "tests/video_core/buffer_cache/cache_fixture.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/buffer_cache/memory_tracker.h"

namespace coherence_test {
namespace {

using Common::Perf::Counter;
using Common::Perf::Total;

void FillPattern(u8* dst, u64 size, u8 seed) {
    for (u64 i = 0; i < size; ++i) {
        dst[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
    }
}

std::vector<u8> Words(u64 size, u32 value) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; i += 4) {
        std::memcpy(bytes.data() + i, &value, 4);
    }
    return bytes;
}

TEST_F(CacheTest, LookupsHoldTheGuestBytesAndFollowCpuWrites) {
    struct Case {
        u64 offset;
        u32 size;
        bool streamed;
    };
    const Case cases[] = {
        {0x1000, 64, true},           // small read: copied into the stream ring
        {0x2'0010, 16384, true},      // the largest streamed read
        {0x10'0000, 16385, false},    // one byte more: the arena
        {0x20'0123, 0x10'0003, false}, // unaligned, across many pages and bitmap words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const VAddr address = kGuestBase + c.offset;
        FillPattern(Guest(address), c.size, static_cast<u8>(c.size));
        const std::vector<u8> expected(Guest(address), Guest(address) + c.size);
        const auto [buffer, offset] = cache->ObtainBuffer(address, c.size, false);
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(buffer == &cache->GetStreamBuffer(), c.streamed);
        if (!c.streamed) {
            EXPECT_EQ(offset, address - buffer->CpuAddr()) << "arenas mirror guest addresses";
        }
        EXPECT_EQ(Download(buffer, offset, c.size), expected);

        // A write to the guest range (protected once the upload's submission
        // went out) faults, and the lookup of the next command buffer carries it.
        Guest(address)[c.size / 2] ^= 0x5a;
        EXPECT_EQ(cache->Tracker().IsRegionCpuModified(address + c.size / 2, 1), !c.streamed);
            const auto [again, again_offset] = cache->ObtainBuffer(address, c.size, false);
        const std::vector<u8> now(Guest(address), Guest(address) + c.size);
        EXPECT_EQ(Download(again, again_offset, c.size), now);
    }
}

TEST_F(CacheTest, GpuFillIsReadBackOnACpuReadFault) {
    const VAddr address = kGuestBase + 0x40'0000;
    FillPattern(Guest(address), 0x3000, 1);
    GpuFill(address + 0x800, 0x1800, 0xA1B2C3D4);
    scheduler->Flush();
    EXPECT_TRUE(cache->HasGpuData(address + 0x800, 4));

    // The read faults on the read-watched page; the GPU's bytes arrive first.
    std::vector<u8> expected(Guest(address), Guest(address) + 0x800);
    const auto gpu = Words(0x1800, 0xA1B2C3D4);
    expected.insert(expected.end(), gpu.begin(), gpu.end());
    std::vector<u8> seen(0x2000);
    std::memcpy(seen.data(), Guest(address), seen.size());
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(cache->HasGpuData(address, 0x2000));
}

TEST_F(CacheTest, ReadFaultOfAnotherThreadIsServedByTheOwner) {
    const VAddr address = kGuestBase + 0x80'0000;
    GpuFill(address, 0x4000, 0x01020304);
    scheduler->Flush();
    u32 seen = 0;
    std::atomic<bool> finished{false};
    std::thread reader{[&] {
        std::memcpy(&seen, Guest(address + 0x3ffc), 4);
        finished = true;
    }};
    while (!finished) {
        TestCp::ServiceFor(10);
    }
    reader.join();
    EXPECT_EQ(seen, 0x01020304u);
}

TEST_F(CacheTest, CpuWriteKeepsTheGpuBytesAroundIt) {
    const VAddr address = kGuestBase + 0xC0'0000;
    GpuFill(address, 0x2000, 0xCAFEF00D);
    scheduler->Flush();
    Guest(address)[100] = 0x77; // write fault on GPU-written memory
    auto expected = Words(0x2000, 0xCAFEF00D);
    expected[100] = 0x77;
    EXPECT_EQ(std::vector<u8>(Guest(address), Guest(address) + 0x2000), expected);

    // A later readback of the range finds nothing to copy and keeps the CPU's byte.
    cache->ReadMemory(address, 0x2000, false, true, 0);
    cache->TickFrame();
    EXPECT_EQ(Alias(address)[100], 0x77);

    // The next lookup uploads the CPU's byte next to the GPU's.
    const auto [buffer, offset] = cache->ObtainBuffer(address, 0x2000 + 16384, false);
    const auto arena = Download(buffer, offset, 0x2000);
    EXPECT_EQ(arena, expected);
}

TEST_F(CacheTest, GpuDataQueries) {
    const VAddr written = kGuestBase + 0x100'0000 + 0x5000;
    GpuFill(written, 4096, 1);
    struct Case {
        VAddr address;
        u64 size;
        bool expected;
    };
    const Case cases[] = {
        {written, 1, true},
        {written - 4096, 4096, false},
        {written + 4096, 4096, false},
        // Starts in a region that was never created, ends on the written page.
        {written - (32ull << 20), (32ull << 20) + 1, true},
        {u64{1} << 40, 4096, false},
        {written, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache->HasGpuData(c.address, c.size), c.expected) << std::hex << c.address;
    }
}

TEST_F(CacheTest, SyncMemoAnswersUntilTheCpuWrites) {
    const VAddr address = kGuestBase + 0x140'0000;
    // The first lookup creates the region; the second fills the memo.
    cache->ObtainBuffer(address, 0x10000, false);
    const auto first = cache->ObtainBuffer(address, 0x10000, false);
    scheduler->Finish();
    const u64 hits = Total(Counter::SyncMemoHits);
    EXPECT_EQ(cache->ObtainBuffer(address, 0x10000, false), first);
    EXPECT_EQ(Total(Counter::SyncMemoHits), hits + 1);

    // A CPU write elsewhere in the region changes its version: no hit, and the
    // lookup uploads.
    Guest(address + 0x40000)[0] = 9;
    Guest(address + 0x10)[0] = 42;
    EXPECT_EQ(cache->ObtainBuffer(address, 0x10000, false), first);
    EXPECT_EQ(Total(Counter::SyncMemoHits), hits + 1);
    EXPECT_EQ(Download(first.first, first.second + 0x10, 1)[0], 42);
}

// A range across two 16 MiB regions is answered while neither region changes: a CPU write
// to either part makes the next lookup upload.
TEST_F(CacheTest, SyncMemoWatchesBothRegionsOfTheRange) {
    constexpr u64 RegionBytes = 16ull << 20;
    const VAddr address = kGuestBase + RegionBytes - 0x8000;
    constexpr u32 Size = 0x10000;
    struct Case {
        const char* what;
        VAddr written;
    };
    const Case cases[] = {
        {"in the range, first region", address + 0x100},
        {"in the range, second region", address + 0x8000 + 0x200},
    };
    cache->ObtainBuffer(address, Size, false);
    const auto first = cache->ObtainBuffer(address, Size, false);
    u8 value = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scheduler->Finish();
        u64 hits = Total(Counter::SyncMemoHits);
        bool unwritten = true;
        EXPECT_EQ(cache->ObtainBuffer(address, Size, false, false, &unwritten), first);
        EXPECT_EQ(Total(Counter::SyncMemoHits), hits + 1);
        EXPECT_FALSE(unwritten);

        Guest(c.written)[0] = ++value;
        hits = Total(Counter::SyncMemoHits);
        EXPECT_EQ(cache->ObtainBuffer(address, Size, false), first);
        EXPECT_EQ(Total(Counter::SyncMemoHits), hits);
        EXPECT_EQ(Download(first.first, first.second + (c.written - address), 1)[0], value);
    }

    // A range over three regions has no versions to compare and is never answered.
    const VAddr wide = kGuestBase + RegionBytes - 0x1000;
    const u32 wide_size = static_cast<u32>(RegionBytes + 0x2000);
    cache->ObtainBuffer(wide, wide_size, false);
    const u64 hits = Total(Counter::SyncMemoHits);
    cache->ObtainBuffer(wide, wide_size, false);
    EXPECT_EQ(Total(Counter::SyncMemoHits), hits);
}

// The memo only saves work: the same lookups and CPU writes give the same buffers, offsets and
// bytes with it on and off.
TEST_F(CacheTest, SyncMemoOnAndOffGiveTheSameAnswers) {
    struct Range {
        VAddr address;
        u32 size;
    };
    const Range ranges[] = {
        {kGuestBase + 0x20'0000, 0x10000},
        {kGuestBase + (16ull << 20) - 0x8000, 0x10000}, // across two regions
        {kGuestBase + 0x30'0123, 0x4'0001},
    };
    struct Write {
        VAddr address;
        u8 value;
    };
    // A write of address 0 stands for a lookup of every range.
    const Write steps[] = {
        {0, 0},
        {0, 0},
        {ranges[0].address + 0x80, 0x11},
        {0, 0},
        {0, 0},
        {ranges[1].address + 0xC000, 0x22},
        {0, 0},
        {ranges[2].address + 0x4'0000, 0x33},
        {0, 0},
    };
    struct Answer {
        const VideoCore::Buffer* buffer;
        u64 offset;
        bool known_unwritten;
        std::vector<u8> bytes;
        bool operator==(const Answer&) const = default;
    };
    const auto run = [&](bool memo) {
        Common::Perf::GetTuning().sync_memo = memo;
        for (const Range& r : ranges) {
            FillPattern(Guest(r.address), r.size, 5);
        }
        std::vector<Answer> answers;
        for (const Write& step : steps) {
            if (step.address != 0) {
                Guest(step.address)[0] = step.value;
                continue;
            }
            for (const Range& r : ranges) {
                bool unwritten = true;
                const auto [buffer, offset] =
                    cache->ObtainBuffer(r.address, r.size, false, false, &unwritten);
                answers.push_back({buffer, offset, unwritten, Download(buffer, offset, r.size)});
                EXPECT_EQ(answers.back().bytes,
                          std::vector<u8>(Guest(r.address), Guest(r.address) + r.size))
                    << "memo " << memo << ", answer " << answers.size() - 1;
            }
        }
        return answers;
    };
    const u64 before = Total(Counter::SyncMemoHits);
    const auto with_memo = run(true);
    const u64 hits = Total(Counter::SyncMemoHits) - before;
    const auto without_memo = run(false);
    EXPECT_GT(hits, 0u);
    EXPECT_EQ(Total(Counter::SyncMemoHits), before + hits);
    EXPECT_TRUE(with_memo == without_memo);
}

// A region tracks a range once something of its 16 MiB slot was bound from an arena: what a small
// read finds of the GPU's writes then comes from that region's state rather than from there being
// no region.
void TrackRegionOf(VideoCore::BufferCache& cache, VAddr address) {
    const VAddr slot = address & ~VideoCore::HIGHER_PAGE_MASK;
    ASSERT_GE(address, slot + 65536);
    ASSERT_NE(cache.ObtainBuffer(slot, 65536, false).first, &cache.GetStreamBuffer());
}

TEST_F(CacheTest, StreamCopiesAreReusedWithinOneCommandBuffer) {
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked);
        const VAddr address = kGuestBase + (tracked ? 0x1A8'0000 : 0x280'0000);
        if (tracked) {
            TrackRegionOf(*cache, address);
        }
        for (const bool texel : {true, false}) {
            SCOPED_TRACE(texel);
            scheduler->Flush();
            Guest(address)[0] = 1;
            bool unwritten = false;
            const auto first = cache->ObtainBuffer(address, 256, false, texel, &unwritten);
            EXPECT_TRUE(unwritten);
            const u64 reuses = Total(Counter::StreamReuses);
            unwritten = false;
            EXPECT_EQ(cache->ObtainBuffer(address, 256, false, texel, &unwritten), first);
            EXPECT_TRUE(unwritten);
            EXPECT_EQ(Total(Counter::StreamReuses), reuses + 1);

            // The library wrote guest memory itself: the copy is made again.
            Guest(address)[0] = 2;
            cache->OnGpuThreadWrite(address, 1);
            const auto second = cache->ObtainBuffer(address, 256, false, texel);
            EXPECT_NE(second.second, first.second);
            EXPECT_EQ(Download(second.first, second.second, 1)[0], 2);

            // So is it in the next command buffer.
            scheduler->Flush();
            EXPECT_NE(cache->ObtainBuffer(address, 256, false, texel).second, second.second);
        }
    }
}

// A copy whose ring space the open tick still holds submits that tick first: the copy belongs to
// the tick after, and a lookup of its range in that tick reuses it.
TEST_F(CacheTest, AStreamCopyMadeAfterItsMappingSubmittedIsReusedInTheNextTick) {
    const VAddr address = kGuestBase + 0x2A0'0000;
    VideoCore::StreamBuffer& stream = cache->Stream();
    // The ring's rest, then all but its last 64 bytes from its start, taken in an open tick.
    stream.Map(stream.SizeBytes() - stream.Offset(), 0);
    stream.Commit();
    scheduler->Flush();
    const u64 taken_tick = scheduler->CurrentTick();
    stream.Map(stream.SizeBytes() - 64, 0);
    stream.Commit();
    ASSERT_EQ(stream.Offset(), stream.SizeBytes() - 64);
    ASSERT_EQ(scheduler->CurrentTick(), taken_tick);

    Guest(address)[0] = 7;
    const auto first = cache->ObtainBuffer(address, 256, false);
    EXPECT_EQ(first.first, &cache->GetStreamBuffer());
    EXPECT_EQ(first.second, 0u);
    EXPECT_GT(scheduler->CurrentTick(), taken_tick);
    const u64 reuses = Total(Counter::StreamReuses);
    EXPECT_EQ(cache->ObtainBuffer(address, 256, false), first);
    EXPECT_EQ(Total(Counter::StreamReuses), reuses + 1);
    EXPECT_EQ(Download(first.first, first.second, 1)[0], 7);
}

TEST_F(CacheTest, WrittenRangeIsPublishedOnce) {
    const VAddr address = kGuestBase + 0x1C0'0000;
    const u64 skips = VideoCore::g_publish_repeat_skips.load();
    const u64 seq = cache->GpuWriteSeq();
    cache->ObtainBuffer(address, 0x8000, true);
    cache->ObtainBuffer(address, 0x8000, true);
    EXPECT_EQ(VideoCore::g_publish_repeat_skips.load(), skips + 1);
    EXPECT_EQ(cache->GpuWriteSeq(), seq + 2) << "every publication gets a sequence number";
    EXPECT_TRUE(cache->GpuRangesIntersect(address + 0x7fff, 1));

    cache->SubtractGpuRange(address, 0x4000);
    EXPECT_FALSE(cache->GpuRangesIntersect(address, 0x4000));
    EXPECT_TRUE(cache->GpuRangesIntersect(address + 0x4000, 1));
    cache->ObtainBuffer(address, 0x8000, true);
    EXPECT_EQ(VideoCore::g_publish_repeat_skips.load(), skips + 1);
    EXPECT_TRUE(cache->GpuRangesIntersect(address, 0x4000)) << "published again after a subtract";
}

TEST_F(CacheTest, WriteFaultStreakUnprotectsAhead) {
    const VAddr base = kGuestBase + 0x200'0000;
    cache->ObtainBuffer(base, 0x80'0000, false);
    const auto cpu_modified = [&](u64 page) {
        return cache->Tracker().IsRegionCpuModified(base + page * kPage, kPage);
    };
    std::thread writer{[&] {
        // Pages 0 to 3 of the streak lie in different 64 KiB blocks.
        const u64 pages[] = {15, 16, 17, 18};
        for (int i = 0; i < 3; ++i) {
            cache->InvalidateMemory(base + pages[i] * kPage, 4, false);
        }
        EXPECT_TRUE(cpu_modified(31)) << "the block of the third fault";
        EXPECT_FALSE(cpu_modified(40)) << "three faults do not look ahead";
        cache->InvalidateMemory(base + 18 * kPage, 4, false);
        EXPECT_TRUE(cpu_modified(19 + 63)) << "the fourth unprotects 64 pages ahead";
        EXPECT_FALSE(cpu_modified(19 + 64 + 16));
        const u64 extends = VideoCore::fault_streak_extends.load();
        cache->InvalidateMemory(base + (18 + 65) * kPage, 4, false);
        EXPECT_EQ(VideoCore::fault_streak_extends.load(), extends + 1) << "the streak continues";
        EXPECT_TRUE(cpu_modified(84 + 63));
    }};
    writer.join();

    // The owner's own faults (locks held) extend nothing.
    cache->InvalidateMemory(base + 0x60'0000, 4, true);
    EXPECT_FALSE(cache->Tracker().IsRegionCpuModified(base + 0x60'1000, kPage));
}

TEST_F(CacheTest, PreparedReadsFailAfterWritesAndMappingChanges) {
    const VAddr address = kGuestBase + 0x240'0000;
    const auto [buffer, offset] = cache->ObtainBuffer(address, 0x8000, false);
    runtime->FlushBarriers();
    scheduler->Finish();
    const auto token = cache->CapturePreparedRead(address, 0x8000, buffer, offset);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(cache->ValidatePreparedRead(*token));
    EXPECT_FALSE(cache->CapturePreparedRead(address, 0x8000, buffer, offset + 4).has_value());

    cache->NoteMappingChange(address, 0);
    EXPECT_TRUE(cache->ValidatePreparedRead(*token));
    cache->NoteMappingChange(~u64{0} - 4096, 8192); // wraps: every region
    EXPECT_FALSE(cache->ValidatePreparedRead(*token));

    const auto fresh = cache->CapturePreparedRead(address, 0x8000, buffer, offset);
    ASSERT_TRUE(fresh.has_value());
    Guest(address + 0x100)[0] = 3;
    EXPECT_FALSE(cache->ValidatePreparedRead(*fresh));
}

} // namespace
} // namespace coherence_test

namespace coherence_test {
namespace {

size_t CountLines(const std::string& text, const std::string& tag) {
    size_t count = 0;
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(CacheTest, FrameTickReportsAtItsFixedCounts) {
    // Any 600 consecutive frames hold exactly one FOREST_SKIPS line.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 600; ++i) {
        cache->TickFrame();
    }
    EXPECT_EQ(CountLines(testing::internal::GetCapturedStderr(), "FOREST_SKIPS prefetch_scans="), 1u);

    // FAULT_WINDOW at tracker frame 1800 only when faults happened; the counters restart.
    VideoCore::g_tracker_frame = 1798;
    VideoCore::fault_window_faults = 3;
    VideoCore::fault_window_pages = 40;
    VideoCore::fault_streak_extends = 1;
    testing::internal::CaptureStderr();
    cache->TickFrame();
    cache->TickFrame();
    EXPECT_EQ(VideoCore::g_tracker_frame.load(), 1800u);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("FAULT_WINDOW faults=3 streak_extends=1 pages_unprotected=40\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(VideoCore::fault_window_faults.load(), 0u);
    VideoCore::g_tracker_frame = 3599;
    testing::internal::CaptureStderr();
    cache->TickFrame();
    EXPECT_EQ(CountLines(testing::internal::GetCapturedStderr(), "FAULT_WINDOW"), 0u);
}

} // namespace
} // namespace coherence_test

namespace coherence_test {
namespace {

TEST_F(CacheTest, FaultBufferParserRecordsTheMissedBlocks) {
    // The cache's bitmap has one bit per block of the guest space.
    const u32 shift = cache->GetSparsePageShift();
    const u64 blocks = VideoCore::BufferCache::GUEST_SPACE_SIZE >> shift;
    EXPECT_EQ(cache->GetFaultBuffer().SizeBytes(), blocks / 8);

    // A fault manager of the same geometry; its parser runs over the whole bitmap into the first
    // download area, one invocation per word.
    using VideoCore::FaultManager;
    FaultManager faults{instance(), *scheduler, *cache, shift, blocks};
    const auto& bitmap = faults.GetFaultBuffer();
    const auto& download = faults.GetDownloadBuffer();
    struct Parse {
        u32 count;                // bits the parser claimed
        std::vector<u64> addresses; // the recorded addresses, sorted
    };
    const auto parse = [&] {
        runtime->FillBuffer(&download, 0, 8, 0);
        runtime->FlushBarriers();
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, faults.Pipeline());
        const vk::DescriptorBufferInfo bitmap_info{bitmap.Handle(), 0, bitmap.SizeBytes()};
        const vk::DescriptorBufferInfo area_info{download.Handle(), 0, FaultManager::DownloadAreaSize};
        const std::array<vk::WriteDescriptorSet, 2> writes{{
            {{}, 0, 0, vk::DescriptorType::eStorageBuffer, {}, bitmap_info},
            {{}, 1, 0, vk::DescriptorType::eStorageBuffer, {}, area_info},
        }};
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, faults.PipelineLayout(), 0,
                                    writes);
        cmdbuf.dispatch(static_cast<u32>(blocks / 32 / 64), 1, 1);
        runtime->AccessBuffer(&bitmap, 0, bitmap.SizeBytes(),
                              vk::PipelineStageFlagBits2::eComputeShader,
                              vk::AccessFlagBits2::eShaderWrite);
        runtime->AccessBuffer(&download, 0, FaultManager::DownloadAreaSize,
                              vk::PipelineStageFlagBits2::eComputeShader,
                              vk::AccessFlagBits2::eShaderWrite);
        const auto bytes = Download(&download, 0, FaultManager::DownloadAreaSize);
        std::vector<u64> words(FaultManager::MaxPageFaults);
        std::memcpy(words.data(), bytes.data(), bytes.size());
        Parse result{static_cast<u32>(words[0]), {}};
        const u64 recorded = std::min<u64>(result.count, FaultManager::MaxPageFaults - 1);
        result.addresses.assign(words.begin() + 1, words.begin() + 1 + recorded);
        std::sort(result.addresses.begin(), result.addresses.end());
        return result;
    };
    // Sets the bits of `set` (sorted) in a cleared bitmap, a word at a time.
    const auto mark = [&](const std::vector<u64>& set) {
        runtime->FillBuffer(&bitmap, 0, bitmap.SizeBytes(), 0);
        std::map<u64, u32> masks;
        for (const u64 block : set) {
            masks[block / 32] |= 1u << (block % 32);
        }
        for (const auto& [word, mask] : masks) {
            runtime->FillBuffer(&bitmap, word * 4, 4, mask);
        }
    };

    struct Case {
        const char* what;
        std::vector<u64> set;
    };
    std::vector<u64> whole_word(32);
    std::iota(whole_word.begin(), whole_word.end(), 96);
    const std::vector<Case> cases{
        {"empty bitmap", {}},
        {"both ends of one word", {32, 63}},
        {"the first and the last block", {0, blocks - 1}},
        {"above 4 GiB and past bit 32 of the address", {(u64{1} << 20) + 7, blocks / 2 + 1}},
        {"every bit of a word", whole_word},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mark(c.set);
        const Parse parsed = parse();
        EXPECT_EQ(parsed.count, c.set.size());
        std::vector<u64> expected;
        for (const u64 block : c.set) {
            expected.push_back(block << shift);
        }
        EXPECT_EQ(parsed.addresses, expected);
        const Parse again = parse();
        EXPECT_EQ(again.count, 0u) << "the parse cleared the bitmap";
    }

    // More set bits than an area holds: 1023 distinct addresses of set blocks are recorded, the
    // claim count passes the capacity, and the dropped bits are cleared all the same.
    std::vector<u64> many(40 * 32);
    std::iota(many.begin(), many.end(), 1000 * 32);
    mark(many);
    const Parse full = parse();
    EXPECT_GT(full.count, FaultManager::MaxPageFaults - 1);
    ASSERT_EQ(full.addresses.size(), FaultManager::MaxPageFaults - 1);
    EXPECT_EQ(std::adjacent_find(full.addresses.begin(), full.addresses.end()),
              full.addresses.end());
    for (const u64 address : full.addresses) {
        ASSERT_EQ(address % (u64{1} << shift), 0u);
        ASSERT_GE(address >> shift, many.front());
        ASSERT_LE(address >> shift, many.back());
    }
    EXPECT_EQ(parse().count, 0u);
}

} // namespace
} // namespace coherence_test

namespace coherence_test {
namespace {

TEST_F(CacheTest, RemappedRangeIsUploadedAgainAndLosesItsGpuBytes) {
    const VAddr address = kGuestBase + 0x260'0000;
    std::memset(Guest(address), 1, 0x8000);
    const auto [buffer, offset] = cache->ObtainBuffer(address, 0x8000, false);
    GpuFill(address + 0x4000, 0x1000, 0x07070707);
    scheduler->Finish();
    // New memory appears behind the range without any guest store.
    std::memset(Alias(address), 9, 0x8000);
    cache->NoteMappingChange(address, 0x8000);
    EXPECT_FALSE(cache->HasGpuData(address, 0x8000));
    EXPECT_FALSE(cache->GpuRangesIntersect(address, 0x8000));
    const auto again = cache->ObtainBuffer(address, 0x8000, false);
    EXPECT_EQ(again, std::make_pair(buffer, offset));
    EXPECT_EQ(Download(buffer, offset, 0x8000), std::vector<u8>(0x8000, 9));
}

// Guest descriptors and invalidations may name any range; none may end the process.
TEST_F(CacheTest, RangesNoArenaHoldsAreRefusedOrReadBackInPieces) {
    using VideoCore::BufferCache;
    const u64 page = cache->ArenaPageSize();
    ASSERT_LE(page, 1ull << 30) << "arena pages of the test device";
    struct Case {
        const char* what;
        VAddr address;
        u32 size;
        bool written;
    };
    const Case cases[] = {
        {"across the top of the guest space", BufferCache::GUEST_SPACE_SIZE - 0x1000, 0x8000, false},
        {"above the guest space", BufferCache::GUEST_SPACE_SIZE + 0x10000, 0x20000, true},
        {"small, above the guest space", BufferCache::GUEST_SPACE_SIZE + 0x10000, 64, false},
        {"over three arena pages", kGuestBase + page - 0x1000, static_cast<u32>(page + 0x2000), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache->ObtainBuffer(c.address, c.size, c.written),
                  std::make_pair(static_cast<const VideoCore::Buffer*>(nullptr), u64{0}))
            << c.what;
    }

    // An invalidation over three arena pages reads the GPU's bytes back first.
    const VAddr address = kGuestBase + 0x27'0000;
    GpuFill(address, 0x1000, 0xC0DEC0DE);
    scheduler->Flush();
    cache->InvalidateMemory(kGuestBase, 2 * page + 0x1000, false);
    EXPECT_FALSE(cache->HasGpuData(address, 0x1000));
    EXPECT_EQ(std::vector<u8>(Guest(address), Guest(address) + 0x1000), Words(0x1000, 0xC0DEC0DE));
    cache->InvalidateMemory(BufferCache::GUEST_SPACE_SIZE - 0x1000, 0x10000, false);
    cache->ReadMemory(BufferCache::GUEST_SPACE_SIZE + 0x1000, 8, false, false, 0);
}

TEST_F(CacheTest, SmallReadOfGpuWrittenBytesBindsTheArena) {
    for (const bool tracked : {false, true}) {
        SCOPED_TRACE(tracked);
        const VAddr address = kGuestBase + (tracked ? 0x1A8'0000 : 0x268'0000);
        if (tracked) {
            TrackRegionOf(*cache, address);
        }
        const auto copy = cache->ObtainBuffer(address, 256, false);
        EXPECT_EQ(copy.first, &cache->GetStreamBuffer());
        EXPECT_EQ(cache->ObtainBuffer(address, 256, false), copy);
        GpuFill(address, 256, 0x0B0B0B0B);
        // Same command buffer, same range: not the guest bytes of a stream copy.
        const auto [buffer, offset] = cache->ObtainBuffer(address, 256, false);
        EXPECT_NE(buffer, &cache->GetStreamBuffer());
        EXPECT_EQ(Download(buffer, offset, 256), std::vector<u8>(256, 0x0B));
    }
}

// A small read of bytes the CPU has left alone for the stable frames is bound where the arena
// holds them rather than copied; once the CPU writes them it is copied again, with the new bytes,
// and a texel read of the same range is never bound in place.
TEST_F(CacheTest, StableSmallReadBindsInPlaceUntilTheCpuWrites) {
    const VAddr address = kGuestBase + 0x1B8'0000;
    Guest(address)[0] = 5;
    TrackRegionOf(*cache, address);
    EXPECT_EQ(cache->ObtainBuffer(address, 256, false).first, &cache->GetStreamBuffer());
    // Until a larger read uploads its pages, the arena does not hold the bytes; the upload's
    // write is made visible by the barrier a draw would record next.
    ASSERT_NE(cache->ObtainBuffer(address, 65536, false).first, &cache->GetStreamBuffer());
    EXPECT_EQ(cache->ObtainBuffer(address, 256, false).first, &cache->GetStreamBuffer());
    runtime->FlushBarriers();

    const u32 frames = Common::Perf::GetTuning().stream_static_frames.load();
    for (u32 frame = 0; frame <= frames; ++frame) {
        scheduler->Flush();
        cache->TickFrame();
    }
    const u64 binds = Total(Counter::StreamArenaBinds);
    const auto [arena, offset] = cache->ObtainBuffer(address, 256, false);
    EXPECT_NE(arena, &cache->GetStreamBuffer());
    EXPECT_EQ(Total(Counter::StreamArenaBinds), binds + 1);
    EXPECT_EQ(Download(arena, offset, 1)[0], 5);
    EXPECT_EQ(cache->ObtainBuffer(address, 256, false, true).first, &cache->GetStreamBuffer());

    scheduler->Flush();
    Guest(address)[0] = 6;
    const auto copy = cache->ObtainBuffer(address, 256, false);
    EXPECT_EQ(copy.first, &cache->GetStreamBuffer());
    EXPECT_EQ(Total(Counter::StreamArenaBinds), binds + 1);
    EXPECT_EQ(Download(copy.first, copy.second, 1)[0], 6);
}

} // namespace
} // namespace coherence_test
