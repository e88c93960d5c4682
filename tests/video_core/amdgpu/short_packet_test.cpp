#include <string>
#include <vector>

#include <sys/mman.h>

#include "tests/video_core/amdgpu/cp_fixture.h"

namespace AmdGpu::Test {
namespace {

using Pm4Test::Pm4Builder;
using enum PM4ItOpcode;

enum class Ring { Graphics, Compute, Constant };

// One packet kind and the length in dwords, header included, of its shortest well-formed packet;
// `first` is the word behind the header (the field that selects what the handler reads).
struct Kind {
    Ring ring;
    PM4ItOpcode opcode;
    u32 full;
    u32 first;
};

// Sampling an occlusion count: the one EVENT_WRITE that reads an address.
constexpr u32 ZpassSample = 57 | (1u << 8);

constexpr Kind Kinds[] = {
    {Ring::Graphics, SetConfigReg, 2, 0},       {Ring::Graphics, SetContextReg, 2, 0},
    {Ring::Graphics, SetUconfigReg, 2, 0},      {Ring::Graphics, SetShReg, 2, 0},
    {Ring::Graphics, SetBase, 4, 1},            {Ring::Graphics, IndexType, 2, 0},
    {Ring::Graphics, IndexBase, 3, 0},          {Ring::Graphics, IndexBufferSize, 2, 0},
    {Ring::Graphics, NumInstances, 2, 0},       {Ring::Graphics, CondExec, 4, 0},
    {Ring::Graphics, IndirectBuffer, 4, 0},     {Ring::Graphics, Rewind, 2, 0},
    {Ring::Graphics, DrawIndex2, 6, 0},         {Ring::Graphics, DrawIndexOffset2, 5, 0},
    {Ring::Graphics, DrawIndexAuto, 3, 0},      {Ring::Graphics, DrawIndirect, 5, 0},
    {Ring::Graphics, DrawIndexIndirect, 5, 0},  {Ring::Graphics, DrawIndirectMulti, 7, 0},
    {Ring::Graphics, DrawIndexIndirectMulti, 7, 0},
    {Ring::Graphics, DrawIndexIndirectCountMulti, 10, 0},
    {Ring::Graphics, DispatchDirect, 5, 0},     {Ring::Graphics, DispatchIndirect, 3, 0},
    {Ring::Graphics, EventWrite, 4, ZpassSample},
    {Ring::Graphics, EventWriteEop, 6, 0},      {Ring::Graphics, EventWriteEos, 5, 2u << 29},
    {Ring::Graphics, WriteData, 4, 5u << 8},    {Ring::Graphics, CopyData, 6, 0},
    {Ring::Graphics, DmaData, 7, 0},            {Ring::Graphics, MemSemaphore, 3, 0},
    {Ring::Graphics, WaitRegMem, 7, 1u << 4},   {Ring::Graphics, StrmoutBufferUpdate, 6, 0},
    {Ring::Graphics, Nop, 2, 0},
    {Ring::Compute, DispatchDirect, 5, 0},      {Ring::Compute, DispatchIndirect, 4, 0},
    {Ring::Compute, WriteData, 4, 5u << 8},     {Ring::Compute, MemSemaphore, 3, 0},
    {Ring::Compute, WaitRegMem, 7, 1u << 4},    {Ring::Compute, IndirectBuffer, 4, 0},
    {Ring::Compute, ReleaseMem, 7, 0},          {Ring::Compute, DmaData, 7, 0},
    {Ring::Compute, Rewind, 2, 0},              {Ring::Compute, SetShReg, 2, 0},
    {Ring::Compute, SetQueueReg, 2, 0},
    {Ring::Constant, IndirectBufferConst, 4, 0}, {Ring::Constant, WriteConstRam, 2, 0},
    {Ring::Constant, DumpConstRam, 5, 0},
};

// Packets cut short of their record, each placed last in its buffer right in front of an
// unreadable page: a handler that reads its record anyway faults on that page. Every kind is
// walked with every length from one dword (a count field of 0x3FFF) to one short of its record,
// and once with the largest count field, which claims more words than the buffer holds.
class ShortPacketTest : public CommandProcessorTest {
protected:
    static constexpr size_t MemSize = 1 << 20;
    static constexpr size_t GuardSize = 4096;

