/*
 * Drives compute rings on the command processor with hand-built PM4 packets and checks what comes
 * out. The fixture maps rings with MapRing, passes packet words in with SubmitRing and waits for
 * the processor's thread to go idle. Results are then read from guest memory, the rings'
 * read-pointer words, per-pipe interrupt counters and the calls kept by Recording. Tests hold a
 * ring by letting it wait on the word at offset 0x600 until they store 1 there. A test that calls
 * SubmitAsc directly adds accepted segments to the submitted count itself before WaitIdle.
 */
#include <array>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/video_core/amdgpu/cp_fixture.h"
#include "tests/video_core/amdgpu/fatal_guard.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using Vulkan::Recording;

// Data selectors of a release packet. The release test expects a 4-byte fence for Data32 and an
// 8-byte one for Data64, Clock64 and PerfCount; GdsStore copies from GDS and writes no fence.
constexpr u32 Data32 = 1, Data64 = 2, Clock64 = 3, PerfCount = 4, GdsStore = 5;
constexpr u32 IrqNone = 0, IrqConfirm = 2, IrqConfirm3 = 3;
constexpr u32 DmaMemory = 0, DmaGds = 1, DmaData = 2;
constexpr u32 FnEqual = 3;

// Compute rings mapped on the command processor, with their read-pointer words in guest memory
// and a counter per compute pipe's release interrupt.
class ComputeRingTest : public CommandProcessorTest {
protected:
    // What a test needs to address one mapped ring. The generation must match the current mapping
    // or SubmitAsc refuses the words, and rptr is an offset into the guest memory, not an address.
    struct Ring {
        u32 qid;
        u64 generation;
        size_t rptr;
    };

    void SetUp() override {
        CommandProcessorTest::SetUp();
        auto* irq = Common::Singleton<Platform::IrqController>::Instance();
        for (u32 pipe = 0; pipe < Liverpool::NumComputePipes; ++pipe) {
            // The pipe number doubles as the interrupt id, so a release on pipe 3 counts in
            // release_irqs[3]. Passing this as the owner is what lets TearDown find the handlers
            // again.
            irq->Register(static_cast<Platform::InterruptId>(pipe),
                          [this, pipe](auto) { ++release_irqs[pipe]; }, this);
        }
    }

    void TearDown() override {
        CommandProcessorTest::TearDown();
        // The controller is a singleton that outlives the test, and its handlers capture this, so
        // they have to be removed before the fixture's counters are gone.
        auto* irq = Common::Singleton<Platform::IrqController>::Instance();
        for (u32 pipe = 0; pipe < Liverpool::NumComputePipes; ++pipe) {
            irq->Unregister(static_cast<Platform::InterruptId>(pipe), this);
        }
    }

    // Maps a ring with a read-pointer word of its own, 4 bytes apart from offset 0x100: the first
    // ring gets 0x100, the second 0x104. All rings can share one base address, as the words to run
    // come from the spans given to SubmitAsc. If mapping fails, the test is marked as failed and
    // the returned ring falls back to id 1.
    Ring MapRing(u32 pipe, u32 ring_size_dw = 1024) {
        const size_t rptr = 0x100 + 4 * next_ring++;
        const auto qid = cp->MapAsc(mem.Address(0x80000), mem.At(rptr), ring_size_dw, pipe);
        EXPECT_TRUE(qid.has_value());
        const auto snapshot = cp->DescribeAsc(qid.value_or(1));
        EXPECT_TRUE(snapshot.has_value());
        return Ring{qid.value_or(1), snapshot ? snapshot->generation : 0, rptr};
    }

    // The ASSERT returns from this helper before the count is raised, so submitted covers accepted
    // segments alone. Callers keep the words alive until the ring has walked them.
    void SubmitRing(const Ring& ring, std::span<const u32> words) {
        ASSERT_TRUE(cp->SubmitAsc(ring.qid, words, ring.generation));
        ++submitted;
    }

    // Submits a wait that holds the ring until the test stores 1 at offset 0x600.
    void SubmitHeldRing(const Ring& ring) {
        // A list keeps its elements in place as it grows, so the span given out for an earlier
        // wait stays valid when a later one is added.
        Pm4Builder& wait = held.emplace_back();
        wait.WaitRegMem(FnEqual, true, mem.Address(0x600), 1, 0xFFFFFFFF);
        SubmitRing(ring, wait.Span());
    }

    std::vector<Vulkan::RecordedCall> CallsOf(const std::string& op, u32 qid) {
        std::vector<Vulkan::RecordedCall> out;
        for (const auto& call : Recording().Calls(op)) {
            if (call.qid == static_cast<s32>(qid)) {
                out.push_back(call);
            }
        }
        return out;
    }

    u32 next_ring{};
    // Atomic because a handler may run on the command processor's thread while the test thread
    // reads the count.
    std::array<std::atomic<u32>, Liverpool::NumComputePipes> release_irqs{};
    // Words of the held rings' waits; they outlive the command processor that may walk them.
    std::list<Pm4Builder> held;
};

