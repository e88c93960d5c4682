#include <array>
#include <vector>

#include <pthread.h>

#include "tests/video_core/amdgpu/cp_fixture.h"

extern "C" u64 g_kel_dcb_lo;
extern "C" u64 g_kel_dcb_hi;

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using Vulkan::Recording;

TEST_F(CommandProcessorTest, SetPacketsOfEveryKindLandInTheirRegisterSpaces) {
    Pm4Builder b;
    b.SetConfigReg(0x10, {0x11111111, 0x22222222})
        .SetContextReg(0x200, {0x33333333})
        .SetUconfigReg(0x24C, {0x44, 0x55})
        .SetShReg(0x48, {0x66666666})
        .SetShReg(0x200, {1, 7, 8, 9}) // the graphics queue's compute program
        .SetShReg(0x1FF, {0xAB})      // just below the compute window
        .SetShReg(0x250, {0xCD});     // just above it
    Run(b.Span());
    const auto& r = cp->regs.reg_array;
    EXPECT_EQ(r[0x2010], 0x11111111u);
    EXPECT_EQ(r[0x2011], 0x22222222u);
    EXPECT_EQ(r[0xA200], 0x33333333u);
    EXPECT_EQ(cp->regs.num_indices, 0x44u);
    EXPECT_EQ(cp->regs.num_instances.num_instances, 0x55u);
    EXPECT_EQ(cp->regs.vs_program.address, 0x66666666u);
    const ComputeProgram& cs = cp->mapped_queues[0].cs_state;
    EXPECT_EQ(cs.dispatch_initiator, 1u);
    EXPECT_EQ(cs.dim_x, 7u);
    EXPECT_EQ(cs.dim_z, 9u);
    EXPECT_EQ(r[0x2E00], 0u); // the window does not reach the register file
    EXPECT_EQ(r[0x2DFF], 0xABu);
    EXPECT_EQ(r[0x2E50], 0xCDu);
    // Each walked packet counts once.
    EXPECT_GE(cp->processed_packets.load(), 7u);
}

// Every length a SET packet may carry, from one value past the largest copied in line, lands on
// exactly its registers: the words around them keep what they held.
TEST_F(CommandProcessorTest, SetPacketsOfEveryLengthWriteOnlyTheirRegisters) {
    struct Space {
        const char* name;
        u32 first; // the packet's register offset
        u32 base;  // where that offset lands in the register file
        bool sh;
    };
    for (const Space& space : {Space{"sh", 0x40, 0x2C00 + 0x40, true},
                               Space{"context", 0x300, 0xA000 + 0x300, false}}) {
        for (u32 length = 1; length <= 20; ++length) {
            SCOPED_TRACE(testing::Message() << space.name << " registers, " << length << " values");
            auto& r = cp->regs.reg_array;
            for (u32 i = 0; i < 24; ++i) {
                r[space.base - 2 + i] = 0xEEEE0000u + i;
            }
            std::vector<u32> payload{space.first};
            for (u32 i = 0; i < length; ++i) {
                payload.push_back(0x5000u + length * 0x100u + i);
            }
            const std::span<const u32> values = std::span<const u32>{payload}.subspan(1);
            Pm4Builder b;
            b.Packet(space.sh ? PM4ItOpcode::SetShReg : PM4ItOpcode::SetContextReg, payload);
            Run(b.Span());
            for (u32 i = 0; i < 24; ++i) {
                const u32 want = i >= 2 && i < 2 + length ? values[i - 2] : 0xEEEE0000u + i;
                EXPECT_EQ(r[space.base - 2 + i], want) << "register " << space.base - 2 + i;
            }
        }
    }
}

