// The compute module built through the builder runs on the software Vulkan device.
#include <gtest/gtest.h>

#include "test_modules.h"
#include "vulkan_harness.h"

namespace SiritTest {
namespace {

// For value v the shader computes 4v + 6, doubled at even indices: element 2 starts as 7 and ends
// as 68.
TEST(SiritComputeRun, ReadModifyWriteLoopAndSelectionOnSoftwareDevice) {
    ComputeHarness harness;
    constexpr std::uint32_t groups = 2;
    // One element per invocation: the shader's local size of 64 times two groups gives 128.
    std::vector<std::uint32_t> data(64 * groups);
    for (std::uint32_t i = 0; i < data.size(); ++i) {
        data[i] = i * 3 + 1;
    }
    const std::vector<std::uint32_t> result =
        harness.Run(BuildStorageBufferCompute(), data, groups);
    // Stops here on a size mismatch, because the loop below indexes both vectors.
    ASSERT_EQ(result.size(), data.size());
    for (std::uint32_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(result[i], ExpectedComputeResult(i, data[i])) << "element " << i;
    }
    for (const std::string& error : harness.ValidationErrors()) {
        ADD_FAILURE() << "validation error: " << error;
    }
    // Ties the run to the software rasterizer; another device fails the test.
    EXPECT_NE(harness.DeviceName().find("llvmpipe"), std::string::npos) << harness.DeviceName();
}

} // namespace
} // namespace SiritTest