// Both rings set the same register, 0x240, to different values, so each dispatch must see the
// program of its own queue. Bit 0 of the initiator enables a dispatch. A direct dispatch stores
// its initiator even when it is not issued: the one with 0 leaves 0 behind, which stops the
// indirect dispatch at 0x2000, and the later one with 0x41 leaves bit 0 set, which lets the
// indirect dispatch at 0x3000 through.
TEST_F(ComputeRingTest, DispatchesArriveWithTheirQueuesComputeProgram) {
    AttachRasterizer();
    const Ring a = MapRing(0);
    const Ring b = MapRing(1);
    Pm4Builder ra;
    ra.SetShReg(0x240, {0xA0A0}) // first user-data register of the compute program
        .DispatchDirect(4, 2, 1, 1)
        .DispatchDirect(9, 9, 9, 0)                    // compute shader not enabled: no dispatch
        .DispatchIndirectMec(mem.Address(0x2000), 1)   // the program's initiator decides: none
        .DispatchDirect(5, 1, 1, 0x41)
        .DispatchIndirectMec(mem.Address(0x3000), 0); // issued, whatever its own initiator says
    Pm4Builder rb;
    rb.SetShReg(0x240, {0xB0B0}).DispatchDirect(7, 1, 1, 1);
    SubmitRing(a, ra.Span());
    SubmitRing(b, rb.Span());
    ASSERT_TRUE(WaitIdle());

    const auto direct_a = CallsOf("DispatchDirect", a.qid);
    ASSERT_EQ(direct_a.size(), 2u);
    EXPECT_EQ(direct_a[0].cs_dim_x, 4u);
    EXPECT_EQ(direct_a[0].cs_dim_y, 2u);
    EXPECT_EQ(direct_a[0].cs_dim_z, 1u);
    EXPECT_EQ(direct_a[0].cs_user_data0, 0xA0A0u);
    EXPECT_TRUE(direct_a[0].async_compute);
    EXPECT_EQ(direct_a[0].token.qid, a.qid);
    EXPECT_EQ(direct_a[0].token.sequence, 1u);
    EXPECT_EQ(direct_a[1].cs_dim_x, 5u);
    EXPECT_EQ(direct_a[1].cs_initiator, 0x41u);

    const auto indirect_a = CallsOf("DispatchIndirect", a.qid);
    ASSERT_EQ(indirect_a.size(), 1u);
    EXPECT_EQ(indirect_a[0].a, mem.Address(0x3000));
    EXPECT_EQ(indirect_a[0].b, 0u);
    EXPECT_EQ(indirect_a[0].c, 12u);

    const auto direct_b = CallsOf("DispatchDirect", b.qid);
    ASSERT_EQ(direct_b.size(), 1u);
    EXPECT_EQ(direct_b[0].cs_dim_x, 7u);
    EXPECT_EQ(direct_b[0].cs_user_data0, 0xB0B0u);

    // The graphics queue's program is untouched, and the rasterizer leaves compute mode.
    EXPECT_EQ(cp->mapped_queues[0].cs_state.dim_x, 0u);
    EXPECT_EQ(cp->mapped_queues[0].cs_state.user_data[0], 0u);
    EXPECT_FALSE(raster->async_compute_translation);
    // The read pointer moves by every dword of the stream, including those of the dispatches that
    // were not issued.
    EXPECT_EQ(mem.Load32(a.rptr), ra.Span().size());
    EXPECT_EQ(mem.Load32(b.rptr), rb.Span().size());
}

// The compute program covers shader-register offsets 0x200 to 0x24F and is kept per queue, while
// offsets outside it go to the shared register array. A write that would run past the end of
// either is dropped whole.
TEST_F(ComputeRingTest, ShaderRegisterWritesStayInsideTheirWindows) {
    const Ring ring = MapRing(0);
    Pm4Builder b;
    b.SetShReg(0x200, {0x11, 0x22, 0x33})    // initiator and the first two group counts
        .SetShReg(0x1FF, {0x44})             // just below the compute program
        .SetShReg(0x250, {0x55})             // just above it
        .SetShReg(0x24E, {0x66, 0x77, 0x88}) // would run past the program: dropped
        .SetShReg(0xA3FF, {0x99, 0xAA})      // would run past the register file: dropped
        .SetShReg(0x24F, {0xBB});            // the program's last register
    SubmitRing(ring, b.Span());
    ASSERT_TRUE(WaitIdle());
    const ComputeProgram& cs = cp->mapped_queues[ring.qid].cs_state;
    EXPECT_EQ(cs.dispatch_initiator, 0x11u);
    EXPECT_EQ(cs.dim_x, 0x22u);
    EXPECT_EQ(cs.dim_y, 0x33u);
    // User data starts at 0x240, so 0x24E is entry 14 and 0x24F entry 15. Entry 14 stays 0 because
    // the three-word write from 0x24E, which would end at 0x250, was refused as a whole and not
    // cut short.
    EXPECT_EQ(cs.user_data[14], 0u);
    EXPECT_EQ(cs.user_data[15], 0xBBu);
    // Shader offsets are shifted by 0x2C00 in the shared array: 0x1FF lands at 0x2DFF, 0x250 at
    // 0x2E50 and 0xA3FF at 0xCFFF, the last entry.
    EXPECT_EQ(cp->regs.reg_array[0x2DFF], 0x44u);
    EXPECT_EQ(cp->regs.reg_array[0x2E50], 0x55u);
    EXPECT_EQ(cp->regs.reg_array[0xCFFF], 0u);
    EXPECT_EQ(cp->mapped_queues[0].cs_state.dispatch_initiator, 0u);
}

