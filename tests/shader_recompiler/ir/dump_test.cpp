/*
 * Pins down the exact text of the IR dump. The first test builds a whole program by hand, with
 * blocks, edges, a phi and a syntax list, and compares the full output twice to show that printing
 * changes nothing. The second dumps a single block to cover flags, invalidated instructions and
 * the spelling of immediates. A change to the dump format has to be carried over to these strings.
 */
#include <array>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {
namespace {

using Test::IrTest;

// A structured diamond whose merge block takes a phi; the phi's operand from the second arm is
// printed before that arm's instructions and must still carry their numbering.
TEST_F(IrTest, ProgramDumpIsStableAndReadable) {
    const std::array<u32, 16> user_data{};
    const std::array<u32, 1> code{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 1}};
    Program program{info};
    Block* const entry = NewBlock();
    Block* const then_block = NewBlock();
    Block* const else_block = NewBlock();
    Block* const merge = NewBlock();
    // The position in this list gives a block its printed number, not the order of creation. The
    // merge block is second, so it prints as Block 1 and its phi refers to %4 and %7, which are
    // defined further down.
    program.blocks = {entry, merge, then_block, else_block};
    entry->AddBranch(then_block);
    entry->AddBranch(else_block);
    then_block->AddBranch(merge);
    else_block->AddBranch(merge);

    IREmitter ir{*entry};
    ir.Prologue();
    const U32 x = ir.GetUserData(ScalarReg::S4);
    entry->branch_cond = ir.ConditionRef(ir.IEqual(x, ir.Imm32(0U)));
    IREmitter then_ir{*then_block};
    const U32 doubled = then_ir.IAdd(x, x);
    IREmitter else_ir{*else_block};
    const F32 half = else_ir.FPMul(else_ir.BitCast<F32>(x), else_ir.Imm32(0.5f));
    const U32 bits = else_ir.BitCast<U32>(half);
    IREmitter merge_ir{*merge};
    // The phi goes in before merge_ir creates anything, so the register write and the store that
    // use it follow it in the block.
    Inst* const phi = &*merge->PrependNewInst(merge->end(), Opcode::Phi);
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(then_block, doubled);
    phi->AddPhiOperand(else_block, bits);
    merge_ir.SetVectorReg(VectorReg::V0, U32{Value{phi}});
    merge_ir.StoreBufferU32(1, Value{}, Value{}, U32{Value{phi}}, {});
    merge_ir.Epilogue();

    auto& list = program.syntax_list;
    list.resize(6);
    list[0].type = AbstractSyntaxNode::Type::Block;
    list[0].data.block = entry;
    list[1].type = AbstractSyntaxNode::Type::If;
    // The syntax part of the dump follows this list alone: the else block appears as Block 3 above
    // but gets no syntax line.
    list[1].data.if_node = {entry->branch_cond, then_block, merge};
    list[2].type = AbstractSyntaxNode::Type::Block;
    list[2].data.block = then_block;
    list[3].type = AbstractSyntaxNode::Type::EndIf;
    list[3].data.end_if.merge = merge;
    list[4].type = AbstractSyntaxNode::Type::Block;
    list[4].data.block = merge;
    list[5].type = AbstractSyntaxNode::Type::Return;

    // Numbers go to instructions with a result, in printed block order: %0 to %2 in the entry, %3
    // for the phi, %4 in Block 2 and %5 to %7 in Block 3. Prologue and the stores take none.
    const std::string expected = "Block 0: preds -; succs Block 2, Block 3; cond %2\n"
                                 "    Prologue\n"
                                 "    %0 = GetUserData SGPR4\n"
                                 "    %1 = IEqual32 %0, 0u\n"
                                 "    %2 = ConditionRef %1\n"
                                 "Block 1: preds Block 2, Block 3; succs -\n"
                                 "    %3 = Phi:U32 [Block 2: %4], [Block 3: %7]\n"
                                 "    SetVectorRegister VGPR0, %3\n"
                                 "    StoreBufferU32 <void>, <void>, %3\n"
                                 "    Epilogue\n"
                                 "Block 2: preds Block 0; succs Block 1\n"
                                 "    %4 = IAdd32 %0, %0\n"
                                 "Block 3: preds Block 0; succs Block 1\n"
                                 "    %5 = BitCastF32U32 %0\n"
                                 "    %6 = FPMul32 %5, 0.5f\n"
                                 "    %7 = BitCastU32F32 %6\n"
                                 "Syntax:\n"
                                 "    Block 0\n"
                                 "    If %2 then Block 2 merge Block 1\n"
                                 "    Block 2\n"
                                 "    EndIf merge Block 1\n"
                                 "    Block 1\n"
                                 "    Return\n";
    EXPECT_EQ(DumpProgram(program), expected);
    // Printing twice, or after unrelated allocations, gives the same text.
    (void)NewBlock();
    EXPECT_EQ(DumpProgram(program), expected);
}

TEST_F(IrTest, DumpShowsFlagsInvalidatedInstructionsAndImmediateKinds) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U32 dead = ir.GetM0();
    ir.SetVccLo(dead);
    // The user is invalidated before the value it reads, so the value has no uses left when its
    // turn comes. Both print as Void without a number, and %0 goes to the load after them.
    block->back().Invalidate();
    dead.Inst()->Invalidate();
    (void)ir.LoadShared(32, false, ir.Imm32(16U), true);
    ir.SetPatch(Patch::TessellationLodLeft, ir.Imm32(-0.0f));
    // The builder takes the value before the address, while the dump prints the address first. The
    // shift needs a 64-bit one: 1 << 40 is 1099511627776, printed with the suffix ull.
    ir.WriteShared(64, ir.Imm64(u64{1} << 40), ir.Imm32(0U), false);
    (void)ir.Select(ir.Imm1(true), ir.Imm1(false), ir.Imm1(true));
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    Void\n"
                      "    Void\n"
                      "    %0 = LoadSharedU32 16u (flags 0x1)\n"
                      "    SetPatch Patch0, -0f\n"
                      "    WriteSharedU64 0u, 1099511627776ull\n"
                      "    %1 = SelectU1 true, false, true\n");
}

} // namespace
} // namespace Shader::IR
