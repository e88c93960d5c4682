#include <array>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "common/perf.h"
#include "common/unified_stats.h"
#include <fmt/format.h>

#include "tests/video_core/amdgpu/cp_fixture.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using Vulkan::Recording;

constexpr u32 DataNone = 0, Data32 = 1, Data64 = 2, Clock64 = 3;
constexpr u32 IrqNone = 0, IrqOnly = 1, IrqConfirm = 2;

TEST_F(CommandProcessorTest, DrawsReachTheRasterizerWithTheirRegisters) {
    AttachRasterizer();
    Recording().watch_reg = 0xA1B6;
    cp->regs.reg_array[0xA1F9] = 0xABCDEF00; // bits 8-31 of the index base high word survive
    Pm4Builder b;
    b.SetContextReg(0x1B6, {5})
        .DrawIndex2(100, 0x12'34567890ull | (0xFFull << 32), 36, 0x11)
        .DrawIndexOffset2(200, 8, 48, 0x22)
        .DrawIndexAuto(6, 0x33);
    Run(b.Span());
    const auto draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), 3u);
    EXPECT_TRUE(draws[0].indexed);
    EXPECT_EQ(draws[0].num_indices, 36u);
    EXPECT_EQ(draws[0].draw_initiator, 0x11u);
    EXPECT_EQ(draws[0].index_base_lo_reg, 0x34567890u);
    EXPECT_EQ(draws[0].index_base_hi_reg, 0xABCDEFFFu);
    EXPECT_EQ(draws[0].b, 4096u);                // the batching budget
    EXPECT_EQ(draws[0].following_words, 5u + 3u); // the two draws behind it
    EXPECT_EQ(draws[0].ctx_reg, 5u);
    EXPECT_EQ(draws[1].a, 8u); // index offset
    EXPECT_EQ(draws[1].num_indices, 48u);
    EXPECT_EQ(draws[1].following_words, 0u);
    EXPECT_FALSE(draws[2].indexed);
    EXPECT_EQ(draws[2].num_indices, 6u);
    EXPECT_EQ(draws[2].draw_initiator, 0x33u);
    EXPECT_EQ(cp->regs.max_index_size, 200u);
    EXPECT_EQ(cp->current_scout_draw, nullptr);
}

TEST_F(CommandProcessorTest, DrawBatchConsumedByTheRasterizerIsStepped) {
    AttachRasterizer();
    Recording().draw_consume = 6 + 6 + 1; // two DrawIndex2 packets and a filler word
    Pm4Builder b;
    b.DrawIndex2(1, 0, 10).DrawIndex2(1, 0, 11).DrawIndex2(1, 0, 12).Type2().DrawIndexAuto(13);
    Run(b.Span());
    const auto draws = Recording().Calls("Draw");
    // The first draw absorbed the next two; the walk resumes after the filler word.
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].num_indices, 10u);
    EXPECT_EQ(draws[1].num_indices, 13u);
}