TEST_F(ComputeRingTest, ReleaseFencesWriteTheirValueAndRaiseThePipesInterrupt) {
    AttachRasterizer();
    struct Case {
        u32 pipe;
        u32 data_sel;
        u32 int_sel;
        u64 data;
        u32 bytes;
    };
    const std::array cases{
        Case{0, Data32, IrqConfirm, 0x1234'5678'9ABC'DEF0ull, 4},
        Case{3, Data64, IrqConfirm, 0x1234'5678'9ABC'DEF0ull, 8},
        Case{5, Clock64, IrqNone, 0, 8},
        Case{6, PerfCount, IrqConfirm3, 0, 8},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        {
            std::scoped_lock lock{Recording().mutex};
            // Emptied for each case so that the counts of exactly one call below refer to this
            // release; the lock is taken because calls may be recorded from the other thread.
            Recording().calls.clear();
        }
        const size_t dst = 0x1000 + 0x10 * i;
        // All ones beforehand make a 4-byte fence visible: its upper half must still read
        // 0xFFFFFFFF afterwards.
        mem.Store64(dst, 0xFFFF'FFFF'FFFF'FFFFull);
        const u32 irqs_before = release_irqs[c.pipe].load();
        const Ring ring = MapRing(c.pipe);
        Pm4Builder b;
        b.ReleaseMem(mem.At(dst), c.int_sel, c.data_sel, c.data);
        SubmitRing(ring, b.Span());
        ASSERT_TRUE(WaitIdle());

        // Offered to the rasterizer first, which declined it.
        const auto offered = Recording().Calls("DeferUnifiedFence");
        ASSERT_EQ(offered.size(), 1u);
        EXPECT_EQ(offered[0].a, mem.Address(dst));
        EXPECT_EQ(offered[0].b, c.bytes);
        // For immediate data the low 32 bits are offered, 0x9ABCDEF0 in the first two cases; clock
        // and counter values are not known in advance and are offered as 0xFFFFFFFF.
        EXPECT_EQ(offered[0].c, c.data_sel <= Data64 ? u32(c.data) : 0xFFFFFFFFu);
        EXPECT_EQ(offered[0].d, c.int_sel != IrqNone);
        EXPECT_EQ(Recording().Calls("OnFence").size(), 1u);

        const u64 written = mem.Load64(dst);
        if (c.data_sel == Data32) {
            EXPECT_EQ(written, 0xFFFF'FFFF'0000'0000ull | u32(c.data));
        } else if (c.data_sel == Data64) {
            EXPECT_EQ(written, c.data);
        } else {
            EXPECT_NE(written, 0xFFFF'FFFF'FFFF'FFFFull);
            EXPECT_NE(written, 0u);
        }
        EXPECT_EQ(release_irqs[c.pipe].load() - irqs_before, c.int_sel != IrqNone ? 1u : 0u);
        // Every fence word written is known as the command processor's own.
        EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(dst)));
        EXPECT_EQ(cp->IsWrittenByCp(mem.Address(dst + 4)), c.bytes == 8);
    }
    EXPECT_EQ(eop_irqs.load(), 0u);
}

TEST_F(ComputeRingTest, DeferredAndGdsReleases) {
    AttachRasterizer();
    // Makes the recorder keep the fence's write instead of declining it, so the command processor
    // leaves both the value and the interrupt to that write.
    Recording().defer_fences = true;
    const Ring ring = MapRing(4);
    Pm4Builder b;
    // The GDS store packs its source into the data word, offset in the low half and dword count in
    // the high half: 0x40 | 3 << 16 is 3 dwords at offset 0x40, the 12 bytes expected below.
    b.ReleaseMem(mem.At(0x1000), IrqConfirm, Data64, 0x0102'0304'0506'0708ull)
        .ReleaseMem(mem.At(0x1100), IrqNone, GdsStore, 0x40 | (3u << 16));
    SubmitRing(ring, b.Span());
    ASSERT_TRUE(WaitIdle());
    // The fence belongs to the rasterizer: nothing written or raised until it runs the write.
    EXPECT_EQ(mem.Load64(0x1000), 0u);
    EXPECT_EQ(release_irqs[4].load(), 0u);
    Common::UniqueFunction<void> write;
    {
        std::scoped_lock lock{Recording().mutex};
        ASSERT_EQ(Recording().deferred.size(), 1u); // a GDS store writes no fence word
        write = std::move(Recording().deferred.front());
    }
    // Run on the test thread after the idle check, so the value and the interrupt can come from
    // nowhere else.
    write();
    EXPECT_EQ(mem.Load64(0x1000), 0x0102'0304'0506'0708ull);
    EXPECT_EQ(release_irqs[4].load(), 1u);

    const auto copies = Recording().Calls("CopyBuffer");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].a, mem.Address(0x1100));
    EXPECT_EQ(copies[0].b, 0x40u); // GDS offset
    EXPECT_EQ(copies[0].c, 12u);
    EXPECT_FALSE(copies[0].d);
    EXPECT_TRUE(copies[0].e);
}

// AttachRasterizer is not called here. The processor then writes the fence and raises the
// interrupt by itself, and memory writes go through, while the DMA fill of 9 is dropped and the
// ring carries on to idle.
TEST_F(ComputeRingTest, WithoutARasterizerFencesAndWritesStillLand) {
    const Ring ring = MapRing(2);
    Pm4Builder b;
    b.ReleaseMem(mem.At(0x1000), IrqConfirm, Data32, 77)
        .WriteData(mem.At(0x1010), {5, 6})
        .Packet(PM4ItOpcode::DmaData, {(DmaData << 29) | (DmaMemory << 20), 9, 0,
                                       u32(mem.Address(0x1020)), u32(mem.Address(0x1020) >> 32), 4});
    SubmitRing(ring, b.Span());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load32(0x1000), 77u);
    EXPECT_EQ(release_irqs[2].load(), 1u);
    EXPECT_EQ(mem.Load32(0x1010), 5u);
    EXPECT_EQ(mem.Load32(0x1014), 6u);
    EXPECT_TRUE(cp->IsWrittenByCp(mem.Address(0x1014)));
    EXPECT_EQ(mem.Load32(0x1020), 0u); // DMA needs the rasterizer
}

// The stream starts with one filler dword, a three-dword register write and the five-dword
// dispatch, so cuts after dwords 6 and 7 both fall inside the dispatch. The ring has to keep the
// partial packet between submissions and issue the dispatch once its last dwords arrive.
TEST_F(ComputeRingTest, PacketCutBySubmissionsIsCompletedFromTheNextOnes) {
    AttachRasterizer();
    const Ring ring = MapRing(0);
    Pm4Builder b;
    b.Type2().SetShReg(0x240, {1}).DispatchDirect(3, 4, 5, 1).WriteData(mem.At(0x1000), {9});
    const std::span<const u32> words = b.Span();
    // Segments end two dwords into the five-dword dispatch, then one dword later.
    SubmitRing(ring, words.first(1 + 3 + 2));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load32(ring.rptr), 6u);
    EXPECT_TRUE(Recording().Calls("DispatchDirect").empty());
    SubmitRing(ring, words.subspan(6, 1));
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load32(ring.rptr), 7u);
    EXPECT_TRUE(Recording().Calls("DispatchDirect").empty());
    SubmitRing(ring, words.subspan(7));
    ASSERT_TRUE(WaitIdle());
    const auto dispatches = Recording().Calls("DispatchDirect");
    ASSERT_EQ(dispatches.size(), 1u);
    EXPECT_EQ(dispatches[0].cs_dim_x, 3u);
    EXPECT_EQ(dispatches[0].cs_dim_y, 4u);
    EXPECT_EQ(dispatches[0].cs_dim_z, 5u);
    EXPECT_EQ(dispatches[0].cs_user_data0, 1u);
    EXPECT_EQ(mem.Load32(0x1000), 9u);
    EXPECT_EQ(mem.Load32(ring.rptr), words.size());

    // The read pointer wraps at the ring size.
    mem.Store32(ring.rptr, 1020);
    // Four dwords from 1020 reach 1024, the default ring size of MapRing, so the pointer comes
    // back to 0. Registers 0x241 and 0x242 are user data 1 and 2, hence the 3 in entry 2.
    Pm4Builder wrap;
    wrap.SetShReg(0x241, {2, 3});
    ASSERT_EQ(wrap.Span().size(), 4u);
    SubmitRing(ring, wrap.Span());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load32(ring.rptr), 0u);
    EXPECT_EQ(cp->mapped_queues[ring.qid].cs_state.user_data[2], 3u);
}

