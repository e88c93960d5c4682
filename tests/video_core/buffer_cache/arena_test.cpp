// Arenas on the test device: guest ranges land at their guest offset, ranges
// across arena pages, and merged arenas keeping what was written before.
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/renderer_vulkan/sched_fixture.h"
#include "video_core/buffer_cache/arena.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan::Test {
namespace {

using VideoCore::Arena;
using VideoCore::ArenaBacking;
using VideoCore::ArenaGeometry;
using VideoCore::ArenaTable;

class ArenaTest : public SchedTest {
protected:
    // Writes `bytes` at guest `address` of `arena` and makes them visible to later
    // transfers.
    void Upload(Scheduler& scheduler, const Arena* arena, VAddr address,
                const std::vector<u8>& bytes) {
        staging.push_back(std::make_unique<HostBuffer>(instance(), bytes.size()));
        staging.back()->Write(bytes.data(), bytes.size());
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        cmdbuf.copyBuffer(staging.back()->Handle(), arena->Handle(),
                          vk::BufferCopy{0, arena->Offset(address), bytes.size()});
        Barrier(cmdbuf);
    }
    std::vector<u8> Download(Scheduler& scheduler, const Arena* arena, VAddr address, u64 size) {
        HostBuffer out{instance(), size};
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        cmdbuf.copyBuffer(arena->Handle(), out.Handle(),
                          vk::BufferCopy{arena->Offset(address), 0, size});
        Barrier(cmdbuf);
        scheduler.Finish();
        const auto data = out.Read<u8>();
        return {data.begin(), data.end()};
    }
    static void Barrier(vk::CommandBuffer cmdbuf) {
        const vk::MemoryBarrier2 barrier{
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eMemoryWrite,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite};
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{{}, barrier});
    }
    static std::vector<u8> Pattern(size_t size, u8 seed) {
        std::vector<u8> bytes(size);
        std::iota(bytes.begin(), bytes.end(), seed);
        return bytes;
    }

    std::vector<std::unique_ptr<HostBuffer>> staging;
};

TEST_F(ArenaTest, DeviceChoosesSparseThenHostImportThenDeviceMemory) {
    const vk::PhysicalDeviceFeatures features = instance().GetPhysicalDevice().getFeatures();
    const bool sparse = features.sparseBinding && features.sparseResidencyBuffer;
    ASSERT_TRUE(instance().HasExternalMemoryHost());
    const ArenaGeometry best = VideoCore::ChooseArenaGeometry(instance());
    EXPECT_EQ(best.backing, sparse ? ArenaBacking::Sparse : ArenaBacking::HostImport);
    if (sparse) {
        // Full 4 GiB pages where the sparse address space holds many of them; Mesa's software
        // device reserves 2 GiB, and takes the largest page of which 16 fit.
        const u64 space =
            instance().GetPhysicalDevice().getProperties().limits.sparseAddressSpaceSize;
        const u64 page = u64{1} << best.page_shift;
        EXPECT_LE(page * 16, space);
        EXPECT_TRUE(best.page_shift == VideoCore::SPARSE_ARENA_PAGE_SHIFT || page * 32 > space)
            << best.page_shift;
    }

    const ArenaGeometry geometry =
        VideoCore::ChooseArenaGeometry(instance(), ArenaBacking::HostImport);
    EXPECT_EQ(geometry.backing, ArenaBacking::HostImport);
    const u64 max_buffer =
        instance()
            .GetPhysicalDevice()
            .getProperties2<vk::PhysicalDeviceProperties2,
                            vk::PhysicalDeviceMaintenance4Properties>()
            .get<vk::PhysicalDeviceMaintenance4Properties>()
            .maxBufferSize;
    const u64 page = u64{1} << geometry.page_shift;
    EXPECT_LE(2 * page, max_buffer);
    EXPECT_GT(4 * page, max_buffer) << "the largest page that fits twice";

    // Full-size arenas over the top of the guest space cost nothing until touched.
    Scheduler scheduler{instance()};
    ArenaTable table{instance(), scheduler, geometry};
    const VAddr top = (u64{1} << VideoCore::GUEST_ADDRESS_BITS) - 2 * page;
    const VAddr first = top + page - 8;
    const Arena* arena = table.GetArena(first, first + 15);
    ASSERT_NE(arena, nullptr);
    EXPECT_EQ(arena->Base(), top);
    EXPECT_EQ(arena->Size(), 2 * page);
    Upload(scheduler, arena, first, Pattern(16, 0x40));
    EXPECT_EQ(Download(scheduler, arena, first, 16), Pattern(16, 0x40));
}

class ArenaBackingTest : public ArenaTest, public ::testing::WithParamInterface<ArenaBacking> {};

constexpr u32 kPageShift = 20;
constexpr u64 kPage = u64{1} << kPageShift;