TEST_F(CommandProcessorTest, IndirectDrawsAndDispatches) {
    AttachRasterizer();
    const u64 args = mem.Address(0x8000);
    const u64 count = mem.Address(0x9000);
    Pm4Builder b;
    b.SetBase(1, args)
        .Packet(PM4ItOpcode::DrawIndirect, {0x10, 0xFFFF0002, 3, 0})
        .Packet(PM4ItOpcode::DrawIndexIndirect, {0x20, 4, 5, 0})
        .Packet(PM4ItOpcode::DrawIndirectMulti, {0x30, 6, 7, 9, 24, 0})
        .Packet(PM4ItOpcode::DrawIndexIndirectMulti, {0x40, 8, 9, 2, 28, 0})
        .Packet(PM4ItOpcode::DrawIndexIndirectCountMulti, {0x50, 1, 2, 0, 4, 0xDEAD, 0xBEEF, 32, 0})
        .Packet(PM4ItOpcode::DrawIndexIndirectCountMulti,
                {0x60, 1, 2, 1u << 30, 4, Pm4Builder::Lo(count), Pm4Builder::Hi(count), 32, 0})
        .DispatchDirect(4, 5, 6, 0)      // enable bit clear: registers only
        .Packet(PM4ItOpcode::DispatchIndirect, {0x70, 1})
        .DispatchDirect(7, 1, 1, 1)
        .Packet(PM4ItOpcode::DispatchIndirect, {0x80, 0}); // uses the stored enable bit
    Run(b.Span());
    const auto indirect = Recording().Calls("DrawIndirect");
    ASSERT_EQ(indirect.size(), 6u);
    struct Expect {
        bool indexed;
        u64 offset, stride, count, count_addr, vtx, inst;
    };
    const Expect expect[] = {
        {false, 0x10, 16, 1, 0, 2, 3},
        {true, 0x20, 20, 1, 0, 4, 5},
        {false, 0x30, 24, 9, 0, 6, 7},
        {true, 0x40, 28, 2, 0, 8, 9},
        {true, 0x50, 32, 4, 0, 1, 2}, // count address ignored while not enabled
        {true, 0x60, 32, 4, count, 1, 2},
    };
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(indirect[i].indexed, expect[i].indexed);
        EXPECT_EQ(indirect[i].a, args);
        EXPECT_EQ(indirect[i].b, expect[i].offset);
        EXPECT_EQ(indirect[i].c, expect[i].stride);
        EXPECT_EQ(indirect[i].d, expect[i].count);
        EXPECT_EQ(indirect[i].e, expect[i].count_addr);
        EXPECT_EQ(indirect[i].f, expect[i].vtx);
        EXPECT_EQ(indirect[i].g, expect[i].inst);
    }
    const auto direct = Recording().Calls("DispatchDirect");
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].cs_dim_x, 7u);
    const auto dispatch_indirect = Recording().Calls("DispatchIndirect");
    ASSERT_EQ(dispatch_indirect.size(), 1u);
    EXPECT_EQ(dispatch_indirect[0].b, 0x80u);
    EXPECT_EQ(dispatch_indirect[0].c, 12u);
    EXPECT_EQ(cp->indirect_args_addr, args);
}

TEST_F(CommandProcessorTest, WithoutARasterizerPacketsStillWriteRegisters) {
    Pm4Builder b;
    b.DrawIndexAuto(9, 0x44).DispatchDirect(3, 2, 1, 1).Packet(PM4ItOpcode::IndexBufferSize, {77});
    Run(b.Span());
    EXPECT_EQ(cp->regs.num_indices, 77u);
    EXPECT_EQ(cp->regs.draw_initiator, 0x44u);
    EXPECT_EQ(cp->mapped_queues[0].cs_state.dim_y, 2u);
}

TEST_F(CommandProcessorTest, EndOfPipeFencesWriteAndInterrupt) {
    Pm4Builder b;
    b.EventWriteEop(mem.At(0x100), IrqConfirm, Data32, 0xAAAAAAAA'11111111ull)
        .EventWriteEop(mem.At(0x200), IrqNone, Data64, 0x22222222'33333333ull)
        .EventWriteEop(mem.At(0x300), IrqOnly, DataNone, 0x5)
        .EventWriteEop(mem.At(0x400), IrqNone, DataNone, 0x6)
        .EventWriteEop(mem.At(0x500), IrqNone, Clock64, 0);
    mem.Store32(0x104, 0x5A5A5A5A);
    Run(b.Span());
    EXPECT_EQ(mem.Load32(0x100), 0x11111111u);
    EXPECT_EQ(mem.Load32(0x104), 0x5A5A5A5Au); // a 32-bit fence writes 4 bytes only
    EXPECT_EQ(mem.Load64(0x200), 0x22222222'33333333ull);
    EXPECT_EQ(mem.Load32(0x300), 0u);
    EXPECT_EQ(mem.Load32(0x400), 0u);
    EXPECT_GT(mem.Load64(0x500), 0u);
    EXPECT_EQ(eop_irqs.load(), 2u);
    // Fence writes are labelled: the high half of a 64-bit fence is its own entry.
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x100)));
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x204)));
}

