#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::DeadCodeEliminationPass;
using Optimization::LowerPhisToRegsPass;
using Optimization::SsaRepairPass;
using Optimization::SsaRewritePass;
using Test::Imm32;
using Test::SsaForm;

class DeadCodeTest : public Test::PassTest {
protected:
    void Eliminate() {
        ComputePostOrder();
        Run([this] { DeadCodeEliminationPass(program); }, SsaForm::RegistersAllowed);
    }
};

// What feeds a side effect survives; a chain feeding nothing, a register write and the values
// only it reads, and an unread load go in one walk.
TEST_F(DeadCodeTest, KeepsOnlyWhatSideEffectsNeed) {
    Block* const block = AddBlock();
    IREmitter ir{*block};
    const U32 x = ir.GetUserData(ScalarReg::S0);
    (void)ir.IMul(ir.IAdd(x, ir.Imm32(1U)), ir.Imm32(3U));
    ir.SetScalarReg(ScalarReg::S1, ir.BitwiseXor(x, ir.Imm32(5U)));
    (void)ir.LoadBufferU32(1, Imm32(0), Imm32(0), {});
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), ir.IAdd(x, ir.Imm32(2U)), {});
    ir.EmitVertex();
    Eliminate();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = IAdd32 %0, 2u\n"
                      "    StoreBufferU32 0u, 0u, %1\n"
                      "    EmitVertex\n");
}

// A loop-carried phi cycle that nothing with a side effect reads goes, although each phi has
// uses.
TEST_F(DeadCodeTest, RemovesUnreadPhiCycle) {
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const exit = AddBlock();
    entry->AddBranch(header);
    header->AddBranch(header);
    header->AddBranch(exit);
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg::V0, ir.Imm32(0U));
    IREmitter header_ir{*header};
    const U32 next = header_ir.IAdd(header_ir.GetVectorReg(VectorReg::V0), header_ir.Imm32(1U));
    header_ir.SetVectorReg(VectorReg::V0, next);
    header_ir.ConditionRef(header_ir.LogicalNot(header_ir.GetExec()));
    ComputePostOrder();
    Run([this] { SsaRewritePass(program); }, SsaForm::RegistersAllowed);
    Eliminate();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = UndefU1\n"
                      "Block 1: preds Block 0, Block 1; succs Block 1, Block 2\n"
                      "    %1 = LogicalNot %0\n"
                      "    %2 = ConditionRef %1\n"
                      "Block 2: preds Block 1; succs -\n");
}

// A program far larger than a test usually builds: every value of a long chain that a store reads
// is kept, and the unread value hanging off each link goes.
TEST_F(DeadCodeTest, LongChainKeepsEveryLinkAndDropsItsBranches) {
    constexpr u32 Links = 600;
    Block* const block = AddBlock();
    IREmitter ir{*block};
    U32 value = ir.GetUserData(ScalarReg::S0);
    for (u32 i = 0; i < Links; ++i) {
        value = ir.IAdd(value, ir.Imm32(i + 1));
        (void)ir.IMul(value, ir.Imm32(3U));
    }
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), value, {});
    Eliminate();
    EXPECT_EQ(block->Instructions().size(), 1 + Links + 1);
    for (const Inst& inst : block->Instructions()) {
        EXPECT_NE(inst.GetOpcode(), Opcode::IMul32);
    }
}

// Values a walked block reads from a block outside the walk (one no path reaches) are marked live
// too, more of them than the walked blocks hold instructions; the pass ends and keeps the store.
TEST_F(DeadCodeTest, LiveValuesOutsideTheWalkedBlocks) {
    constexpr u32 Links = 64;
    Block* const entry = AddBlock();
    Block* const apart = AddBlock();
    IREmitter apart_ir{*apart};
    U32 value = apart_ir.GetUserData(ScalarReg::S0);
    for (u32 i = 0; i < Links; ++i) {
        value = apart_ir.IAdd(value, apart_ir.Imm32(i + 1));
    }
    IREmitter ir{*entry};
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), value, {});
    ComputePostOrder();
    ASSERT_EQ(program.post_order_blocks.size(), 1u);
    DeadCodeEliminationPass(program);
    ASSERT_EQ(entry->Instructions().size(), 1u);
    EXPECT_EQ(entry->Instructions().front().GetOpcode(), Opcode::StoreBufferU32);
    EXPECT_EQ(apart->Instructions().size(), 1 + Links);
}