TEST_F(CommandProcessorTest, ChangeTrackingCountsOnlyRealChanges) {
    cp->note_changed_regs = true;
    std::vector<u32> forty(40);
    for (u32 i = 0; i < 40; ++i) {
        forty[i] = 0x1000 + i;
    }
    Pm4Builder first;
    first.SetContextReg(0x300, std::span<const u32>{forty});
    Run(first.Span());
    EXPECT_EQ(cp->context_reg_changes, 1u);
    EXPECT_EQ(cp->num_changed_regs, 40u);
    for (u32 i = 0; i < 32; ++i) {
        EXPECT_EQ(cp->changed_regs[i], 0xA300 + i);
    }

    cp->num_changed_regs = 0;
    Pm4Builder same;
    same.SetContextReg(0x300, std::span<const u32>{forty}).SetContextReg(0x301, {0x1001, 0x5});
    Run(same.Span());
    // The repeat changes nothing; the second packet changes one of its two registers.
    EXPECT_EQ(cp->context_reg_changes, 2u);
    EXPECT_EQ(cp->num_changed_regs, 1u);
    EXPECT_EQ(cp->changed_regs[0], 0xA302u);

    Pm4Builder clear;
    clear.Packet(PM4ItOpcode::ClearState, {});
    Run(clear.Span());
    EXPECT_EQ(cp->context_reg_changes, 3u);
    EXPECT_EQ(cp->num_changed_regs, 33u);
    EXPECT_EQ(cp->regs.reg_array[0xA300], 0u);
    EXPECT_EQ(cp->regs.reg_array[0xA0B5], 0x3F800000u);
}

TEST_F(CommandProcessorTest, OutOfRangeRegisterWritesAreDroppedAndTheWalkGoesOn) {
    Pm4Builder b;
    b.SetUconfigReg(0xFFF, {0xBAD1, 0xBAD2})       // 0xCFFF + 2 runs past the file
        .SetShReg(0x24F, {0xBAD3, 0xBAD4})         // past the 80th compute register
        .SetShReg(0x24F, {0x600D})                 // the last compute register itself
        .SetUconfigReg(0xFFF, {0x600E});           // the last register of the file
    Run(b.Span());
    EXPECT_EQ(cp->regs.reg_array[0xCFFF], 0x600Eu);
    const auto* cs = reinterpret_cast<const u32*>(&cp->mapped_queues[0].cs_state);
    EXPECT_EQ(cs[79], 0x600Du);
    EXPECT_EQ(cp->mapped_queues[0].cs_state.user_data[15], 0x600Du);
}

TEST_F(CommandProcessorTest, ExtentHintsAfterRenderTargetSetup) {
    const u32 extent = (720u << 16) | 1280u;
    const std::vector<u32> eleven(11, 0x42), twelve(12, 0x43), four(4, 0x44), eight(8, 0x45);
    Pm4Builder b;
    // Colour buffer 1: eleven values, then the NOP that carries the extent.
    b.SetContextReg(0x318 + 15, std::span<const u32>{eleven}).Nop({extent});
    // Colour buffer 2: twelve values has no hint, whatever follows.
    b.SetContextReg(0x318 + 30, std::span<const u32>{twelve}).Nop({0x1234});
    // Colour buffer 3's cmask setup of four values.
    b.SetContextReg(0x31F + 45, std::span<const u32>{four}).Nop({extent + 3});
    // The depth setup of eight values: its hint is 12 words after its values.
    b.SetContextReg(0x010, std::span<const u32>{eight});
    for (int i = 0; i < 5; ++i) {
        b.Type2();
    }
    b.SetContextReg(0x500, {0, 0, 0, 0, 0});
    b.Nop({extent + 8});
    Run(b.Span());
    EXPECT_EQ(cp->last_cb_extent[1].raw, extent);
    EXPECT_EQ(cp->last_cb_extent[1].width, 1280u);
    EXPECT_EQ(cp->last_cb_extent[2].raw, 0u);
    EXPECT_EQ(cp->last_cb_extent[3].raw, extent + 3);
    EXPECT_EQ(cp->last_db_extent.raw, extent + 8);
    EXPECT_EQ(cp->regs.color_buffers[1].base_address, 0x42u);
}

TEST_F(CommandProcessorTest, ConditionalExecutionSkipsExactlyTheGovernedWords) {
    AttachRasterizer();
    mem.Store32(0, 0);
    mem.Store32(4, 1);
    Pm4Builder skip;
    skip.CondExec(mem.At(0), 3).DrawIndexAuto(1).DrawIndexAuto(2);
    // exec_count 3 covers the first draw only.
    Run(skip.Span());
    auto draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].num_indices, 2u);

    Recording().calls.clear();
    Pm4Builder run;
    run.CondExec(mem.At(4), 3).DrawIndexAuto(1).DrawIndexAuto(2);
    Run(run.Span());
    draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].num_indices, 1u);
}

