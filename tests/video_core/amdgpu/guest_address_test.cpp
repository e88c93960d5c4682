// Packets whose guest addresses lie outside the guest's memory, or whose fields the command
// processor cannot honour, cost only themselves: each is dropped and counted, nothing outside the
// guest's mappings changes, and the packet after it runs.
#include <array>
#include <vector>

#include "tests/video_core/amdgpu/cp_fixture.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using enum PM4ItOpcode;

// Fills the host buffers before the table runs; a word that differs afterwards was written by a
// packet that should have been dropped.
constexpr u32 Sentinel = 0xA5A5A5A5;
// Has to equal the size of the fixture's guest mapping, because guest_end is computed from it.
// With a smaller value the cases at the end of the mapping would point at valid memory.
constexpr size_t MemSize = 1 << 20;
// Offset of the word that the good packet writes. It stays clear of the first eight bytes and of
// 0x80 to 0xBF, which must remain zero.
constexpr size_t Marker = 0x40;
constexpr u32 EopInt = 2, EopData32 = 1;

enum class Ring { Graphics, Compute, Constant };

// Where a bad packet may point: bytes of this test process that are not guest memory, and ranges
// that are not memory at all.
struct Targets {
    u32* host_heap;  // a heap buffer of this process, not announced to the memory bridge
    u32* host_stack; // a stack buffer of this process, not announced either
    // Used for ranges that begin inside the mapping and leave it: two words written at guest_end -
    // 4 have only the first one mapped, so checking the start address alone would let them
    // through.
    u8* guest_end;   // the first byte behind the guest mapping
    u8* guest;       // the guest mapping itself
};

struct Case {
    const char* name;
    Ring ring;
    // Also decides the order: cases with false run before a rasterizer is attached.
    bool rasterizer;
    // A plain function pointer, so the lambdas cannot capture anything; addresses known only at
    // run time reach them through the Targets argument.
    void (*build)(Pm4Builder& b, const Targets& t);
    u32 interrupts; // interrupts the dropped packet still raises
};

// The builder takes pointers, so raw numbers are cast; the test itself does not dereference the
// result.
void* Ptr(u64 address) {
    return reinterpret_cast<void*>(address);
}

constexpr u64 Low = 0x10;
// Bit 47 is set while the bits above it are clear, which x86-64 with 48-bit addresses does not
// accept. The upper half is 0x8000, so the packet carries the address unshortened.
constexpr u64 NonCanonical = 0x0000'8000'0000'1000; // fits the 16-bit high fields
constexpr u64 Above40 = (u64{1} << 40) + 0x1000;

