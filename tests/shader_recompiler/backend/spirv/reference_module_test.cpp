// The GLSL reference beside a probe table: what it sets aside, what it still fails, and that the
// reference itself is held to the same judges as our modules. Single precision throughout, which
// every host computes alike, so that the verdicts do not depend on the machine.
#include <cmath>

#include "module_view.h"
#include "probe_device.h"
#include "probe_table.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using IR::Opcode;
using IR::Type;

const std::vector<Args> kHalves{{F(0.5f)}, {F(1.5f)}, {F(2.5f)}, {F(-0.2f)}};

ProbeWords RoundEven(const Args& a) {
    return F(std::nearbyint(AsF32(a[0])));
}

TableVerdict JudgeRoundEven(const std::string& glsl, const ExpectedInstruction& instruction) {
    return JudgeTable("FPRoundEven32", OpProbeSpec::ForOpcode(Opcode::FPRoundEven32), kHalves,
                      {RoundEven, {glsl, instruction}});
}

// A reference the driver "gets wrong" for the row 1.5 only: that row alone is set aside, with the
// driver and the reference's value named, and our module is searched for the instruction.
TEST(ReferenceModules, AWrongReferenceRowIsSetAsideAndOurInstructionChecked) {
    const TableVerdict verdict = JudgeRoundEven("a0 == 1.5 ? 7.0 : roundEven(a0)",
                                                GLSL_OP(RoundEven, Type::F32));
    EXPECT_TRUE(verdict.failures.empty()) << testing::PrintToString(verdict.failures);
    ASSERT_EQ(verdict.set_aside.size(), 1U);
    const SetAsideRow& row = verdict.set_aside[0];
    EXPECT_EQ(row.row, 1U);
    EXPECT_EQ(AsF32(row.reference), 7.0f);
    EXPECT_NE(row.reason.find(ProbeDevice::Get().DriverName()), std::string::npos) << row.reason;
    EXPECT_NE(row.reason.find("1.5"), std::string::npos) << row.reason;
    EXPECT_NE(row.reason.find("holds GLSL.std.450 RoundEven"), std::string::npos) << row.reason;
    EXPECT_TRUE(verdict.instruction_checked);
}

// Once a row is set aside, our module must hold the reference's instruction on the same type.
TEST(ReferenceModules, ASetAsideRowFailsWithoutTheRightInstruction) {
    const ExpectedInstruction wrong[] = {
        GLSL_OP(Trunc, Type::F32),
        GLSL_OP(RoundEven, Type::F64),
        CORE_OP(OpFAdd, Type::F32),
    };
    for (const ExpectedInstruction& instruction : wrong) {
        SCOPED_TRACE(Describe(instruction));
        const TableVerdict verdict =
            JudgeRoundEven("a0 == 1.5 ? 7.0 : roundEven(a0)", instruction);
        EXPECT_EQ(verdict.set_aside.size(), 1U);
        EXPECT_TRUE(verdict.instruction_checked);
        ASSERT_EQ(verdict.failures.size(), 1U);
        EXPECT_NE(verdict.failures[0].find("no " + Describe(instruction)), std::string::npos)
            << verdict.failures[0];
    }
}

// Where the reference is right and our module is not, the row fails as it would without one: here
// "our" module floors where the table rounds to even.
TEST(ReferenceModules, OurWrongRowFailsWhereTheReferenceIsRight) {
    OpProbeSpec floor = OpProbeSpec::ForOpcode(Opcode::FPFloor32);
    const TableVerdict verdict = JudgeTable("FPFloor32 as round-even", std::move(floor), kHalves,
                                            {RoundEven, {"roundEven(a0)",
                                                         GLSL_OP(RoundEven, Type::F32)}});
    EXPECT_TRUE(verdict.set_aside.empty());
    EXPECT_FALSE(verdict.instruction_checked);
    // floor differs from round-to-even for 1.5 and -0.2, not for 0.5 and 2.5.
    ASSERT_EQ(verdict.failures.size(), 2U) << testing::PrintToString(verdict.failures);
    EXPECT_NE(verdict.failures[0].find("case 1 "), std::string::npos) << verdict.failures[0];
    EXPECT_NE(verdict.failures[1].find("case 3 "), std::string::npos) << verdict.failures[1];
}