TEST_F(CommandProcessorTest, NestedIndirectBuffersRunInPlaceAndRestoreTheOuterBounds) {
    AttachRasterizer();
    Pm4Builder inner;
    inner.DrawIndexAuto(20);
    Pm4Builder middle;
    middle.DrawIndexAuto(10).IndirectBuffer(mem.Place(0xA000, inner), Words(inner));
    middle.DrawIndexAuto(11);
    Pm4Builder outer;
    outer.DrawIndexAuto(1)
        .IndirectBuffer(mem.Place(0xB000, middle), Words(middle))
        .DrawIndexAuto(2);
    Run(outer.Span());
    const auto draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), 5u);
    const u32 expected[] = {1, 10, 20, 11, 2};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(draws[i].num_indices, expected[i]);
    }
    EXPECT_EQ(g_kel_dcb_lo, reinterpret_cast<u64>(outer.Span().data()));
    EXPECT_EQ(g_kel_dcb_hi, reinterpret_cast<u64>(outer.Span().data() + outer.Span().size()));
}

TEST_F(CommandProcessorTest, SelfCallingIndirectBufferIsCutOffAtTheDepthLimit) {
    AttachRasterizer();
    // The buffer draws once and then calls itself: without a limit the walk never ends.
    Pm4Builder b;
    b.DrawIndexAuto(3);
    const size_t ib_at = b.Position();
    b.IndirectBuffer(nullptr, 0);
    std::vector<u32>& words = b.Words();
    const u64 self = mem.Address(0xA000);
    words[ib_at + 1] = static_cast<u32>(self);
    words[ib_at + 2] = static_cast<u32>(self >> 32) & 0xFFFF;
    words[ib_at + 3] = static_cast<u32>(words.size());
    Run({mem.Place(0xA000, b), words.size()});
    EXPECT_EQ(Recording().Calls("Draw").size(), Liverpool::MaxIndirectDepth);
}

TEST_F(CommandProcessorTest, PacketLongerThanItsBufferEndsTheWalk) {
    AttachRasterizer();
    Pm4Builder b;
    b.DrawIndexAuto(1).SetContextReg(0x100, {0x77, 0x78, 0x79});
    // The buffer ends one word early: the last packet claims a word that is not there.
    const std::span<const u32> cut = b.Span().first(b.Span().size() - 1);
    Run(cut);
    EXPECT_EQ(Recording().Calls("Draw").size(), 1u);
    EXPECT_EQ(cp->regs.reg_array[0xA100], 0u);
    EXPECT_EQ(cp->regs.reg_array[0xA101], 0u);
}

TEST_F(CommandProcessorTest, RewindWaitsForItsValidBit) {
    // Without a rasterizer the packet is skipped even with the bit clear.
    Pm4Builder skipped;
    skipped.Packet(PM4ItOpcode::Rewind, {0}).SetContextReg(0x7, {1});
    Run(skipped.Span());
    EXPECT_EQ(cp->regs.reg_array[0xA007], 1u);

    AttachRasterizer();
    // The packet lives in guest memory, where the game sets the bit later.
    u32* words = mem.At(0x7000);
    Pm4Builder b;
    b.Packet(PM4ItOpcode::Rewind, {0}).DrawIndexAuto(4);
    std::memcpy(words, b.Span().data(), b.Span().size_bytes());
    const u64 since = Vulkan::Recording().suspensions.load();
    Submit({words, b.Span().size()});
    ASSERT_TRUE(WaitSuspended(since));
    EXPECT_TRUE(Recording().Calls("Draw").empty());
    mem.Store32(0x7004, 1u << 31);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Recording().Calls("Draw").size(), 1u);

    Pm4Builder set;
    set.Packet(PM4ItOpcode::Rewind, {1u << 31}).DrawIndexAuto(5);
    Run(set.Span());
    EXPECT_EQ(Recording().Calls("Draw").size(), 2u);
}

