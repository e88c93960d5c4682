// Seeded mutations of valid command streams walked by the graphics ring, the constant engine and
// a compute ring, with AddressSanitizer and UndefinedBehaviorSanitizer watching: every input must
// end in a clean walk or a clean refusal (an assertion, which throws on the command-processor
// thread here and abandons the walk). Streams live in exactly sized heap buffers, so a walker
// that reads one word past its buffer is caught.
//
// Mutations keep to the packet structure (count fields at their extremes, type bits, truncation):
// a walker that steps wrongly then reads payload words as headers. Payload words are chosen so
// that, read as headers, they are fillers or refused types, and never a handled packet whose
// address words would be arbitrary. A further mutation aims a packet's address at memory that is
// not the guest's (low, non-canonical, above 2^40, wrapping, across the end of the mapping, and
// canaries in this process's own heap and stack); no canary may change.
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "common/assert.h"
#include "tests/fuzz/fuzz_budget.h"
#include "tests/video_core/amdgpu/cp_fixture.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using enum PM4ItOpcode;

constexpr u32 Filler = 0x80000000; // a type-2 header
constexpr u32 Sem = 0x400, Flag = 0x500, Poll = 0x300, Nested = 0x10000;

constexpr u32 Canary = 0x5A5A5A5A;

// Where a packet keeps an address: its low word, and the bits of the next word that hold the rest
// (the other bits are the packet's own fields and stay as they are).
struct AddressSite {
    size_t lo;
    u32 hi_mask;
    bool polls{}; // a wait that polls the word: aimed at a guest word it could wait for ever
};

struct Stream {
    std::vector<u32> words;
    std::vector<size_t> headers;
    std::vector<AddressSite> addresses;
};

// Notes the address of the packet added last, `offset` words behind its header.
void Site(std::vector<AddressSite>& sites, const std::vector<size_t>& headers, size_t offset,
          u32 hi_mask, bool polls = false) {
    sites.push_back({headers.back() + offset, hi_mask, polls});
}

// Appends one packet through `emit`, noting where its header is.
template <typename Emit>
void Add(Pm4Builder& b, std::vector<size_t>& headers, Emit&& emit) {
    headers.push_back(b.Position());
    emit();
}

class Pm4WalkFuzz : public CommandProcessorTest {
protected:
    void SetUp() override {
        CommandProcessorTest::SetUp();
        // Failed assertions on the command-processor thread throw and abandon the walk.
        cp->SendCommand<true>([] { kel::assert_throws = true; });
    }

    // Guest words the streams poll, reset before every input so no wait blocks.
    void ResetGuest() {
        std::memset(mem.At<u8>(0), 0, 0x10000);
        mem.Store64(Sem, u64{1} << 40);
        mem.Store64(Sem + 8, 0);
        mem.Store32(Flag, 1);
        mem.Store32(Poll, 5);
    }

