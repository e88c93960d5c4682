/*
 * Exercises phi simplification on hand-built loops: which operations shared by a phi's operands
 * move behind it, which must stay, and how equal phis merge. The tests create a phi without
 * operands, build the loop code that reads it, and only then attach the operands, since the value
 * from the back edge depends on the phi itself. After the pass the whole program is compared as
 * text, either with a written listing or with the dump taken beforehand. The listings also show
 * that operations left without users stay in place.
 */
#include <functional>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::PhiSimplificationPass;
using Optimization::RunLocalCSE;
using Test::Imm32;

// An entry, a loop header that is its own latch, and an exit.
class PhiSimplificationTest : public Test::PassTest {
protected:
    // The order of these calls fixes the listings: entry, header and exit print as Block 0, 1 and
    // 2, and the header shows itself before the exit among its successors. The entry must come
    // first because the post order starts there.
    PhiSimplificationTest() {
        entry = AddBlock();
        header = AddBlock();
        exit = AddBlock();
        entry->AddBranch(header);
        header->AddBranch(header);
        header->AddBranch(exit);
    }

    // Inserts at the very front of the block, so of two phis made in a row the later one stands
    // first in the dump. The result has a type but no operands; the caller must add one for each
    // predecessor before running the pass.
    Inst* NewPhi(Block* block, Type type) {
        Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
        phi->SetFlags(type);
        phi->SetRegTag(RegTag{VectorReg::V3});
        return phi;
    }

    // The post order is computed here and not in the constructor, because a test may add blocks or
    // rewire edges after construction.
    void Simplify() {
        ComputePostOrder();
        Run([this] { PhiSimplificationPass(program); });
    }

    Block* entry;
    Block* header;
    Block* exit;
};

// The bit cast common to the loop phi's operands moves behind it: the phi carries the raw bits.
TEST_F(PhiSimplificationTest, SinksCommonBitCast) {
    IREmitter ir{*entry};
    const U32 a = ir.GetUserData(ScalarReg::S0);
    const F32 fa = ir.BitCast<F32>(a);
    Inst* const phi = NewPhi(header, Type::F32);
    IREmitter header_ir{*header};
    const U32 b = header_ir.IAdd(header_ir.BitCast<U32>(F32{Value{phi}}), header_ir.Imm32(1U));
    const F32 fb = header_ir.BitCast<F32>(b);
    phi->AddPhiOperand(entry, fa);
    phi->AddPhiOperand(header, fb);
    IREmitter exit_ir{*exit};
    exit_ir.StoreBufferF32(1, Imm32(0), Imm32(0), F32{Value{phi}}, {});
    Simplify();
    // The operands %1 and %6 are casts of %0 and %5, so the phi takes %0 and %5 directly and
    // becomes U32. The single cast %3 behind it now serves the former readers of the phi, both %4
    // in the header and the store in the exit. The casts %1 and %6 remain without users, and the
    // round trip through %3 and %4 is not folded by this pass.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = BitCastF32U32 %0\n"
                      "Block 1: preds Block 0, Block 1; succs Block 1, Block 2\n"
                      "    %2 = Phi:U32 [Block 0: %0], [Block 1: %5]\n"
                      "    %3 = BitCastF32U32 %2\n"
                      "    %4 = BitCastU32F32 %3\n"
                      "    %5 = IAdd32 %4, 1u\n"
                      "    %6 = BitCastF32U32 %5\n"
                      "Block 2: preds Block 1; succs -\n"
                      "    StoreBufferF32 0u, 0u, %3\n");
}

