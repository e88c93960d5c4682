#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "pass_fixture.h"

namespace Shader::IR {
namespace {

using Optimization::ConstantPropagationPass;
using Optimization::LowerFp64ToFp32;
using Optimization::LowerHardwareIntrinsics;
using Test::Imm32;

class LoweringTest : public Test::PassTest {
protected:
    LoweringTest() {
        block = AddBlock();
    }

    void LowerAndFold(void (*pass)(Program&)) {
        ComputePostOrder();
        Run([&] { pass(program); });
        Run([this] { ConstantPropagationPass(program.post_order_blocks); });
    }

    // The value stored by the block's n-th store.
    Value Stored(size_t n) {
        for (const Inst& inst : *block) {
            if (inst.GetOpcode() == Opcode::StoreBufferF32 ||
                inst.GetOpcode() == Opcode::StoreBufferU32x2) {
                if (n-- == 0) {
                    return inst.Arg(2);
                }
            }
        }
        return {};
    }

    Block* block;
};

// The two halves of a double become the single of its value and back, folded here to
// immediates: signs, infinities and the truncated mantissa survive; magnitudes beyond the single
// range become infinity or zero.
TEST_F(LoweringTest, DoubleHalvesConvert) {
    struct Case {
        u64 bits;
        u32 single;
    };
    const Case cases[] = {
        {std::bit_cast<u64>(1.0), 0x3F800000U},
        {std::bit_cast<u64>(-0.0), 0x80000000U},
        {std::bit_cast<u64>(std::numeric_limits<f64>::infinity()), 0x7F800000U},
        {0x7FF0000000000001ULL, 0x7F800000U},
        {std::bit_cast<u64>(-1e300), 0xFF800000U},
        {std::bit_cast<u64>(1e-300), 0x00000000U},
        {std::bit_cast<u64>(0.1), std::bit_cast<u32>(0.099999994f)},
    };
    IREmitter ir{*block};
    for (const Case& test : cases) {
        const Value halves = ir.CompositeConstruct(ir.Imm32(static_cast<u32>(test.bits)),
                                                   ir.Imm32(static_cast<u32>(test.bits >> 32)));
        const F64 value = ir.PackDouble2x32(halves);
        ir.StoreBufferF32(1, Imm32(0), Imm32(0), ir.FPConvert(32, value), {});
    }
    ir.StoreBufferU32(2, Imm32(0), Imm32(0), ir.UnpackDouble2x32(ir.FPConvert(64, ir.Imm32(1.0f))),
                      {});
    LowerAndFold(LowerFp64ToFp32);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Value stored = Stored(i);
        ASSERT_TRUE(stored.IsImmediate());
        EXPECT_EQ(std::bit_cast<u32>(stored.F32()), cases[i].single);
    }
    const Inst* const unpacked = Stored(std::size(cases)).TryInst();
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(unpacked->Arg(0), Value{0U});
    EXPECT_EQ(unpacked->Arg(1), Value{0x3FF00000U});
}

// Arithmetic moves to single precision in place; conversions between the widths disappear and
// double immediates become singles.
TEST_F(LoweringTest, DoubleArithmeticBecomesSingle) {
    IREmitter ir{*block};
    const F32 x = ir.BitCast<F32>(ir.GetUserData(ScalarReg::S0));
    const F64 wide = F64{ir.FPConvert(64, x)};
    const F64 sum = F64{ir.FPAdd(wide, ir.Imm64(2.0))};
    ir.StoreBufferF32(1, Imm32(0), Imm32(0), ir.FPConvert(32, sum), {});
    ComputePostOrder();
    Run([this] { LowerFp64ToFp32(program); });
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = BitCastF32U32 %0\n"
                      "    Void\n"
                      "    %2 = FPAdd32 %1, 2f\n"
                      "    Void\n"
                      "    StoreBufferF32 0u, 0u, %2\n");
}

