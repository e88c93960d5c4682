// The clip-distance discard fragment shader.
#include <gtest/gtest.h>

#include "module_view.h"
#include "probe_device.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "spirv_words.h"

namespace Shader::Backend::SPIRV::Test {
namespace {

using Outputs = std::array<OutputMap, 3>;

// Counts up from the first clip-distance enumerator, so it relies on those enumerators having
// consecutive values; ClipDist(4) is ClipDist0 plus 4.
constexpr Output ClipDist(u32 n) {
    return static_cast<Output>(static_cast<u32>(Output::ClipDist0) + n);
}

TEST(DiscardFragment, TestsEachClipDistanceOfTheVertexOutputs) {
    Outputs outputs{};
    // The first index is the output's location and the second its component, so both distances
    // share location 2.
    outputs[2][0] = ClipDist(0);
    outputs[2][1] = ClipDist(1);
    const std::vector<u32> words = EmitDiscardFragmentShader(outputs);
    ASSERT_EQ(SiritTest::ValidateVulkan13(words), "") << SiritTest::Disassemble(words);
    for (const std::string& message : ProbeDevice::Get().CheckModule(words, false)) {
        ADD_FAILURE() << "validation layer: " << message;
    }
    const ModuleView view{words};
    // Word 1 of a SPIR-V header is the version, here 1.5.
    EXPECT_EQ(words[1], 0x00010500U);
    const u32 input = view.Named("ccdist0_in");
    EXPECT_EQ(view.Decoration(input, spv::Decoration::Location), 2U);
    // Named gives 0 for a missing name: two distances in one location need a single input
    // variable.
    EXPECT_EQ(view.Named("ccdist1_in"), 0U);
    // Planes are numbered location * 4 + component, so location 2 gives 2 * 4 + 0 = 8 and 2 * 4 +
    // 1 = 9.
    EXPECT_NE(view.Named("plane8"), 0U);
    EXPECT_NE(view.Named("plane9"), 0U);
    EXPECT_EQ(view.Count(spv::Op::OpDemoteToHelperInvocation), 2U);
    EXPECT_EQ(view.Count(spv::Op::OpSelectionMerge), 2U);
    const auto plane9 = view.Defining(view.Named("plane9"));
    ASSERT_EQ(plane9->op, spv::Op::OpCompositeExtract);
    EXPECT_EQ(plane9->operands[3], 1U) << "component 1 of location 2";
    EXPECT_TRUE(view.HasExtension("SPV_EXT_demote_to_helper_invocation"));
    EXPECT_EQ(view.ExecutionModes(spv::ExecutionMode::OriginUpperLeft).size(), 1U);
}

TEST(DiscardFragment, NoClipDistancesMeansNoInputsAndNoDemotion) {
    const std::vector<u32> words = EmitDiscardFragmentShader(Outputs{});
    ASSERT_EQ(SiritTest::ValidateVulkan13(words), "");
    const ModuleView view{words};
    EXPECT_EQ(view.Count(spv::Op::OpVariable), 0U);
    EXPECT_EQ(view.Count(spv::Op::OpDemoteToHelperInvocation), 0U);
}

TEST(DiscardFragment, TwoLocationsAreNumberedInOrderAndAThirdIsRefused) {
    // Location 1 is filled before location 0 to show that inputs are numbered by location. The
    // planes are 0 * 4 + 2 = 2 and 1 * 4 + 3 = 7, whatever clip distance each component holds.
    Outputs outputs{};
    outputs[1][3] = ClipDist(4);
    outputs[0][2] = ClipDist(1);
    const std::vector<u32> words = EmitDiscardFragmentShader(outputs);
    ASSERT_EQ(SiritTest::ValidateVulkan13(words), "");
    const ModuleView view{words};
    EXPECT_EQ(view.Decoration(view.Named("ccdist0_in"), spv::Decoration::Location), 0U);
    EXPECT_EQ(view.Decoration(view.Named("ccdist1_in"), spv::Decoration::Location), 1U);
    EXPECT_NE(view.Named("plane2"), 0U);
    EXPECT_NE(view.Named("plane7"), 0U);
    outputs[2][0] = ClipDist(7);
    EXPECT_DEATH((void)EmitDiscardFragmentShader(outputs), "more than 2 clip planes locations");
}

} // namespace
} // namespace Shader::Backend::SPIRV::Test
