// Seeded mutations of valid command streams walked by the graphics ring, the constant engine and
// a compute ring, with AddressSanitizer and UndefinedBehaviorSanitizer watching: every input must
// end in a clean walk or a clean refusal (an assertion, which throws on the command-processor
// thread here and abandons the walk). Streams live in exactly sized heap buffers, so a walker
// that reads one word past its buffer is caught.
//
// Mutations keep to the packet structure (count fields at their extremes, type bits, truncation):
// a walker that steps wrongly then reads payload words as headers. Payload words are chosen so
// that, read as headers, they are fillers or refused types, and never a handled packet whose
// address words would be arbitrary.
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

struct Stream {
    std::vector<u32> words;
    std::vector<size_t> headers;
};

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
        Add(b, h, [&] { b.WriteData(mem.At(0x100), {Filler, Filler, Filler}); });
        Add(b, h, [&] { b.SetContextReg(0x10, {Filler, Filler}); });
        Add(b, h, [&] { b.SetShReg(0x8, {Filler}); });
        Add(b, h, [&] { b.SetConfigReg(0x4, {Filler}); });
        Add(b, h, [&] { b.SetUconfigReg(0x4, {Filler}); });
        Add(b, h, [&] { b.DrawIndexAuto(3); });
        Add(b, h, [&] { b.DrawIndex2(3, mem.Address(0x2000), 3); });
        Add(b, h, [&] { b.DrawIndexOffset2(3, 0, 3); });
        Add(b, h, [&] { b.EventWriteEop(mem.At(0x200), 0, 1, 0x1234); });
        Add(b, h, [&] { b.EventWriteEos(mem.At(0x210), 2, 0x55); });
        Add(b, h, [&] { b.EventWrite(57, 1, mem.At(0x600)); });
        Add(b, h, [&] { b.EventWrite(31, 0); });
        Add(b, h, [&] { b.WaitRegMem(3, true, mem.Address(Poll), 5, 0xFF); });
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem), false, false); });
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem + 8), true, false); });
        Add(b, h, [&] { b.CondExec(mem.At(Flag), 1); });
        Add(b, h, [&] { b.Type2(); });
        Add(b, h, [&] { b.IndirectBuffer(mem.At(Nested), static_cast<u32>(nested.Span().size())); });
        Add(b, h, [&] { b.SetBase(1, mem.Address(0x3000)); });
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
        return {b.Words(), h};
    }

    Stream Constant() {
        Pm4Builder nested;
        nested.Packet(WriteConstRam, {0x40, Filler});
        std::memcpy(mem.At(Nested + 0x800), nested.Span().data(), nested.Span().size_bytes());
        Pm4Builder b;
        std::vector<size_t> h;
        Add(b, h, [&] { b.Packet(WriteConstRam, {0x10, Filler, Filler}); });
        Add(b, h, [&] { b.Packet(DumpConstRam, {0x10, 2, static_cast<u32>(mem.Address(0x800)), 0}); });
        Add(b, h, [&] {
            b.IndirectBufferConst(mem.At(Nested + 0x800), static_cast<u32>(nested.Span().size()));
        });
        Add(b, h, [&] { b.Packet(IncrementCeCounter, {0}); });
        Add(b, h, [&] { b.Nop({Filler}); });
        return {b.Words(), h};
    }

    Stream Compute() {
        Pm4Builder nested;
        nested.WriteData(mem.At(0x980), {Filler}).SetShReg(0x240, {Filler});
        std::memcpy(mem.At(Nested + 0x1000), nested.Span().data(), nested.Span().size_bytes());
        Pm4Builder b;
        std::vector<size_t> h;
        Add(b, h, [&] { b.WriteData(mem.At(0x900), {Filler, Filler}); });
        Add(b, h, [&] { b.ReleaseMem(mem.At(0x910), 0, 1, 0x77); });
        Add(b, h, [&] { b.DispatchDirect(1, 1, 1, 1); });
        Add(b, h, [&] { b.DispatchIndirectMec(mem.Address(0x920), 1); });
        Add(b, h, [&] { b.WaitRegMem(3, true, mem.Address(Poll), 5, 0xFF); });
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem), false, false); });
        Add(b, h, [&] { b.MemSemaphore(mem.At(Sem + 8), true, true); });
        Add(b, h, [&] {
            b.IndirectBuffer(mem.At(Nested + 0x1000), static_cast<u32>(nested.Span().size()));
        });
        Add(b, h, [&] { b.SetShReg(0x240, {Filler, Filler}); });
        Add(b, h, [&] { b.SetQueueReg(1, 0x10, {Filler}); });
        Add(b, h, [&] { b.Packet(AcquireMem, {0, 0}); });
        Add(b, h, [&] { b.EventWrite(7, 4); });
        Add(b, h, [&] { b.Nop({Filler}); });
        return {b.Words(), h};
    }

    // One to three structural mutations of `stream`.
    static std::vector<u32> Mutate(FuzzBudget& fuzz, const Stream& stream) {
        std::vector<u32> words = stream.words;
        const u64 steps = 1 + fuzz.Below(3);
        for (u64 step = 0; step < steps; ++step) {
            const size_t at = fuzz.Pick(stream.headers);
            if (at >= words.size()) {
                continue;
            }
            u32& header = words[at];
            switch (fuzz.Below(4)) {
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
        FuzzBudget fuzz;
        while (fuzz.Next()) {
            ResetGuest();
            // Exactly sized, so a read past the end is a sanitizer report.
            const std::vector<u32> words = Mutate(fuzz, stream);
            submit(words);
            ASSERT_TRUE(WaitIdle()) << "input of seed " << fuzz.seed << " never finished";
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