TEST_F(CommandProcessorTest, DeferredFencesWaitForTheirGpuWork) {
    AttachRasterizer();
    Recording().defer_fences = true;
    Pm4Builder b;
    b.EventWriteEop(mem.At(0x100), IrqConfirm, Data32, 0xF00D)
        .EventWriteEop(mem.At(0x180), IrqNone, DataNone, 0)
        .EventWriteEos(mem.At(0x200), 2, 0xE05);
    Run(b.Span());
    const auto offers = Recording().Calls("DeferUnifiedFence");
    ASSERT_EQ(offers.size(), 2u); // a fence that neither writes nor interrupts is not offered
    EXPECT_EQ(offers[0].a, mem.Address(0x100));
    EXPECT_EQ(offers[0].b, 4u);
    EXPECT_EQ(offers[0].c, 0xF00Du);
    EXPECT_EQ(offers[0].d, 1u);
    EXPECT_EQ(Recording().Calls("OnFence").size(), 3u);
    EXPECT_EQ(mem.Load32(0x100), 0u);
    EXPECT_EQ(mem.Load32(0x200), 0u);
    EXPECT_EQ(eop_irqs.load(), 0u);
    // The end-of-shader label is recorded when the write is deferred.
    mem.Store32(0x200, 0xE05);
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x200)));
    mem.Store32(0x200, 0);

    // The GPU finished: the rasterizer runs the deferred writes.
    std::vector<Common::UniqueFunction<void>> deferred;
    {
        std::scoped_lock lock{Recording().mutex};
        deferred = std::move(Recording().deferred);
    }
    ASSERT_EQ(deferred.size(), 2u);
    for (auto& write : deferred) {
        write();
    }
    EXPECT_EQ(mem.Load32(0x100), 0xF00Du);
    EXPECT_EQ(mem.Load32(0x200), 0xE05u);
    EXPECT_EQ(eop_irqs.load(), 1u);
}

TEST_F(CommandProcessorTest, EndOfShaderAndGdsStores) {
    AttachRasterizer();
    Pm4Builder b;
    b.EventWriteEos(mem.At(0x40), 2, 0x1234);
    b.Packet(PM4ItOpcode::EventWriteEos,
             {0x2F, static_cast<u32>(mem.Address(0x44)),
              static_cast<u32>(mem.Address(0x44) >> 32) | (1u << 29), 0x10 | (1u << 16)});
    Run(b.Span());
    EXPECT_EQ(mem.Load32(0x40), 0x1234u);
    EXPECT_EQ(mem.Load32(0x44), 0x6D50010u); // GDS word 0x10 after the GPU finished
    EXPECT_EQ(Recording().Calls("Finish").size(), 1u);
}

TEST_F(CommandProcessorTest, MemoryWritesLandAndShortOnesAreDropped) {
    AttachRasterizer();
    Pm4Builder b;
    b.WriteData(mem.At(0x600), {7, 8, 9});
    b.Packet(PM4ItOpcode::WriteData, {5u << 8}); // too short to hold an address
    b.WriteData(mem.At(0x700), {1});
    Run(b.Span());
    EXPECT_EQ(mem.Load32(0x600), 7u);
    EXPECT_EQ(mem.Load32(0x608), 9u);
    EXPECT_EQ(mem.Load32(0x60C), 0u);
    EXPECT_EQ(mem.Load32(0x700), 1u);
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x608)));
    std::scoped_lock lock{Recording().mutex};
    ASSERT_GE(Recording().write_brackets.size(), 1u);
    EXPECT_EQ(Recording().write_brackets[0], (std::pair<u64, u64>{mem.Address(0x600), 12}));
}