    void SetUp() override {
        CommandProcessorTest::SetUp();
        ASSERT_EQ(mprotect(mem.At<u8>(MemSize - GuardSize), GuardSize, PROT_NONE), 0);
    }

    // Copies `words` so that they end at the unreadable page and returns them there.
    std::span<const u32> AtGuard(std::span<const u32> words) {
        const size_t offset = MemSize - GuardSize - words.size_bytes();
        std::memcpy(mem.At<u8>(offset), words.data(), words.size_bytes());
        return {mem.At<const u32>(offset), words.size()};
    }

    // The packet of `kind` with the raw count field `count_field` and `words` dwords actually
    // present.
    static std::vector<u32> Packet(const Kind& kind, u32 count_field, u32 words) {
        Pm4Builder b;
        b.RawType3(kind.opcode, count_field);
        for (u32 i = 1; i < words; ++i) {
            b.Raw(i == 1 ? kind.first : 0);
        }
        return b.Words();
    }

    // Walks `packet` on the kind's ring after a WRITE_DATA that stores `marker`, and checks that
    // the walk finished and wrote the marker.
    void Walk(const Kind& kind, std::span<const u32> packet, u32 marker) {
        Pm4Builder lead;
        lead.WriteData(mem.At(0x40), {marker});
        switch (kind.ring) {
        case Ring::Graphics: {
            lead.Words().insert(lead.Words().end(), packet.begin(), packet.end());
            Run(AtGuard(lead.Span()));
            break;
        }
        case Ring::Constant: {
            Run(lead.Span(), AtGuard(packet));
            break;
        }
        case Ring::Compute: {
            if (!compute_qid) {
                compute_qid = cp->MapAsc(mem.Address(0x80000), mem.At(0x100), 1 << 16, 0);
                ASSERT_TRUE(compute_qid.has_value());
                generation = cp->DescribeAsc(*compute_qid)->generation;
            }
            lead.Words().insert(lead.Words().end(), packet.begin(), packet.end());
            ASSERT_TRUE(cp->SubmitAsc(*compute_qid, AtGuard(lead.Span()), generation));
            ++submitted;
            ASSERT_TRUE(WaitIdle());
            break;
        }
        }
        EXPECT_EQ(mem.Load32(0x40), marker);
    }

    std::optional<u32> compute_qid;
    u64 generation{};
};

TEST_F(ShortPacketTest, PacketsShorterThanTheirRecordAreDroppedWithoutReadingPastThem) {
    u32 marker = 0;
    for (const Kind& kind : Kinds) {
        for (u32 words = 1; words < kind.full; ++words) {
            SCOPED_TRACE(testing::Message() << "ring " << static_cast<int>(kind.ring) << " opcode 0x"
                                            << std::hex << static_cast<u32>(kind.opcode) << std::dec
                                            << " with " << words << " dwords");
            // A count field of 0x3FFF makes a one-dword packet.
            const u32 count_field = words == 1 ? 0x3FFF : words - 2;
            const auto packet = Packet(kind, count_field, words);
            Walk(kind, packet, ++marker);
        }
        if (kind.ring != Ring::Compute) {
            // The largest count claims far more than the buffer holds: the walk ends there.
            // (A compute ring keeps such a packet for the next segment instead.)
            SCOPED_TRACE(testing::Message() << "largest count of opcode 0x" << std::hex
                                            << static_cast<u32>(kind.opcode));
            const auto packet = Packet(kind, 0x3FFE, kind.full - 1);
            Walk(kind, packet, ++marker);
        }
    }
    // Nothing was written through an address the short packets did not hold.
    EXPECT_EQ(mem.Load32(0), 0u);
}

TEST_F(ShortPacketTest, WriteDataWritesExactlyThePayloadItHolds) {
    // Three payload words behind the address; the word after the packet is not payload.
    Pm4Builder b;
    b.WriteData(mem.At(0x200), {7, 8, 9});
    const auto words = AtGuard(b.Span());
    Run(words);
    EXPECT_EQ(mem.Load32(0x200), 7u);
    EXPECT_EQ(mem.Load32(0x208), 9u);
    EXPECT_EQ(mem.Load32(0x20C), 0u);
}

} // namespace
} // namespace AmdGpu::Test