// Each entry must lead to exactly one refused packet, since RunTable expects the counter to rise
// by one; any packet that only prepares state has to be accepted. A bad address costs an EOP or
// RELEASE_MEM fence its write but not its interrupt, so those entries expect 1. An unsupported
// select field drops the interrupt as well, so those expect 0.
const Case Cases[] = {
    // Addresses outside guest memory.
    {"WRITE_DATA to a low address", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.WriteData(Ptr(Low), {1}); }, 0},
    {"WRITE_DATA to a non-canonical address", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.WriteData(Ptr(NonCanonical), {1}); }, 0},
    {"WRITE_DATA above 2^40", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.WriteData(Ptr(Above40), {1}); }, 0},
    {"WRITE_DATA into the host heap", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.WriteData(t.host_heap, {1, 2}); }, 0},
    {"WRITE_DATA into the host stack", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.WriteData(t.host_stack, {1, 2}); }, 0},
    {"WRITE_DATA across the end of the mapping", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.WriteData(t.guest_end - 4, {1, 2}); }, 0},
    {"WRITE_DATA whose range wraps", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.WriteData(Ptr(~u64{3}), {1, 2}); }, 0},
    {"EOP fence into the host heap keeps its interrupt", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEop(t.host_heap, EopInt, EopData32, 7); }, 1},
    {"EOP fence to a low address, with a rasterizer", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets&) { b.EventWriteEop(Ptr(Low), EopInt, 2, 7); }, 1},
    {"EOS fence into the host heap", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEos(t.host_heap, 2, 7); }, 0},
    {"EOS GDS store into the host heap", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEos(t.host_heap, 1, 1u << 16); }, 0},
    {"ZPASS dump into the host heap", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWrite(57, 1, t.host_heap); }, 0},
    {"ZPASS dump whose earlier slot lies before the mapping", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets& t) { b.EventWrite(57, 1, t.guest); }, 0},
    {"MEM_SEMAPHORE signal into the host heap", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.MemSemaphore(t.host_heap, true, true); }, 0},
    {"MEM_SEMAPHORE wait on the host heap", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.MemSemaphore(t.host_heap, false, false); }, 0},
    {"WAIT_REG_MEM on an unmapped word", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.WaitRegMem(3, true, Above40, 1, 0xFF); }, 0},
    {"COND_EXEC flag outside guest memory", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.CondExec(t.host_heap, 0); }, 0},
    {"INDIRECT_BUFFER across the end of the mapping", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.IndirectBuffer(t.guest_end - 8, 4); }, 0},
    {"INDIRECT_BUFFER at a low address", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.IndirectBuffer(Ptr(Low), 0xFFFFF); }, 0},
    {"DRAW_INDIRECT arguments outside guest memory", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets&) {
         // Setting the base to an unmapped address is not refused by itself. The one refusal comes
         // from the draw that reads its arguments through that base.
         b.SetBase(1, Above40).Packet(DrawIndirect, {0, 0, 0, 0});
     }, 0},
    {"DRAW_INDEX_INDIRECT_MULTI arguments running off the mapping", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets& t) {
         // Four records with a stride of 32 bytes start 64 bytes before the end. The first two fit
         // and the third begins right behind the mapping, so the check has to cover the whole
         // array and not just its first record.
         b.SetBase(1, reinterpret_cast<u64>(t.guest_end) - 64)
             .Packet(DrawIndexIndirectMulti, {0, 0, 0, 4, 32, 0});
     }, 0},
    {"DRAW_INDEX_INDIRECT_COUNT_MULTI count outside guest memory", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets& t) {
         // The argument base is valid guest memory here, which leaves the address of the draw
         // count as the only reason to refuse the packet.
         const u64 count = reinterpret_cast<u64>(t.host_heap);
         b.SetBase(1, reinterpret_cast<u64>(t.guest))
             .Packet(DrawIndexIndirectCountMulti,
                     {0, 0, 0, 1u << 30, 1, Pm4Builder::Lo(count), Pm4Builder::Hi(count), 20, 0});
     }, 0},
    {"DISPATCH_INDIRECT arguments outside guest memory", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets&) {
         // The base and the direct dispatch of zero groups must both be accepted, or the refusal
         // count would rise by more than one.
         b.SetBase(1, Low).DispatchDirect(0, 0, 0, 1).Packet(DispatchIndirect, {0, 1});
     }, 0},
    {"DUMP_CONST_RAM into the host heap", Ring::Constant, false,
     [](Pm4Builder& b, const Targets& t) {
         const u64 a = reinterpret_cast<u64>(t.host_heap);
         b.Packet(DumpConstRam, {0, 2, Pm4Builder::Lo(a), Pm4Builder::Hi(a)});
     }, 0},
    {"INDIRECT_BUFFER_CONST at an unmapped range", Ring::Constant, false,
     [](Pm4Builder& b, const Targets&) { b.IndirectBufferConst(Ptr(Above40), 16); }, 0},
    {"compute WRITE_DATA into the host heap", Ring::Compute, false,
     [](Pm4Builder& b, const Targets& t) { b.WriteData(t.host_heap, {1}); }, 0},
    {"compute RELEASE_MEM into the host heap keeps its interrupt", Ring::Compute, false,
     [](Pm4Builder& b, const Targets& t) { b.ReleaseMem(t.host_heap, 2, 1, 7); }, 1},
    {"compute MEM_SEMAPHORE wait on a low address", Ring::Compute, false,
     [](Pm4Builder& b, const Targets&) { b.MemSemaphore(Ptr(Low), false, false); }, 0},
    {"compute WAIT_REG_MEM on the host stack", Ring::Compute, false,
     [](Pm4Builder& b, const Targets& t) {
         // The stack word holds Sentinel, whose low byte is 0xA5 and not the awaited 1. If the
         // address were accepted, the wait would stay unsatisfied and the queue would not become
         // idle.
         b.WaitRegMem(3, true, reinterpret_cast<u64>(t.host_stack), 1, 0xFF);
     }, 0},
    {"compute INDIRECT_BUFFER at a non-canonical address", Ring::Compute, false,
     [](Pm4Builder& b, const Targets&) { b.IndirectBuffer(Ptr(NonCanonical), 4); }, 0},
    {"compute DISPATCH_INDIRECT outside guest memory", Ring::Compute, true,
     [](Pm4Builder& b, const Targets&) {
         // The compute form carries the full argument address in the packet, so unlike the
         // graphics case no base is set first.
         b.DispatchDirect(0, 0, 0, 1).DispatchIndirectMec(Above40, 1);
     }, 0},

    // Fields the command processor cannot honour.
    {"WRITE_DATA to a register", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.WriteData(t.guest + 0x80, {1}, 0); }, 0},
    {"WRITE_DATA of one address", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) {
         const u64 a = reinterpret_cast<u64>(t.guest + 0x80);
         // Written out by hand to set bit 16, the one-address mode. The destination is valid guest
         // memory, so that bit is the only ground for dropping the packet.
         b.Packet(WriteData, {(5u << 8) | (1u << 16), Pm4Builder::Lo(a), Pm4Builder::Hi(a), 1});
     }, 0},
    {"EOS GDS store of two words", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEos(t.guest + 0x80, 1, 2u << 16); }, 0},
    {"EOS with an unknown command", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEos(t.guest + 0x80, 3, 1); }, 0},
    {"EOP with an unknown data select", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEop(t.guest + 0x80, EopInt, 6, 1); }, 0},
    {"EOP with the reserved interrupt select", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEop(t.guest + 0x80, 3, 1, 1); }, 0},
    {"EOP raising only an interrupt yet writing data", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.EventWriteEop(t.guest + 0x80, 1, 1, 1); }, 0},
    {"type-0 packet", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.Raw(0x00012000).Raw(1).Raw(2); }, 0},
    {"type-1 packet", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.Raw(0x40000000).Raw(1); }, 0},
    {"unknown opcode", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets&) { b.Packet(static_cast<PM4ItOpcode>(0x99), {1, 2}); }, 0},
    {"SET_BASE of another base", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) { b.SetBase(2, reinterpret_cast<u64>(t.guest)); }, 0},
    {"WAIT_REG_MEM with the reserved function", Ring::Graphics, false,
     [](Pm4Builder& b, const Targets& t) {
         // Address, reference and mask are all harmless; function code 7 alone makes the packet
         // invalid.
         b.WaitRegMem(7, true, reinterpret_cast<u64>(t.guest), 0, 0);
     }, 0},
    {"DMA_DATA to a register", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets& t) {
         const u64 a = reinterpret_cast<u64>(t.guest);
         // Bit 27, next to the byte count of 4, marks the destination as a register. Without it
         // this would be an ordinary four-byte store to guest memory.
         b.Packet(DmaData, {2u << 29, 0, 0, Pm4Builder::Lo(a), Pm4Builder::Hi(a), 4 | (1u << 27)});
     }, 0},
    {"DMA_DATA from GDS to GDS", Ring::Graphics, true,
     [](Pm4Builder& b, const Targets&) { b.DmaData(1, 1, 0, 0, 4); }, 0},
    {"constant-engine packet of type 0", Ring::Constant, false,
     [](Pm4Builder& b, const Targets&) { b.Raw(0x00012000).Raw(1).Raw(2); }, 0},
    {"constant-engine unknown opcode", Ring::Constant, false,
     [](Pm4Builder& b, const Targets&) { b.Packet(WriteData, {0, 0, 0}); }, 0},
    {"compute type-0 packet", Ring::Compute, false,
     [](Pm4Builder& b, const Targets&) { b.Raw(0x00012000).Raw(1).Raw(2); }, 0},
    {"compute unknown opcode", Ring::Compute, false,
     [](Pm4Builder& b, const Targets&) { b.Packet(static_cast<PM4ItOpcode>(0x99), {1}); }, 0},
    {"compute RELEASE_MEM without data", Ring::Compute, false,
     [](Pm4Builder& b, const Targets& t) { b.ReleaseMem(t.guest + 0x80, 2, 0, 1); }, 0},
    {"compute RELEASE_MEM with interrupt select 1", Ring::Compute, false,
     [](Pm4Builder& b, const Targets& t) { b.ReleaseMem(t.guest + 0x80, 1, 1, 1); }, 0},
    {"compute WAIT_REG_MEM in the prefetch parser", Ring::Compute, false,
     [](Pm4Builder& b, const Targets& t) {
         // Bit 8 selects the prefetch parser. The condition itself would hold at once, since mask
         // and reference are 0, so the refusal counter is what tells a dropped wait from an
         // honoured one.
         b.Packet(WaitRegMem, {3 | (1u << 4) | (1u << 8), Pm4Builder::Lo(reinterpret_cast<u64>(t.guest)),
                               Pm4Builder::Hi(reinterpret_cast<u64>(t.guest)), 0, 0, 10});
     }, 0},
};

