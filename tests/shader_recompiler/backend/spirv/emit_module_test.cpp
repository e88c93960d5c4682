// Module emission: structure, entry points, capabilities and float controls of whole modules.
#include <algorithm>

#include <gtest/gtest.h>

#include "spirv_program.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using SiritTest::Instruction;
using SiritTest::ParseInstructions;
using SiritTest::ValidateVulkan13;

std::vector<Instruction> OfOp(const std::vector<Instruction>& all, spv::Op op) {
    std::vector<Instruction> result;
    std::copy_if(all.begin(), all.end(), std::back_inserter(result),
                 [op](const Instruction& inst) { return inst.op == op; });
    return result;
}

TEST(EmitModule, EmptyComputeShaderValidatesAndDeclaresItsWorkgroupSize) {
    TestProgram test;
    test.runtime_info.hw.cs.workgroup_size = {8, 2, 1};
    test.AddBlock();
    test.Return();
    const std::vector<u32> words = test.Emit(Profile{});
    EXPECT_EQ(ValidateVulkan13(words), "");
    const auto insts = ParseInstructions(words);
    const auto modes = OfOp(insts, spv::Op::OpExecutionMode);
    const auto local_size = std::find_if(modes.begin(), modes.end(), [](const Instruction& i) {
        return i.operands[1] == static_cast<u32>(spv::ExecutionMode::LocalSize);
    });
    ASSERT_NE(local_size, modes.end());
    EXPECT_EQ(std::vector<u32>(local_size->operands.begin() + 2, local_size->operands.end()),
              (std::vector<u32>{8, 2, 1}));
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
