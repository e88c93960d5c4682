// Compute dispatches through the real command processor and the device rasterizer: PM4 built
// here, a GCN shader built by llc, guest memory below 4 GiB, lavapipe with validation.
#include <algorithm>
#include <array>
#include <iterator>

#include "common/perf.h"
#include "rasterizer_fixture.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan::Test {
namespace {

using Pm4Test::Pm4Builder;

constexpr u32 GroupSize = GroupsSize;
constexpr u32 Base = 1000;
constexpr u32 DispatchInitiator = 0x200;
constexpr u32 IrqConfirm = 2, Data32 = 1;

class RasterizerComputeTest : public RasterizerTest {
protected:
    // Input element i holds 3 * i + 1; the output and a sentinel word past it start as 0xEEEEEEEE.
    void SetUp() override {
        RasterizerTest::SetUp();
        shader = LoadShader("cs_groups", GroupsShaderHash);
        input = reinterpret_cast<u32*>(GuestHeap::Get().Block(Elements * 4));
        output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Elements * 4 + 256));
        fence = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        args = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
        for (u32 i = 0; i < Elements; ++i) {
            input[i] = 3 * i + 1;
        }
        std::fill_n(output, Elements + 64, 0xEEEEEEEEu);
    }

    // The program registers and user data of the shader over `groups` groups of the buffers.
    void Program(Pm4Builder& b, u32 groups) {
        ProgramGroups(b, shader, input, output, groups * GroupSize * 4, Base);
    }

    // Reads the first `groups` groups' results and the untouched rest at once: a CPU read of
    // memory the GPU writes faults and waits for the GPU's bytes.
    void ExpectResults(u32 groups) {
        const u32 written = groups * GroupSize;
        for (u32 i = 0; i < Elements + 64; ++i) {
            const u32 expected = i < written ? 2 * (3 * i + 1) + Base : 0xEEEEEEEE;
            ASSERT_EQ(LoadGuest<u32>(&output[i]), expected) << "element " << i;
        }
    }

    static constexpr u32 Elements = 8 * GroupSize;
    u8* shader{};
    u32* input{};
    u32* output{};
    u32* fence{};
    u32* args{};
};

TEST_F(RasterizerComputeTest, DirectDispatchWritesGuestMemoryAndTheFenceFollows) {
    Pm4Builder b;
    Program(b, 4);
    b.DispatchDirect(4, 1, 1, 1).EventWriteEop(fence, IrqConfirm, Data32, 0xF00D);
    Submit(b);
    // No frame end: the fence alone makes the GPU's bytes visible.
    ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(fence) == 0xF00D; }));
    ExpectResults(4);
    EXPECT_EQ(raster->GetPipelineCache().NewPipelineCount(), 1u);
}

// The guest waits for the fence and reads at once, without the frame ending: the fence sits in
// the page the dispatch writes, right after its output, so the command processor writes a page
// the GPU is still writing and the reader may see the fence before the GPU has run. The uploads'
// tuning switches are left off, so the fence alone must order the pages' protection.
TEST_F(RasterizerComputeTest, ReadRightAfterTheFenceInTheOutputPageSeesTheGpuBytes) {
    for (u32 round = 0; round < 20; ++round) {
        u32* label = output + Elements + 32;
        *label = 0;
        std::fill_n(output, Elements, 0xEEEEEEEEu);
        Pm4Builder b;
        Program(b, 4);
        const u32 token = 0xF00D0000u + round;
        b.DispatchDirect(4, 1, 1, 1).EventWriteEop(label, IrqConfirm, Data32, token);
        Submit(b);
        ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(label) == token; })) << "round " << round;
        for (u32 i = 0; i < 4 * GroupSize; ++i) {
            ASSERT_EQ(LoadGuest<u32>(&output[i]), 2 * (3 * i + 1) + Base)
                << "round " << round << " element " << i;
        }
    }
}

// The command processor writes fences through the backing, which never faults: a fence written
// into input the GPU read before must still reach the next dispatch that reads it. The input is
// larger than a stream copy, so the dispatches read it from its arena.
TEST_F(RasterizerComputeTest, FenceWrittenIntoReadInputReachesTheNextDispatch) {
    constexpr u32 Groups = 80, Count = Groups * GroupSize, Element = 4100, Value = 0x1234;
    u32* large_input = reinterpret_cast<u32*>(GuestHeap::Get().Block(Count * 4));
    u32* large_output = reinterpret_cast<u32*>(GuestHeap::Get().Block(Count * 4));
    for (u32 i = 0; i < Count; ++i) {
        large_input[i] = 3 * i + 1;
    }
    Pm4Builder first;
    ProgramGroups(first, shader, large_input, large_output, Count * 4, Base);
    first.DispatchDirect(Groups, 1, 1, 1)
        .EventWriteEop(&large_input[Element], IrqConfirm, Data32, Value);
    Submit(first);
    ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(&large_input[Element]) == Value; }));

    Pm4Builder second;
    ProgramGroups(second, shader, large_input, large_output, Count * 4, 2 * Base);
    second.DispatchDirect(Groups, 1, 1, 1).EventWriteEop(fence, IrqConfirm, Data32, 0xF00D);
    Submit(second);
    ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(fence) == 0xF00D; }));
    for (u32 i = 0; i < Count; ++i) {
        const u32 in = i == Element ? Value : 3 * i + 1;
        ASSERT_EQ(LoadGuest<u32>(&large_output[i]), 2 * in + 2 * Base) << "element " << i;
    }
}

