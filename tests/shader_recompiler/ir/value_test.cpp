/*
 * Pins down the small value types of the IR: type masks, registers, attributes, patches and the
 * tagged Value that can hold them. The plain tests build values directly and check names, ranges,
 * equality and hashes; the IrTest ones emit instructions into a block to get values that refer to
 * an instruction instead of an immediate. Broken preconditions abort the process, so those checks
 * are death tests, which run the statement in a child process and match its message as a regular
 * expression.
 */
#include <bit>
#include <string>

#include <gtest/gtest.h>

#include "ir_fixture.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/inst.h"
#include "shader_recompiler/ir/patch.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
namespace {

using Test::IrTest;

TEST(IrType, TextNamesEverySetBitFromTheLowest) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    EXPECT_EQ(NameOf(Type::U32 | Type::U64), "U32|U64");
    EXPECT_EQ(NameOf(Type::F32x4), "F32x4");
    // The text follows bit order, not the order of the operands, so Opaque comes first although it
    // is written second.
    EXPECT_EQ(NameOf(Type::StringLiteral | Type::Opaque), "Opaque|StringLiteral");
    EXPECT_EQ(fmt::format("{}", Type::U1 | Type::F64 | Type::ScalarReg), "ScalarReg|U1|F64");
}

TEST(IrRegisters, ArithmeticStaysInRange) {
    EXPECT_EQ(ScalarReg::S100 + 3, ScalarReg::S103);
    EXPECT_EQ(VectorReg::V250 + 5, VectorReg::V255);
    EXPECT_EQ(Attribute::Param30 + 1, Attribute::Param31);
    EXPECT_EQ(Attribute::Position0 + 3, Attribute::Position3);
    EXPECT_EQ(ScalarReg::S5 + -5, ScalarReg::S0);

    // S103 is the last scalar register: S100 + 3 still fits and S100 + 4 does not. Each register
    // kind has its own end, V255 for vectors and Param31 for attributes.
    EXPECT_DEATH(static_cast<void>(ScalarReg::S100 + 4), "Overflow on register arithmetic");
    EXPECT_DEATH(static_cast<void>(ScalarReg::S2 + -3), "Underflow on register arithmetic");
    EXPECT_DEATH(static_cast<void>(VectorReg::V255 + 1), "Overflow on register arithmetic");
    EXPECT_DEATH(static_cast<void>(Attribute::Param31 + 1), "Overflow on register arithmetic");
    EXPECT_DEATH(static_cast<void>(Attribute::RenderTarget0 + -1),
                 "Underflow on register arithmetic");
}

TEST(IrRegisters, VirtualRegisterNeedsAConcreteType) {
    EXPECT_EQ(VirtualReg(3, Type::U32), VirtualReg(3, Type::U32));
    // Index and type both take part in equality, so index 3 as U32 and index 3 as F32 are two
    // registers.
    EXPECT_NE(VirtualReg(3, Type::U32), VirtualReg(3, Type::F32));
    EXPECT_NE(VirtualReg(3, Type::U32), VirtualReg(4, Type::U32));
    EXPECT_DEATH(static_cast<void>(VirtualReg(1, Type::Opaque)), "Assertion Failed!");
}

TEST(IrRegisters, SlotsOfTheSsaState) {
    EXPECT_EQ(RegTag{ScalarReg::S7}.Slot(), 7U);
    // Vector slots follow the 104 scalar ones (S0 to S103), so V3 is 104 + 3 = 107 and V255 is
    // 359.
    EXPECT_EQ(RegTag{VectorReg::V3}.Slot(), 107U);
    // The extra parentheses keep the comma inside the braces from splitting the macro argument.
    // Slot 364 lies past the vector range, which ends at 359.
    EXPECT_EQ((RegTag{RegType::M0, 0}.Slot()), 364U);
    EXPECT_TRUE(RegTag{VectorReg::V255}.HasSlot());
    // Goto variables and virtual registers have no slot, so callers have to ask HasSlot() before
    // they use Slot() as an index.
    EXPECT_FALSE((RegTag{RegType::GotoVariable, 2}.HasSlot()));
    EXPECT_FALSE(RegTag{VirtualReg(0, Type::U32)}.HasSlot());
    EXPECT_EQ(RegTag{}.type, RegType::None);
}