class PhiLoweringTest : public Test::PassTest {};

// A phi of a guest register is read back from the register; a phi without a register becomes a
// virtual register written at the end of each predecessor.
TEST_F(PhiLoweringTest, PhisBecomeRegisterReads) {
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    Block* const merge = AddBlock();
    Block* const entry = AddBlock();
    entry->AddBranch(left);
    entry->AddBranch(right);
    left->AddBranch(merge);
    right->AddBranch(merge);
    IREmitter left_ir{*left};
    const U32 a = left_ir.GetUserData(ScalarReg::S1);
    IREmitter right_ir{*right};
    const U32 b = right_ir.GetUserData(ScalarReg::S2);
    Inst* const tagged = &*merge->PrependNewInst(merge->end(), Opcode::Phi);
    tagged->SetFlags(Type::U32);
    tagged->SetRegTag(RegTag{ScalarReg::S5});
    tagged->AddPhiOperand(left, a);
    tagged->AddPhiOperand(right, b);
    Inst* const plain = &*merge->PrependNewInst(merge->end(), Opcode::Phi);
    plain->SetFlags(Type::U32);
    plain->AddPhiOperand(left, a);
    plain->AddPhiOperand(right, Imm32(7U));
    IREmitter merge_ir{*merge};
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(0), merge_ir.IAdd(U32{Value{tagged}},
                                                                   U32{Value{plain}}), {});
    program.post_order_blocks = PostOrder(entry);
    program.next_reg_index = 4;
    Run([this] { LowerPhisToRegsPass(program); }, SsaForm::RegistersAllowed);
    EXPECT_EQ(program.next_reg_index, 5U);
    EXPECT_EQ(Dump(), "Block 0: preds Block 3; succs Block 2\n"
                      "    %0 = GetUserData SGPR1\n"
                      "    SetVirtualRegister R4:U32, %0\n"
                      "Block 1: preds Block 3; succs Block 2\n"
                      "    %1 = GetUserData SGPR2\n"
                      "    SetVirtualRegister R4:U32, 7u\n"
                      "Block 2: preds Block 0, Block 1; succs -\n"
                      "    %2 = GetScalarRegister SGPR5\n"
                      "    Void (flags 0x200)\n"
                      "    %3 = GetVirtualRegister R4:U32\n"
                      "    Void (flags 0x200)\n"
                      "    %4 = IAdd32 %2, %3\n"
                      "    StoreBufferU32 0u, 0u, %4\n"
                      "Block 3: preds -; succs Block 0, Block 1\n");
}

class SsaRepairTest : public Test::PassTest {
protected:
    // Structured diamond: the entry, a then block, an empty else block and the merge.
    void BuildDiamond() {
        entry = AddBlock();
        then_block = AddBlock();
        else_block = AddBlock();
        merge = AddBlock();
        entry->AddBranch(then_block);
        entry->AddBranch(else_block);
        then_block->AddBranch(merge);
        else_block->AddBranch(merge);
        ComputePostOrder();
    }

    Block* entry{};
    Block* then_block{};
    Block* else_block{};
    Block* merge{};
};

// A value defined in one arm and read after the merge goes through one virtual register; a use
// inside the defining block is untouched. SSA construction then joins it with an undefined value.
TEST_F(SsaRepairTest, EscapingValueGoesThroughVirtualRegister) {
    BuildDiamond();
    IREmitter then_ir{*then_block};
    const U32 value = then_ir.IAdd(then_ir.GetUserData(ScalarReg::S0), then_ir.Imm32(1U));
    then_ir.StoreBufferU32(1, Imm32(0), Imm32(0), value, {});
    IREmitter merge_ir{*merge};
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(4U), value, {});
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(8U), value, {});
    Run([this] { SsaRepairPass(program); }, SsaForm::RegistersAllowed);
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1, Block 2\n"
                      "Block 1: preds Block 0; succs Block 3\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = IAdd32 %0, 1u\n"
                      "    SetVirtualRegister R0:U32, %1\n"
                      "    StoreBufferU32 0u, 0u, %1\n"
                      "Block 2: preds Block 0; succs Block 3\n"
                      "Block 3: preds Block 1, Block 2; succs -\n"
                      "    %2 = GetVirtualRegister R0:U32\n"
                      "    StoreBufferU32 0u, 4u, %2\n"
                      "    %3 = GetVirtualRegister R0:U32\n"
                      "    StoreBufferU32 0u, 8u, %3\n");
    Run([this] { SsaRewritePass(program); });
}