TEST_F(RasterizerComputeTest, IndirectDispatchTakesItsGroupCountFromGuestMemory) {
    args[0] = 3;
    args[1] = 1;
    args[2] = 1;
    Pm4Builder b;
    Program(b, 3);
    // The graphics ring's indirect dispatch runs when the program's own initiator enables it.
    b.SetShReg(DispatchInitiator, {1})
        .SetBase(1, reinterpret_cast<u64>(args) - 16)
        .Packet(AmdGpu::PM4ItOpcode::DispatchIndirect, {16, 1});
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    ExpectResults(3);
}

TEST_F(RasterizerComputeTest, ComputeRingDispatchIsRecordedOnTheGraphicsScheduler) {
    u32* ring = reinterpret_cast<u32*>(GuestHeap::Get().Block(4096));
    u32* read_ptr = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    const auto qid = cp->MapAsc(reinterpret_cast<u64>(ring), read_ptr, 1024, 0);
    ASSERT_TRUE(qid.has_value());
    const auto snapshot = cp->DescribeAsc(*qid);
    ASSERT_TRUE(snapshot.has_value());
    Pm4Builder b;
    Program(b, 2);
    b.DispatchDirect(2, 1, 1, 1);
    ASSERT_TRUE(cp->SubmitAsc(*qid, b.Span(), snapshot->generation));
    ++submitted;
    ASSERT_TRUE(EndFrameAndWait());
    ExpectResults(2);
    EXPECT_EQ(&raster->GetScheduler(), scheduler.get());
}

TEST_F(RasterizerComputeTest, EmptyDispatchIsCountedAndRecordsNothing) {
    const u64 empty_before = Common::Perf::Total(Common::Perf::Counter::EmptyDispatches);
    const u64 epoch_before = raster->bind_epoch.load();
    Pm4Builder b;
    Program(b, 1);
    b.DispatchDirect(8, 0, 1, 1);
    Submit(b);
    ASSERT_TRUE(EndFrameAndWait());
    scheduler->Finish();
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::EmptyDispatches), empty_before + 1);
    EXPECT_GT(raster->bind_epoch.load(), epoch_before);
    EXPECT_EQ(raster->GetPipelineCache().NewPipelineCount(), 0u);
    EXPECT_EQ(LoadGuest<u32>(&output[0]), 0xEEEEEEEEu);
}

// SCC read where an earlier instruction wrote it, with instructions, blocks and other writes of
// SCC in between (the cases are described in the shader). Each case first sets SCC to the
// opposite of what its producer writes, so a producer whose write went missing shows. A last
// case reads SGPRs that scalar instructions have just written from memory instructions.
TEST_F(RasterizerTest, ScalarResultsReachEveryReader) {
    u8* const shader = LoadShader("cs_scc", 0x5cc5cc);
    u32* const input = reinterpret_cast<u32*>(GuestHeap::Get().Block(GroupSize * 4));
    u32* const output = reinterpret_cast<u32*>(GuestHeap::Get().Block(GroupSize * 4));
    u32* const fence = reinterpret_cast<u32*>(GuestHeap::Get().Block(64));
    std::fill_n(input, GroupSize, 0u);
    input[0] = 0xFFFFFFFFu;
    input[1] = 1;
    input[2] = 0x7FFFFFFFu;
    std::fill_n(output, GroupSize, 0xEEEEEEEEu);
    Pm4Builder b;
    ProgramGroups(b, shader, input, output, GroupSize * 4, 0);
    b.DispatchDirect(1, 1, 1, 1).EventWriteEop(fence, IrqConfirm, Data32, 0xF00D);
    Submit(b);
    ASSERT_TRUE(WaitUntil([&] { return LoadGuest<u32>(fence) == 0xF00D; }));

    struct Case {
        const char* what;
        u32 expected;
    };
    constexpr Case cases[]{
        {"s_add_u32 carry read by s_cselect after other instructions", 5},
        {"s_add_i32 flag ending a block, branched on in the next", 200},
        {"s_lshr_b32 flag ending a block, selected on in the next", 7},
        {"64-bit add: low word", 0},
        {"64-bit add: high word with the low word's carry", 2},
        {"64-bit add: the high word's carry", 2},
        {"overflowing add overwritten by a compare: its sum", 0x80000000u},
        {"overflowing add overwritten by a compare: the compare", 2},
        {"s_xor_b32 flag read as a source operand", 1},
        {"SGPRs read as a load offset and a store descriptor", 0x7FFFFFFFu},
    };
    for (u32 i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(LoadGuest<u32>(&output[i]), cases[i].expected) << cases[i].what;
    }
}

} // namespace
} // namespace Vulkan::Test
