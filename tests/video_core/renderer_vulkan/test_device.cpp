#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/perf_tuning.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "test_device.h"

namespace Vulkan::Test {

namespace {

constexpr const char* LavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

TestDevice BuildTestDevice() {
    // Only the software device, so results do not depend on the GPUs of the machine; a run
    // that names its driver (the newer software device of the second test pass) keeps it.
    if (std::filesystem::exists(LavapipeIcd)) {
        setenv("VK_ICD_FILENAMES", LavapipeIcd, 0);
    }
    TestDevice device;
    std::string error;
    // On a loaded machine the X server can refuse a connection for a moment, and SDL then settles
    // on its offscreen driver, which has no Vulkan surface; start video afresh a few times.
    for (int attempt = 0; attempt < 5 && !device.window; ++attempt) {
        if (attempt != 0) {
            Platform::QuitVideo();
            std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
        }
        device.window = Platform::Window::Create("vulkan test", 320, 240, &error);
    }
    if (!device.window) {
        device.missing = "no window (run under xvfb-run): " + error;
        return device;
    }
    testing::internal::CaptureStderr();
    device.instance = std::make_unique<Instance>(device.window->GetWindowSystemInfo(), -1, true);
    device.construction_log = testing::internal::GetCapturedStderr();
    device.construction_errors = ValidationErrorCount();
    return device;
}

} // namespace

TestDevice& GetTestDevice() {
    static TestDevice device = BuildTestDevice();
    return device;
}

Instance& TestInstance() {
    TestDevice& device = GetTestDevice();
    if (!device.instance) {
        throw std::runtime_error("no Vulkan test device: " + device.missing);
    }
    return *device.instance;
}

Platform::Window& TestWindow() {
    TestDevice& device = GetTestDevice();
    if (!device.window) {
        throw std::runtime_error("no Vulkan test device: " + device.missing);
    }
    return *device.window;
}

void ExpectNoValidationErrors(u64 baseline) {
    EXPECT_EQ(ValidationErrorCount(), baseline) << "the validation layer reported errors";
}

void VulkanTest::SetUp() {
    // Fixtures derived from this one go on after it returns: a missing device ends the test here
    // by exception rather than letting them reach it.
    TestInstance();
    errors_before = ValidationErrorCount();
    // The pipeline cache's memos, on as the library's start turns them on; a test that turns one
    // off has it back on for the next test.
    auto& tuning = Common::Perf::GetTuning();
    tuning.pipeline_key_memo = true;
    tuning.shader_params_memo = true;
    tuning.spec_memo = true;
}

void VulkanTest::TearDown() {
    ExpectNoValidationErrors(errors_before);
}

} // namespace Vulkan::Test