    Stream Graphics() {
        Pm4Builder nested;
        nested.WriteData(mem.At(0x180), {Filler}).SetContextReg(0x20, {Filler});
        std::memcpy(mem.At(Nested), nested.Span().data(), nested.Span().size_bytes());
        Pm4Builder b;
        std::vector<size_t> h;
        std::vector<AddressSite> a;
        Add(b, h, [&] { b.WriteData(mem.At(0x100), {Filler, Filler, Filler}); });
        Site(a, h, 2, ~0u);
        Add(b, h, [&] { b.SetContextReg(0x10, {Filler, Filler}); });
        Add(b, h, [&] { b.SetShReg(0x8, {Filler}); });
        Add(b, h, [&] { b.SetConfigReg(0x4, {Filler}); });
        Add(b, h, [&] { b.SetUconfigReg(0x4, {Filler}); });
        Add(b, h, [&] { b.DrawIndexAuto(3); });
        Add(b, h, [&] { b.DrawIndex2(3, mem.Address(0x2000), 3); });
        Add(b, h, [&] { b.DrawIndexOffset2(3, 0, 3); });
        Add(b, h, [&] { b.EventWriteEop(mem.At(0x200), 0, 1, 0x1234); });
        Site(a, h, 2, 0xFFFF);
        Add(b, h, [&] { b.EventWriteEos(mem.At(0x210), 2, 0x55); });
        Site(a, h, 2, 0xFFFF);
        Add(b, h, [&] { b.EventWrite(57, 1, mem.At(0x600)); });
        Site(a, h, 2, ~0u);
        Add(b, h, [&] { b.EventWrite(31, 0); });
        Add(b, h, [&] { b.WaitRegMem(3, true, mem.Address(Poll), 5, 0xFF); });
        Site(a, h, 2, ~0u, true);
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem), false, false); });
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem + 8), true, false); });
        Site(a, h, 1, 0xFF);
        Add(b, h, [&] { b.CondExec(mem.At(Flag), 1); });
        Site(a, h, 1, 0xFFFF);
        Add(b, h, [&] { b.Type2(); });
        Add(b, h, [&] { b.IndirectBuffer(mem.At(Nested), static_cast<u32>(nested.Span().size())); });
        Site(a, h, 1, 0xFFFF);
        Add(b, h, [&] { b.SetBase(1, mem.Address(0x3000)); });
        Site(a, h, 2, 0xFFFF);
        Add(b, h, [&] { b.Packet(DrawIndirect, {0, 0, 0, 0}); });
        Add(b, h, [&] { b.DispatchDirect(1, 1, 1, 1); });
        Add(b, h, [&] { b.Packet(IndexType, {1}); });
        Add(b, h, [&] { b.Packet(IndexBase, {0x100, 0}); });
        Add(b, h, [&] { b.Packet(NumInstances, {1}); });
        Add(b, h, [&] { b.Packet(IndexBufferSize, {3}); });
        Add(b, h, [&] { b.Packet(ClearState, {0}); });
        Add(b, h, [&] { b.Packet(ContextControl, {0, 0}); });
        Add(b, h, [&] { b.Packet(IncrementDeCounter, {0}); });
        Add(b, h, [&] { b.Nop({Filler, Filler}); });
        Add(b, h, [&] { b.DmaData(2, 0, 7, mem.Address(0x700), 16); });
        Site(a, h, 4, ~0u);
        return {b.Words(), h, a};
    }

    Stream Constant() {
        Pm4Builder nested;
        nested.Packet(WriteConstRam, {0x40, Filler});
        std::memcpy(mem.At(Nested + 0x800), nested.Span().data(), nested.Span().size_bytes());
        Pm4Builder b;
        std::vector<size_t> h;
        std::vector<AddressSite> a;
        Add(b, h, [&] { b.Packet(WriteConstRam, {0x10, Filler, Filler}); });
        Add(b, h, [&] {
            b.Packet(DumpConstRam, {0x10, 2, Pm4Builder::Lo(mem.Address(0x800)),
                                    Pm4Builder::Hi(mem.Address(0x800))});
        });
        Site(a, h, 3, ~0u);
        Add(b, h, [&] {
            b.IndirectBufferConst(mem.At(Nested + 0x800), static_cast<u32>(nested.Span().size()));
        });
        Site(a, h, 1, 0xFFFF);
        Add(b, h, [&] { b.Packet(IncrementCeCounter, {0}); });
        Add(b, h, [&] { b.Nop({Filler}); });
        return {b.Words(), h, a};
    }

    Stream Compute() {
        Pm4Builder nested;
        nested.WriteData(mem.At(0x980), {Filler}).SetShReg(0x240, {Filler});
        std::memcpy(mem.At(Nested + 0x1000), nested.Span().data(), nested.Span().size_bytes());
        Pm4Builder b;
        std::vector<size_t> h;
        std::vector<AddressSite> a;
        Add(b, h, [&] { b.WriteData(mem.At(0x900), {Filler, Filler}); });
        Site(a, h, 2, ~0u);
        Add(b, h, [&] { b.ReleaseMem(mem.At(0x910), 0, 1, 0x77); });
        Site(a, h, 3, ~0u);
        Add(b, h, [&] { b.DispatchDirect(1, 1, 1, 1); });
        Add(b, h, [&] { b.DispatchIndirectMec(mem.Address(0x920), 1); });
        Site(a, h, 1, 0xFFFF);
        Add(b, h, [&] { b.WaitRegMem(3, true, mem.Address(Poll), 5, 0xFF); });
        Site(a, h, 2, ~0u, true);
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem), false, false); });
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem + 8), true, true); });
        Site(a, h, 1, 0xFF);
        Add(b, h, [&] {
            b.IndirectBuffer(mem.At(Nested + 0x1000), static_cast<u32>(nested.Span().size()));
        });
        Site(a, h, 1, 0xFFFF);
        Add(b, h, [&] { b.SetShReg(0x240, {Filler, Filler}); });
        Add(b, h, [&] { b.SetQueueReg(1, 0x10, {Filler}); });
        Add(b, h, [&] { b.Packet(AcquireMem, {0, 0}); });
        Add(b, h, [&] { b.EventWrite(7, 4); });
        Add(b, h, [&] { b.Nop({Filler}); });
        return {b.Words(), h, a};
    }

    // One to three mutations of `stream`; address mutations pick from `bad`, whose last entry lies
    // partly in guest memory and is not offered to waits.
    static std::vector<u32> Mutate(FuzzBudget& fuzz, const Stream& stream,
                                   const std::vector<u64>& bad) {
        std::vector<u32> words = stream.words;
        const u64 steps = 1 + fuzz.Below(3);
        for (u64 step = 0; step < steps; ++step) {
            const size_t at = fuzz.Pick(stream.headers);
            if (at >= words.size()) {
                continue;
            }
            u32& header = words[at];
            switch (fuzz.Below(5)) {
            case 0: {
                static constexpr u32 extremes[] = {0, 1, 2, 3, 0x3FFE, 0x3FFF};
                const u32 count = fuzz.Below(2) ? extremes[fuzz.Below(std::size(extremes))]
                                                : static_cast<u32>(fuzz.Below(0x4000));
                header = (header & ~(0x3FFFu << 16)) | (count << 16);
                break;
            }
            case 1:
                header ^= 1u << (16 + fuzz.Below(14));
                break;
            case 2:
                header ^= 1u << (30 + fuzz.Below(2));
                break;
            case 3: {
                if (stream.addresses.empty()) {
                    break;
                }
                const AddressSite site = fuzz.Pick(stream.addresses);
                if (site.lo + 1 >= words.size()) {
                    break;
                }
                const u64 address = bad[fuzz.Below(bad.size() - (site.polls ? 1 : 0))];
                words[site.lo] = Pm4Builder::Lo(address);
                words[site.lo + 1] =
                    (words[site.lo + 1] & ~site.hi_mask) | (Pm4Builder::Hi(address) & site.hi_mask);
                break;
            }
            default:
                words.resize(fuzz.Below(words.size() + 1));
                break;
            }
        }
        return words;
    }

    // Runs inputs until the budget is spent; every one must finish.
    template <typename Submit>
    void Fuzz(const Stream& stream, Submit&& submit) {
        std::vector<u32> heap_canary(256, Canary);
        std::array<u32, 256> stack_canary;
        stack_canary.fill(Canary);
        const std::vector<u64> bad{
            0x10,
            0x0000'8000'0000'1000, // non-canonical in every field width above 47 bits
            (u64{1} << 40) + 0x1000,
            ~u64{3}, // a range that wraps
            reinterpret_cast<u64>(heap_canary.data()) + 0x100,
            reinterpret_cast<u64>(stack_canary.data()) + 0x100,
            mem.Address((1 << 20) - 2), // runs across the end of the mapping
        };
        FuzzBudget fuzz;
        while (fuzz.Next()) {
            ResetGuest();
            // Exactly sized, so a read past the end is a sanitizer report.
            const std::vector<u32> words = Mutate(fuzz, stream, bad);
            submit(words);
            ASSERT_TRUE(WaitIdle()) << "input of seed " << fuzz.seed << " never finished";
            for (size_t i = 0; i < heap_canary.size(); ++i) {
                ASSERT_EQ(heap_canary[i], Canary) << "heap word " << i << ", seed " << fuzz.seed;
                ASSERT_EQ(stack_canary[i], Canary) << "stack word " << i << ", seed " << fuzz.seed;
            }
        }
        RecordProperty("inputs", static_cast<int>(fuzz.inputs));
    }
};

