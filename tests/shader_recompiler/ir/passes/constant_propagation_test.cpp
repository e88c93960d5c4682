/*
 * Runs the constant propagation pass over small one-block programs and compares the printed result
 * with the expected text. Each table entry builds instructions after two runtime inputs, and one
 * parameterized test builds the block, runs the pass and checks the whole dump. The pass replaces
 * the uses of a folded instruction and leaves a Void in its place; it does not delete values that
 * have merely lost their readers, which is why some unread instructions stay in the expected text.
 */
#include <functional>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::ConstantPropagationPass;
using Test::Imm32;

struct FoldCase {
    const char* name;
    // Builds on the block after x (GetUserData SGPR0, printed as %0) and c (a U1, %1).
    std::function<void(IREmitter&, const U32& x, const U1& c)> build;
    // Holds only the lines after the two inputs, which the test body prepends itself, so numbering
    // here starts at %2.
    const char* expected;
};

// Gives a result a reader that has a side effect: the last operand of the printed store shows what
// the pass put in the result's place.
void Store(IREmitter& ir, const Value& value) {
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), U32{value}, {});
}

const FoldCase fold_cases[] = {
    {"AddChainCombinesImmediates",
     [](IREmitter& ir, const U32& x, const U1&) {
         // (x + 3) + 5 becomes x + 8. The inner add keeps its line although nothing reads it any
         // more.
         Store(ir, ir.IAdd(ir.IAdd(x, ir.Imm32(3U)), ir.Imm32(5U)));
     },
     "    %2 = IAdd32 %0, 3u\n"
     "    %3 = IAdd32 %0, 8u\n"
     "    StoreBufferU32 0u, 0u, %3\n"},
    {"AddMovesImmediateRight",
     [](IREmitter& ir, const U32& x, const U1&) { Store(ir, ir.IAdd(ir.Imm32(5U), x)); },
     "    %2 = IAdd32 %0, 5u\n"
     "    StoreBufferU32 0u, 0u, %2\n"},
    {"AddOfZeroIsOperand",
     [](IREmitter& ir, const U32& x, const U1&) { Store(ir, ir.IAdd(x, ir.Imm32(0U))); },
     "    Void\n"
     "    StoreBufferU32 0u, 0u, %0\n"},
    {"MulIdentities",
     [](IREmitter& ir, const U32& x, const U1&) {
         Store(ir, ir.IMul(x, ir.Imm32(1U)));
         Store(ir, ir.IMul(x, ir.Imm32(0U)));
         // The constant 3 first moves to the right, then joins the inner 4 as x * 12.
         Store(ir, ir.IMul(ir.Imm32(3U), ir.IMul(x, ir.Imm32(4U))));
     },
     "    Void\n"
     "    StoreBufferU32 0u, 0u, %0\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 0u\n"
     "    %2 = IMul32 %0, 4u\n"
     "    %3 = IMul32 %0, 12u\n"
     "    StoreBufferU32 0u, 0u, %3\n"},
    {"LogicalIdentities",
     [](IREmitter& ir, const U32&, const U1& c) {
         // An OR with true is true, and a discard on true turns into the unconditional Discard.
         ir.Discard(ir.LogicalOr(c, ir.Imm1(true)));
         // Two Voids come from this line: the AND folds to false, and then the discard on false
         // goes as well.
         ir.Discard(ir.LogicalAnd(ir.Imm1(false), c));
         ir.Discard(U1{ir.Select(c, ir.Imm1(true), ir.Imm1(false))});
         ir.Discard(ir.LogicalNot(ir.LogicalNot(c)));
     },
     "    Void\n"
     "    Discard\n"
     "    Void\n"
     "    Void\n"
     "    Void\n"
     "    DiscardCond %1\n"
     "    %2 = LogicalNot %1\n"
     "    Void\n"
     "    DiscardCond %1\n"},
    {"ShiftCountIsModulo32",
     [](IREmitter& ir, const U32&, const U1&) {
         // Only the low five bits of the count matter: 33 & 31 is 1, and 1 << 1 is 2.
         Store(ir, ir.ShiftLeftLogical(ir.Imm32(1U), ir.Imm32(33U)));
     },
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 2u\n"},
    {"BitFieldsInRange",
     [](IREmitter& ir, const U32&, const U1&) {
         // A field as wide as the word is still in range, and the fold must return the word whole;
         // a mask made by shifting a 32-bit one by 32 would be undefined in C++.
         Store(ir, ir.BitFieldExtract(ir.Imm32(~0U), ir.Imm32(0U), ir.Imm32(32U)));
         // The low four bits of 0xFF land at bit 4, giving 0xF0, or 240.
         Store(ir, ir.BitFieldInsert(ir.Imm32(0U), ir.Imm32(0xFFU), ir.Imm32(4U), ir.Imm32(4U)));
         // Bit 7 of 128 is set, and a signed field one bit wide holding 1 means -1, printed as
         // 4294967295. Offset plus count is exactly 8 here, well inside the word.
         Store(ir, ir.BitFieldExtract(ir.Imm32(128U), ir.Imm32(7U), ir.Imm32(1U), true));
     },
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 4294967295u\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 240u\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 4294967295u\n"},
    // Guest constants that leave the result undefined are left for the device to evaluate.
    {"UndefinedResultsStayUnfolded",
     [](IREmitter& ir, const U32&, const U1&) {
         // 20 + 16 is 36, which runs past bit 32.
         Store(ir, ir.BitFieldExtract(ir.Imm32(5U), ir.Imm32(20U), ir.Imm32(16U)));
         Store(ir, ir.BitFieldExtract(ir.Imm32(5U), ir.Imm32(1U), ir.Imm32(0U), true));
         // An offset of 32 already lies outside the word, even for a single bit.
         Store(ir, ir.BitFieldInsert(ir.Imm32(0U), ir.Imm32(1U), ir.Imm32(32U), ir.Imm32(1U)));
         // Folding this would make the recompiler itself divide by zero.
         Store(ir, ir.IDiv(ir.Imm32(7U), ir.Imm32(0U)));
         Store(ir, ir.IMod(ir.Imm32(7U), ir.Imm32(0U)));
         // The counterpart with a nonzero divisor does fold, to 3, so it is the zero that holds
         // the two cases above back.
         Store(ir, ir.IDiv(ir.Imm32(7U), ir.Imm32(2U)));
     },
     "    %2 = BitFieldUExtract 5u, 20u, 16u\n"
     "    StoreBufferU32 0u, 0u, %2\n"
     "    %3 = BitFieldSExtract 5u, 1u, 0u\n"
     "    StoreBufferU32 0u, 0u, %3\n"
     "    %4 = BitFieldInsert32 0u, 1u, 32u, 1u\n"
     "    StoreBufferU32 0u, 0u, %4\n"
     "    %5 = UDiv32 7u, 0u\n"
     "    StoreBufferU32 0u, 0u, %5\n"
     "    %6 = UMod32 7u, 0u\n"
     "    StoreBufferU32 0u, 0u, %6\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 3u\n"},
    {"ExtractLooksThroughInsert",
     [](IREmitter& ir, const U32& x, const U1&) {
         const Value vector = ir.CompositeConstruct(x, ir.Imm32(2U));
         const Value inserted =
             ir.Inst(Opcode::CompositeInsertU32x2, vector, ir.Imm32(9U), ir.Imm32(1U));
         // Element 0 is not the one inserted, so the search passes the insert and finds x in the
         // construct; element 1 stops at the insert and yields 9.
         Store(ir, ir.CompositeExtract(inserted, 0));
         Store(ir, ir.CompositeExtract(inserted, 1));
     },
     "    %2 = CompositeConstructU32x2 %0, 2u\n"
     "    %3 = CompositeInsertU32x2 %2, 9u, 1u\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, %0\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 9u\n"},
    {"UnpackOfImmediateIsLowThenHigh",
     [](IREmitter& ir, const U32&, const U1&) {
         // The low word 0x55667788 is element 0 (1432778632) and the high word 0x11223344 is
         // element 1 (287454020).
         Store(ir, ir.CompositeExtract(ir.UnpackUint2x32(ir.Imm64(u64{0x1122334455667788})), 1));
     },
     "    %2 = CompositeConstructU32x2 1432778632u, 287454020u\n"
     "    Void\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, 287454020u\n"},
    {"ConversionRoundTrips",
     [](IREmitter& ir, const U32& x, const U1&) {
         const F32 f = ir.BitCast<F32>(x);
         const Value half = ir.FPConvert(16, f);
         Store(ir, ir.BitCast<U32>(F32{ir.FPConvert(32, F16{half})}));
     },
     "    %2 = BitCastF32U32 %0\n"
     "    %3 = ConvertF16F32 %2\n"
     "    Void\n"
     "    Void\n"
     "    StoreBufferU32 0u, 0u, %0\n"},
    {"InverseBallot",
     [](IREmitter& ir, const U32&, const U1& c) {
         ir.Discard(ir.InverseBallot(ir.Ballot(c)));
         // This mask covers only lanes 0 to 31, so the answer depends on the lane and the
         // instruction stays. With all 64 bits set, as in the next line, it is true for any lane.
         ir.Discard(ir.InverseBallot(ir.Imm64(u64{0xFFFFFFFF})));
         ir.Discard(ir.InverseBallot(ir.Imm64(~u64{0})));
     },
     "    %2 = Ballot %1\n"
     "    Void\n"
     "    DiscardCond %1\n"
     "    %3 = InverseBallot 4294967295ull\n"
     "    DiscardCond %3\n"
     "    Void\n"
     "    Discard\n"},
    {"DiscardOfFalseGoes",
     [](IREmitter& ir, const U32&, const U1&) { ir.Discard(ir.Imm1(false)); },
     "    Void\n"},
};

class ConstantPropagationTest : public Test::PassTest,
                                public ::testing::WithParamInterface<FoldCase> {};

// Compares the whole dump, so a stray or missing instruction fails a case just as a wrong operand
// does.
TEST_P(ConstantPropagationTest, Folds) {
    const FoldCase& fold = GetParam();
    Block* const block = AddBlock();
    IREmitter ir{*block};
    // These two are emitted before the case builds anything, which fixes them as %0 and %1. Both
    // are known only at run time, so the pass cannot fold them.
    const U32 x = ir.GetUserData(ScalarReg::S0);
    const U1 c = ir.Inst<U1>(Opcode::GetAttributeU1, Attribute::IsFrontFace, ir.Imm32(0U));
    fold.build(ir, x, c);
    // The pass walks post_order_blocks, so the order has to be computed first.
    ComputePostOrder();
    Run([this] { ConstantPropagationPass(program.post_order_blocks); });
    EXPECT_EQ(Dump(), std::string{"Block 0: preds -; succs -\n"
                                  "    %0 = GetUserData SGPR0\n"
                                  "    %1 = GetAttributeU1 IsFrontFace, 0u\n"} +
                          fold.expected);
}

// The entry's name becomes part of the test name, so it has to be unique in the table and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(Table, ConstantPropagationTest, ::testing::ValuesIn(fold_cases),
                         [](const auto& info) { return std::string{info.param.name}; });

} // namespace
} // namespace Shader::IR