// Operands that are bit casts of extracts fold in two steps within one visit.
TEST_F(PhiSimplificationTest, FoldsBitCastThenExtract) {
    IREmitter ir{*entry};
    const Value v = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.Imm32(4U));
    const F32 fa = ir.BitCast<F32>(U32{ir.CompositeExtract(v, 0)});
    Inst* const phi = NewPhi(header, Type::F32);
    IREmitter header_ir{*header};
    const Value w = header_ir.CompositeConstruct(header_ir.BitCast<U32>(F32{Value{phi}}),
                                                 header_ir.Imm32(5U));
    const F32 fb = header_ir.BitCast<F32>(U32{header_ir.CompositeExtract(w, 0)});
    phi->AddPhiOperand(entry, fa);
    phi->AddPhiOperand(header, fb);
    IREmitter exit_ir{*exit};
    exit_ir.StoreBufferF32(1, Imm32(0), Imm32(0), F32{Value{phi}}, {});
    Simplify();
    // First the casts %3 and %10 are stripped, leaving a U32 phi of %2 and %9. Those are both
    // extracts of component 0, so they are stripped too and the phi carries the vectors %1 and %8.
    // Behind the phi the operations reappear in the order of evaluation: extract %5, then cast %6.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = CompositeConstructU32x2 %0, 4u\n"
                      "    %2 = CompositeExtractU32x2 %1, 0u\n"
                      "    %3 = BitCastF32U32 %2\n"
                      "Block 1: preds Block 0, Block 1; succs Block 1, Block 2\n"
                      "    %4 = Phi:U32x2 [Block 0: %1], [Block 1: %8]\n"
                      "    %5 = CompositeExtractU32x2 %4, 0u\n"
                      "    %6 = BitCastF32U32 %5\n"
                      "    %7 = BitCastU32F32 %6\n"
                      "    %8 = CompositeConstructU32x2 %7, 5u\n"
                      "    %9 = CompositeExtractU32x2 %8, 0u\n"
                      "    %10 = BitCastF32U32 %9\n"
                      "Block 2: preds Block 1; succs -\n"
                      "    StoreBufferF32 0u, 0u, %6\n");
}

// What prevents sinking: different opcodes, an immediate operand, an inverse ballot and
// different extract components; each phi is a cycle of its own.
TEST_F(PhiSimplificationTest, RefusesWhatCannotSink) {
    IREmitter ir{*entry};
    const Value v = ir.CompositeConstruct(ir.GetUserData(ScalarReg::S0), ir.Imm32(4U));
    const U1 c = ir.InverseBallot(ir.PackUint2x32(v));
    Inst* const flag = NewPhi(header, Type::U1);
    Inst* const word = NewPhi(header, Type::U32);
    const U32 x = U32{ir.CompositeExtract(v, 0)};
    Inst* const mixed = NewPhi(header, Type::F32);
    Inst* const immediate = NewPhi(header, Type::F32);
    IREmitter header_ir{*header};
    const U1 d = header_ir.InverseBallot(header_ir.PackUint2x32(v));
    const U32 low = U32{header_ir.CompositeExtract(v, 1)};
    // Both operands are inverse ballots of the same kind of input, so it is the opcode itself that
    // is refused here, not a mismatch.
    flag->AddPhiOperand(entry, c);
    flag->AddPhiOperand(header, d);
    // The opcodes and the source vector agree, but one operand takes component 0 and the other
    // component 1. A single extract behind the phi could not select both.
    word->AddPhiOperand(entry, x);
    word->AddPhiOperand(header, low);
    // A bit cast arrives from the entry and a negation from the latch. The cast below the negation
    // does not help, since only the outermost operation of an operand could sink.
    mixed->AddPhiOperand(entry, ir.BitCast<F32>(x));
    mixed->AddPhiOperand(header, header_ir.FPNeg(header_ir.BitCast<F32>(low)));
    // The immediate 1.0f has no defining instruction, so there is no cast on that side to match
    // the one from the entry.
    immediate->AddPhiOperand(entry, ir.BitCast<F32>(x));
    immediate->AddPhiOperand(header, Value{1.0f});
    IREmitter exit_ir{*exit};
    exit_ir.Discard(U1{Value{flag}});
    exit_ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{Value{word}}, {});
    exit_ir.StoreBufferF32(1, Imm32(0), Imm32(0), F32{Value{mixed}}, {});
    exit_ir.StoreBufferF32(1, Imm32(0), Imm32(0), F32{Value{immediate}}, {});
    // Taken after the last instruction is built, so any change by the pass, even a moved or voided
    // instruction, makes the comparison fail.
    const std::string before = Dump();
    Simplify();
    EXPECT_EQ(Dump(), before);
}

