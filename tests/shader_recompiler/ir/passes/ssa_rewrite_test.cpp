/*
 * Checks that register reads are replaced by the values that reach them. Each test builds a small
 * control-flow graph, reads and writes registers in its blocks, runs Rewrite and compares the
 * printed result. In the dumps a resolved read is left as Void, register writes stay in place, and
 * a phi remains only where different values meet. Branches have to be added before Rewrite,
 * because a value not written in a block is looked up through its predecessors.
 */
#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::SsaRewritePass;
using Test::Imm32;
using Test::SsaForm;

class SsaRewriteTest : public Test::PassTest {
protected:
    // The order is computed here, after the test has added its branches. RegistersAllowed is
    // needed because register instructions exist before the pass and the writes are still there
    // after it.
    void Rewrite() {
        ComputePostOrder();
        Run([this] { SsaRewritePass(program); }, SsaForm::RegistersAllowed);
    }
};

// A read with nothing written before it, in a block without predecessors, is one undefined
// value that every block of the single-predecessor path records.
TEST_F(SsaRewriteTest, ReadBeforeWriteIsOneUndefinedValue) {
    Block* const entry = AddBlock();
    Block* const next = AddBlock();
    entry->AddBranch(next);
    IREmitter ir{*entry};
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), ir.GetScalarReg(ScalarReg::S5), {});
    IREmitter next_ir{*next};
    // Nothing writes S5 on the way here, so this read has to give the same %1 as the one in entry
    // and not a second undefined value.
    next_ir.StoreBufferU32(1, Imm32(0), Imm32(0), next_ir.GetScalarReg(ScalarReg::S5), {});
    next_ir.Discard(next_ir.GetScc());
    Rewrite();
    // Both undefined values stand at the top of block 0, even the U1 one, whose only read is in
    // block 1. Placed there, they come before their uses in either block.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = UndefU1\n"
                      "    %1 = UndefU32\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %1\n"
                      "Block 1: preds Block 0; succs -\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %1\n"
                      "    Void\n"
                      "    DiscardCond %0\n");
}

// A write after a read in one block: the read sees what came in, later reads the new value.
// GetVcc and SetVcc stay as they are.
TEST_F(SsaRewriteTest, WriteAfterReadInOneBlock) {
    Block* const entry = AddBlock();
    IREmitter ir{*entry};
    const U32 before = ir.GetVectorReg(VectorReg::V1);
    ir.SetVectorReg(VectorReg::V1, ir.IAdd(before, ir.Imm32(1U)));
    const U32 after = ir.GetVectorReg(VectorReg::V1);
    // after resolves to the sum, so the stored value is %1; before was read ahead of the write and
    // stays the undefined %0.
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), after, {});
    // Although true is written directly before the read, GetVcc keeps its own result %2, and the
    // discard uses that and not the constant.
    ir.Inst(Opcode::SetVcc, ir.Imm1(true));
    ir.Discard(ir.Inst<U1>(Opcode::GetVcc));
    Rewrite();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    %0 = UndefU32\n"
                      "    Void\n"
                      "    %1 = IAdd32 %0, 1u\n"
                      "    SetVectorRegister VGPR1, %1\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %1\n"
                      "    SetVcc true\n"
                      "    %2 = GetVcc\n"
                      "    DiscardCond %2\n");
}

// A diamond: the merge takes a phi only for the register its arms write differently.
TEST_F(SsaRewriteTest, DiamondKeepsOnlyNonTrivialPhis) {
    Block* const entry = AddBlock();
    Block* const then_block = AddBlock();
    Block* const else_block = AddBlock();
    Block* const merge = AddBlock();
    entry->AddBranch(then_block);
    entry->AddBranch(else_block);
    then_block->AddBranch(merge);
    else_block->AddBranch(merge);
    IREmitter ir{*entry};
    // GetUserData is not a register read, so it survives as %0 and is not affected by the write to
    // S0 that follows.
    const U32 x = ir.GetUserData(ScalarReg::S0);
    ir.SetScalarReg(ScalarReg::S0, ir.Imm32(7U));
    ir.SetScalarReg(ScalarReg::S1, x);
    IREmitter then_ir{*then_block};
    // Only this arm writes S0, so the merge gets %0 from here and 7 from entry by way of
    // else_block. S1 is %0 on both paths and needs no phi.
    then_ir.SetScalarReg(ScalarReg::S0, x);
    IREmitter merge_ir{*merge};
    const U32 s0 = merge_ir.GetScalarReg(ScalarReg::S0);
    const U32 s1 = merge_ir.GetScalarReg(ScalarReg::S1);
    merge_ir.StoreBufferU32(1, Imm32(0), Imm32(0), merge_ir.IAdd(s0, s1), {});
    Rewrite();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1, Block 2\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    SetScalarRegister SGPR0, 7u\n"
                      "    SetScalarRegister SGPR1, %0\n"
                      "Block 1: preds Block 0; succs Block 3\n"
                      "    SetScalarRegister SGPR0, %0\n"
                      "Block 2: preds Block 0; succs Block 3\n"
                      "Block 3: preds Block 1, Block 2; succs -\n"
                      "    %1 = Phi:U32 [Block 1: %0], [Block 2: 7u]\n"
                      "    Void\n"
                      "    Void\n"
                      "    %2 = IAdd32 %1, %0\n"
                      "    StoreBufferU32 0u, 0u, %2\n");
}