// Adds a count of interrupt 0 to the command processor fixture, and keeps one compute queue mapped
// across the cases of a test.
class GuestAddressTest : public CommandProcessorTest {
protected:
    void SetUp() override {
        CommandProcessorTest::SetUp();
        // These interrupts are counted apart from eop_irqs, and RunTable compares the sum of both,
        // so a case states only how many it raises and not on which line.
        Common::Singleton<Platform::IrqController>::Instance()->Register(
            static_cast<Platform::InterruptId>(0), [this](auto) { ++release_irqs; }, this);
    }
    void TearDown() override {
        CommandProcessorTest::TearDown();
        // The controller is a singleton that outlives the fixture, and the handler captures this.
        // Leaving it registered would let a later test's interrupt call into a destroyed object.
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(
            static_cast<Platform::InterruptId>(0), this);
    }

    // Walks the bad packets of `c` on its ring, then a WRITE_DATA of `marker` to the guest.
    void Walk(const Case& c, const Targets& t, u32 marker) {
        Pm4Builder bad;
        c.build(bad, t);
        Pm4Builder good;
        good.WriteData(mem.At(Marker), {marker});
        // The streams live in guest memory, as the game's do.
        const auto place = [&](size_t offset, std::span<const u32> words) {
            std::memcpy(mem.At<u8>(offset), words.data(), words.size_bytes());
            // The returned span refers to the copy in guest memory, not to the builder's vector.
            // Each ring has its own offset, far from the words that RunTable checks.
            return std::span<const u32>{mem.At<const u32>(offset), words.size()};
        };
        switch (c.ring) {
        case Ring::Graphics: {
            // Both packets share one stream, so the marker is written only if the walk steps over
            // the bad packet by its right length and finds the next header.
            bad.Words().insert(bad.Words().end(), good.Span().begin(), good.Span().end());
            Run(place(0x10000, bad.Span()));
            break;
        }
        case Ring::Constant:
            // Here the bad packet goes into the constant stream and the good one into the draw
            // stream, so the marker shows that a refusal in one does not stop the other.
            Run(place(0x10000, good.Span()), place(0x20000, bad.Span()));
            break;
        case Ring::Compute: {
            // The queue is mapped by the first compute case and reused by the later ones, together
            // with the generation that each submission has to name.
            if (!compute_qid) {
                compute_qid = cp->MapAsc(mem.Address(0x80000), mem.At(0x100), 1 << 16, 0);
                // A failed ASSERT leaves only Walk; RunTable goes on and then reports the missing
                // marker as well.
                ASSERT_TRUE(compute_qid.has_value());
                generation = cp->DescribeAsc(*compute_qid)->generation;
            }
            bad.Words().insert(bad.Words().end(), good.Span().begin(), good.Span().end());
            ASSERT_TRUE(cp->SubmitAsc(*compute_qid, place(0x30000, bad.Span()), generation));
            // This path submits directly instead of through Run, so the fixture's submission count
            // is raised by hand before waiting. The wait has to finish before RunTable reads
            // memory and counters.
            ++submitted;
            ASSERT_TRUE(WaitIdle());
            break;
        }
        }
    }