TEST_F(Pm4WalkFuzz, GraphicsRing) {
    Fuzz(Graphics(), [&](const std::vector<u32>& words) { Submit(words); });
}

TEST_F(Pm4WalkFuzz, ConstantEngine) {
    Pm4Builder dcb;
    dcb.Nop({Filler}).Packet(WaitOnCeCounter, {0}).WriteData(mem.At(0xA00), {Filler});
    const std::vector<u32> draw = dcb.Words();
    Fuzz(Constant(), [&](const std::vector<u32>& words) { Submit(draw, words); });
}

TEST_F(Pm4WalkFuzz, ComputeRing) {
    // Each input on a ring of its own: a packet cut at the end of one would otherwise be completed
    // from the next input's words, which a game never writes there.
    std::optional<u32> previous;
    Fuzz(Compute(), [&](const std::vector<u32>& words) {
        if (previous) {
            const auto generation = cp->BeginUnmapAsc(*previous);
            ASSERT_TRUE(generation && cp->WaitAscDrained(*previous, *generation) &&
                        cp->FinishUnmapAsc(*previous, *generation));
        }
        const auto qid = cp->MapAsc(mem.Address(0x80000), mem.At(0xF000), 1 << 16, 0);
        ASSERT_TRUE(qid.has_value());
        previous = qid;
        ASSERT_TRUE(cp->SubmitAsc(*qid, words, cp->DescribeAsc(*qid)->generation));
        ++submitted;
    });
}

} // namespace
} // namespace AmdGpu::Test