// A loop whose body leaves the register alone: the header's phi of the entry value and itself
// folds to the entry value.
TEST_F(SsaRewriteTest, LoopWithoutWriteTakesEntryValue) {
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const body = AddBlock();
    Block* const exit = AddBlock();
    entry->AddBranch(header);
    header->AddBranch(body);
    header->AddBranch(exit);
    // The back edge makes the header's value depend on itself: S2 there is a phi of %0 from entry
    // and of that same phi by way of body. With the self reference left out one value remains, so
    // body stores %0 and the header ends up empty.
    body->AddBranch(header);
    IREmitter ir{*entry};
    ir.SetScalarReg(ScalarReg::S2, ir.GetUserData(ScalarReg::S3));
    IREmitter body_ir{*body};
    body_ir.StoreBufferU32(1, Imm32(0), Imm32(0), body_ir.GetScalarReg(ScalarReg::S2), {});
    Rewrite();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = GetUserData SGPR3\n"
                      "    SetScalarRegister SGPR2, %0\n"
                      "Block 1: preds Block 0, Block 2; succs Block 2, Block 3\n"
                      "Block 2: preds Block 1; succs Block 1\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %0\n"
                      "Block 3: preds Block 1; succs -\n");
}

// A loop-carried value keeps its phi; the loop's other register folds away.
TEST_F(SsaRewriteTest, LoopCarriedValueKeepsPhi) {
    Block* const entry = AddBlock();
    Block* const header = AddBlock();
    Block* const exit = AddBlock();
    entry->AddBranch(header);
    // The header is its own predecessor, so its phi takes one operand from entry and one from the
    // end of the header itself, where the value is defined later than the phi.
    header->AddBranch(header);
    header->AddBranch(exit);
    IREmitter ir{*entry};
    ir.SetVectorReg(VectorReg::V0, ir.Imm32(0U));
    IREmitter header_ir{*header};
    // On the first pass the phi is 0 and next is 1. After that the phi takes the next of the
    // previous pass, until next equals 10.
    const U32 next = header_ir.IAdd(header_ir.GetVectorReg(VectorReg::V0), header_ir.Imm32(1U));
    header_ir.SetVectorReg(VectorReg::V0, next);
    header_ir.ConditionRef(header_ir.IEqual(next, header_ir.Imm32(10U)));
    IREmitter exit_ir{*exit};
    // The exit comes after the write in the header, so it must store the incremented %1 and not
    // the phi %0: when next is 10, the phi still holds 9.
    exit_ir.StoreBufferU32(1, Imm32(0), Imm32(0), exit_ir.GetVectorReg(VectorReg::V0), {});
    Rewrite();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    SetVectorRegister VGPR0, 0u\n"
                      "Block 1: preds Block 0, Block 1; succs Block 1, Block 2\n"
                      "    %0 = Phi:U32 [Block 0: 0u], [Block 1: %1]\n"
                      "    Void\n"
                      "    %1 = IAdd32 %0, 1u\n"
                      "    SetVectorRegister VGPR0, %1\n"
                      "    %2 = IEqual32 %1, 10u\n"
                      "    %3 = ConditionRef %2\n"
                      "Block 2: preds Block 1; succs -\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %1\n");
}

// An entry block that is its own loop: the phi's operands are all itself, so it becomes one
// undefined value of the register's type placed after the block's phis.
TEST_F(SsaRewriteTest, SelfOnlyPhiBecomesUndefined) {
    Block* const head = AddBlock();
    Block* const left = AddBlock();
    Block* const right = AddBlock();
    head->AddBranch(left);
    head->AddBranch(right);
    // These two back edges are the only ways into head. No operand comes from outside the loop, so
    // there is no value the phi could fold to.
    left->AddBranch(head);
    right->AddBranch(head);
    IREmitter ir{*head};
    // Scc is read as a U1, which is why the value put in place of the phi is an UndefU1.
    ir.Discard(ir.GetScc());
    Rewrite();
    EXPECT_EQ(Dump(), "Block 0: preds Block 1, Block 2; succs Block 1, Block 2\n"
                      "    %0 = UndefU1\n"
                      "    Void\n"
                      "    DiscardCond %0\n"
                      "Block 1: preds Block 0; succs Block 0\n"
                      "Block 2: preds Block 0; succs Block 0\n");
}

// Virtual registers and goto variables are kept per register and type.
TEST_F(SsaRewriteTest, VirtualRegistersAndGotoVariables) {
    Block* const entry = AddBlock();
    Block* const next = AddBlock();
    entry->AddBranch(next);
    IREmitter ir{*entry};
    // The same index with two types makes two separate variables. The U32 write must not reach the
    // F32 read, which therefore becomes an UndefF32 in entry.
    const VirtualReg as_u32{0, Type::U32};
    const VirtualReg as_f32{0, Type::F32};
    ir.SetVirtualReg(as_u32, ir.Imm32(3U));
    // Constants cross the block boundary as immediates: true ends up in the discard, just as 3
    // does in the U32 store.
    ir.SetGotoVariable(2, ir.Imm1(true));
    IREmitter next_ir{*next};
    next_ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{next_ir.GetVirtualReg(as_u32)}, {});
    next_ir.StoreBufferF32(1, Imm32(0), Imm32(0), next_ir.GetVirtualReg(as_f32), {});
    next_ir.Discard(next_ir.GetGotoVariable(2));
    Rewrite();
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = UndefF32\n"
                      "    SetVirtualRegister R0:U32, 3u\n"
                      "    SetGotoVariable 2u, true\n"
                      "Block 1: preds Block 0; succs -\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, 3u\n"
                      "    Void\n"
                      "    StoreBufferF32 0u, 0u, %0\n"
                      "    Void\n"
                      "    DiscardCond true\n");
}

} // namespace
} // namespace Shader::IR