// The ring meets three waits in turn: a memory wait in a nested buffer, an empty semaphore and a
// rewind. Each guarded write must stay undone until the test satisfies the wait before it, and the
// graphics queue has to run meanwhile.
TEST_F(ComputeRingTest, WaitsSuspendTheRingWhileOtherQueuesRun) {
    AttachRasterizer();
    const Ring ring = MapRing(0);
    // A count of 2 lets the first semaphore pass and leaves 1, which tells the test that the ring
    // has started.
    mem.Store64(0x800, 2);
    Pm4Builder ib;
    ib.WaitRegMem(FnEqual, true, mem.Address(0x600), 1, 0xFFFFFFFF);
    // The ring runs from guest memory so the test can set its rewind packet's valid bit.
    Pm4Builder b;
    b.MemSemaphore(mem.At(0x800), false, false) // non-zero: taken without waiting
        .IndirectBuffer(mem.Place(0xA000, ib), Words(ib))
        .WriteData(mem.At(0x700), {1})
        .MemSemaphore(mem.At(0x808), false, false)
        .WriteData(mem.At(0x704), {2});
    // Index of the rewind header; the dword behind it holds the valid bit that is set at the end.
    const size_t rewind_at = b.Position();
    b.Packet(PM4ItOpcode::Rewind, {0}).WriteData(mem.At(0x708), {3});
    std::memcpy(mem.At(0x9000), b.Span().data(), b.Span().size_bytes());
    SubmitRing(ring, {mem.At(0x9000), b.Span().size()});
    // The graphics ring is submitted once the ring has taken the semaphore, so it runs while the
    // ring waits in the nested buffer rather than before the ring has started.
    ASSERT_TRUE(WaitUntil([&] { return mem.Load64(0x800) == 1; }));

    Pm4Builder gfx;
    gfx.WriteData(mem.At(0x710), {4});
    Submit(gfx.Span());
    ASSERT_TRUE(WaitUntil([&] { return mem.Load32(0x710) == 4; }));
    EXPECT_EQ(mem.Load64(0x800), 1u);
    EXPECT_EQ(mem.Load32(0x700), 0u); // behind the nested buffer's wait

    mem.Store32(0x600, 1);
    ASSERT_TRUE(WaitUntil([&] { return mem.Load32(0x700) == 1; }));
    // Waiting for the suspension first means the next check looks at a ring stopped at the
    // semaphore, not at one that has yet to reach it.
    ASSERT_TRUE(WaitSuspended(Recording().suspensions.load()));
    EXPECT_EQ(mem.Load32(0x704), 0u); // behind the empty semaphore

    mem.Store64(0x808, 1);
    ASSERT_TRUE(WaitUntil([&] { return mem.Load32(0x704) == 2; }));
    EXPECT_EQ(mem.Load64(0x808), 0u);
    ASSERT_TRUE(WaitSuspended(Recording().suspensions.load()));
    EXPECT_EQ(mem.Load32(0x708), 0u); // behind the rewind

    // Sets bit 31 in the guest copy at 0x9000, since the ring walks that copy and not the
    // builder's own words.
    mem.Store32(0x9000 + 4 * (rewind_at + 1), 1u << 31);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load32(0x708), 3u);
    EXPECT_EQ(mem.Load32(ring.rptr), b.Span().size());
    EXPECT_FALSE(raster->async_compute_translation);
}