TEST_F(CommandProcessorTest, EmulatedOcclusionCounters) {
    AttachRasterizer();
    cp->num_counter_pairs = 2;
    Pm4Builder b;
    b.EventWrite(57, 1, mem.At(0x900)).EventWrite(57, 1, mem.At(0xA00));
    Run(b.Span());
    const u64 first = mem.Load64(0x900);
    const u64 second = mem.Load64(0xA00);
    EXPECT_EQ(first >> 63, 1u);
    EXPECT_EQ(mem.Load64(0x910) , first);
    EXPECT_EQ(mem.Load64(0x908), 0u); // the other half of each pair is left alone
    EXPECT_EQ((second & ~(u64{1} << 63)) - (first & ~(u64{1} << 63)), 0x2FFFFFFu);

    Recording().occlusion = Vulkan::OcclusionDumpResult::EmulatedWithBegin;
    Pm4Builder c;
    c.EventWrite(57, 1, mem.At(0xB08));
    Run(c.Span());
    EXPECT_EQ((mem.Load64(0xB08) & ~(u64{1} << 63)) - (second & ~(u64{1} << 63)), 2u * 0x2FFFFFF);
    EXPECT_EQ((mem.Load64(0xB00) & ~(u64{1} << 63)) - (second & ~(u64{1} << 63)), 0x2FFFFFFu);

    Recording().occlusion = Vulkan::OcclusionDumpResult::Counted;
    Pm4Builder d;
    d.EventWrite(57, 1, mem.At(0xC00)).EventWrite(31, 0);
    Run(d.Span());
    EXPECT_EQ(mem.Load64(0xC00), 0u);
    EXPECT_EQ(cp->regs.cp_strmout_cntl.offset_update_done, 1u);
}

TEST_F(CommandProcessorTest, RegisterAndMemoryWaitsBlockAndRelease) {
    AttachRasterizer();
    mem.Store32(0x40, 0);
    Pm4Builder b;
    b.WaitRegMem(3, true, mem.Address(0x40), 0x5, 0xFF).DrawIndexAuto(1);
    u64 since = Vulkan::Recording().suspensions.load();
    Submit(b.Span());
    ASSERT_TRUE(WaitSuspended(since));
    EXPECT_EQ(cp->submits_completed.load(), 0u);
    EXPECT_TRUE(Recording().Calls("Draw").empty());
    mem.Store32(0x40, 0x105); // masked value matches
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Recording().Calls("Draw").size(), 1u);

    // A wait on a register is released by a later posted register write.
    Pm4Builder r;
    r.WaitRegMem(3, false, 0xA100, 0x77, 0xFFFFFFFF).DrawIndexAuto(2);
    since = Vulkan::Recording().suspensions.load();
    Submit(r.Span());
    ASSERT_TRUE(WaitSuspended(since));
    EXPECT_EQ(cp->submits_completed.load(), 1u);
    cp->SendCommand([this] { cp->regs.reg_array[0xA100] = 0x77; });
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(Recording().Calls("Draw").size(), 2u);

    // Trivially satisfied conditions never look at memory: their address is an unreadable page,
    // which faults the thread that reads it.
    void* unreadable = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    const u64 address = reinterpret_cast<u64>(unreadable);
    struct Trivial {
        u32 function, ref, mask;
    };
    const Trivial trivial[] = {
        {0, 7, 7},          // always
        {1, 0x10, 0x0F},    // less than: the mask keeps every value below the reference
        {2, 0x0F, 0x0F},    // less than or equal
        {3, 0, 0},          // equal with nothing compared
        {4, 0x100, 0xFF},   // not equal: the reference has bits the mask clears
        {5, 0, 0xFFFFFFFF}, // greater than or equal to 0
    };
    Pm4Builder t;
    for (const Trivial& c : trivial) {
        t.WaitRegMem(c.function, true, address, c.ref, c.mask);
    }
    t.DrawIndexAuto(3);
    const u64 trivial_before = Common::Perf::Total(Common::Perf::Counter::WaitsTrivial);
    Run(t.Span());
    EXPECT_EQ(Recording().Calls("Draw").size(), 3u);
    EXPECT_EQ(Common::Perf::Total(Common::Perf::Counter::WaitsTrivial) - trivial_before,
              std::size(trivial));
    munmap(unreadable, 4096);
}