TEST_F(CommandProcessorTest, StatePacketsWithoutActionsAreWalkedOver) {
    AttachRasterizer();
    Pm4Builder b;
    b.Packet(PM4ItOpcode::ContextControl, {0x80000000, 0x80000000})
        .Packet(PM4ItOpcode::PfpSyncMe, {0})
        .Packet(PM4ItOpcode::AcquireMem, {0, 0, 0, 0, 0, 0})
        .Packet(PM4ItOpcode::SetPredication, {0, 0})
        .Packet(PM4ItOpcode::CopyData, {0x105, 0, 0, 0, 0})
        .Packet(PM4ItOpcode::StrmoutBufferUpdate, {0x103, 0, 0, 0, 0})
        .Packet(PM4ItOpcode::GetLodStats, {0, 0, 0})
        .Packet(PM4ItOpcode::IndexType, {0x5})
        .Packet(PM4ItOpcode::NumInstances, {3})
        .DrawIndexAuto(7);
    Run(b.Span());
    const auto draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(cp->regs.index_buffer_type.index_type, IndexType::Index32);
    EXPECT_EQ(cp->regs.index_buffer_type.swap_mode, IndexSwapMode::Swap16);
    EXPECT_EQ(cp->regs.num_instances.NumInstances(), 3u);
}

TEST_F(CommandProcessorTest, ComputeRegistersOfTheRunningQueue) {
    Pm4Builder b;
    b.SetShReg(0x201, {11});
    Run(b.Span());
    u32 dim_x = 0;
    cp->SendCommand<true>([&] { dim_x = cp->GetCsRegs().dim_x; });
    EXPECT_EQ(dim_x, 11u);
}

TEST_F(CommandProcessorTest, ShutdownDropsSuspendedWalksWithoutResumingThem) {
    AttachRasterizer();
    mem.Store32(0x60, 0);
    // A walk suspended inside a nested buffer, waiting for a word that never changes.
    Pm4Builder inner;
    inner.WaitRegMem(3, true, mem.Address(0x60), 1, 0xFFFFFFFF).DrawIndexAuto(1);
    Pm4Builder outer;
    outer.IndirectBuffer(mem.Place(0xA000, inner), Words(inner)).DrawIndexAuto(2);
    const u64 since = Vulkan::Recording().suspensions.load();
    Submit(outer.Span());
    Submit(outer.Span());
    ASSERT_TRUE(WaitSuspended(since));
    cp.reset();
    EXPECT_TRUE(Recording().Calls("Draw").empty());
}

TEST_F(CommandProcessorTest, TypeTwoFillerAdvancesOneWordAtATime) {
    Pm4Builder b;
    b.Type2().Type2().Type2().SetContextReg(0x5, {9});
    const u64 before = cp->processed_packets.load();
    Run(b.Span());
    EXPECT_EQ(cp->regs.reg_array[0xA005], 9u);
    // Four packets walked, plus the end-of-pass accounting adds nothing without a frame end.
    EXPECT_EQ(cp->processed_packets.load() - before, 4u);
}

// Packets that may wait are executed by the walk itself between runs of the others: each in its
// place, counted once, and a conditional block can still skip one.
TEST_F(CommandProcessorTest, PacketsThatMayWaitRunInTheirPlaceAndCountOnce) {
    AttachRasterizer();
    mem.Store32(0x40, 5);
    mem.Store32(0x44, 0);
    mem.Store64(0x80, 1);
    mem.Store32(0xC0, 0);
    Pm4Builder never;
    never.WaitRegMem(3, true, mem.Address(0x44), 1, 0xFFFFFFFF);
    Pm4Builder b;
    b.SetContextReg(0, {1})
        .DrawIndexAuto(1)
        .WaitRegMem(3, true, mem.Address(0x40), 5, 0xFFFFFFFF)
        .SetContextReg(0, {2})
        .MemSemaphore(mem.At(0x80), false, false)
        .DrawIndexAuto(2)
        .Packet(PM4ItOpcode::Rewind, {1u << 31})
        .CondExec(mem.At(0xC0), Words(never))
        .WaitRegMem(3, true, mem.Address(0x44), 1, 0xFFFFFFFF)
        .WriteData(mem.At(0x100), {0x1234})
        .DrawIndexAuto(3);
    const u64 before = cp->processed_packets.load();
    Run(b.Span());
    const auto draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), 3u);
    const std::array<std::pair<u32, u32>, 3> expected{{{1, 1}, {2, 2}, {3, 2}}};
    for (size_t i = 0; i < draws.size(); ++i) {
        EXPECT_EQ(draws[i].num_indices, expected[i].first) << i;
        EXPECT_EQ(draws[i].ctx_reg, expected[i].second) << i;
    }
    EXPECT_EQ(mem.Load64(0x80), 0u);
    EXPECT_EQ(mem.Load32(0x100), 0x1234u);
    // Every packet but the skipped wait.
    EXPECT_EQ(cp->processed_packets.load() - before, 10u);
}