TEST(IrAttribute, NamesAndClasses) {
    EXPECT_EQ(NameOf(Attribute::Param3), "Param3");
    EXPECT_EQ(NameOf(Attribute::IsHelperInvocation), "IsHelperInvocation");
    // Values without a name are still printable: the text carries the raw number, and Max itself
    // is treated as reserved.
    EXPECT_EQ(NameOf(static_cast<Attribute>(10)), "<reserved attribute 10>");
    EXPECT_EQ(NameOf(static_cast<Attribute>(31)), "<reserved attribute 31>");
    EXPECT_EQ(NameOf(Attribute::Max), "<reserved attribute 101>");
    EXPECT_EQ(static_cast<u64>(Attribute::FragCoord), 78U);

    EXPECT_TRUE(IsPosition(Attribute::Position3));
    EXPECT_FALSE(IsPosition(static_cast<Attribute>(16)));
    EXPECT_TRUE(IsParam(Attribute::Param0));
    EXPECT_FALSE(IsParam(Attribute::ClipDistance));
    EXPECT_TRUE(IsBarycentricCoord(Attribute::BaryCoordNoPersp));
    EXPECT_TRUE(IsBarycentricCoord(Attribute::BaryCoordSmoothSample));
    EXPECT_FALSE(IsBarycentricCoord(Attribute::BaryCoordPullModel));
}

TEST(IrPatch, GenericComponents) {
    struct Case {
        Patch patch;
        u32 index;
        u32 element;
    };
    for (const Case& c : {Case{Patch::Component5, 1, 1}, Case{Patch::Component3, 0, 3},
                          Case{Patch::Component119, 29, 3}, Case{Patch::Component0, 0, 0}}) {
        EXPECT_TRUE(IsGeneric(c.patch));
        // Four components make one generic patch: component 119 is 29 * 4 + 3, so its index is 29
        // and its element 3.
        EXPECT_EQ(GenericPatchIndex(c.patch), c.index);
        EXPECT_EQ(GenericPatchElement(c.patch), c.element);
    }
    EXPECT_FALSE(IsGeneric(Patch::TessellationLodInteriorV));
    // The enum value is not the component number: 125 is 119 + 6, so index and element have to be
    // computed relative to Component0.
    EXPECT_EQ(static_cast<u64>(Patch::Component119), 125U);
}

TEST(IrValue, EqualityFollowsTagAndBits) {
    EXPECT_EQ(Value{1.0f}, Value{1.0f});
    // Equality works on the bits: the two zeros compare equal as floats but differ in the sign
    // bit. For the same reason a NaN equals itself below, while another NaN payload does not.
    EXPECT_NE(Value{0.0f}, Value{-0.0f});
    // The payload bits are identical here, so only the type tag separates the two values.
    EXPECT_NE(Value{1U}, Value{std::bit_cast<f32>(1U)});
    const f32 nan = std::bit_cast<f32>(0x7fc00001U);
    EXPECT_EQ(Value{nan}, Value{nan});
    EXPECT_NE(Value{nan}, Value{std::bit_cast<f32>(0x7fc00002U)});
    EXPECT_EQ(Value{}, Value{});
    EXPECT_NE(Value{}, Value{0U});
    EXPECT_EQ(Value{ScalarReg::S4}, Value{ScalarReg::S4});
    EXPECT_NE(Value{ScalarReg::S4}, Value{VectorReg::V4});
    EXPECT_EQ(Value{Attribute::Param1}, Value{Attribute::Param1});
    EXPECT_EQ(Value{u64{1} << 40}, Value{u64{1} << 40});
    // Both numbers have zero in their low 32 bits, so a comparison of only that half would call
    // them equal.
    EXPECT_NE(Value{u64{1} << 40}, Value{u64{1} << 41});

    // Equal text at different addresses.
    const std::string first = "format";
    // Two std::string objects are used because a compiler may give two identical literals the same
    // address, and then a pointer comparison would pass too.
    const std::string second = "format";
    EXPECT_EQ(Value{first.c_str()}, Value{second.c_str()});
    EXPECT_NE(Value{first.c_str()}, Value{"formats"});

    // A Value can hold a patch or a virtual register, but comparing two of them aborts, even when
    // they are the same.
    EXPECT_DEATH(static_cast<void>(Value{Patch::Component0} == Value{Patch::Component0}),
                 "Invalid type Patch");
    EXPECT_DEATH(static_cast<void>(Value{VirtualReg(0, Type::U32)} ==
                                   Value{VirtualReg(0, Type::U32)}),
                 "Invalid type VirtualReg");
}