// A constant engine waiting for a draw engine that never counts keeps its submission unfinished, but
// the thread goes on serving posted work, and shutting down drops the walk.
TEST_F(CommandProcessorTest, ConstantEngineWaitingForeverDoesNotHoldTheThread) {
    Pm4Builder ce;
    ce.Packet(PM4ItOpcode::IncrementCeCounter, {0})
        .Packet(PM4ItOpcode::WaitOnDeCounterDiff, {1}); // 0 - 1 never drops below 1
    Pm4Builder de;
    de.Nop({0, 0});
    Submit(de.Span(), ce.Span());
    auto posted = std::async(std::launch::async, [this] { cp->SendCommand<true>([] {}); });
    ASSERT_EQ(posted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(cp->submits_completed.load(), 0u);
    cp.reset();
}

// A label the rasterizer has yet to write satisfies a wait on it at once, counted as a label wait.
TEST_F(CommandProcessorTest, PendingRasterizerLabelSettlesTheWait) {
    AttachRasterizer();
    mem.Store32(0x48, 0);
    kel::unified::Report(1); // clears the counts
    {
        std::scoped_lock lock{Recording().mutex};
        Recording().pending_labels[mem.Address(0x48)] = 7;
    }
    Pm4Builder b;
    b.WaitRegMem(3, true, mem.Address(0x48), 7, 0xFFFFFFFF).DrawIndexAuto(1);
    Run(b.Span());
    EXPECT_EQ(Recording().Calls("Draw").size(), 1u);
    testing::internal::CaptureStderr();
    kel::unified::Report(1);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("cp_label_waits/frame=1.0 "), std::string::npos) << report;
}

TEST_F(CommandProcessorTest, FramesInFlightCountUnfinishedFrameEnds) {
    // Earlier tests in this process leave their CPU behind; this thread has not run a pass yet.
    Common::Perf::GpuThreadCpu() = 0xFFFFFFFFu;
    cp->SubmitDone();
    EXPECT_EQ(cp->FramesInFlight(), 0u); // nothing was submitted
    mem.Store32(0x50, 0);
    Pm4Builder b;
    b.WaitRegMem(3, true, mem.Address(0x50), 1, 0xFFFFFFFF);
    Submit(b.Span());
    cp->SubmitDone();
    cp->SubmitDone();
    EXPECT_EQ(cp->FramesInFlight(), 2u);
    mem.Store32(0x50, 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(cp->FramesInFlight(), 0u);
    // The CPU is published at the end of the pass, after the submission already counts as done.
    EXPECT_TRUE(WaitUntil([] { return Common::Perf::GpuThreadCpu().load() != 0xFFFFFFFFu; }));
}

TEST_F(CommandProcessorTest, MemorySemaphores) {
    AttachRasterizer();
    mem.Store64(0x80, 41);
    mem.Store64(0x88, 3);
    Pm4Builder b;
    b.MemSemaphore(mem.At(0x80), true, true)   // write: becomes 1
        .MemSemaphore(mem.At(0x88), false, false) // wait on 3: takes one
        .MemSemaphore(mem.At(0x90), true, false); // increment
    Run(b.Span());
    EXPECT_EQ(mem.Load64(0x80), 1u);
    EXPECT_EQ(mem.Load64(0x88), 2u);
    EXPECT_EQ(mem.Load64(0x90), 1u);

    mem.Store64(0x98, 0);
    Pm4Builder w;
    w.MemSemaphore(mem.At(0x98), false, false).WriteData(mem.At(0xA0), {0xD0});
    const u64 since = Vulkan::Recording().suspensions.load();
    Submit(w.Span());
    ASSERT_TRUE(WaitSuspended(since));
    EXPECT_EQ(mem.Load32(0xA0), 0u);
    mem.Store64(0x98, 1);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load64(0x98), 0u);
    EXPECT_EQ(mem.Load32(0xA0), 0xD0u);
}