// A reference that cannot be built is a failure of the table, not a reason to skip it.
TEST(ReferenceModules, AReferenceThatDoesNotCompileFails) {
    const TableVerdict verdict = JudgeRoundEven("roundEven(a0", GLSL_OP(RoundEven, Type::F32));
    ASSERT_FALSE(verdict.failures.empty());
    EXPECT_NE(verdict.failures[0].find("does not compile"), std::string::npos)
        << verdict.failures[0];
    EXPECT_TRUE(verdict.set_aside.empty());
}

// The validator judges the reference as it judges ours: here glslang is talked into declaring a
// float control without its capability.
TEST(ReferenceModules, AReferenceTheValidatorRefusesFails) {
    const TableVerdict verdict = JudgeTable(
        "FPRoundEven32", OpProbeSpec::ForOpcode(Opcode::FPRoundEven32), kHalves,
        {RoundEven,
         {"roundEven(a0)", GLSL_OP(RoundEven, Type::F32),
          "\n#extension GL_EXT_spirv_intrinsics : require\nspirv_execution_mode(4463, 64);\n"}});
    ASSERT_EQ(verdict.failures.size(), 1U) << testing::PrintToString(verdict.failures);
    EXPECT_NE(verdict.failures[0].find("the validator refuses"), std::string::npos)
        << verdict.failures[0];
    EXPECT_NE(verdict.failures[0].find("RoundingModeRTZ"), std::string::npos)
        << verdict.failures[0];
    EXPECT_TRUE(verdict.set_aside.empty());
}

// A reference that is right on every row sets nothing aside, for each kind of value it carries:
// the arguments arrive in order and the result in the probe's layout.
TEST(ReferenceModules, ARightReferenceSetsNothingAside) {
    struct Case {
        Opcode op;
        std::vector<Args> cases;
        Reference reference;
    };
    const std::vector<Case> tables{
        {Opcode::FPSub32,
         {{F(5.0f), F(2.0f)}, {F(-1.0f), F(0.5f)}},
         {[](const Args& a) { return F(AsF32(a[0]) - AsF32(a[1])); },
          {"a0 - a1", CORE_OP(OpFSub, Type::F32)}}},
        {Opcode::FPFma32,
         {{F(2.0f), F(3.0f), F(1.0f)}, {F(-0.5f), F(8.0f), F(4.0f)}},
         {[](const Args& a) { return F(std::fma(AsF32(a[0]), AsF32(a[1]), AsF32(a[2]))); },
          {"fma(a0, a1, a2)", GLSL_OP(Fma, Type::F32)}}},
        {Opcode::ISub32,
         {{U(7), U(9)}, {U(0x80000000), U(1)}},
         {[](const Args& a) { return U(a[0][0] - a[1][0]); },
          {"a0 - a1", CORE_OP(OpISub, Type::U32)}}},
        {Opcode::FPOrdLessThan32,
         {{F(1.0f), F(2.0f)}, {F(2.0f), F(1.0f)}},
         {[](const Args& a) { return B(AsF32(a[0]) < AsF32(a[1])); },
          {"a0 < a1", CORE_OP(OpFOrdLessThan, Type::U1, Type::F32)}}},
        {Opcode::LogicalAnd,
         {{B(true), B(false)}, {B(true), B(true)}},
         {[](const Args& a) { return B(a[0][0] && a[1][0]); },
          {"a0 && a1", CORE_OP(OpLogicalAnd, Type::U1)}}},
        {Opcode::IAdd64,
         {{Q(0xFFFFFFFFULL), Q(1)}, {Q(1ULL << 40), Q(3)}},
         {[](const Args& a) { return Q(AsU64(a[0]) + AsU64(a[1])); },
          {"a0 + a1", CORE_OP(OpIAdd, Type::U64)}}},
        {Opcode::ConvertF32F16,
         {{U(0x3C00)}, {U(0xC100)}},
         {[](const Args& a) {
              return F(static_cast<f32>(std::bit_cast<_Float16>(static_cast<u16>(a[0][0]))));
          },
          {"float(a0)", CORE_OP(OpFConvert, Type::F32, Type::F16)}}},
        {Opcode::CompositeConstructF32x3,
         {{F(1.0f), F(2.0f), F(3.0f)}},
         {[](const Args& a) { return Floats(AsF32(a[0]), AsF32(a[1]), AsF32(a[2])); },
          {"vec3(a0, a1, a2)", CORE_OP(OpCompositeConstruct, Type::F32x3)}}},
    };
    for (const Case& table : tables) {
        const std::string name{IR::NameOf(table.op)};
        SCOPED_TRACE(name);
        const TableVerdict verdict =
            JudgeTable(name, OpProbeSpec::ForOpcode(table.op), table.cases, table.reference);
        EXPECT_TRUE(verdict.failures.empty()) << testing::PrintToString(verdict.failures);
        EXPECT_TRUE(verdict.set_aside.empty()) << verdict.set_aside.size() << " rows set aside";
    }
}