TEST_P(ArenaBackingTest, RangesLandAtTheirGuestOffsets) {
    Scheduler scheduler{instance()};
    ArenaTable table{instance(), scheduler, {GetParam(), kPageShift}};
    const u64 generation = table.BindingGeneration();

    // Inside one page, and across two empty pages (one arena for both).
    const VAddr inside = 3 * kPage + 0x1230;
    const Arena* single = table.GetArena(inside, inside + 99);
    EXPECT_EQ(single->Base(), 3 * kPage);
    EXPECT_EQ(single->Size(), kPage);
    const VAddr across = 8 * kPage - 40;
    const Arena* pair = table.GetArena(across, across + 79);
    EXPECT_EQ(pair->Base(), 7 * kPage);
    EXPECT_EQ(pair->Size(), 2 * kPage);
    EXPECT_EQ(table.ArenaCount(), 2u);
    EXPECT_EQ(table.BindingGeneration(), generation + 2);
    EXPECT_EQ(table.GetArena(8 * kPage + 5, 8 * kPage + 6), pair) << "both pages point at it";
    EXPECT_EQ(table.ArenaCount(), 2u);

    Upload(scheduler, single, inside, Pattern(100, 1));
    Upload(scheduler, pair, across, Pattern(80, 7));
    EXPECT_EQ(Download(scheduler, single, inside, 100), Pattern(100, 1));
    EXPECT_EQ(Download(scheduler, pair, across, 80), Pattern(80, 7));
    const std::vector<u8> written = Pattern(80, 7);
    EXPECT_EQ(Download(scheduler, pair, 8 * kPage, 40),
              std::vector<u8>(written.begin() + 40, written.end()))
        << "the second page's bytes follow the first's";

    struct Peek {
        VAddr address;
        u64 size;
        const Arena* arena;
    };
    for (const Peek& p : std::vector<Peek>{{inside, 100, single},
                                           {across, 80, pair},
                                           {3 * kPage, kPage, single},
                                           {3 * kPage, kPage + 1, nullptr},
                                           {inside, 0, nullptr},
                                           {0, 16, nullptr},
                                           {5 * kPage, 16, nullptr},
                                           {~u64{0} - 4, 16, nullptr}}) {
        const auto [arena, offset] = table.PeekArena(p.address, p.size);
        EXPECT_EQ(arena, p.arena) << std::hex << p.address << "+" << p.size;
        EXPECT_EQ(offset, arena != nullptr ? p.address - arena->Base() : 0);
    }
}

TEST_P(ArenaBackingTest, MergedArenaKeepsWhatWasWritten) {
    Scheduler scheduler{instance()};
    ArenaTable table{instance(), scheduler, {GetParam(), kPageShift}};
    const Arena* low = table.GetArena(4 * kPage + 16, 4 * kPage + 31);
    const Arena* high = table.GetArena(6 * kPage, 6 * kPage + 15);
    Upload(scheduler, low, 5 * kPage - 16, Pattern(16, 0x10));
    Upload(scheduler, high, 6 * kPage, Pattern(16, 0x90));
    const u64 generation = table.BindingGeneration();

    // Page 4 has an arena and page 5 none: the merged arena spans both.
    const Arena* merged = table.GetArena(5 * kPage - 16, 5 * kPage + 15);
    EXPECT_EQ(merged->Base(), 4 * kPage);
    EXPECT_EQ(merged->Size(), 2 * kPage);
    EXPECT_EQ(table.BindingGeneration(), generation + 1);
    EXPECT_EQ(table.GetArena(4 * kPage, 4 * kPage), merged);
    EXPECT_EQ(table.PeekArena(4 * kPage + 16, 16).first, merged);
    EXPECT_EQ(Download(scheduler, merged, 5 * kPage - 16, 16), Pattern(16, 0x10));
    // The old arena stays usable for work recorded against it.
    EXPECT_EQ(Download(scheduler, low, 5 * kPage - 16, 16), Pattern(16, 0x10));
    EXPECT_EQ(table.ArenaCount(), 3u);

    // Page 6 alone stays in its own arena; a range from 5 into 6 would need
    // three pages in one arena, which only sparse arenas may grow to.
    EXPECT_EQ(table.PeekArena(6 * kPage, 16).first, high);
    EXPECT_EQ(table.PeekArena(5 * kPage + 16, kPage).first, nullptr);
    EXPECT_EQ(Download(scheduler, high, 6 * kPage, 16), Pattern(16, 0x90));
}

// Ranges crossing neighbouring page boundaries in turn: merging would need three pages, so the
// requested pair gets its arena, with the bytes of both, and alternating requests reuse arenas.
TEST_P(ArenaBackingTest, RangesAcrossNeighbouringBoundariesTakeTheirPairOnly) {
    Scheduler scheduler{instance()};
    ArenaTable table{instance(), scheduler, {GetParam(), kPageShift}};
    const Arena* first = table.GetArena(5 * kPage - 16, 5 * kPage + 15); // pages 4 and 5
    Upload(scheduler, first, 5 * kPage - 16, Pattern(32, 0x20));
    const Arena* next = table.GetArena(6 * kPage - 16, 6 * kPage + 15); // pages 5 and 6
    EXPECT_EQ(next->Base(), 5 * kPage);
    EXPECT_EQ(next->Size(), 2 * kPage);
    EXPECT_EQ(table.GetArena(4 * kPage, 4 * kPage + 1), first) << "page 4 keeps its arena";
    const std::vector<u8> written = Pattern(32, 0x20);
    EXPECT_EQ(Download(scheduler, next, 5 * kPage, 16),
              std::vector<u8>(written.begin() + 16, written.end()));
    Upload(scheduler, next, 5 * kPage + 100, Pattern(8, 0x70));

    // Back across pages 4 and 5: the first arena again, holding what was written since.
    const u64 count = table.ArenaCount();
    EXPECT_EQ(table.GetArena(5 * kPage - 16, 5 * kPage + 15), first);
    EXPECT_EQ(table.GetArena(6 * kPage - 16, 6 * kPage + 15), next);
    EXPECT_EQ(table.ArenaCount(), count);
    EXPECT_EQ(Download(scheduler, first, 5 * kPage + 100, 8), Pattern(8, 0x70));
}

INSTANTIATE_TEST_SUITE_P(Backings, ArenaBackingTest,
                         ::testing::Values(ArenaBacking::HostImport, ArenaBacking::DeviceMemory),
                         [](const auto& info) {
                             return info.param == ArenaBacking::HostImport ? "HostImport"
                                                                           : "DeviceMemory";
                         });

} // namespace
} // namespace Vulkan::Test