TEST_F(CommandProcessorTest, DmaCopiesFillsAndBatches) {
    AttachRasterizer();
    const u64 src = mem.Address(0x1000), dst = mem.Address(0x2000);
    Pm4Builder b;
    b.DmaData(2, 0, 0xCAFE, dst, 16)                  // fill memory
        .DmaData(2, 1, 0xBEEF, 0x40, 8)               // fill GDS
        .DmaData(1, 0, 0x80, dst + 0x100, 4)          // GDS to memory
        .DmaData(0, 1, src, 0x20, 12)                 // memory to GDS
        .DmaData(0, 0, src, 0x3022C, 4)               // skipped destination
        .DmaData(3, 3, src, dst + 0x200, 64)          // single memory copy: no batch partner
        .DmaData(2, 0, 0x1, dst + 0x300, 2);          // a two-byte fill has no whole word
    Run(b.Span());
    const auto fills = Recording().Calls("FillBuffer");
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].a, dst);
    EXPECT_EQ(fills[0].c, 0xCAFEu);
    EXPECT_EQ(fills[0].d, 0u);
    EXPECT_EQ(fills[1].a, 0x40u);
    EXPECT_EQ(fills[1].d, 1u);
    const auto copies = Recording().Calls("CopyBuffer");
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].e, 1u); // from GDS
    EXPECT_EQ(copies[0].b, 0x80u);
    EXPECT_EQ(copies[1].d, 1u); // to GDS
    EXPECT_EQ(copies[1].b, src);
    EXPECT_EQ(copies[2].a, dst + 0x200);
    EXPECT_EQ(copies[2].c, 64u);
    mem.Store32(0x2000, 0xCAFE);
    EXPECT_TRUE(cp->IsWrittenByCp(dst));
    mem.Store32(0x2300, 0x1);
    EXPECT_FALSE(cp->IsWrittenByCp(dst + 0x300));

    // A run of memory copies goes as one batch when the rasterizer takes it; a fill ends the run.
    Recording().calls.clear();
    Recording().accept_batch = true;
    Pm4Builder run;
    run.DmaData(0, 0, src, dst, 4).DmaData(0, 3, src, dst + 4, 4).DmaData(3, 0, src, dst + 8, 4);
    run.DmaData(2, 0, 7, dst + 12, 4);
    Run(run.Span());
    const auto batches = Recording().Calls("CopyBatch");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].a, 3u);
    EXPECT_EQ(batches[0].c, dst + 8);
    EXPECT_TRUE(Recording().Calls("CopyBuffer").empty());
    EXPECT_EQ(Recording().Calls("FillBuffer").size(), 1u);

    // Declined batches fall back to packet-by-packet copies.
    Recording().calls.clear();
    Recording().accept_batch = false;
    Run(run.Span());
    EXPECT_EQ(Recording().Calls("CopyBuffer").size(), 3u);
}

