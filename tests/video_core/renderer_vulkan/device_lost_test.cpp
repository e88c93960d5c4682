#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_crash_diag.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

size_t Count(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// The report is once per process, so every expectation lives in one test.
TEST(DeviceLostTest, ReportsOncePerProcess) {
    const Instance& instance = *GetTestDevice().instance;
    ASSERT_FALSE(instance.HasDiagnosticCheckpoints());
    ASSERT_FALSE(instance.HasDeviceFault());

    testing::internal::CaptureStderr();
    std::thread other{[&] { GpuCrashDiag::ReportDeviceLost(instance, "semaphore wait"); }};
    GpuCrashDiag::ReportDeviceLost(instance, "submit");
    other.join();
    GpuCrashDiag::ReportDeviceLost(instance, "frame wait");
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Count(log, "GPU crash diagnostics: device lost during "), 1u) << log;
    EXPECT_EQ(Count(log, "\n"), 3u) << log;
    const size_t headline = log.find("GPU crash diagnostics: device lost during ");
    const size_t checkpoints = log.find("GPU checkpoints: not supported");
    const size_t fault = log.find("GPU fault info: not supported");
    ASSERT_NE(checkpoints, std::string::npos) << log;
    ASSERT_NE(fault, std::string::npos) << log;
    EXPECT_LT(headline, checkpoints);
    EXPECT_LT(checkpoints, fault);
    EXPECT_EQ(log.find("frame wait"), std::string::npos) << log;
}

TEST(DeviceLostTest, BlackBoxIsNeverArmed) {
    EXPECT_FALSE(kel::blackbox::On());
}

} // namespace
} // namespace Vulkan::Test
