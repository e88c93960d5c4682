// Guest occlusion queries (ZPASS_DONE counter dumps) through the real command processor and the
// device rasterizer, measured by Vulkan occlusion queries on lavapipe with validation.
#include <array>
#include <optional>

#include "common/perf.h"
#include "rasterizer_draw_fixture.h"

namespace Vulkan::Test {
namespace {

constexpr u32 PixelPipeStatDump = 57, ZpassDone = 1;
constexpr u64 Written = 0x8000000000000000ull;
// The scissor of every draw here: 32 x 32 pixels.
constexpr u64 Covered = 32 * 32;

class RasterizerOcclusionTest : public RasterizerDrawTest {
protected:
    void SetUp() override {
        RasterizerDrawTest::SetUp();
        SetScissor(regs->generic_scissor, 8, 16, 40, 48);
        block = reinterpret_cast<u64*>(GuestHeap::Get().Block(4096));
        std::fill_n(block, 64, 0);
        groups = LoadShader("cs_groups", GroupsShaderHash);
        scratch = GuestHeap::Get().Block(4 * GroupsSize);
    }

    void Begin(Pm4Builder& b, const void* at) {
        b.EventWrite(PixelPipeStatDump, ZpassDone, at);
    }
    void End(Pm4Builder& b, const void* at) {
        b.EventWrite(PixelPipeStatDump, ZpassDone, reinterpret_cast<const u8*>(at) + 8);
    }
    // A dispatch between draws ends the rendering pass.
    void BreakPass(Pm4Builder& b) {
        ProgramGroups(b, groups, scratch, scratch + 2 * GroupsSize, 2 * GroupsSize, 0);
        b.DispatchDirect(1, 1, 1, 1);
    }
    void Draw(Pm4Builder& b) {
        EmitState(b);
        b.DrawIndexAuto(3);
    }

    // Runs `work` on the command-processor thread, where the rasterizer records.
    template <typename F>
    void OnCp(F&& work) {
        cp->SendCommand<true>([&] { work(); });
    }

    std::optional<u32> KnownWord(const void* at, bool* counted = nullptr) {
        std::optional<u32> value;
        bool result = false;
        OnCp([&] { result = raster->IsCountedOcclusionResult(reinterpret_cast<u64>(at), &value); });
        if (counted != nullptr) {
            *counted = result;
        }
        return value;
    }
    bool Counted(const void* at) {
        bool counted = false;
        KnownWord(at, &counted);
        return counted;
    }

    u64* block{};
    u8* groups{};
    u8* scratch{};
};

// Each stretch of rendering while the query is open is its own segment, counted into its own
// pair; the pairs the query has no segment for read as zero samples.
TEST_F(RasterizerOcclusionTest, QueriesReportExactlyTheCoveredPixelsPerPass) {
    struct Case {
        const char* name;
        u32 passes;
    };
    for (const Case& c : {Case{"one pass", 1}, Case{"three passes", 3}, Case{"no pass", 0}}) {
        SCOPED_TRACE(c.name);
        std::fill_n(block, 16, 0);
        Pm4Builder b;
        Begin(b, block);
        for (u32 pass = 0; pass < c.passes; ++pass) {
            if (pass != 0) {
                BreakPass(b);
            }
            Draw(b);
        }
        End(b, block);
        // Drawing after the end is not counted.
        Draw(b);
        Submit(b);
        ASSERT_TRUE(EndFrameAndWait());
        u64 total = 0;
        for (u32 pair = 0; pair < 8; ++pair) {
            const u64 begin = LoadGuest<u64>(&block[2 * pair]);
            const u64 end = LoadGuest<u64>(&block[2 * pair + 1]);
            EXPECT_EQ(begin, Written) << "pair " << pair;
            EXPECT_EQ(end, Written | (pair < c.passes ? Covered : 0)) << "pair " << pair;
            total += end - begin;
        }
        EXPECT_EQ(total, c.passes * Covered);
        // The known words of the block: written bits high, zero begins, and the count words
        // only of the pairs the GPU writes are left to be read.
        EXPECT_EQ(KnownWord(&block[0]), 0u);
        EXPECT_EQ(KnownWord(reinterpret_cast<u32*>(block) + 1), 0x80000000u);
        EXPECT_EQ(KnownWord(reinterpret_cast<u32*>(block) + 3), 0x80000000u);
        for (u32 pair = 0; pair < 8; ++pair) {
            bool counted = false;
            const auto word = KnownWord(&block[2 * pair + 1], &counted);
            EXPECT_TRUE(counted);
            EXPECT_EQ(word.has_value(), pair >= c.passes) << "pair " << pair;
        }
        EXPECT_FALSE(Counted(&block[16]));
    }
}

// A query with more segments than counter pairs cannot be summed by the guest: the command
// processor's own values stand in for it.
TEST_F(RasterizerOcclusionTest, MoreSegmentsThanPairsFallBackToEmulatedCounts) {
    cp->num_counter_pairs = 2;
    const u64 emulated = Common::Perf::Total(Common::Perf::Counter::OcclusionEmulated);
    const u64 queries = Common::Perf::Total(Common::Perf::Counter::OcclusionQueries);
    Pm4Builder b;
    Begin(b, block);
    Draw(b);
    BreakPass(b);
    Draw(b);
    BreakPass(b);
    Draw(b);
    End(b, block);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::OcclusionEmulated), emulated + 1);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::OcclusionQueries), queries);
    EXPECT_FALSE(Counted(block));
    EXPECT_NE(LoadGuest<u64>(&block[1]) - LoadGuest<u64>(&block[0]), Covered);
}