// Sinking an operation applied to a phi of the same cycle would rename its input: with
// p = phi(~a, ~q) and q = phi(p, ~p)... the phis would compute a different value. Refused.
TEST_F(PhiSimplificationTest, RefusesOperationOnPhiOfSameCycle) {
    // Turns the graph into two nested loops: the header branches to inner or exit, and inner to
    // itself or back to the header. The edges made by the constructor must be cleared on both the
    // successor and the predecessor side, or the two lists would disagree. As the last block
    // added, inner is Block 3, after the exit.
    Block* const inner = AddBlock();
    header->imm_successors.clear();
    header->imm_predecessors.clear();
    exit->imm_predecessors.clear();
    entry->imm_successors.clear();
    entry->AddBranch(header);
    header->AddBranch(inner);
    inner->AddBranch(inner);
    inner->AddBranch(header);
    header->AddBranch(exit);
    IREmitter ir{*entry};
    const U32 not_a = ir.BitwiseNot(ir.GetUserData(ScalarReg::S0));
    Inst* const p = NewPhi(header, Type::U32);
    Inst* const q = NewPhi(inner, Type::U32);
    IREmitter inner_ir{*inner};
    const U32 not_p = inner_ir.BitwiseNot(U32{Value{p}});
    // p takes q and q takes p, so the two form one cycle whose other operands are not_a and not_p.
    // Both of those are BitwiseNot, so comparing opcodes alone would permit sinking. The obstacle
    // is that not_p reads p directly, whereas in the bit cast test the cast on the back edge reads
    // the result of an addition.
    p->AddPhiOperand(entry, not_a);
    p->AddPhiOperand(inner, Value{q});
    q->AddPhiOperand(header, Value{p});
    q->AddPhiOperand(inner, not_p);
    IREmitter exit_ir{*exit};
    exit_ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{Value{p}}, {});
    const std::string before = Dump();
    Simplify();
    EXPECT_EQ(Dump(), before);
}

