// The single-lane evaluator is the reference the translation tests trust, so the parts of it
// that are not plain host arithmetic are checked here: guest state, lane masks and refusals.
#include <cmath>

#include "ir_eval.h"
#include "ir_fixture.h"

namespace Shader::IR::Test {
namespace {

class LaneEvaluatorTest : public IrTest {};

TEST_F(LaneEvaluatorTest, RegisterReadsSeeEarlierWritesOfTheSameBlock) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U32 before = ir.GetVectorReg(VectorReg::V3);
    ir.SetVectorReg(VectorReg::V3, ir.IAdd(before, ir.Imm32(1u)));
    const U32 after = ir.GetVectorReg(VectorReg::V3);
    ir.SetScalarReg(ScalarReg::S7, after);
    ir.SetVccHi(ir.GetScalarReg(ScalarReg::S7));

    LaneEvaluator lane;
    lane.regs.vgpr[3] = 41;
    lane.Run(*block);
    EXPECT_EQ(lane.Evaluate(before).AsU32(), 41u);
    EXPECT_EQ(lane.Evaluate(after).AsU32(), 42u);
    EXPECT_EQ(lane.regs.sgpr[7], 42u);
    EXPECT_EQ(lane.regs.vcc_hi, 42u);
}

TEST_F(LaneEvaluatorTest, LaneMasksCarryOnlyThisLanesBit) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U64 mask = ir.Ballot(ir.Imm1(true));
    const U1 own = ir.InverseBallot(ir.Imm64(u64{1} << 37));
    const U1 other = ir.InverseBallot(ir.Imm64(~(u64{1} << 37)));
    // Lanes below 37 in the high half are lanes 32 to 36.
    const U32 count = ir.MaskedBitCount(ir.Imm32(0xFFu), ir.Imm32(100u), true);

    LaneEvaluator lane;
    lane.regs.lane = 37;
    lane.Run(*block);
    EXPECT_EQ(lane.Evaluate(mask).AsU64(), u64{1} << 37);
    EXPECT_TRUE(lane.Evaluate(own).AsU1());
    EXPECT_FALSE(lane.Evaluate(other).AsU1());
    EXPECT_EQ(lane.Evaluate(count).AsU32(), 105u);
}

TEST_F(LaneEvaluatorTest, RefusesOperationsTheHostLeavesUndefined) {
    const auto refuses = [this](auto build) {
        Block* const block = NewBlock();
        IREmitter ir{*block};
        build(ir);
        LaneEvaluator lane;
        EXPECT_THROW(lane.Run(*block), UndefinedResult);
    };
    refuses([](IREmitter& ir) { (void)ir.ShiftLeftLogical(ir.Imm32(1u), ir.Imm32(32u)); });
    refuses([](IREmitter& ir) { (void)ir.ShiftRightArithmetic(ir.Imm64(u64{1}), ir.Imm32(64u)); });
    refuses([](IREmitter& ir) {
        (void)ir.BitFieldExtract(ir.Imm32(1u), ir.Imm32(24u), ir.Imm32(16u), false);
    });
    refuses([](IREmitter& ir) { (void)ir.ConvertFToS(32, ir.Imm32(2147483648.0f)); });
    refuses([](IREmitter& ir) { (void)ir.ConvertFToU(32, ir.Imm32(-1.0f)); });
    refuses([](IREmitter& ir) { (void)ir.ConvertFToS(32, ir.Imm32(std::nanf(""))); });

    // The edges of the defined ranges are accepted.
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const U32 field = ir.BitFieldExtract(ir.Imm32(0xF0000000u), ir.Imm32(28u), ir.Imm32(4u), true);
    const U32 low = U32{ir.ConvertFToS(32, ir.Imm32(-2147483648.0f))};
    const U32 high = U32{ir.ConvertFToU(32, ir.Imm32(4294967040.0f))};
    LaneEvaluator lane;
    lane.Run(*block);
    EXPECT_EQ(lane.Evaluate(field).AsU32(), 0xFFFFFFFFu);
    EXPECT_EQ(lane.Evaluate(low).AsU32(), 0x80000000u);
    EXPECT_EQ(lane.Evaluate(high).AsU32(), 0xFFFFFF00u);
}

TEST_F(LaneEvaluatorTest, HalfPrecisionRoundsToNearestEven) {
    // 1 + 2^-11 lies halfway between two halves and rounds to the even one, 1.0; 65520 rounds up
    // past the largest half to infinity.
    EXPECT_EQ(F32ToF16(1.0f + 0x1p-11f), 0x3C00u);
    EXPECT_EQ(F32ToF16(1.0f + 0x1.8p-10f), 0x3C02u);
    EXPECT_EQ(F32ToF16(65520.0f), 0x7C00u);
    EXPECT_EQ(F32ToF16(-0.0f), 0x8000u);
    EXPECT_EQ(F16ToF32(0x0001), 0x1p-24f);
    EXPECT_TRUE(std::isnan(F16ToF32(0x7E00)));
}

} // namespace
} // namespace Shader::IR::Test