// A value of the entry reaches every block the post order holds directly; a block no path
// reaches is not dominated by the entry, so the value it reads still goes through a register.
TEST_F(SsaRepairTest, EntryValuesCrossOnlyToUnreachedBlocks) {
    BuildDiamond();
    Block* const apart = AddBlock();
    IREmitter entry_ir{*entry};
    const U32 value = entry_ir.IAdd(entry_ir.GetUserData(ScalarReg::S0), entry_ir.Imm32(1U));
    IREmitter merge_ir{*merge};
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(0), value, {});
    IREmitter apart_ir{*apart};
    apart_ir.StoreBufferU32(1, Imm32(0), Imm32(4U), value, {});
    Run([this] { SsaRepairPass(program); }, SsaForm::RegistersAllowed);
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1, Block 2\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = IAdd32 %0, 1u\n"
                      "    SetVirtualRegister R0:U32, %1\n"
                      "Block 1: preds Block 0; succs Block 3\n"
                      "Block 2: preds Block 0; succs Block 3\n"
                      "Block 3: preds Block 1, Block 2; succs -\n"
                      "    StoreBufferU32 0u, 0u, %1\n"
                      "Block 4: preds -; succs -\n"
                      "    %2 = GetVirtualRegister R0:U32\n"
                      "    StoreBufferU32 0u, 4u, %2\n");

    // Once every block is reached, nothing of the entry crosses through a register.
    for (Inst& inst : *apart) {
        inst.Invalidate();
    }
    apart->Instructions().clear();
    program.blocks.pop_back();
    const size_t before = entry->size();
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(8U), value, {});
    Run([this] { SsaRepairPass(program); }, SsaForm::RegistersAllowed);
    EXPECT_EQ(entry->size(), before);
}

// A double crossing a merge travels as its two halves, since the back end has no phi or
// undefined value of that type.
TEST_F(SsaRepairTest, DoubleCrossesAsItsHalves) {
    BuildDiamond();
    IREmitter then_ir{*then_block};
    const F64 value = then_ir.PackDouble2x32(
        then_ir.CompositeConstruct(then_ir.GetUserData(ScalarReg::S0), then_ir.Imm32(0U)));
    IREmitter merge_ir{*merge};
    merge_ir.StoreBufferU64(Imm32(0), Imm32(0),
                            merge_ir.PackUint2x32(merge_ir.UnpackDouble2x32(value)), {});
    Run([this] { SsaRepairPass(program); }, SsaForm::RegistersAllowed);
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1, Block 2\n"
                      "Block 1: preds Block 0; succs Block 3\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = CompositeConstructU32x2 %0, 0u\n"
                      "    %2 = PackDouble2x32 %1\n"
                      "    %3 = UnpackDouble2x32 %2\n"
                      "    SetVirtualRegister R0:U32x2, %3\n"
                      "Block 2: preds Block 0; succs Block 3\n"
                      "Block 3: preds Block 1, Block 2; succs -\n"
                      "    %4 = GetVirtualRegister R0:U32x2\n"
                      "    %5 = PackDouble2x32 %4\n"
                      "    %6 = UnpackDouble2x32 %5\n"
                      "    %7 = PackUint2x32 %6\n"
                      "    StoreBufferU64 0u, 0u, %7\n");
    Run([this] { SsaRewritePass(program); });
    EXPECT_NE(Dump().find("Phi:U32x2"), std::string::npos);
}

} // namespace
} // namespace Shader::IR