    // Walks every case of the table and checks what each left behind.
    void RunTable();

    std::optional<u32> compute_qid;
    u64 generation{};
    std::atomic<u32> release_irqs{};
};

void GuestAddressTest::RunTable() {
    std::vector<u32> heap(64, Sentinel);
    // Same length as the heap buffer, so one loop can check both.
    std::array<u32, 64> stack;
    stack.fill(Sentinel);
    const Targets targets{heap.data(), stack.data(), mem.At<u8>(0) + MemSize, mem.At<u8>(0)};
    u32 marker = 0;
    // The cases without a rasterizer run first: a command processor keeps its rasterizer.
    std::vector<const Case*> order;
    for (const bool with_rasterizer : {false, true}) {
        for (const Case& c : Cases) {
            if (c.rasterizer == with_rasterizer) {
                order.push_back(&c);
            }
        }
    }
    for (const Case* pc : order) {
        const Case& c = *pc;
        SCOPED_TRACE(c.name);
        if (c.rasterizer && !raster) {
            AttachRasterizer();
            // Every dump then also writes the slot before its address.
            std::scoped_lock lock{Vulkan::Recording().mutex};
            // This setting makes the ZPASS dump at the first guest byte a bad one: its own address
            // is mapped but the slot before it is not. The lock ends with this block, before the
            // walk starts.
            Vulkan::Recording().occlusion = Vulkan::OcclusionDumpResult::EmulatedWithBegin;
        }
        // Counters run on through the whole table, so each case is judged by the difference from
        // the values taken here.
        const u64 refused = cp->refused_packets.load();
        const u32 irqs = eop_irqs.load() + release_irqs.load();
        // Clears the 16 words that the malformed packets aim at, so a stray write by one case is
        // not reported again by the next.
        std::memset(mem.At<u8>(0x80), 0, 0x40);
        // The marker is raised before use, giving 1 for the first case and a new value for each
        // later one; a word left by an earlier case cannot pass as this one's.
        Walk(c, targets, ++marker);
        EXPECT_EQ(mem.Load32(Marker), marker) << "the packet after the bad one ran";
        // Exactly one more: a higher count would mean that a preparing packet or the good packet
        // was refused too, or that the bad one was counted twice.
        EXPECT_EQ(cp->refused_packets.load(), refused + 1);
        EXPECT_EQ(eop_irqs.load() + release_irqs.load(), irqs + c.interrupts);
        for (size_t i = 0; i < heap.size(); ++i) {
            // ASSERT ends the table at the first changed word, because all later cases share these
            // buffers and would fail for the same reason.
            ASSERT_EQ(heap[i], Sentinel) << "host heap word " << i;
            ASSERT_EQ(stack[i], Sentinel) << "host stack word " << i;
        }
        // A malformed packet aimed at the guest wrote nothing there either.
        ASSERT_EQ(mem.Load64(0), 0u);
        for (size_t i = 0x80; i < 0xC0; i += 4) {
            ASSERT_EQ(mem.Load32(i), 0u) << "guest word " << i;
        }
        // No rasterizer work came from a dropped packet.
        EXPECT_TRUE(Vulkan::Recording().Calls("DrawIndirect").empty());
        // The recording is not reset between cases; it need not be, as no case in the table may
        // produce one of these calls.
        EXPECT_TRUE(Vulkan::Recording().Calls("DispatchIndirect").empty());
        EXPECT_TRUE(Vulkan::Recording().Calls("CopyBuffer").empty());
        EXPECT_TRUE(Vulkan::Recording().Calls("FillBuffer").empty());
    }
}

