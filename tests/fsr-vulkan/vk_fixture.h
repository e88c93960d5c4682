#pragma once

// One Vulkan device per test process on the machine's software device, with the validation layer
// on; a test fails when the layer reports anything while it runs.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include "fsr-vulkan/include/ffx_vk_portable.h"

namespace fsr_test {

struct Device {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
};

// An image with its own memory, in the general layout after `Fill`.
struct TestImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0;
    uint32_t height = 0;
    VkImageUsageFlags usage = 0;

    // The image as the portable layer's record describes it.
    FfxVkPortableImage Record(FfxVkPortableResourceState state = FFX_VK_PORTABLE_RESOURCE_STATE_GENERIC_READ) const;
};

class VulkanFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static Device& device();
    FfxVkPortableDeviceInfo DeviceInfo() const;

    TestImage MakeImage(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage);
    void DestroyImage(TestImage& image);
    // Clears a colour image to one RGBA8 value and leaves it in the general layout.
    void Fill(const TestImage& image, uint32_t rgba);
    // Reads back an RGBA8 image in the general layout.
    std::vector<uint32_t> Read(const TestImage& image);

    // Records into a fresh command buffer, submits it and waits.
    template <typename F>
    void Submit(F&& record) {
        VkCommandBuffer cmd = Begin();
        record(cmd);
        End(cmd);
    }
    VkCommandBuffer Begin();
    void End(VkCommandBuffer cmd);

private:
    uint64_t messages_before = 0;
};

} // namespace fsr_test
