// Whole modules built through the builder must pass the Vulkan 1.3 validator.
#include <gtest/gtest.h>

#include "spirv_words.h"
#include "test_modules.h"

namespace SiritTest {
namespace {

// Holds a function pointer, so a module is built when its test runs, not at registration. The name
// becomes the test's suffix and must be unique and alphanumeric.
struct ModuleCase {
    const char* name;
    Words (*build)();
};

class SiritModuleValidation : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(SiritModuleValidation, PassesVulkan13Validator) {
    const Words words = GetParam().build();
    EXPECT_EQ(ValidateVulkan13(words), "") << Disassemble(words);
}

// A new module builder is validated only once it has an entry here.
INSTANTIATE_TEST_SUITE_P(
    Stages, SiritModuleValidation,
    ::testing::Values(ModuleCase{"ComputeReadModifyWrite", BuildStorageBufferCompute},
                      ModuleCase{"Vertex", BuildVertexShader},
                      ModuleCase{"Fragment", BuildFragmentShader},
                      ModuleCase{"Geometry", BuildGeometryShader},
                      ModuleCase{"TessControl", BuildTessControlShader},
                      ModuleCase{"TessEval", BuildTessEvalShader},
                      ModuleCase{"ComputeInstructionGroups", BuildComputeInstructionGroups},
                      ModuleCase{"FragmentInstructionGroups", BuildFragmentInstructionGroups}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

// Header word 1 holds the version, with the major number in bits 16 to 23 and the minor in bits 8
// to 15, so 0x00010600 is 1.6. Checking two modules with different versions shows that the
// constructor argument reaches the header.
TEST(SiritModuleValidation, VersionWordIsTheRequestedOne) {
    EXPECT_EQ(BuildStorageBufferCompute()[1], 0x00010600U);
    EXPECT_EQ(BuildTessEvalShader()[1], 0x00010500U);
}

} // namespace
} // namespace SiritTest
