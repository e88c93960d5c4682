/*
 * Checks the IR emitted for number-format conversions and component swizzles by running it and
 * comparing the outcome with plain C++ arithmetic. The fixture builds a conversion into a new
 * block, interprets that block for one lane and returns the raw 32-bit result, which the tests
 * hold against host-side reference functions or against fixed values. Other tests compare the
 * printed instructions, so an emission change can fail them even when the values stay right. The
 * last two tests cover whole vectors, including how many instructions they cost, and the inputs
 * that must be refused.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_fixture.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::IR {
namespace {

using AmdGpu::CompMapping;
using AmdGpu::CompSwizzle;
using AmdGpu::NumberConversion;
using Test::IrTest;
using Test::LaneEvaluator;

// Straightforward C++ forms of what each conversion means, to hold the emitted IR against.
f32 ReferenceRead(NumberConversion conversion, u32 bits) {
    // The same 32 bits serve two meanings: the integer conversions below use bits, the float ones
    // use v.
    const f32 v = std::bit_cast<f32>(bits);
    switch (conversion) {
    case NumberConversion::None:
        return v;
    case NumberConversion::UintToUscaled:
        return static_cast<f32>(bits);
    case NumberConversion::SintToSscaled:
        return static_cast<f32>(static_cast<s32>(bits));
    case NumberConversion::UnormToUbnorm:
        return v * 2.0f - 1.0f;
    // Doubling happens in unsigned arithmetic, so it wraps instead of overflowing, and the sign is
    // taken afterwards. 0xFFFFFF80 (-128) becomes 0xFFFFFF01, which is -255, and gives -1.0; 127
    // becomes 255 and gives 1.0. Since 2x + 1 is odd, no input reads as zero.
    case NumberConversion::Sint8ToSnormNz:
        return static_cast<f32>(static_cast<s32>(bits * 2 + 1)) / 255.0f;
    case NumberConversion::Sint16ToSnormNz:
        return static_cast<f32>(static_cast<s32>(bits * 2 + 1)) / 65535.0f;
    // The cast rounds to the nearest f32, so 0xFFFFFFFF becomes 2^32 and the quotient is exactly
    // 1.0.
    case NumberConversion::Uint32ToUnorm:
        return static_cast<f32>(bits) / 4294967296.0f;
    case NumberConversion::SrgbToNorm:
        return v > 0.04045f ? std::pow((v + 0.055f) * 0.94786733f, 2.4f) : v * 0.07739938f;
    }
    return 0.0f;
}

// Returns raw bits: those of an f32 for None and UnormToUbnorm, an integer for the rest. The two
// scaled cases cast without clamping, so the caller must pass a value whose truncation fits the
// target type; anything else is undefined behaviour in C++.
u32 ReferenceWrite(NumberConversion conversion, f32 v) {
    switch (conversion) {
    case NumberConversion::None:
        return std::bit_cast<u32>(v);
    case NumberConversion::UintToUscaled:
        return static_cast<u32>(v);
    case NumberConversion::SintToSscaled:
        return static_cast<u32>(static_cast<s32>(v));
    case NumberConversion::UnormToUbnorm:
        return std::bit_cast<u32>((v + 1.0f) / 2.0f);
    case NumberConversion::Sint8ToSnormNz:
    case NumberConversion::Sint16ToSnormNz: {
        const f32 scale = conversion == NumberConversion::Sint8ToSnormNz ? 255.0f : 65535.0f;
        // Clamping comes before scaling so that the cast stays in range: 5.0 is treated as 1.0.
        const f32 clamped = std::fmin(std::fmax(v, -1.0f), 1.0f);
        // Undoes (2x + 1) / scale, and the cast truncates toward zero. With scale 255, 1.0 gives
        // (255 - 1) / 2 = 127, -1.0 gives (-255 - 1) / 2 = -128, and 0.0 gives -0.5, which becomes
        // 0.
        return static_cast<u32>(static_cast<s32>((clamped * scale - 1.0f) / 2.0f));
    }
    case NumberConversion::Uint32ToUnorm: {
        const f32 clamped = std::fmin(std::fmax(v, 0.0f), 1.0f);
        // 1.0 * 2^32 does not fit in a u32, so that one value is chosen by hand. Everything below
        // it scales normally: 0.5 gives 0x80000000.
        return clamped == 1.0f ? 0xFFFFFFFFU : static_cast<u32>(clamped * 4294967296.0f);
    }
    // SrgbToNorm ends up here because it has no write form; the Failures test expects the emitter
    // to refuse it.
    default:
        return 0;
    }
}

class IrReinterpretTest : public IrTest {
protected:
    // Each call gets its own block, so no instructions from an earlier conversion are run again.
    // The block is run first and the result looked up afterwards, as the result normally refers to
    // an instruction in it. The value comes back as raw bits whatever its IR type.
    u32 EmitAndRun(const std::function<Value(IREmitter&)>& build) {
        Block* const block = NewBlock();
        IREmitter ir{*block};
        const Value result = build(ir);
        LaneEvaluator lane;
        lane.Run(*block);
        return lane.Evaluate(result).AsU32();
    }

    // The conversion takes an F32 even when the data is an integer, so the bits travel inside a
    // float immediate. They are reinterpreted, never converted, on the way in and out.
    f32 Read(NumberConversion conversion, u32 bits) {
        return std::bit_cast<f32>(EmitAndRun([&](IREmitter& ir) {
            return ApplyReadNumberConversion(ir, ir.Imm32(std::bit_cast<f32>(bits)), conversion);
        }));
    }

    u32 Write(NumberConversion conversion, f32 value) {
        return EmitAndRun([&](IREmitter& ir) {
            return ApplyWriteNumberConversion(ir, ir.Imm32(value), conversion);
        });
    }

    // Prints without running. The block is dumped as a span of its own, which is why the expected
    // texts start at Block 0 however many blocks the test has made.
    std::string DumpOf(const std::function<void(IREmitter&)>& build) {
        Block* const block = NewBlock();
        IREmitter ir{*block};
        build(ir);
        return DumpBlocks(std::span<Block* const>{&block, 1});
    }
};

TEST_F(IrReinterpretTest, ReadConversionsAgreeWithTheReference) {
    // These sit around the 8, 16 and 32-bit sign boundaries and go to every integer family, even
    // where they exceed the format. For the SnormNz forms 0x7FFFFFFF * 2 + 1 wraps to -1, and the
    // emitted 32-bit multiply and add must wrap the same way.
    const std::vector<u32> integers{0,          1,          2,          127,        128,
                                    255,        0x7FFF,     0xFFFF,     0xFFFFFF80, 0xFFFF8000,
                                    0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    // 0.04045 and 0.0405 fall on either side of the sRGB branch.
    const std::vector<f32> floats{0.0f, -0.0f, 0.04045f, 0.0405f, 0.25f, 0.5f, 1.0f, -1.0f, 2.0f};
    struct Family {
        NumberConversion conversion;
        bool integer_input;
    };
    for (const Family family : {Family{NumberConversion::UintToUscaled, true},
                                Family{NumberConversion::SintToSscaled, true},
                                Family{NumberConversion::Sint8ToSnormNz, true},
                                Family{NumberConversion::Sint16ToSnormNz, true},
                                Family{NumberConversion::Uint32ToUnorm, true},
                                Family{NumberConversion::UnormToUbnorm, false},
                                Family{NumberConversion::SrgbToNorm, false},
                                Family{NumberConversion::None, false}}) {
        std::vector<u32> inputs = integers;
        if (!family.integer_input) {
            inputs.clear();
            for (const f32 f : floats) {
                inputs.push_back(std::bit_cast<u32>(f));
            }
        }
        for (const u32 bits : inputs) {
            // Comparing bits is stricter than comparing floats: 0.0 and -0.0 would be equal as
            // floats but differ here.
            EXPECT_EQ(std::bit_cast<u32>(Read(family.conversion, bits)),
                      std::bit_cast<u32>(ReferenceRead(family.conversion, bits)))
                << "conversion " << static_cast<u32>(family.conversion) << " of 0x" << std::hex
                << bits;
        }
    }
}

// Literal expectations that do not go through ReferenceRead, so a mistake shared by the reference
// and the emitter still shows.
TEST_F(IrReinterpretTest, ReadEdgeValues) {
    EXPECT_EQ(Read(NumberConversion::Sint8ToSnormNz, 0xFFFFFF80U), -1.0f);
    EXPECT_EQ(Read(NumberConversion::Sint8ToSnormNz, 127), 1.0f);
    EXPECT_EQ(Read(NumberConversion::Sint8ToSnormNz, 0), 1.0f / 255.0f);
    EXPECT_EQ(Read(NumberConversion::Sint16ToSnormNz, 0xFFFF8000U), -1.0f);
    EXPECT_EQ(Read(NumberConversion::UnormToUbnorm, std::bit_cast<u32>(0.0f)), -1.0f);
    EXPECT_EQ(Read(NumberConversion::UnormToUbnorm, std::bit_cast<u32>(1.0f)), 1.0f);
    EXPECT_EQ(Read(NumberConversion::Uint32ToUnorm, 0xFFFFFFFFU), 1.0f);
    EXPECT_EQ(Read(NumberConversion::Uint32ToUnorm, 0), 0.0f);
    EXPECT_EQ(Read(NumberConversion::SintToSscaled, 0xFFFFFFFFU), -1.0f);
    // The threshold itself takes the linear branch; so does NaN (the test is ordered).
    EXPECT_EQ(Read(NumberConversion::SrgbToNorm, std::bit_cast<u32>(0.04045f)),
              0.04045f * std::bit_cast<f32>(0x3d9e8391U));
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_TRUE(std::isnan(Read(NumberConversion::SrgbToNorm, std::bit_cast<u32>(nan))));
    // The power branch uses rounded constants, so 1.0 is only required to come back within a
    // tolerance.
    EXPECT_NEAR(Read(NumberConversion::SrgbToNorm, std::bit_cast<u32>(1.0f)), 1.0f, 1e-6f);
}

TEST_F(IrReinterpretTest, WriteConversionsAgreeWithTheReference) {
    // 5.0 and -5.0 exercise the clamps, though UnormToUbnorm does not clamp and maps 5.0 to 3.0.
    // 0.9999999 lies just below 1.0 and must not take the all-ones case of Uint32ToUnorm.
    const std::vector<f32> values{0.0f,  -0.0f, 0.25f, 0.5f,  0.75f,      0.999f,
                                  1.0f,  -1.0f, 5.0f,  -5.0f, 0.9999999f, 1e-9f};
    for (const NumberConversion conversion :
         {NumberConversion::None, NumberConversion::UnormToUbnorm,
          NumberConversion::Sint8ToSnormNz, NumberConversion::Sint16ToSnormNz,
          NumberConversion::Uint32ToUnorm}) {
        for (const f32 value : values) {
            EXPECT_EQ(Write(conversion, value), ReferenceWrite(conversion, value))
                << "conversion " << static_cast<u32>(conversion) << " of " << value;
        }
    }
    // The scaled integer forms are asked only for values an integer holds.
    for (const f32 value : {0.0f, 1.0f, 7.9f, 65536.0f, 4294967040.0f}) {
        // 7.9 must truncate to 7, and 4294967040 is the largest f32 below 2^32.
        EXPECT_EQ(Write(NumberConversion::UintToUscaled, value),
                  ReferenceWrite(NumberConversion::UintToUscaled, value));
    }
    // -7.9 must truncate toward zero, to -7. The last two values are the largest f32 below 2^31
    // and exactly -2^31, the ends of what an s32 can take.
    for (const f32 value : {0.0f, -1.0f, -7.9f, 2147483520.0f, -2147483648.0f}) {
        EXPECT_EQ(Write(NumberConversion::SintToSscaled, value),
                  ReferenceWrite(NumberConversion::SintToSscaled, value));
    }
}

TEST_F(IrReinterpretTest, WriteEdgeValues) {
    EXPECT_EQ(Write(NumberConversion::UnormToUbnorm, -1.0f), std::bit_cast<u32>(0.0f));
    EXPECT_EQ(Write(NumberConversion::Sint8ToSnormNz, 1.0f), 127U);
    EXPECT_EQ(Write(NumberConversion::Sint8ToSnormNz, 5.0f), 127U);
    EXPECT_EQ(Write(NumberConversion::Sint8ToSnormNz, -1.0f), static_cast<u32>(-128));
    EXPECT_EQ(Write(NumberConversion::Sint16ToSnormNz, 1.0f), 32767U);
    // 1.0 is the largest unsigned-normalised value: all ones, which reads back as 1.0.
    EXPECT_EQ(Write(NumberConversion::Uint32ToUnorm, 1.0f), 0xFFFFFFFFU);
    EXPECT_EQ(Write(NumberConversion::Uint32ToUnorm, 2.0f), 0xFFFFFFFFU);
    EXPECT_EQ(Write(NumberConversion::Uint32ToUnorm, 0.5f), 0x80000000U);
    EXPECT_EQ(Write(NumberConversion::Uint32ToUnorm, -3.0f), 0U);
    EXPECT_EQ(Read(NumberConversion::Uint32ToUnorm, Write(NumberConversion::Uint32ToUnorm, 1.0f)),
              1.0f);
}

TEST_F(IrReinterpretTest, InstructionSequences) {
    // The register is read as an integer and cast to F32, then the conversion casts it straight
    // back. Both casts are expected because no clean-up pass runs before the dump.
    EXPECT_EQ(DumpOf([](IREmitter& ir) {
                  (void)ApplyReadNumberConversion(ir, F32{ir.GetVectorReg<F32>(VectorReg::V0)},
                                                  NumberConversion::Sint8ToSnormNz);
              }),
              "Block 0: preds -; succs -\n"
              "    %0 = GetVectorRegister VGPR0\n"
              "    %1 = BitCastF32U32 %0\n"
              "    %2 = BitCastU32F32 %1\n"
              "    %3 = IMul32 %2, 2u\n"
              "    %4 = IAdd32 %3, 1u\n"
              "    %5 = ConvertF32S32 %4\n"
              "    %6 = FPDiv32 %5, 255f\n");
    // Both curves are computed and the select picks one, so there is no control flow. For an input
    // such as -1.0 the power has a negative base, but its result is then discarded.
    EXPECT_EQ(DumpOf([](IREmitter& ir) {
                  (void)ApplyGammaToLinear(ir, ir.Imm32(0.5f));
              }),
              "Block 0: preds -; succs -\n"
              "    %0 = FPAdd32 0.5f, 0.055f\n"
              "    %1 = FPMul32 %0, 0.94786733f\n"
              "    %2 = FPPow %1, 2.4f\n"
              "    %3 = FPMul32 0.5f, 0.07739938f\n"
              "    %4 = FPOrdGreaterThan32 0.5f, 0.04045f\n"
              "    %5 = SelectF32 %4, %2, %3\n");
    // The minimum, printed as 4294967000f, is the largest f32 below 2^32. It keeps the integer
    // conversion in range when the clamped input is 1.0, and the select then replaces that result
    // with all ones.
    EXPECT_EQ(DumpOf([](IREmitter& ir) {
                  (void)ApplyWriteNumberConversion(ir, ir.Imm32(0.5f),
                                                   NumberConversion::Uint32ToUnorm);
              }),
              "Block 0: preds -; succs -\n"
              "    %0 = FPClamp32 0.5f, 0f, 1f\n"
              "    %1 = FPMul32 %0, 4294967300f\n"
              "    %2 = FPMin32 %1, 4294967000f\n"
              "    %3 = ConvertU32F32 %2\n"
              "    %4 = FPOrdGreaterThanEqual32 %0, 1f\n"
              "    %5 = SelectU32 %4, 4294967295u, %3\n"
              "    %6 = BitCastF32U32 %5\n");
}

TEST_F(IrReinterpretTest, Vectors) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const Value vector =
        ir.CompositeConstruct(ir.Imm32(10.0f), ir.Imm32(20.0f), ir.Imm32(30.0f), ir.Imm32(40.0f));
    CompMapping swizzle{};
    swizzle.r = CompSwizzle::Zero;
    swizzle.g = CompSwizzle::One;
    swizzle.b = CompSwizzle::Red;
    swizzle.a = CompSwizzle::Alpha;
    // Block sizes are taken around each call to count what it emits; here that is the constant
    // vector and the shuffle.
    const size_t before_swizzle = block->size();
    const Value swizzled = ApplySwizzle(ir, vector, swizzle);
    EXPECT_EQ(block->size() - before_swizzle, 2U);
    // The two selectors between One and Red read 0 and 1.
    CompMapping between{};
    // Selector 3 reads as 1 and selector 2 as 0, so with Green the expected lanes are 1, 0, 20, 1.
    between.r = static_cast<CompSwizzle>(3);
    between.g = static_cast<CompSwizzle>(2);
    between.b = CompSwizzle::Green;
    between.a = static_cast<CompSwizzle>(3);
    const Value swizzled_between = ApplySwizzle(ir, vector, between);

    const size_t before_none = block->size();
    // None must hand back the very same value, not an equal vector rebuilt from its components.
    EXPECT_EQ(ApplyReadNumberConversionVec4(ir, vector, NumberConversion::None), vector);
    EXPECT_EQ(block->size(), before_none);

    const Value as_integers = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(0.0f),
                                                    ir.Imm32(std::bit_cast<f32>(0x80000000U)),
                                                    ir.Imm32(std::bit_cast<f32>(0xFFFFFFFFU)));
    const size_t before_convert = block->size();
    const Value converted =
        ApplyReadNumberConversionVec4(ir, as_integers, NumberConversion::Uint32ToUnorm);
    EXPECT_EQ(block->size() - before_convert, 17U);

    // One run after everything is built covers all three vectors, since they share the block.
    LaneEvaluator lane;
    lane.Run(*block);
    const IR::Test::LaneValue s = lane.Evaluate(swizzled);
    EXPECT_EQ(s.AsF32(0), 0.0f);
    EXPECT_EQ(s.AsF32(1), 1.0f);
    EXPECT_EQ(s.AsF32(2), 10.0f);
    EXPECT_EQ(s.AsF32(3), 40.0f);
    const IR::Test::LaneValue b = lane.Evaluate(swizzled_between);
    EXPECT_EQ(b.AsF32(0), 1.0f);
    EXPECT_EQ(b.AsF32(1), 0.0f);
    EXPECT_EQ(b.AsF32(2), 20.0f);
    EXPECT_EQ(b.AsF32(3), 1.0f);
    const IR::Test::LaneValue c = lane.Evaluate(converted);
    EXPECT_EQ(c.AsF32(0), 0.0f);
    EXPECT_EQ(c.AsF32(2), 0.5f);
    EXPECT_EQ(c.AsF32(3), 1.0f);
}

TEST_F(IrReinterpretTest, Failures) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const F32 value = ir.GetVectorReg<F32>(VectorReg::V1);
    // A two-component vector, used below as an operand of the wrong width for the swizzle.
    const Value pair = ir.CompositeConstruct(value, value);
    EXPECT_IR_FAILURE(*block,
                      (void)ApplyReadNumberConversion(ir, value, static_cast<NumberConversion>(8)),
                      "Unreachable code!");
    EXPECT_IR_FAILURE(*block,
                      (void)ApplyWriteNumberConversion(ir, value, NumberConversion::SrgbToNorm),
                      "Unreachable code!");
    // The constant vector is made before the shuffle refuses the operand.
    EXPECT_DEATH((void)ApplySwizzle(ir, pair, CompMapping{}), "Mismatching types F32x4 and F32x2");
    // Selects past Alpha refuse the shader before anything is built.
    const Value vector = ir.CompositeConstruct(value, value, value, value);
    for (const u8 code : {8, 255}) {
        CompMapping swizzle = CompMapping::Identity();
        // Only the third selector is bad and the others stay valid, so checking just the first
        // would not be enough.
        swizzle.array[2] = static_cast<CompSwizzle>(code);
        EXPECT_IR_FAILURE(*block, (void)ApplySwizzle(ir, vector, swizzle),
                          "Unknown swizzle select");
    }
}

} // namespace
} // namespace Shader::IR