// Eight DMA packets are sent: four end as copies, two as fills, one is skipped, and the first is
// folded into the dispatch whose group counts it would have overwritten. That dispatch becomes an
// indirect one reading the copy's source, so it gets the values the copy would have delivered.
TEST_F(ComputeRingTest, DmaCopiesFillsAndThePatchedDispatch) {
    AttachRasterizer();
    const Ring ring = MapRing(0);
    const u32 vqid = ring.qid - 1;
    const VAddr args = mem.Address(0x1000);
    // The second dispatch has a packet in front of it in another buffer.
    Pm4Builder other;
    // A dispatch header sits at 0x2000, so a copy to 0x2004 aims at its group counts, yet it must
    // remain a plain copy because that buffer is not the one being walked.
    other.DispatchDirect(1, 1, 1, 1);
    std::memcpy(mem.At(0x2000), other.Span().data(), other.Span().size_bytes());

    Pm4Builder b;
    const size_t copy12 = b.Position();
    b.DmaData(DmaMemory, DmaMemory, args, 0, 12);
    const size_t copy16 = b.Position();
    b.DmaData(DmaMemory, DmaMemory, args, 0, 16)
        .DmaData(DmaMemory, DmaMemory, args, mem.Address(0x2004), 12) // into another buffer
        .DmaData(DmaData, DmaMemory, 0xCAFE, mem.Address(0x3000), 64)
        .DmaData(DmaData, DmaGds, 0xBEEF, 0x80, 32)
        .DmaData(DmaGds, DmaMemory, 0x40, mem.Address(0x3100), 8)
        .DmaData(DmaMemory, DmaGds, args, 0x60, 4)
        .DmaData(DmaMemory, DmaMemory, args, 0x3022C, 4); // skipped
    const size_t dispatch = b.Position();
    b.DispatchDirect(8, 8, 8, 1);
    // Aim the first two copies at the dispatch's group counts, the words behind its header.
    std::vector<u32>& words = b.Words();
    // The address is taken after the last packet has been added, as a growing vector could move
    // its words. The destination is in dwords 4 and 5 of a DMA packet, low half first.
    const VAddr body = reinterpret_cast<VAddr>(&words[dispatch + 1]);
    for (const size_t at : {copy12, copy16}) {
        words[at + 4] = u32(body);
        words[at + 5] = u32(body >> 32);
    }
    SubmitRing(ring, words);
    ASSERT_TRUE(WaitIdle());

    // The twelve-byte copy into the dispatch was not made; the dispatch reads the copy's source.
    EXPECT_TRUE(Recording().Calls("DispatchDirect").empty());
    const auto indirect = Recording().Calls("DispatchIndirect");
    ASSERT_EQ(indirect.size(), 1u);
    EXPECT_EQ(indirect[0].a, args);
    EXPECT_EQ(indirect[0].b, 0u);
    EXPECT_EQ(indirect[0].c, 12u);
    EXPECT_EQ(cp->mapped_queues[ring.qid].cs_state.dim_x, 0u);

    const auto copies = Recording().Calls("CopyBuffer");
    ASSERT_EQ(copies.size(), 4u);
    EXPECT_EQ(copies[0].a, body);
    // This copy covers more than the 12 bytes of group counts, so it is carried out as usual.
    EXPECT_EQ(copies[0].c, 16u);
    EXPECT_EQ(copies[1].a, mem.Address(0x2004));
    EXPECT_EQ(copies[1].c, 12u);
    EXPECT_EQ(copies[2].a, mem.Address(0x3100)); // from GDS
    EXPECT_EQ(copies[2].b, 0x40u);
    EXPECT_TRUE(copies[2].e);
    EXPECT_EQ(copies[3].a, 0x60u); // into GDS
    EXPECT_EQ(copies[3].b, args);
    EXPECT_TRUE(copies[3].d);
    const auto fills = Recording().Calls("FillBuffer");
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].a, mem.Address(0x3000));
    EXPECT_EQ(fills[0].b, 64u);
    EXPECT_EQ(fills[0].c, 0xCAFEu);
    EXPECT_FALSE(fills[0].d);
    EXPECT_EQ(fills[1].a, 0x80u);
    EXPECT_TRUE(fills[1].d);
    for (const auto& call : Recording().calls) {
        if (call.op == "CopyBuffer" || call.op == "FillBuffer") {
            EXPECT_EQ(call.asc_copy_vqid, vqid);
        }
    }
    EXPECT_EQ(raster->asc_copy_vqid, 0xFFFFFFFFu);
}

