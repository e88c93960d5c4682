// Data-share and lane-access instructions, each assembled by llvm-mc and translated on its own.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "translate_harness.h"

namespace {

using namespace KelTest::Gcn;
using Shader::Gcn::GcnInst;
namespace IR = Shader::IR;
using IR::Opcode;

// The value of a lane-index expression for one lane: the lane number and M0 are its inputs, the
// integer operations the handlers build from them are computed here.
u32 EvalLaneIndex(const IR::Value& value, u32 lane, u32 m0 = 0) {
    // Constants end the recursion. Every other value has to be an instruction result, which is
    // evaluated through its own arguments.
    if (value.IsImmediate()) {
        return value.U32();
    }
    const IR::Inst& inst = *value.Inst();
    const auto arg = [&](size_t i) { return EvalLaneIndex(inst.Arg(i), lane, m0); };
    switch (inst.GetOpcode()) {
    case Opcode::LaneId:
        return lane;
    case Opcode::GetM0:
        return m0;
    case Opcode::BitwiseAnd32:
        return arg(0) & arg(1);
    case Opcode::BitwiseOr32:
        return arg(0) | arg(1);
    case Opcode::BitwiseXor32:
        return arg(0) ^ arg(1);
    case Opcode::ShiftLeftLogical32:
        return arg(0) << arg(1);
    case Opcode::ShiftRightLogical32:
        return arg(0) >> arg(1);
    case Opcode::IAdd32:
        return arg(0) + arg(1);
    case Opcode::BitFieldUExtract:
        // Argument 1 is the first bit and argument 2 the width, so extracting 16 bits from bit 16
        // of 0x00400000 gives 64. The width must stay below 32, or the shift that builds the mask
        // is undefined.
        return (arg(0) >> arg(1)) & ((1u << arg(2)) - 1);
    default:
        // An operation without a case here fails the test loudly instead of yielding a made-up
        // lane number.
        throw std::logic_error(fmt::format("no lane value for {}", inst.GetOpcode()));
    }
}

class DataShare : public ::testing::Test {
protected:
    // Runs even when a test leaves early through a fatal assertion, so a test may switch
    // assertions to throwing and rely on this to keep the setting from leaking into the next one.
    ~DataShare() override {
        kel::assert_throws = false;
    }

    // Covers the fixture's own harness only; a harness that a test creates locally is not checked
    // here.
    void TearDown() override {
        EXPECT_EQ(harness.Problems(), "");
    }

    static GcnInst Inst(const std::string& text) {
        return ListingInst("data_share", text);
    }

    IR::Block& Translate(const std::string& text) {
        return harness.Translate(Inst(text));
    }

    // The constant byte offsets added to the address VGPR, in order.
    static std::vector<u32> AddressOffsets(const IR::Block& block) {
        // Collects every 32-bit add in the block, so it suits only translations whose adds all
        // form addresses. Argument 1 of each must be an immediate for U32() to apply.
        std::vector<u32> offsets;
        for (const IR::Inst* add : TranslateHarness::Find(block, Opcode::IAdd32)) {
            offsets.push_back(add->Arg(1).U32());
        }
        return offsets;
    }