// The reference is held to our module's float controls, declared the way SPIR-V states them.
TEST(ReferenceModules, TheReferenceSharesOurFloatControls) {
    const std::vector<FloatControl> controls{
        {spv::ExecutionMode::SignedZeroInfNanPreserve, 64},
        {spv::ExecutionMode::DenormPreserve, 64},
        {spv::ExecutionMode::DenormFlushToZero, 32},
        {spv::ExecutionMode::RoundingModeRTE, 16},
    };
    const std::vector<u32> spirv = CompileReference(ReferenceSource(
        {"trunc(a0)", GLSL_OP(Trunc, Type::F64)}, {Type::F64}, Type::F64, 4, controls));
    EXPECT_EQ(SiritTest::ValidateVulkan13(spirv), "") << SiritTest::Disassemble(spirv);
    const std::vector<FloatControl> declared = FloatControlsOf(spirv);
    ASSERT_EQ(declared.size(), controls.size()) << SiritTest::Disassemble(spirv);
    for (const FloatControl& control : controls) {
        EXPECT_TRUE(std::ranges::any_of(declared, [&](const FloatControl& d) {
            return d.mode == control.mode && d.width == control.width;
        })) << static_cast<u32>(control.mode) << " " << control.width;
    }
    const ModuleView view{spirv};
    EXPECT_TRUE(view.HasCapability(spv::Capability::SignedZeroInfNanPreserve));
    EXPECT_TRUE(view.HasCapability(spv::Capability::DenormFlushToZero));
    EXPECT_TRUE(view.HasCapability(spv::Capability::RoundingModeRTE));
}

// Our module's instruction is found by its result and operand types, not by its opcode alone.
TEST(ReferenceModules, InstructionsAreFoundByTheirTypes) {
    const std::vector<u32> spirv = OpProbe{OpProbeSpec::ForOpcode(Opcode::ConvertF32F64)}.Emit(1);
    EXPECT_EQ(FindInstruction(spirv, CORE_OP(OpFConvert, Type::F32, Type::F64)), "");
    EXPECT_NE(FindInstruction(spirv, CORE_OP(OpFConvert, Type::F64, Type::F32)), "");
    EXPECT_NE(FindInstruction(spirv, CORE_OP(OpFConvert, Type::F32, Type::F16)), "");
    EXPECT_NE(FindInstruction(spirv, CORE_OP(OpConvertFToS, Type::F32)), "");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
