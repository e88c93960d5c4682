// The generated rect-list and quad-list tessellation stages.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using SiritTest::Disassemble;
using SiritTest::Instruction;
using SiritTest::ParseInstructions;
using SiritTest::ValidateVulkan13;

// Three fragment inputs, of which the non-flat default needs no attribute: the other two are
// passed through at their own locations, in table order.
HwFragmentRuntimeInfo ThreeInputs() {
    HwFragmentRuntimeInfo info{};
    info.num_inputs = 3;
    info.inputs[0] = {.param_index = 2, .is_default = false, .is_flat = false, .default_value = 0};
    // Default and not flat, so 4 must not turn up as a location. The next input is a default as
    // well, but flat, and is passed on; the tests therefore expect just locations 2 and 7.
    info.inputs[1] = {.param_index = 4, .is_default = true, .is_flat = false, .default_value = 0};
    info.inputs[2] = {.param_index = 7, .is_default = true, .is_flat = true, .default_value = 0};
    return info;
}

// Both optionals stay empty for a variable without such a decoration of its own, as with a block
// whose built-ins are decorated on its members.
struct Interface {
    spv::StorageClass storage;
    std::optional<u32> location;
    std::optional<u32> builtin;
};

// The entry point's interface variables in listed order, with their storage and decorations.
std::vector<Interface> EntryInterfaces(const std::vector<u32>& words) {
    const auto insts = ParseInstructions(words);
    std::map<u32, Interface> variables;
    // Variables are gathered in a pass of their own because a SPIR-V module places its decorations
    // before the variables they name. The operands of OpVariable are result type, result id and
    // storage class.
    for (const Instruction& inst : insts) {
        if (inst.op == spv::Op::OpVariable) {
            variables[inst.operands[1]].storage = static_cast<spv::StorageClass>(inst.operands[2]);
        }
    }
    for (const Instruction& inst : insts) {
        // The `contains` test also keeps the `[]` below from adding an entry for a decorated type
        // or other id that is no variable.
        if (inst.op != spv::Op::OpDecorate || !variables.contains(inst.operands[0])) {
            continue;
        }
        const auto decoration = static_cast<spv::Decoration>(inst.operands[1]);
        if (decoration == spv::Decoration::Location) {
            variables[inst.operands[0]].location = inst.operands[2];
        } else if (decoration == spv::Decoration::BuiltIn) {
            variables[inst.operands[0]].builtin = inst.operands[2];
        }
    }
    const auto entry = std::find_if(insts.begin(), insts.end(), [](const Instruction& inst) {
        return inst.op == spv::Op::OpEntryPoint;
    });
    EXPECT_NE(entry, insts.end());
    std::vector<Interface> result;
    // Model, function, the name's words, then the interface ids.
    const std::string name = SiritTest::LiteralString(entry->operands, 2);
    // A SPIR-V string ends in a zero byte and is padded to whole words, so a name takes (size + 4)
    // / 4 of them: "main" takes 2 and the ids start at operand 4, while a three-letter name takes
    // 1.
    for (size_t i = 2 + (name.size() + 4) / 4; i < entry->operands.size(); ++i) {
        result.push_back(variables.at(entry->operands[i]));
    }
    return result;
}

// The enum value is the index, so the array must follow the order of AuxShaderType and grow with
// the kinds instantiated below. gtest needs these suffixes to be unique and free of punctuation.
std::string KindName(const ::testing::TestParamInfo<AuxShaderType>& info) {
    static constexpr const char* names[] = {"RectListTCS", "QuadListTCS", "PassthroughTES"};
    return names[static_cast<u32>(info.param)];
}

class AuxTessShader : public ::testing::TestWithParam<AuxShaderType> {};

TEST_P(AuxTessShader, ValidatesWithAndWithoutPassedInputs) {
    // The empty info covers a shader that passes no attributes at all, the other one a shader with
    // gaps between its locations.
    for (const HwFragmentRuntimeInfo& info : {HwFragmentRuntimeInfo{}, ThreeInputs()}) {
        const std::vector<u32> words = EmitAuxilaryTessShader(GetParam(), info);
        // The second header word is the SPIR-V version, major and minor in the middle bytes: 1.5.
        // From 1.4 on, an entry point lists all the global variables it uses, not just inputs and
        // outputs.
        EXPECT_EQ(words[1], 0x00010500U);
        EXPECT_EQ(ValidateVulkan13(words), "") << Disassemble(words);
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, AuxTessShader,
                         ::testing::Values(AuxShaderType::RectListTCS, AuxShaderType::QuadListTCS,
                                           AuxShaderType::PassthroughTES),
                         KindName);

TEST(AuxTessShader, ControlShaderListsBuiltInsThenInputsThenOutputs) {
    using enum spv::StorageClass;
    const auto interfaces =
        EntryInterfaces(EmitAuxilaryTessShader(AuxShaderType::RectListTCS, ThreeInputs()));
    // One built-in, gl_in, two inputs, gl_out, two tessellation levels and two outputs make nine.
    // The assertion ends the test on another count, before the fixed indices below are used.
    ASSERT_EQ(interfaces.size(), 9U);
    EXPECT_EQ(interfaces[0].builtin, static_cast<u32>(spv::BuiltIn::InvocationId));
    EXPECT_EQ(interfaces[1].storage, Input); // gl_in
    EXPECT_EQ(interfaces[2].location, 2U);
    EXPECT_EQ(interfaces[3].location, 7U);
    // Locations 2 and 7 occur on both sides, since inputs and outputs are numbered separately; the
    // storage class is what tells the two apart.
    EXPECT_EQ(interfaces[2].storage, Input);
    EXPECT_EQ(interfaces[4].storage, Output); // gl_out
    EXPECT_EQ(interfaces[5].builtin, static_cast<u32>(spv::BuiltIn::TessLevelInner));
    EXPECT_EQ(interfaces[6].builtin, static_cast<u32>(spv::BuiltIn::TessLevelOuter));
    EXPECT_EQ(interfaces[7].location, 2U);
    EXPECT_EQ(interfaces[8].location, 7U);
    EXPECT_EQ(interfaces[8].storage, Output);
}

TEST(AuxTessShader, EvaluationShaderReadsTessCoordAndWritesOneVertex) {
    const auto interfaces =
        EntryInterfaces(EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, ThreeInputs()));
    // Two entries fewer than in the control stage, as there are no tessellation levels to write;
    // the passed outputs follow the per-vertex block directly.
    ASSERT_EQ(interfaces.size(), 7U);
    EXPECT_EQ(interfaces[0].builtin, static_cast<u32>(spv::BuiltIn::TessCoord));
    EXPECT_EQ(interfaces[2].location, 2U);
    EXPECT_EQ(interfaces[3].location, 7U);
    EXPECT_EQ(interfaces[4].storage, spv::StorageClass::Output); // gl_per_vertex
    EXPECT_EQ(interfaces[5].location, 2U);
    EXPECT_EQ(interfaces[6].location, 7U);
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