// The halves of a loop-carried double: their extracts sink, the unpacking does not (no phi can
// carry a double), and the two phis of the same halves then merge into one.
TEST_F(PhiSimplificationTest, DoubleHalvesStayVectors) {
    IREmitter ir{*entry};
    const U32 low_word = ir.GetUserData(ScalarReg::S0);
    const U32 high_word = ir.GetUserData(ScalarReg::S1);
    const F64 d0 = ir.PackDouble2x32(ir.CompositeConstruct(low_word, high_word));
    const Value u0 = ir.UnpackDouble2x32(d0);
    // hi is prepended after lo and therefore stands first in the header, which makes it %7 in the
    // listing below and lo %8.
    Inst* const lo = NewPhi(header, Type::U32);
    Inst* const hi = NewPhi(header, Type::U32);
    IREmitter header_ir{*header};
    const F64 sum = F64{header_ir.FPAdd(
        header_ir.PackDouble2x32(header_ir.CompositeConstruct(Value{lo}, Value{hi})), d0)};
    const Value u1 = header_ir.UnpackDouble2x32(sum);
    lo->AddPhiOperand(entry, ir.CompositeExtract(u0, 0));
    lo->AddPhiOperand(header, header_ir.CompositeExtract(u1, 0));
    hi->AddPhiOperand(entry, ir.CompositeExtract(u0, 1));
    hi->AddPhiOperand(header, header_ir.CompositeExtract(u1, 1));
    IREmitter exit_ir{*exit};
    exit_ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{Value{lo}}, {});
    exit_ir.StoreBufferU32(1, Imm32(0), Imm32(4U), U32{Value{hi}}, {});
    Simplify();
    // Sinking the extracts turns both phis into U32x2 phis of %4 and %14. These are both
    // unpackings, but moving them as well would need an F64 phi, so the process stops there. With
    // equal operands, %8 gives way to %7: the high half %9 and the low half %10 are both extracted
    // from %7, and %8 is left without users.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = GetUserData SGPR1\n"
                      "    %2 = CompositeConstructU32x2 %0, %1\n"
                      "    %3 = PackDouble2x32 %2\n"
                      "    %4 = UnpackDouble2x32 %3\n"
                      "    %5 = CompositeExtractU32x2 %4, 0u\n"
                      "    %6 = CompositeExtractU32x2 %4, 1u\n"
                      "Block 1: preds Block 0, Block 1; succs Block 1, Block 2\n"
                      "    %7 = Phi:U32x2 [Block 0: %4], [Block 1: %14]\n"
                      "    %8 = Phi:U32x2 [Block 0: %4], [Block 1: %14]\n"
                      "    %9 = CompositeExtractU32x2 %7, 1u\n"
                      "    %10 = CompositeExtractU32x2 %7, 0u\n"
                      "    %11 = CompositeConstructU32x2 %10, %9\n"
                      "    %12 = PackDouble2x32 %11\n"
                      "    %13 = FPAdd64 %12, %3\n"
                      "    %14 = UnpackDouble2x32 %13\n"
                      "    %15 = CompositeExtractU32x2 %14, 0u\n"
                      "    %16 = CompositeExtractU32x2 %14, 1u\n"
                      "Block 2: preds Block 1; succs -\n"
                      "    StoreBufferU32 0u, 0u, %10\n"
                      "    StoreBufferU32 0u, 4u, %9\n");
}

// Two identical cycles in the same blocks merge; two bit casts that thereby read the same phi
// in one block become one.
TEST_F(PhiSimplificationTest, MergesIdenticalCycles) {
    IREmitter ir{*entry};
    const U32 x = ir.IAdd(ir.GetUserData(ScalarReg::S0), ir.Imm32(1U));
    Inst* const first = NewPhi(header, Type::U32);
    Inst* const second = NewPhi(header, Type::U32);
    // Each phi names itself on the back edge, so their operand lists are not literally equal. They
    // match only if the two self references are treated as corresponding.
    first->AddPhiOperand(entry, x);
    first->AddPhiOperand(header, Value{first});
    second->AddPhiOperand(entry, x);
    second->AddPhiOperand(header, Value{second});
    IREmitter exit_ir{*exit};
    exit_ir.StoreBufferF32(1, Imm32(0), Imm32(0), exit_ir.BitCast<F32>(U32{Value{second}}), {});
    exit_ir.StoreBufferF32(1, Imm32(4U), Imm32(0), exit_ir.BitCast<F32>(U32{Value{first}}), {});
    Simplify();
    // second was prepended last and is %2, the phi that survives in use; %3 keeps only its
    // reference to itself. Once both casts read %2, the later one becomes Void and the store at 4u
    // takes %4. Neither phi is replaced by %1, although that is the only value entering the cycle.
    EXPECT_EQ(Dump(), "Block 0: preds -; succs Block 1\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = IAdd32 %0, 1u\n"
                      "Block 1: preds Block 0, Block 1; succs Block 1, Block 2\n"
                      "    %2 = Phi:U32 [Block 0: %1], [Block 1: %2]\n"
                      "    %3 = Phi:U32 [Block 0: %1], [Block 1: %3]\n"
                      "Block 2: preds Block 1; succs -\n"
                      "    %4 = BitCastF32U32 %2\n"
                      "    StoreBufferF32 0u, 0u, %4\n"
                      "    Void\n"
                      "    StoreBufferF32 4u, 0u, %4\n");
}

} // namespace
} // namespace Shader::IR