TEST_F(CommandProcessorTest, DrawsAndDispatchesRunInsideNamedHostScopesWhenMarkersAreOn) {
    AttachRasterizer();
    Pm4Builder b;
    b.SetBase(1, mem.Address(0x8000));
    std::vector<std::pair<size_t, std::string>> packets; // header position, scope kind
    const auto add = [&](std::string kind, auto&& emit) {
        packets.emplace_back(b.Position(), std::move(kind));
        emit();
    };
    add("DrawIndex2", [&] { b.DrawIndex2(3, mem.Address(0x1000), 3); });
    add("DrawIndexOffset2", [&] { b.DrawIndexOffset2(3, 0, 3); });
    add("DrawIndexAuto", [&] { b.DrawIndexAuto(3); });
    add("DrawIndirect", [&] { b.Packet(PM4ItOpcode::DrawIndirect, {0, 0, 0, 0}); });
    add("DrawIndexIndirect", [&] { b.Packet(PM4ItOpcode::DrawIndexIndirect, {0, 0, 0, 0}); });
    add("DrawIndirectMulti", [&] { b.Packet(PM4ItOpcode::DrawIndirectMulti, {0, 0, 0, 1, 16, 0}); });
    add("DrawIndexIndirectMulti",
        [&] { b.Packet(PM4ItOpcode::DrawIndexIndirectMulti, {0, 0, 0, 1, 20, 0}); });
    add("DrawIndexIndirectCountMulti", [&] {
        b.Packet(PM4ItOpcode::DrawIndexIndirectCountMulti, {0, 0, 0, 0, 1, 0, 0, 20, 0});
    });
    add("DispatchDirect", [&] { b.DispatchDirect(1, 1, 1, 1); });
    add("DispatchIndirect", [&] { b.Packet(PM4ItOpcode::DispatchIndirect, {0, 1}); });
    const auto words = b.Span();

    // Off: no scope at all.
    Run(words);
    EXPECT_TRUE(Recording().Calls("ScopeMarkerBegin").empty());

    {
        std::scoped_lock lock{Recording().mutex};
        Recording().host_markers = true;
        Recording().calls.clear();
    }
    AttachRasterizer();
    ASSERT_TRUE(raster->host_markers_enabled);
    Run(words);
    std::vector<Vulkan::RecordedCall> calls;
    {
        std::scoped_lock lock{Recording().mutex};
        calls = Recording().calls;
    }
    // Every scope opens right before its one rasterizer call and closes right after it.
    std::vector<std::string> names;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].op != "ScopeMarkerBegin") {
            continue;
        }
        names.push_back(calls[i].text);
        ASSERT_LT(i + 2, calls.size());
        EXPECT_NE(calls[i + 1].op.find(names.size() > 8 ? "Dispatch" : "Draw"), std::string::npos)
            << calls[i + 1].op;
        EXPECT_EQ(calls[i + 2].op, "ScopeMarkerEnd");
    }
    ASSERT_EQ(names.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(names[i], fmt::format("gfx:{}:{}", fmt::ptr(words.data() + packets[i].first),
                                        packets[i].second));
    }
}

TEST_F(CommandProcessorTest, NopPayloadsAndFlips) {
    AttachRasterizer();
    Pm4Builder b;
    b.Nop({PM4CmdNop::PayloadType::PatchedFlip})                 // one payload word: nothing
        .Nop({PM4CmdNop::PayloadType::PatchedFlip, 0})            // raises the flip
        .Nop({PM4CmdNop::PayloadType::DebugMarkerPush, 1, 2})
        .Nop({0x4B454C04, 0, 0, 0x89ABCDEF, 0x01234567, 0, 0, 0, 0}) // engine marker, kind 4
        .Nop({0x4B454C05, 0, 0, 1, 1, 0, 0, 0, 0})                  // kind 5 is not counted
        .Nop({0x4B454C07, 0, 0, 2, 2, 0, 0, 0})                     // eight words: no marker
        .Nop({0x4B454C00, 0, 0})                                    // a three-word KEL: nothing
        .Nop({0x4B454801, 3, 4})                                    // shadow batch end
        .Nop({});
    Run(b.Span());
    EXPECT_EQ(flip_irqs.load(), 1u);
    EXPECT_EQ(Recording().Calls("NativeShadowLearnEnd").size(), 1u);
    const auto markers = Recording().Calls("EngineMarker");
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].a, 4u);
    EXPECT_EQ(markers[0].b, 0x01234567'89ABCDEFull);
}