TEST_F(RasterizerOcclusionTest, EventsTheQueriesCannotTakeAreLeftToTheCommandProcessor) {
    u8* blocks = GuestHeap::Get().Block(64 * 1024);
    const auto at = [&](u32 i) { return reinterpret_cast<u64>(blocks) + 256 * i; };
    OnCp([&] {
        // Counter pairs are clamped to 1..16.
        EXPECT_EQ(raster->OcclusionDump(at(0), 0), OcclusionDumpResult::Counted);
        EXPECT_EQ(raster->OcclusionDump(at(0) + 8, 0), OcclusionDumpResult::Counted);
        EXPECT_EQ(raster->OcclusionDump(at(1), 40), OcclusionDumpResult::Counted);
        EXPECT_EQ(raster->OcclusionDump(at(1) + 8, 40), OcclusionDumpResult::Counted);
        // An end without a taken begin, and counter addresses of neither kind.
        EXPECT_EQ(raster->OcclusionDump(at(2) + 8, 8), OcclusionDumpResult::EmulatedWithBegin);
        EXPECT_EQ(raster->OcclusionDump(at(2) + 4, 8), OcclusionDumpResult::Emulated);
        // Unmapped memory is never counted.
        EXPECT_EQ(raster->OcclusionDump(0x1000, 8), OcclusionDumpResult::Emulated);
    });
    EXPECT_TRUE(Counted(reinterpret_cast<void*>(at(0) + 12)));
    EXPECT_FALSE(Counted(reinterpret_cast<void*>(at(0) + 16)));
    EXPECT_TRUE(Counted(reinterpret_cast<void*>(at(1) + 16 * 15 + 8)));
    EXPECT_FALSE(Counted(reinterpret_cast<void*>(at(1) + 16 * 16)));

    OnCp([&] {
        for (u32 i = 0; i < 16; ++i) {
            EXPECT_EQ(raster->OcclusionDump(at(10 + i), 8), OcclusionDumpResult::Counted);
        }
        EXPECT_EQ(raster->OcclusionDump(at(26), 8), OcclusionDumpResult::Emulated);
        // A repeated begin restarts its query instead of opening a 17th.
        EXPECT_EQ(raster->OcclusionDump(at(10), 8), OcclusionDumpResult::Counted);
        for (u32 i = 0; i < 16; ++i) {
            EXPECT_EQ(raster->OcclusionDump(at(10 + i) + 8, 8), OcclusionDumpResult::Counted);
        }
    });
}

TEST_F(RasterizerOcclusionTest, CountedBlocksAreForgottenWhenOverwrittenOrPushedOut) {
    u8* blocks = GuestHeap::Get().Block(64 * 1024);
    const auto at = [&](u32 i) { return reinterpret_cast<u64>(blocks) + 256 * i; };
    OnCp([&] {
        for (u32 i = 0; i < 65; ++i) {
            raster->OcclusionDump(at(i), 1);
            raster->OcclusionDump(at(i) + 8, 1);
        }
    });
    EXPECT_FALSE(Counted(reinterpret_cast<void*>(at(0))));
    EXPECT_TRUE(Counted(reinterpret_cast<void*>(at(1))));
    EXPECT_TRUE(Counted(reinterpret_cast<void*>(at(64))));
    OnCp([&] { raster->FillBuffer(at(1) + 4, 4, 0, false); });
    EXPECT_FALSE(Counted(reinterpret_cast<void*>(at(1))));
    EXPECT_TRUE(Counted(reinterpret_cast<void*>(at(2))));
}

TEST_F(RasterizerOcclusionTest, QueryLeftOpenForThreeFramesIsGivenUp) {
    Pm4Builder b;
    Begin(b, block);
    Submit(b);
    for (u32 frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(EndFrameAndWait());
    }
    OcclusionDumpResult result{};
    OnCp([&] { result = raster->OcclusionDump(reinterpret_cast<u64>(block) + 8, 8); });
    EXPECT_EQ(result, OcclusionDumpResult::EmulatedWithBegin);
}

// A query begun inside another splits the outer one's segments in the middle of a pass: each
// query counts exactly the draws made while it was open.
TEST_F(RasterizerOcclusionTest, NestedQueriesEachCountTheirOwnDraws) {
    u64* inner = block + 32;
    std::fill_n(inner, 16, 0);
    Pm4Builder b;
    Begin(b, block);
    Draw(b);
    Begin(b, inner);
    Draw(b);
    End(b, inner);
    Draw(b);
    End(b, block);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    const auto total = [](const u64* pairs) {
        u64 sum = 0;
        for (u32 pair = 0; pair < 8; ++pair) {
            sum += LoadGuest<u64>(&pairs[2 * pair + 1]) - LoadGuest<u64>(&pairs[2 * pair]);
        }
        return sum;
    };
    EXPECT_EQ(total(block), 3 * Covered);
    EXPECT_EQ(total(inner), Covered);
}

} // namespace
} // namespace Vulkan::Test