// The address check's memo of the last mapping found gives the same answers as asking the memory
// bridge every time.
TEST_F(GuestAddressTest, EachBadPacketIsDroppedCountedAndTheWalkGoesOn) {
    RunTable();
    // Proves that this run did take the memo path, so that it and the next test really cover
    // different ways of checking an address.
    EXPECT_GT(cp->guest_range_memo_hits.load(), 0u);
}

TEST_F(GuestAddressTest, WithoutTheAddressMemoTheSameHolds) {
    // The switch is sent as a command before the table runs; the zero hit count at the end
    // confirms that the memo stayed unused throughout.
    cp->SendCommand<true>([this] { cp->guest_range_memo = false; });
    RunTable();
    EXPECT_EQ(cp->guest_range_memo_hits.load(), 0u);
}

TEST_F(GuestAddressTest, ConstantEnginePacketsAreCountedLikeDrawEnginePackets) {
    Pm4Builder ce;
    ce.Packet(WriteConstRam, {0x100, 7}).Packet(IncrementCeCounter, {0}).Nop({0});
    Pm4Builder de;
    de.Nop({0});
    const u64 before = cp->processed_packets.load();
    Run(de.Span(), ce.Span());
    // Three packets on the constant engine (the RAM write, the counter increment and the Nop) plus
    // one Nop on the draw engine make four.
    EXPECT_EQ(cp->processed_packets.load(), before + 4);
}

} // namespace
} // namespace AmdGpu::Test
