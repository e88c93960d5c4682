#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/sdl_window.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan::Test {

// One Vulkan instance per test process on Mesa's software device, built with the validation layer
// and a window on the X display, as the presenter would build it.
struct TestDevice {
    std::unique_ptr<Platform::Window> window;
    std::unique_ptr<Instance> instance;
    // Everything written to standard error while the instance was built.
    std::string construction_log;
    // Validation errors reported while the instance was built.
    u64 construction_errors = 0;
    // Why there is no window or instance; empty when both exist.
    std::string missing;
};

TestDevice& GetTestDevice();
// The test device's instance and window. Without them (no display) these throw with the reason,
// so that a test, its fixture's constructor included, fails instead of reaching a null device.
Instance& TestInstance();
Platform::Window& TestWindow();

// Fails the current test when the validation layer reported errors since `baseline`.
void ExpectNoValidationErrors(u64 baseline);

// Fixture that fails a test which made the validation layer report an error.
class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Instance& instance() {
        return TestInstance();
    }
    // The same instance for an owner that shares it; the process keeps it to the end.
    std::shared_ptr<const Instance> shared_instance() {
        return {std::shared_ptr<const Instance>{}, &TestInstance()};
    }
    vk::Device device() {
        return instance().GetDevice();
    }

private:
    u64 errors_before = 0;
};

} // namespace Vulkan::Test