// A double opcode that an instruction was changed to after its creation is lowered as well: the
// pass skips only blocks that were never given one of its opcodes.
TEST_F(LoweringTest, DoubleOpcodeGivenLateIsLowered) {
    IREmitter ir{*block};
    const F32 x = ir.BitCast<F32>(ir.GetUserData(ScalarReg::S0));
    const F32 sum = F32{ir.FPAdd(x, ir.Imm32(1.0f))};
    ir.StoreBufferF32(1, Imm32(0), Imm32(0), sum, {});
    ASSERT_FALSE(block->Opcodes().Contains(Opcode::FPAdd64));
    sum.Inst()->ReplaceOpcode(Opcode::FPAdd64);
    sum.Inst()->SetArg(1, Value{2.0});
    ComputePostOrder();
    Run([this] { LowerFp64ToFp32(program); });
    EXPECT_EQ(sum.Inst()->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(sum.Inst()->Arg(1), Value{2.0f});
}

// Class compares with a known mask become the NaN, infinity or finite test, in that order of
// precedence; the two zeros alone cannot be tested.
TEST_F(LoweringTest, ClassCompare) {
    IREmitter ir{*block};
    const F32 x = ir.BitCast<F32>(ir.GetUserData(ScalarReg::S0));
    for (const u32 mask : {3U, 0x204U, 0x1F8U, 0x3FFU}) {
        ir.Discard(ir.FPCmpClass32(x, ir.Imm32(mask)));
    }
    ComputePostOrder();
    Run([this] { LowerHardwareIntrinsics(program); });
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    %0 = GetUserData SGPR0\n"
                      "    %1 = BitCastF32U32 %0\n"
                      "    %2 = FPIsNan32 %1\n"
                      "    DiscardCond %2\n"
                      "    %3 = FPIsInf32 %1\n"
                      "    DiscardCond %3\n"
                      "    %4 = FPIsNan32 %1\n"
                      "    %5 = FPIsInf32 %1\n"
                      "    %6 = LogicalOr %4, %5\n"
                      "    %7 = LogicalNot %6\n"
                      "    Void\n"
                      "    DiscardCond %7\n"
                      "    %8 = FPIsNan32 %1\n"
                      "    DiscardCond %8\n");
    ir.Discard(ir.FPCmpClass32(x, ir.Imm32(0x60U)));
    EXPECT_DEATH(LowerHardwareIntrinsics(program), "Unreachable code!");
    block->back().Invalidate();
}

// Fields of the packed ancillary input read the sample or render-target index; a plain use reads
// zero.
TEST_F(LoweringTest, PackedAncillary) {
    IREmitter ir{*block};
    const U32 ancillary = ir.GetAttributeU32(Attribute::PackedAncillary);
    for (const auto& [offset, count] : {std::pair{8U, 4U}, {9U, 2U}, {16U, 11U}}) {
        ir.StoreBufferU32(1, Imm32(0), Imm32(0),
                          ir.BitFieldExtract(ancillary, ir.Imm32(offset), ir.Imm32(count)), {});
    }
    ir.StoreBufferU32(1, Imm32(0), Imm32(0), ancillary, {});
    ComputePostOrder();
    Run([this] { LowerHardwareIntrinsics(program); });
    EXPECT_EQ(Dump(), "Block 0: preds -; succs -\n"
                      "    Void\n"
                      "    %0 = GetAttributeU32 SampleIndex, 0u\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %0\n"
                      "    %1 = GetAttributeU32 SampleIndex, 0u\n"
                      "    %2 = BitFieldUExtract %1, 1u, 2u\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %2\n"
                      "    %3 = GetAttributeU32 RenderTargetIndex, 0u\n"
                      "    Void\n"
                      "    StoreBufferU32 0u, 0u, %3\n"
                      "    StoreBufferU32 0u, 0u, 0u\n");
}

} // namespace
} // namespace Shader::IR