TEST_F(CommandProcessorTest, ConstantEngineStreamRunsBesideTheDrawStream) {
    AttachRasterizer();
    // The constant engine fills constant RAM and dumps it to memory; the draw engine waits for
    // its counter before drawing.
    Pm4Builder ce_inner;
    ce_inner.Packet(PM4ItOpcode::WriteConstRam, {0x10, 0xAB, 0xCD});
    Pm4Builder ce;
    ce.IndirectBufferConst(mem.Place(0xA000, ce_inner), Words(ce_inner))
        .Packet(PM4ItOpcode::DumpConstRam,
                {0x10, 2, static_cast<u32>(mem.Address(0x3000)),
                 static_cast<u32>(mem.Address(0x3000) >> 32)})
        .Packet(PM4ItOpcode::IncrementCeCounter, {})
        .Packet(PM4ItOpcode::WriteConstRam, {0xBFFC, 1, 2, 3}); // clipped at the end of RAM
    Pm4Builder de;
    de.Packet(PM4ItOpcode::WaitOnCeCounter, {}).DrawIndexAuto(1).Packet(PM4ItOpcode::IncrementDeCounter, {});
    Run(de.Span(), ce.Span());
    EXPECT_EQ(mem.Load32(0x3000), 0xABu);
    EXPECT_EQ(mem.Load32(0x3004), 0xCDu);
    EXPECT_EQ(Recording().Calls("Draw").size(), 1u);
    EXPECT_EQ(cp->cblock.ce_count, 1u);
    EXPECT_EQ(cp->cblock.de_count, 1u);
    EXPECT_EQ(Liverpool::ConstantEngine::constants_heap[0xBFFC], 1u);
}

// Several game threads submit at once: each submission is admitted whole and in call order, and
// the command processor executes them in exactly the order they were admitted.
TEST_F(CommandProcessorTest, ConcurrentSubmittersKeepAdmissionOrder) {
    AttachRasterizer();
    constexpr u32 Threads = 4;
    constexpr u32 PerThread = 40;
    std::vector<std::vector<u32>> streams(Threads * PerThread);
    for (u32 t = 0; t < Threads; ++t) {
        for (u32 i = 0; i < PerThread; ++i) {
            Pm4Builder b;
            const u32 id = (t << 16) | i;
            b.SetContextReg(0x100, {id}).DrawIndexAuto(id).WriteData(mem.At(0x4000 + 4 * t), {i});
            streams[t * PerThread + i] = b.Words();
        }
    }
    std::vector<std::thread> threads;
    for (u32 t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < PerThread; ++i) {
                cp->SubmitGfx(streams[t * PerThread + i], {});
                if (i % 8 == 7) {
                    cp->SubmitDone();
                }
                if (i % 5 == 0) {
                    cp->SendCommand([] {});
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    submitted = Threads * PerThread;
    ASSERT_TRUE(WaitIdle());
    const auto draws = Recording().Calls("Draw");
    ASSERT_EQ(draws.size(), Threads * PerThread);
    std::array<u32, Threads> next{};
    for (size_t n = 0; n < draws.size(); ++n) {
        // Executed in admission order: the n-th draw belongs to admitted submission n + 1.
        EXPECT_EQ(draws[n].token.qid, 0u);
        EXPECT_EQ(draws[n].token.generation, 1u);
        EXPECT_EQ(draws[n].token.sequence, n + 1);
        // Each thread's submissions keep that thread's order, and its registers arrive whole.
        const u32 t = draws[n].num_indices >> 16;
        const u32 i = draws[n].num_indices & 0xFFFF;
        ASSERT_LT(t, Threads);
        EXPECT_EQ(i, next[t]++);
        EXPECT_EQ(draws[n].ctx_reg, 0u); // watch register untouched
    }
    for (u32 t = 0; t < Threads; ++t) {
        EXPECT_EQ(mem.Load32(0x4000 + 4 * t), PerThread - 1);
    }
    EXPECT_EQ(cp->g4_ledger.Completed(0), Threads * PerThread);
    EXPECT_EQ(cp->num_submits.load(), 0u);
}

} // namespace
} // namespace AmdGpu::Test