// Three rings get 30 segments each from a thread of their own, and a fourth thread submits 30
// draws. Order between rings is left open, but within a ring the dispatches must come out as
// submitted, each carrying the segment number i in its first group count and the ring r in its
// second.
TEST_F(ComputeRingTest, QueuesRunTheirSubmissionsInAdmissionOrderWhileOthersWait) {
    AttachRasterizer();
    constexpr u32 Rings = 3;
    constexpr u32 PerRing = 30;
    std::array<Ring, Rings> rings;
    for (u32 r = 0; r < Rings; ++r) {
        rings[r] = MapRing(r);
    }
    // Sized up front and filled before the threads start, so that the spans into these vectors
    // stay valid. Segment 2 of ring 1 is entry 1 * 30 + 2 = 32.
    std::vector<std::vector<u32>> streams(Rings * PerRing);
    for (u32 r = 0; r < Rings; ++r) {
        for (u32 i = 0; i < PerRing; ++i) {
            Pm4Builder b;
            if (r == 0 && i == 0) {
                // The first ring holds until the others have finished everything.
                b.WaitRegMem(FnEqual, true, mem.Address(0x600), 1, 0xFFFFFFFF);
            }
            b.DispatchDirect(i, r, 1, 1).WriteData(mem.At(0x4000 + 4 * r), {i + 1});
            streams[r * PerRing + i] = b.Words();
        }
    }
    std::vector<std::thread> threads;
    for (u32 r = 0; r < Rings; ++r) {
        threads.emplace_back([&, r] {
            for (u32 i = 0; i < PerRing; ++i) {
                EXPECT_TRUE(cp->SubmitAsc(rings[r].qid, streams[r * PerRing + i], rings[r].generation));
            }
        });
    }
    std::vector<std::vector<u32>> draws(PerRing);
    for (u32 i = 0; i < PerRing; ++i) {
        draws[i] = Pm4Builder{}.DrawIndexAuto(i).Words();
    }
    threads.emplace_back([&] {
        for (const auto& draw : draws) {
            cp->SubmitGfx(draw, {});
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // The threads bypass SubmitRing, so the count is set by hand: 3 * 30 = 90 here, and 120 after
    // the draws are added.
    submitted = Rings * PerRing;
    // Rings 1 and 2 must get through all their segments while ring 0 still holds on its first one;
    // their words then both read 30.
    ASSERT_TRUE(WaitUntil([&] {
        return mem.Load32(0x4004) == PerRing && mem.Load32(0x4008) == PerRing;
    }));
    EXPECT_EQ(mem.Load32(0x4000), 0u);
    mem.Store32(0x600, 1);
    submitted += PerRing;
    ASSERT_TRUE(WaitIdle());

    for (u32 r = 0; r < Rings; ++r) {
        SCOPED_TRACE(r);
        const auto dispatches = CallsOf("DispatchDirect", rings[r].qid);
        ASSERT_EQ(dispatches.size(), PerRing);
        for (u32 i = 0; i < PerRing; ++i) {
            EXPECT_EQ(dispatches[i].token.qid, rings[r].qid);
            EXPECT_EQ(dispatches[i].token.generation, rings[r].generation);
            EXPECT_EQ(dispatches[i].token.sequence, i + 1);
            EXPECT_EQ(dispatches[i].cs_dim_x, i);
            EXPECT_EQ(dispatches[i].cs_dim_y, r);
        }
        EXPECT_EQ(cp->g4_ledger.Completed(rings[r].qid), PerRing);
        EXPECT_EQ(mem.Load32(0x4000 + 4 * r), PerRing);
    }
    EXPECT_EQ(Recording().Calls("Draw").size(), PerRing);
    EXPECT_EQ(cp->num_submits.load(), 0u);
    EXPECT_EQ(cp->asc_submits.load(), 0u);
}

TEST_F(ComputeRingTest, SubmissionsToUnmappedClosingOrRemappedQueuesAreDropped) {
    Pm4Builder b;
    b.WriteData(mem.At(0x1000), {1});
    // Never mapped: nothing is counted.
    EXPECT_FALSE(cp->SubmitAsc(7, b.Span(), 1));
    EXPECT_EQ(cp->num_submits.load(), 0u);
    EXPECT_EQ(cp->submits_issued.load(), 0u);
    EXPECT_EQ(cp->asc_submits.load(), 0u);
    EXPECT_EQ(cp->num_mapped_queues.load(), 1u);

    std::array<Ring, 5> rings;
    for (auto& ring : rings) {
        ring = MapRing(0);
    }
    ASSERT_EQ(rings[4].qid, 5u);
    EXPECT_FALSE(cp->SubmitAsc(rings[0].qid, b.Span(), rings[0].generation + 1));
    SubmitRing(rings[4], b.Span());
    ASSERT_TRUE(WaitIdle());
    // Only the queue used widens the loop's range.
    EXPECT_EQ(cp->num_mapped_queues.load(), 6u);
    EXPECT_EQ(mem.Load32(0x1000), 1u);
    EXPECT_EQ(cp->g4_ledger.Completed(5), 1u);

    // A closing queue, then the same queue mapped again: the old generation is refused.
    const u32 qid = rings[0].qid;
    {
        std::scoped_lock lock{cp->submit_mutex};
        u64 generation = 0;
        ASSERT_TRUE(cp->g4_ledger.BeginClose(qid, generation));
    }
    EXPECT_FALSE(cp->SubmitAsc(qid, b.Span(), rings[0].generation));
    u64 remapped = 0;
    {
        std::scoped_lock lock{cp->submit_mutex};
        ASSERT_TRUE(cp->g4_ledger.FinishClose(qid, rings[0].generation));
        ASSERT_TRUE(cp->g4_ledger.Map(qid, remapped));
    }
    EXPECT_FALSE(cp->SubmitAsc(qid, b.Span(), rings[0].generation));
    // The four refused calls so far have left the count at the one accepted segment.
    EXPECT_EQ(cp->submits_issued.load(), 1u);
    ASSERT_TRUE(cp->SubmitAsc(qid, b.Span(), remapped));
    ++submitted;
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(cp->g4_ledger.Completed(qid), 1u);

    ThrowOnFatal guard;
    // Ids outside the compute range are fatal, unlike an unmapped id such as 7, which is merely
    // refused.
    EXPECT_THROW(cp->SubmitAsc(0, b.Span(), 1), std::runtime_error);
    EXPECT_THROW(cp->SubmitAsc(57, b.Span(), 1), std::runtime_error);
}

TEST_F(ComputeRingTest, MalformedPacketsAreDroppedAndTheRingGoesOn) {
    const Ring ring = MapRing(0);
    // A buffer that calls itself: the nesting is capped and the ring continues.
    std::memcpy(mem.At(0x5000), Pm4Builder{}.IndirectBuffer(mem.At(0x5000), 4).Span().data(), 16);
    // A buffer whose last packet claims more words than it holds: its walk stops there, and no
    // part of that packet is carried into the ring.
    Pm4Builder cut;
    // The header claims dwords that the buffer does not have. If the ring completed the packet
    // from its own words, it would swallow the write of 2 that follows the call.
    cut.WriteData(mem.At(0x1000), {1}).RawType3(PM4ItOpcode::Nop, 9);
    Pm4Builder b;
    b.IndirectBuffer(mem.At(0x5000), 4)
        .Packet(PM4ItOpcode::WriteData, {5u << 8, u32(mem.Address(0x1008))}) // no room for data
        .IndirectBuffer(mem.Place(0xA000, cut), Words(cut))
        .WriteData(mem.At(0x1004), {2})
        // A register beyond the register file reads as 0, so this wait is met at once.
        .WaitRegMem(FnEqual, false, 0xFFFF, 0, 0xFFFFFFFF)
        .SetQueueReg(ring.qid - 1, 0x10, {5})
        .Nop({1, 2})
        .EventWrite(7, 4)
        .Packet(PM4ItOpcode::AcquireMem, {0, 0, 0, 0, 0})
        .WriteData(mem.At(0x100C), {3});
    SubmitRing(ring, b.Span());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(mem.Load32(0x1000), 1u);
    EXPECT_EQ(mem.Load32(0x1004), 2u);
    EXPECT_EQ(mem.Load32(0x1008), 0u);
    EXPECT_EQ(mem.Load32(0x100C), 3u);
    EXPECT_EQ(mem.Load32(ring.rptr), b.Span().size());
    EXPECT_EQ(cp->mapped_queues[ring.qid].submits.size(), 0u);
}

// Unmapping takes several steps. BeginUnmapAsc stops new segments and returns the generation,
// WaitAscDrained waits for what was already admitted, and FinishUnmapAsc releases the id once
// nothing is left.
TEST_F(ComputeRingTest, UnmappingWaitsForQueuedSegmentsAndRefusesNewOnes) {
    const Ring ring = MapRing(0);
    // The first segment holds the ring on its release word, so the second stays queued behind it.
    Pm4Builder first;
    first.WaitRegMem(FnEqual, true, mem.Address(0x600), 1, 0xFFFFFFFF).WriteData(mem.At(0x700), {1});
    Pm4Builder second;
    second.WriteData(mem.At(0x704), {2});
    SubmitRing(ring, first.Span());
    SubmitRing(ring, second.Span());

    const std::optional<u64> generation = cp->BeginUnmapAsc(ring.qid);
    ASSERT_EQ(generation, std::optional<u64>{ring.generation});
    EXPECT_EQ(cp->BeginUnmapAsc(ring.qid), std::nullopt); // already closing
    Pm4Builder late;
    late.WriteData(mem.At(0x708), {3});
    EXPECT_FALSE(cp->SubmitAsc(ring.qid, late.Span(), ring.generation));
    EXPECT_FALSE(cp->DescribeAsc(ring.qid).has_value());
    EXPECT_FALSE(cp->FinishUnmapAsc(ring.qid, *generation)); // not drained yet

    // Starts at -1 so that a wait still running can be told from one that returned false, which
    // would store 0.
    std::atomic<int> drained{-1};
    std::thread waiter{[&] { drained = cp->WaitAscDrained(ring.qid, *generation) ? 1 : 0; }};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(drained.load(), -1);
    EXPECT_EQ(mem.Load32(0x700), 0u);

    mem.Store32(0x600, 1);
    waiter.join();
    EXPECT_EQ(drained.load(), 1);
    // Both admitted segments ran before the wait ended; the refused one never did.
    EXPECT_EQ(mem.Load32(0x700), 1u);
    EXPECT_EQ(mem.Load32(0x704), 2u);
    EXPECT_EQ(mem.Load32(0x708), 0u);
    EXPECT_EQ(cp->g4_ledger.Completed(ring.qid), 2u);

    EXPECT_FALSE(cp->FinishUnmapAsc(ring.qid, *generation + 1)); // stale generation
    EXPECT_TRUE(cp->FinishUnmapAsc(ring.qid, *generation));
    EXPECT_FALSE(cp->FinishUnmapAsc(ring.qid, *generation)); // twice
    EXPECT_FALSE(cp->g4_ledger.Mapped(ring.qid));
    // Slots count from 0 while compute queue ids count from 1, hence the id less 1.
    EXPECT_FALSE(cp->asc_queues.is_allocated(Common::SlotId{ring.qid - 1}));
    EXPECT_EQ(cp->BeginUnmapAsc(ring.qid), std::nullopt); // unmapped
    EXPECT_FALSE(cp->SubmitAsc(ring.qid, late.Span(), ring.generation));
    EXPECT_EQ(cp->num_mapped_queues.load(), ring.qid + 1); // never narrowed
}

TEST_F(ComputeRingTest, IdleRingUnmapsAtOnceAndItsIdMapsAgainInTheNextGeneration) {
    const Ring ring = MapRing(3);
    const Ring other = MapRing(3);
    for (u32 round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Each round raises the generation by one: the first closes the generation MapRing
        // returned, the second the one after it.
        const u64 expected = ring.generation + round;
        const auto generation = cp->BeginUnmapAsc(ring.qid);
        ASSERT_EQ(generation, std::optional<u64>{expected});
        EXPECT_TRUE(cp->WaitAscDrained(ring.qid, *generation));
        ASSERT_TRUE(cp->FinishUnmapAsc(ring.qid, *generation));

        // The freed id is taken again, one generation on; the old generation stays refused.
        const auto qid = cp->MapAsc(mem.Address(0x80000), mem.At(ring.rptr), 1024, 3);
        ASSERT_EQ(qid, std::optional<u32>{ring.qid});
        const auto snapshot = cp->DescribeAsc(ring.qid);
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ(snapshot->generation, expected + 1);
        Pm4Builder b;
        b.WriteData(mem.At(0x700 + 4 * round), {round + 10});
        EXPECT_FALSE(cp->SubmitAsc(ring.qid, b.Span(), expected));
        ASSERT_TRUE(cp->SubmitAsc(ring.qid, b.Span(), snapshot->generation));
        ++submitted;
        ASSERT_TRUE(WaitIdle());
        EXPECT_EQ(mem.Load32(0x700 + 4 * round), round + 10);
        EXPECT_EQ(release_irqs[3].load(), 0u);
    }
    // The neighbouring ring was never touched.
    EXPECT_TRUE(cp->DescribeAsc(other.qid).has_value());
}

TEST_F(ComputeRingTest, UnmapRefusesIdsThatCannotCloseOrFinish) {
    const Ring ring = MapRing(0);
    // Held on its release word, so the closing ring is not drained.
    SubmitHeldRing(ring);
    const auto generation = cp->BeginUnmapAsc(ring.qid);
    ASSERT_EQ(generation, std::optional<u64>{ring.generation});
    struct Case {
        const char* what;
        u32 qid;
        u64 generation;
    };
    // Ids outside the compute range, an id without a mapping and a ring already closing; both
    // calls must refuse each of them and leave the ledger as it was.
    const std::array cases{
        Case{"graphics ring", 0, 1},
        Case{"past the compute rings", Liverpool::NumComputeRings + 1, 1},
        Case{"largest id", ~0u, 1},
        Case{"never mapped", 30, 1},
        Case{"closing, not drained", ring.qid, ring.generation},
        Case{"closing, stale generation", ring.qid, ring.generation + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cp->BeginUnmapAsc(c.qid), std::nullopt);
        EXPECT_FALSE(cp->FinishUnmapAsc(c.qid, c.generation));
    }
    EXPECT_TRUE(cp->g4_ledger.CanIssue(Liverpool::GfxQueueId));
    EXPECT_TRUE(cp->g4_ledger.Mapped(ring.qid));

    mem.Store32(0x600, 1);
    ASSERT_TRUE(cp->WaitAscDrained(ring.qid, *generation));
    EXPECT_FALSE(cp->FinishUnmapAsc(ring.qid, ring.generation + 1));
    EXPECT_TRUE(cp->FinishUnmapAsc(ring.qid, *generation));
}

// Neither wait can be met while the ring is held, so stopping the processor's thread is what must
// wake both and give them false.
TEST_F(ComputeRingTest, DrainWaitsEndWithFalseWhenTheThreadStops) {
    const Ring ring = MapRing(0);
    SubmitHeldRing(ring);
    const auto generation = cp->BeginUnmapAsc(ring.qid);
    ASSERT_TRUE(generation.has_value());

    std::atomic<u32> finished{0};
    // Both start as true, so a false seen at the end was stored by the wait.
    std::atomic<bool> closing_result{true}, invalid_result{true};
    std::thread closing{[&] {
        closing_result = cp->WaitAscDrained(ring.qid, *generation);
        ++finished;
    }};
    std::thread invalid{[&] {
        invalid_result = cp->WaitAscDrained(0, 1); // never satisfiable
        ++finished;
    }};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(finished.load(), 0u);
    cp->process_thread.request_stop();
    closing.join();
    invalid.join();
    EXPECT_FALSE(closing_result.load());
    EXPECT_FALSE(invalid_result.load());
    EXPECT_FALSE(cp->FinishUnmapAsc(ring.qid, *generation));
}

// The graphics-control requests are all turned down here: the enqueue calls return null, the pause
// calls return false, and the operation passed in is dropped without being run.
TEST_F(ComputeRingTest, GraphicsControlRequestsQueueNothing) {
    const Ring ring = MapRing(0);
    std::atomic<u32> ran{0};
    auto op = [&ran] { ++ran; };
    EXPECT_EQ(cp->EnqueueGraphicsControl(op), nullptr);
    EXPECT_EQ(cp->EnqueueGuestGraphicsControl(op), nullptr);
    EXPECT_EQ(cp->EnqueueSealingPausedGuestGraphicsControl(op), nullptr);
    EXPECT_EQ(cp->EnqueuePausedGraphicsControl(op, 7), nullptr);
    EXPECT_EQ(cp->EnqueuePausedGuestGraphicsControl(op, 7), nullptr);
    EXPECT_FALSE(cp->PauseAscForGraphicsControl({}, 7));
    EXPECT_FALSE(cp->PauseAscForGuestGraphicsControl({}, 7));
    EXPECT_FALSE(cp->AscOwnerPausedForGraphics());

    // The rings keep running, and none of the operations ran on the command-processor thread.
    Pm4Builder b;
    b.WriteData(mem.At(0x700), {5});
    SubmitRing(ring, b.Span());
    Run(Pm4Builder{}.WriteData(mem.At(0x704), {6}).Span());
    cp->SendCommand<true>([] {});
    EXPECT_EQ(mem.Load32(0x700), 5u);
    EXPECT_EQ(mem.Load32(0x704), 6u);
    EXPECT_EQ(ran.load(), 0u);
    EXPECT_EQ(cp->num_commands.load(), 0u);
}

// The pointer becomes start plus dwords, brought back into the ring: 1000 + 40 = 1040 in a ring of
// 1024 gives 16, and landing exactly on the end, as with 63 + 1 in a ring of 64, gives 0.
TEST(AscReadPointer, AdvancesAndWrapsAtTheRingSize) {
    struct Case {
        u32 ring_size_dw;
        u32 start;
        u32 dwords;
        u32 expected;
    };
    const std::array cases{
        Case{1024, 1000, 40, 16}, Case{1024, 1000, 24, 0}, Case{1024, 0, 1023, 1023},
        Case{1024, 5, 0, 5},      Case{64, 63, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ring_size_dw << " " << c.start << " " << c.dwords);
        u32 read_pointer = c.start;
        AscQueueInfo queue{};
        // The function works through this pointer, so a local variable is enough and no command
        // processor is needed.
        queue.read_addr = &read_pointer;
        queue.ring_size_dw = c.ring_size_dw;
        Liverpool::AdvanceAscReadPointer(queue, c.dwords);
        EXPECT_EQ(read_pointer, c.expected);
    }
}

} // namespace
} // namespace AmdGpu::Test