TEST_F(CommandProcessorTest, PostedCommandsRunOnTheNamedThreadWithoutASubmissionIdentity) {
    std::string name;
    Liverpool::Ledger::Token token{9, 9, 9};
    cp->SendCommand<true>([&] {
        char buffer[32]{};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name = buffer;
        token = cp->CurrentSubmissionToken();
    });
    EXPECT_EQ(name, "brinHost:GpuCom");
    EXPECT_EQ(token, (Liverpool::Ledger::Token{}));
    EXPECT_TRUE(WaitUntil([&] { return idle_irqs.load() >= 1; }));
}

TEST_F(CommandProcessorTest, FrameEndSubmitsRecordedWorkAfterTheQueuesDrain) {
    AttachRasterizer();
    Pm4Builder b;
    b.DrawIndexAuto(1);
    Submit(b.Span());
    cp->SubmitDone();
    ASSERT_TRUE(WaitUntil([] { return !Recording().Calls("Flush").empty(); }));
    std::scoped_lock lock{Recording().mutex};
    const auto& calls = Recording().calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].op, "Draw");
    EXPECT_EQ(calls[1].op, "OnSubmit");
    EXPECT_EQ(calls[2].op, "Flush");
    EXPECT_EQ(cp->frame_index, 1u);
    EXPECT_EQ(cp->frame_marks[0], 1u);
}

TEST_F(CommandProcessorTest, ComputeRingMappingAndDescription) {
    u32 read_ptr = 0;
    std::vector<u32> ids;
    for (u32 i = 0; i < 56; ++i) {
        const auto id = cp->MapAsc(0x10000 + i * 0x1000, &read_ptr, 256, i / 8);
        ASSERT_TRUE(id.has_value());
        ids.push_back(*id);
    }
    EXPECT_EQ(ids.front(), 1u);
    EXPECT_EQ(ids.back(), 56u);
    EXPECT_FALSE(cp->MapAsc(0x90000, &read_ptr, 256, 0).has_value());
    const auto snapshot = cp->DescribeAsc(3);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->map_addr, 0x12000u);
    EXPECT_EQ(snapshot->ring_size_dw, 256u);
    EXPECT_EQ(snapshot->generation, 1u);
    EXPECT_FALSE(cp->DescribeAsc(0).has_value());
    EXPECT_FALSE(cp->DescribeAsc(57).has_value());
    EXPECT_TRUE(cp->OnlyGraphicsSubmitsPending());
}

TEST_F(CommandProcessorTest, LabelRingRemembersTheNewestWritePerIndex) {
    const u32 words[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    cp->RecordCpLabel(mem.Address(0x1000), words, 12);
    for (u32 i = 0; i < 3; ++i) {
        mem.Store32(0x1000 + 4 * i, words[i]);
        EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x1000 + 4 * i)));
    }
    EXPECT_FALSE(cp->IsWrittenByCp(mem.Address(0x100C)));
    // The game overwrites the word, then writes the labelled value back.
    mem.Store32(0x1000, 77);
    EXPECT_FALSE(cp->IsWrittenByCp(mem.Address(0x1000)));
    mem.Store32(0x1000, 1);
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x1000)));
    // A write 4 KiB further on lands on the same index and replaces the label.
    cp->RecordCpLabel(mem.Address(0x2000), words, 4);
    EXPECT_FALSE(cp->IsWrittenByCp(mem.Address(0x1000)));

    cp->RecordCpLabel(mem.Address(0x3000), words, 40); // at most 8 words
    mem.Store32(0x3000 + 28, 8);
    mem.Store32(0x3000 + 32, 9);
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x3000 + 28)));
    EXPECT_FALSE(cp->IsWrittenByCp(mem.Address(0x3000 + 32)));
    cp->RecordCpLabel(mem.Address(0x5000), words, 3); // less than a word
    mem.Store32(0x5000, 1);
    EXPECT_FALSE(cp->IsWrittenByCp(mem.Address(0x5000)));
}

} // namespace
} // namespace AmdGpu::Test