    TranslateHarness harness{Shader::HwStage::Compute, Shader::SwStage::Compute};
};

// The whole block is compared as text, so instruction order matters. The address register is read
// once, then each half adds its offset, packs two dwords into a 64-bit value and stores it before
// the next half begins. The add of 0 is expected too.
TEST_F(DataShare, PairedWriteStoresBothValuesAtScaledOffsets) {
    const IR::Block& block = Translate("ds_write2st64_b64 v0, v[1:2], v[3:4] offset0:1");
    // 64 eight-byte units per offset step; the second offset is 0.
    EXPECT_EQ(TranslateHarness::Body(block),
              "    %0 = GetVectorRegister VGPR0\n"
              "    %1 = IAdd32 %0, 512u\n"
              "    %2 = GetVectorRegister VGPR1\n"
              "    %3 = GetVectorRegister VGPR2\n"
              "    %4 = CompositeConstructU32x2 %2, %3\n"
              "    %5 = PackUint2x32 %4\n"
              "    WriteSharedU64 %1, %5\n"
              "    %6 = IAdd32 %0, 0u\n"
              "    %7 = GetVectorRegister VGPR3\n"
              "    %8 = GetVectorRegister VGPR4\n"
              "    %9 = CompositeConstructU32x2 %7, %8\n"
              "    %10 = PackUint2x32 %9\n"
              "    WriteSharedU64 %6, %10\n");
}

TEST_F(DataShare, ReadsAndWritesAddressAndWidenByForm) {
    struct Case {
        std::string text;
        std::vector<u32> offsets;
        std::vector<Opcode> memory;
        std::vector<std::string> written;
    };
    // Paired forms count their offsets in elements, single forms in bytes: offset0:3 and offset1:7
    // of a 32-bit pair become 12 and 28, offset1:1 of a 64-bit pair becomes 8, while offset:8 of a
    // single read stays 8.
    const Case cases[] = {
        {"ds_write2_b32 v0, v1, v2 offset0:1 offset1:2",
         {4, 8},
         {Opcode::WriteSharedU32, Opcode::WriteSharedU32},
         {}},
        {"ds_read2_b32 v[4:5], v0 offset0:3 offset1:7",
         {12, 28},
         {Opcode::LoadSharedU32, Opcode::LoadSharedU32},
         {"VGPR4", "VGPR5"}},
        {"ds_read2_b64 v[4:7], v0 offset1:1",
         {0, 8},
         {Opcode::LoadSharedU64, Opcode::LoadSharedU64},
         {"VGPR4", "VGPR5", "VGPR6", "VGPR7"}},
        {"ds_read_b64 v[4:5], v0 offset:8", {8}, {Opcode::LoadSharedU64}, {"VGPR4", "VGPR5"}},
        {"ds_read_u16 v1, v0 offset:8", {8}, {Opcode::LoadSharedU16}, {"VGPR1"}},
        {"ds_write_b16 v0, v1", {0}, {Opcode::WriteSharedU16}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        EXPECT_EQ(AddressOffsets(block), c.offsets);
        // Memory operations are gathered in block order and by exact width, so a pair merged into
        // one wider access or split into narrower ones would not match.
        std::vector<Opcode> memory;
        for (const IR::Inst& inst : block) {
            const Opcode op = inst.GetOpcode();
            if (op == Opcode::LoadSharedU16 || op == Opcode::LoadSharedU32 ||
                op == Opcode::LoadSharedU64 || op == Opcode::WriteSharedU16 ||
                op == Opcode::WriteSharedU32 || op == Opcode::WriteSharedU64) {
                memory.push_back(op);
            }
        }
        EXPECT_EQ(memory, c.memory);
        EXPECT_EQ(TranslateHarness::WrittenVgprs(block), c.written);
    }

    // 16-bit values: the low half is stored, a read is zero-extended.
    const IR::Block& store = Translate("ds_write_b16 v0, v1");
    // Argument 1 of the store is the value, and the instruction that produced it must be the
    // narrowing conversion.
    EXPECT_EQ(TranslateHarness::Find(store, Opcode::WriteSharedU16)[0]->Arg(1).Inst()->GetOpcode(),
              Opcode::ConvertU16U32);
    const IR::Block& load = Translate("ds_read_u16 v1, v0 offset:8");
    EXPECT_EQ(
        TranslateHarness::Find(load, Opcode::SetVectorRegister)[0]->Arg(1).Inst()->GetOpcode(),
        Opcode::ConvertU32U16);
}

// A fragment shader keeps LDS dwords in scratch VGPRs above its allocation, one per offset.
TEST_F(DataShare, FragmentSharedMemoryLivesInScratchRegisters) {
    // The stage decides how LDS is translated, so this test needs its own harness beside the
    // compute one of the fixture.
    TranslateHarness fragment{Shader::HwStage::Fragment, Shader::SwStage::Fragment};
    // Both instructions go through one translation, which shows that a write and a later read of
    // the same offset meet in the same register.
    const GcnInst program[] = {
        Inst("ds_write_b32 v0, v1 offset:256"),
        Inst("ds_read_b32 v2, v0 offset:256"),
    };
    const IR::Block& block = fragment.Translate(program);
    // Neither a shared-memory operation nor a read of VGPR0 is expected: offset 256 alone selects
    // VGPR24 both times.
    EXPECT_EQ(TranslateHarness::Body(block),
              "    %0 = GetVectorRegister VGPR1\n"
              "    SetVectorRegister VGPR24, %0\n"
              "    %1 = GetVectorRegister VGPR24\n"
              "    SetVectorRegister VGPR2, %1\n");

    // A death test runs its statement in a child process, so the failed translation leaves this
    // process and its harness as they were.
    const GcnInst misaligned = Inst("ds_write_b32 v0, v1 offset:4");
    EXPECT_DEATH(fragment.Translate(misaligned),
                 Literal("Unexpected shared memory offset alignment: 4"));
    // The message shows the two offset bytes as one 16-bit number: 1 + 2 * 256 = 513.
    const GcnInst pair = Inst("ds_write2_b32 v0, v1, v2 offset0:1 offset1:2");
    EXPECT_DEATH(fragment.Translate(pair),
                 Literal("Unexpected shared memory offset alignment: 513"));
}

TEST_F(DataShare, AtomicsWriteTheirDestinationOnlyWhenReturning) {
    struct Case {
        std::string text;
        Opcode op;
        // 1 for the instructions marked gds, 0 for those that work on LDS.
        u32 flags;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {"ds_add_u32 v0, v1", Opcode::SharedAtomicIAdd32, 0, {}},
        {"ds_add_rtn_u32 v2, v0, v1 offset:260", Opcode::SharedAtomicIAdd32, 0, {"VGPR2"}},
        {"ds_sub_rtn_u32 v2, v0, v1", Opcode::SharedAtomicISub32, 0, {"VGPR2"}},
        {"ds_min_u32 v0, v1 gds", Opcode::SharedAtomicUMin32, 1, {}},
        {"ds_max_i32 v0, v1", Opcode::SharedAtomicSMax32, 0, {}},
        {"ds_inc_u32 v0, v1", Opcode::SharedAtomicInc32, 0, {}},
        {"ds_add_u64 v0, v[1:2]", Opcode::SharedAtomicIAdd64, 0, {}},
        {"ds_cmpst_b32 v0, v1, v2 offset:260 gds", Opcode::SharedAtomicCmpSwap32, 1, {}},
        {"ds_cmpst_rtn_b64 v[4:5], v0, v[1:2], v[2:3]", Opcode::SharedAtomicCmpSwap64, 0,
         {"VGPR4", "VGPR5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto atomics = TranslateHarness::Find(block, c.op);
        // Fatal, because the next line indexes the first match.
        ASSERT_EQ(atomics.size(), 1u);
        EXPECT_EQ(atomics[0]->Flags<u32>(), c.flags);
        // Which registers, not in what order: a pair is written high half first.
        auto written = TranslateHarness::WrittenVgprs(block);
        // The names sort as text, which would put VGPR10 before VGPR4, so an expected list must be
        // written in that same order.
        std::ranges::sort(written);
        EXPECT_EQ(written, c.written);
    }
    // 260 does not fit in one offset byte, so this catches an address built from the low byte
    // alone, which would be 4.
    EXPECT_EQ(AddressOffsets(Translate("ds_cmpst_b32 v0, v1, v2 offset:260 gds")),
              std::vector<u32>{260});
}

// The first data operand is compared with memory, the second is stored.
TEST_F(DataShare, CompareStoreTakesNewValueThenCompareValue) {
    const IR::Block& block = Translate("ds_cmpst_b32 v0, v1, v2 offset:260 gds");
    const IR::Inst* swap = TranslateHarness::Find(block, Opcode::SharedAtomicCmpSwap32)[0];
    // Each value comes from a register read whose argument 0 names the register. The new value,
    // from v2, precedes the compare value, from v1, which reverses the operand order of the
    // instruction.
    EXPECT_EQ(swap->Arg(1).Inst()->Arg(0).VectorReg(), IR::VectorReg::V2);
    EXPECT_EQ(swap->Arg(2).Inst()->Arg(0).VectorReg(), IR::VectorReg::V1);
}

TEST_F(DataShare, UnlistedAtomicsAreReportedMissing) {
    for (const std::string text : {"ds_inc_rtn_u32 v2, v0, v1", "ds_min_rtn_i32 v2, v0, v1"}) {
        SCOPED_TRACE(text);
        // Cleared for each text, otherwise the flag raised by the first would let the second pass
        // without being reported.
        harness.info.translation_failed = false;
        EXPECT_TRUE(Translate(text).empty());
        EXPECT_TRUE(harness.info.translation_failed);
    }
}

// Counters are addressed in dwords from the byte base in the high half of M0.
TEST_F(DataShare, AppendAndConsumeAddressTheirCounterFromM0) {
    struct Case {
        std::string text;
        Opcode op;
        u32 m0;
        u32 index;
    };
    // A base of 64 bytes is dword 16. In the second case the high half of M0 is 16, and 16 + 8 =
    // 24 bytes is dword 6.
    const Case cases[] = {
        {"ds_append v1", Opcode::DataAppend, 64u << 16, 16},
        {"ds_consume v1 offset:8", Opcode::DataConsume, 0x00100000, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto counters = TranslateHarness::Find(block, c.op);
        ASSERT_EQ(counters.size(), 1u);
        // Evaluating the index instead of matching its instructions leaves the handler free to
        // build it in another equivalent way.
        EXPECT_EQ(EvalLaneIndex(counters[0]->Arg(0), 0, c.m0), c.index);
        EXPECT_EQ(TranslateHarness::WrittenVgprs(block), (std::vector<std::string>{"VGPR1"}));
    }
}

// Which lane each of the 64 lanes reads, against the hardware's rule for the offset.
TEST_F(DataShare, SwizzleReadsTheLanesTheOffsetSelects) {
    const auto hardware = [](u32 offset, u32 lane) -> u32 {
        // Bit 15 selects the quad form, with two bits for each lane of a group of four. For
        // 0x801F, lane 6 is the third of its quad, takes bits 4 and 5, which hold 1, and so reads
        // lane 5.
        if (offset & 0x8000) {
            return (lane & ~3u) | ((offset >> (2 * (lane & 3))) & 3);
        }
        // Three five-bit masks act on the lane within its group of 32. 0x00AA has AND 10, OR 5 and
        // XOR 0, so lane 3 reads (3 & 10) | 5 = 7 and lane 35 reads 39.
        const u32 and_mask = offset & 0x1F;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        return (lane & ~31u) | ((((lane & 31) & and_mask) | or_mask) ^ xor_mask);
    };
    struct Case {
        std::string text;
        u32 offset;
        Opcode op;
    };
    const Case cases[] = {
        {"ds_swizzle_b32 v1, v0 offset:swizzle(QUAD_PERM,3,3,1,0)", 0x801F, Opcode::Shuffle},
        {"ds_swizzle_b32 v1, v0 offset:swizzle(BITMASK_PERM,\"0p1p1\")", 0x00AA, Opcode::Shuffle},
        {"ds_swizzle_b32 v1, v0 offset:swizzle(SWAP,1)", 0x041F, Opcode::ShuffleXor},
        {"ds_swizzle_b32 v1, v0 offset:swizzle(QUAD_PERM,2,2,2,2)", 0x80AA, Opcode::QuadBroadcast},
        {"ds_swizzle_b32 v1, v0 offset:swizzle(BITMASK_PERM,\"00000\")", 0x7FE0, Opcode::Shuffle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const IR::Block& block = Translate(c.text);
        const auto lane_ops = TranslateHarness::Find(block, c.op);
        ASSERT_EQ(lane_ops.size(), 1u);
        const IR::Inst& op = *lane_ops[0];
        // Going past lane 31 checks that the upper group of 32 reads from itself and not from the
        // lower one.
        for (u32 lane = 0; lane < 64; ++lane) {
            u32 source = 0;
            // The operations state their source differently: Shuffle holds the full lane number,
            // ShuffleXor a mask to apply to the reading lane, and QuadBroadcast a position within
            // the quad. A case with a further opcode needs its own branch, since the default
            // assumes QuadBroadcast.
            switch (c.op) {
            case Opcode::Shuffle:
                source = EvalLaneIndex(op.Arg(1), lane);
                break;
            case Opcode::ShuffleXor:
                source = lane ^ EvalLaneIndex(op.Arg(1), lane);
                break;
            default:
                source = (lane & ~3u) | EvalLaneIndex(op.Arg(1), lane);
                break;
            }
            EXPECT_EQ(source, hardware(c.offset, lane)) << "lane " << lane;
        }
        EXPECT_EQ(TranslateHarness::WrittenVgprs(block), (std::vector<std::string>{"VGPR1"}));
    }
}

// The lane handlers are reached through the vector ALU's dispatcher, so they are run directly.
TEST_F(DataShare, LaneAccessReadsAndWritesOneLane) {
    using Shader::Gcn::Translator;
    const GcnInst readlane = Inst("v_readlane_b32 s1, v2, s3");
    const IR::Block& read = harness.Handle([&](Translator& t) { t.V_READLANE_B32(readlane); });
    EXPECT_EQ(TranslateHarness::Body(read),
              "    %0 = GetVectorRegister VGPR2\n"
              "    %1 = GetScalarRegister SGPR3\n"
              "    %2 = ReadLane %0, %1\n"
              "    SetScalarRegister SGPR1, %2\n");

    const GcnInst writelane = Inst("v_writelane_b32 v2, s1, 5");
    const IR::Block& write = harness.Handle([&](Translator& t) { t.V_WRITELANE_B32(writelane); });
    // The old VGPR2 is read first and passed to WriteLane, because the lanes that are not selected
    // must keep their values.
    EXPECT_EQ(TranslateHarness::Body(write),
              "    %0 = GetVectorRegister VGPR2\n"
              "    %1 = GetScalarRegister SGPR1\n"
              "    %2 = WriteLane %0, %1, 5u\n"
              "    SetVectorRegister VGPR2, %2\n");

    const GcnInst readfirstlane = Inst("v_readfirstlane_b32 s1, v2");
    const IR::Block& first =
        harness.Handle([&](Translator& t) { t.V_READFIRSTLANE_B32(readfirstlane); });
    EXPECT_EQ(TranslateHarness::Body(first),
              "    %0 = GetVectorRegister VGPR2\n"
              "    %1 = ReadFirstLane %0\n"
              "    SetScalarRegister SGPR1, %1\n");

    // A lane read names a vector register; anything else is refused before IR is made.
    GcnInst scalar_source = readlane;
    scalar_source.src[0].field = Shader::Gcn::OperandField::ScalarGPR;
    // Turns the failed assertion into an exception that can be caught here; the fixture's
    // destructor switches it back.
    kel::assert_throws = true;
    IR::Block* refused = nullptr;
    EXPECT_THROW(harness.Handle([&](Translator& t) {
        // The block is noted before the handler runs, since Handle throws and never returns it.
        refused = t.ir.block;
        t.V_READLANE_B32(scalar_source);
    }),
                 std::runtime_error);
    // Guards the dereference below and shows that the callback was entered, so the exception did
    // not come from the harness setup.
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->empty());
}

} // namespace
