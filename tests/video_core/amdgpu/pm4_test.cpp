/*
 * Checks how PM4 packets are decoded: header lengths, stepping through a stream, addresses and bit
 * fields of single records, wait conditions, clock conversion and the building of a register
 * write. Most tests assemble dwords with Pm4Builder and view them through At as a packet record.
 * Inputs often set bits outside the field under test, so a missing mask shows up as a wrong value.
 * Decoding errors that are fatal are turned into exceptions by a ThrowOnFatal in scope.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/tools/pm4/pm4_builder.h"
#include "core/tsc.h"
#include "tests/video_core/amdgpu/cp_fixture.h"
#include "tests/video_core/amdgpu/fatal_guard.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {
namespace {

using Pm4Test::Pm4Builder;

// Views the words from `index` on as a packet record, header included. The index counts dwords,
// not bytes, and is not checked; the result points into the builder's words, so the builder has to
// outlive it.
template <typename T>
const T* At(const Pm4Builder& b, size_t index = 0) {
    return reinterpret_cast<const T*>(b.Span().data() + index);
}

TEST(Pm4, HeaderLengths) {
    Pm4Builder b;
    // RawType3 adds a bare header with no body, which is why the three headers sit at words 0, 1
    // and 2.
    b.RawType3(PM4ItOpcode::Nop, 0x3FFF).RawType3(PM4ItOpcode::Nop, 2).Type2();
    const PM4Header wrap{b.Span()[0]};
    // The length is the count plus one, kept to 14 bits: 0x3FFF + 1 = 0x4000 wraps to 0, while a
    // count of 2 gives 3.
    EXPECT_EQ(wrap.type, 3u);
    EXPECT_EQ(wrap.type3.NumWords(), 0u); // a one-dword packet
    const PM4Header three{b.Span()[1]};
    EXPECT_EQ(three.type3.NumWords(), 3u);
    EXPECT_EQ(three.type3.opcode, PM4ItOpcode::Nop);
    EXPECT_EQ(PM4Header{b.Span()[2]}.type, 2u);
    const PM4Header type0{(0u << 30) | (0x3FFFu << 16) | 0x1234u};
    EXPECT_EQ(type0.type0.NumWords(), 0x4000u); // no masking for type 0
    EXPECT_EQ(type0.type0.base, 0x1234u);
    // The two names share one value, so a switch over opcodes can hold only one of them as a case.
    EXPECT_EQ(static_cast<u32>(PM4ItOpcode::CondIndirectBuffer),
              static_cast<u32>(PM4ItOpcode::IndirectBuffer));
    // Type 3 in the top two bits gives 0xC0000000, the count field holds 2 - 1 = 1 at bit 16, and
    // opcode 0x76 sits at bit 8.
    EXPECT_EQ(Pm4Builder::Type3Header(PM4ItOpcode::SetShReg, 2), 0xC0017600u);
}

TEST(Pm4, NextPacketStopsAtTheEnd) {
    const std::vector<u32> words(5, 0);
    const std::span<const u32> span{words};
    EXPECT_EQ(NextPacket(span, 2).size(), 3u);
    EXPECT_EQ(NextPacket(span, 2).data(), words.data() + 2);
    // An offset equal to the size is the normal end of a stream and gives an empty span; only an
    // offset beyond it is also reported.
    EXPECT_TRUE(NextPacket(span, 5).empty());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NextPacket(span, 6).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Packet dword count=6, remaining submission dwords=5"), std::string::npos)
        << err;
}

TEST(Pm4, RecordAddresses) {
    Pm4Builder b;
    b.Packet(PM4ItOpcode::SetBase, {1, 0x89ABCDEF, 0xFFFF1234});
    EXPECT_EQ(At<PM4CmdSetBase>(b)->Address(), 0x1234'89ABCDEFull); // high half of word 2 ignored

    Pm4Builder w;
    // The low two bits are not part of the address: 0x...217 becomes 0x...214.
    w.WaitRegMem(3, true, 0xFEDCBA98'76543217ull, 0, 0);
    EXPECT_EQ(At<PM4CmdWaitRegMem>(w)->Address(), 0xFEDCBA98'76543214ull); // all 32 high bits

    Pm4Builder e;
    e.Packet(PM4ItOpcode::EventWriteEop, {0, 0x1000, 0xABCD5678, 0, 0});
    EXPECT_EQ(At<PM4CmdEventWriteEop>(e)->Address(), 0x5678'00001000ull);
    Pm4Builder ib;
    // In the last dword 0x00100010, bit 20 is the chain flag and must not leak into the size,
    // which is 0x10.
    ib.Packet(PM4ItOpcode::IndirectBuffer, {0x2000, 0xFFFF4321, 0x00100010});
    EXPECT_EQ(At<PM4CmdIndirectBuffer>(ib)->Address(), 0x4321'00002000ull);
    EXPECT_EQ(At<PM4CmdIndirectBuffer>(ib)->ib_size, 0x10u);
    EXPECT_EQ(At<PM4CmdIndirectBuffer>(ib)->chain, 1u);
    Pm4Builder ce;
    // The second dword 0xF0FF1111 carries the command 0xF in its top four bits and the high
    // address 0x1111 in its low half; the bits between belong to neither.
    ce.Packet(PM4ItOpcode::CondExec, {0x3003, 0xF0FF1111, 0xFFFF0007});
    EXPECT_EQ(At<PM4CmdCondExec>(ce)->Address(), 0x1111'00003000ull);
    EXPECT_EQ(At<PM4CmdCondExec>(ce)->exec_count, 7u);
    EXPECT_EQ(At<PM4CmdCondExec>(ce)->command, 0xFu);
    Pm4Builder sem;
    // Here the low three bits are dropped, 0x4007 to 0x4000, and the select value comes from the
    // top of the second dword.
    sem.Packet(PM4ItOpcode::MemSemaphore, {0x4007, 0xE01234FF});
    EXPECT_EQ(At<PM4CmdMemSemaphore>(sem)->Address(), 0xFF'00004000ull); // 8 high bits
    EXPECT_EQ(At<PM4CmdMemSemaphore>(sem)->sem_sel, PM4CmdMemSemaphore::Select::WaitSemaphore);

    Pm4Builder dma;
    // A byte count of all ones is cut to 21 bits, 0x1FFFFF, and the excess must not spill into
    // flags such as das.
    dma.DmaData(2, 1, 0xAABBCCDD, 0x11'22334455ull, 0xFFFFFFFF);
    const auto* d = At<PM4DmaData>(dma);
    EXPECT_EQ(d->src_sel, DmaDataSrc::Data);
    EXPECT_EQ(d->dst_sel, DmaDataDst::Gds);
    EXPECT_EQ(d->data, 0xAABBCCDDu);
    EXPECT_EQ(d->DstAddress(), 0x11'22334455ull);
    EXPECT_EQ(d->NumBytes(), 0x1FFFFFu);
    EXPECT_EQ(d->das, 0u);

    // From here on a fatal error throws instead of ending the process, so the guard has to exist
    // before the failing calls.
    ThrowOnFatal guard;
    Pm4Builder bad;
    bad.Packet(PM4ItOpcode::SetBase, {2, 0, 0});
    EXPECT_THROW(At<PM4CmdSetBase>(bad)->Address(), std::runtime_error);
    Pm4Builder ev;
    ev.EventWrite(57, 0, reinterpret_cast<void*>(0x1000));
    EXPECT_THROW(At<PM4CmdEventWrite>(ev)->Address(), std::runtime_error);
}

TEST(Pm4, CountMultiRecordLayout) {
    Pm4Builder b;
    // The fourth body dword packs two fields: 7 in the low bits is the draw index location and bit
    // 30 enables the indirect count. The count address follows with its low half first.
    b.Packet(PM4ItOpcode::DrawIndexIndirectCountMulti,
             {0x40, 0x0005, 0x0006, (1u << 30) | 7, 3, 0x89ABCDEF, 0x01234567, 32, 0});
    const auto* p = At<PM4CmdDrawIndexIndirectCountMulti>(b);
    EXPECT_EQ(p->data_offset, 0x40u);
    EXPECT_EQ(p->base_vtx_loc, 5u);
    EXPECT_EQ(p->start_inst_loc, 6u);
    EXPECT_EQ(p->draw_index_loc, 7u);
    EXPECT_EQ(p->count_indirect_enable, 1u);
    EXPECT_EQ(p->count, 3u);
    EXPECT_EQ(p->CountAddress(), 0x01234567'89ABCDEFull);
    EXPECT_EQ(p->stride, 32u);
}

TEST(Pm4, WaitConditions) {
    struct Row {
        u32 function, ref, mask, value;
        bool satisfied;
    };
    // Functions 0 to 6 are always, <, <=, ==, !=, >= and >, with the value on the left. The mask
    // applies to the value first: 0x25 & 0x0F = 5 equals the reference, while 0x25 & 0xFF does
    // not.
    const Row rows[] = {
        {0, 5, 0xFF, 0, true},   {1, 5, 0xFF, 4, true},     {1, 5, 0xFF, 5, false},
        {2, 5, 0xFF, 5, true},   {3, 5, 0x0F, 0x25, true},  {3, 5, 0xFF, 0x25, false},
        {4, 5, 0xFF, 6, true},   {5, 5, 0xFF, 5, true},     {5, 5, 0xFF, 4, false},
        {6, 5, 0xFF, 6, true},   {6, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF, true}, // unsigned
    };
    for (const auto& row : rows) {
        Pm4Builder b;
        // Address 0 does no harm, because TestValue is handed the value and reads no memory.
        b.WaitRegMem(row.function, true, 0, row.ref, row.mask);
        EXPECT_EQ(At<PM4CmdWaitRegMem>(b)->TestValue(row.value), row.satisfied)
            << row.function << " " << row.value;
    }
    // A register wait reads the register file.
    std::vector<u32> regs(0x100, 0);
    regs[0x42] = 9;
    Pm4Builder r;
    // With the memory flag false, 0x42 is an index into the register span, not an address.
    r.WaitRegMem(3, false, 0x42, 9, 0xFFFFFFFF);
    EXPECT_TRUE(At<PM4CmdWaitRegMem>(r)->Test(regs));
    regs[0x42] = 8;
    EXPECT_FALSE(At<PM4CmdWaitRegMem>(r)->Test(regs));

    ThrowOnFatal guard;
    Pm4Builder reserved;
    reserved.WaitRegMem(7, true, 0, 0, 0);
    EXPECT_THROW(At<PM4CmdWaitRegMem>(reserved)->TestValue(0), std::runtime_error);
}

TEST(Pm4, PerfCounterConversion) {
    // 1.5 s at 3 GHz and at 100 MHz: 1.2e9 ticks of the 800 MHz clock either way.
    EXPECT_EQ(ConvertTscTo800MHz(4'500'000'000ull, 3'000'000'000ull), 1'200'000'000ull);
    EXPECT_EQ(ConvertTscTo800MHz(150'000'000ull, 100'000'000ull), 1'200'000'000ull);
    // A count near the top of u64 must not overflow an intermediate product.
    const u64 big = ~u64{0};
    const u64 f = 2'999'999'999ull;
    const unsigned __int128 exact = static_cast<unsigned __int128>(big) * 800'000'000ull / f;
    EXPECT_EQ(ConvertTscTo800MHz(big, f), static_cast<u64>(exact));
    // With a frequency just below 800 MHz the true quotient no longer fits in 64 bits, so the
    // expected result is its low 64 bits.
    const u64 g = 799'999'999ull;
    const unsigned __int128 exact_low = static_cast<unsigned __int128>(big) * 800'000'000ull / g;
    EXPECT_EQ(ConvertTscTo800MHz(big, g), static_cast<u64>(exact_low));
    // The counter converts the fenced counter read with the runtime's frequency.
    AmdGpu::Test::UseTestTscFrequency();
    // Reads before and after enclose the counter's own read; all three must use the same frequency
    // for the comparison to hold.
    const u64 before = ConvertTscTo800MHz(Libraries::Kernel::sceKernelReadTsc(),
                                          AmdGpu::Test::TestTscFrequency());
    const u64 first = GetGpuPerfCounter();
    const u64 after = ConvertTscTo800MHz(Libraries::Kernel::sceKernelReadTsc(),
                                         AmdGpu::Test::TestTscFrequency());
    EXPECT_LE(before, first);
    EXPECT_LE(first, after);
    // Equality is allowed, since two close reads can convert to the same tick.
    EXPECT_GE(GetGpuPerfCounter(), first);
    const u64 c0 = GetGpuClock64();
    EXPECT_GE(GetGpuClock64(), c0);
}

TEST(Pm4, WritePacketBuildsOneRegisterShWrite) {
    u32 words[4]{};
    u32* end = Liverpool::WritePacket(words, 1, 0x212, 0xCAFE);
    // Three dwords are written, header, register offset and value, and the returned pointer is one
    // past the last, ready for the next packet.
    EXPECT_EQ(end, words + 3);
    const PM4Header header{words[0]};
    EXPECT_EQ(header.type3.opcode, PM4ItOpcode::SetShReg);
    EXPECT_EQ(header.type3.NumWords(), 2u);
    EXPECT_EQ(header.type3.shader_type, PM4ShaderType::ShaderCompute);
    EXPECT_EQ(words[1], 0x212u);
    EXPECT_EQ(words[2], 0xCAFEu);
}

} // namespace
} // namespace AmdGpu