TEST(IrValue, HashMixesTagAndPayload) {
    EXPECT_NE(Value{0U}.Hash(), Value{0.0f}.Hash());
    EXPECT_EQ(Value{7U}.Hash(), Value{7U}.Hash());
    EXPECT_NE(Value{7U}.Hash(), Value{8U}.Hash());
    // The tag alone for an empty value: t ^ ((t << 12) + (t >> 4) + 0x9E3779B9) with t = 0.
    EXPECT_EQ(Value{}.Hash(), 0x9E3779B9ULL);
    const u64 t = static_cast<u64>(Type::U32);
    const u64 h = t ^ ((t << 12) + (t >> 4) + 0x9E3779B9ULL);
    const u64 p = 5;
    // The tag hash h is the seed for the payload. With p = 5 the shifts give 0x5000 and 0, so the
    // result is 5 ^ (0x5000 + 0x9E3779B9 + h).
    EXPECT_EQ(Value{5U}.Hash(), p ^ ((p << 12) + (p >> 4) + 0x9E3779B9ULL + h));
    EXPECT_DEATH(static_cast<void>(Value{"text"}.Hash()), "Invalid type StringLiteral");
    EXPECT_DEATH(static_cast<void>(Value{Patch::Component1}.Hash()), "Invalid type Patch");
}

TEST_F(IrTest, InstructionResultsHaveTheInstructionsType) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const F32 f = ir.FPAdd(ir.Imm32(1.0f), ir.Imm32(2.0f));
    const Value result{f.Inst()};
    EXPECT_EQ(result.Type(), Type::F32);
    EXPECT_FALSE(result.IsImmediate());
    EXPECT_EQ(result.TryInst(), f.Inst());
    // An instruction value hashes to its address without mixing, so the hash depends on which
    // instruction it is and not on what that computes.
    EXPECT_EQ(result.Hash(), reinterpret_cast<u64>(f.Inst()));
    EXPECT_EQ(Value{ScalarReg::S1}.TryInst(), nullptr);
    EXPECT_TRUE(Value{ScalarReg::S1}.IsImmediate());
    EXPECT_TRUE(Value{}.IsImmediate());
}

TEST_F(IrTest, TypedValuesCheckOnlyUntypedSources) {
    Block* const block = NewBlock();
    IREmitter ir{*block};
    const Value u64_result = ir.IAdd(ir.Imm64(u64{1}), ir.Imm64(u64{2}));
    const U32U64 either{u64_result};
    // Type() reports what the value really holds, U64, and not the mask of the wrapper, U32|U64.
    EXPECT_EQ(either.Type(), Type::U64);

    // A U32F32 holding an F32 narrows to U32 without a check: the masks share U32.
    const U32F32 holds_float{ir.Imm32(1.5f)};
    const U32 narrowed{holds_float};
    EXPECT_EQ(narrowed.Type(), Type::F32);

    const Value f32_result = ir.FPMul(ir.Imm32(1.0f), ir.Imm32(2.0f));
    // An untyped Value is checked against the mask on construction. F32 shares no bit with U32, so
    // this aborts, unlike the typed narrowing above.
    EXPECT_DEATH(static_cast<void>(U32{f32_result}), "Incompatible types U32 and F32");
    const Value vector = ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f),
                                               ir.Imm32(4.0f));
    // The bar is escaped because the message is matched as a regular expression, where a plain one
    // would mean either half alone.
    EXPECT_DEATH(static_cast<void>(U32U64{vector}), "Incompatible types U32\\|U64 and F32x4");
}

} // namespace
} // namespace Shader::IR
