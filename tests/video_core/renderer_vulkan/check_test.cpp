/*
 * Tests that Check passes success through and ends the process on other results, and that
 * SetObjectName formats a name and hands it to debug utils. The death tests need no device, while
 * the CheckTest cases create real objects on the fixture's device. The naming test puts NameSpy
 * into the global dispatcher, makes its calls, restores the real entry point and only then
 * compares what was recorded.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_check.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

TEST(CheckDeathTest, AnythingButSuccessIsFatal) {
    Check(vk::Result::eSuccess);
    // Incomplete, Timeout and SuboptimalKHR are positive codes, which Vulkan does not class as
    // errors, yet Check stops on them as well. The statement runs in a child process, so the test
    // itself goes on.
    EXPECT_DEATH(Check(vk::Result::eIncomplete), "Assertion Failed!\nvk::Result=Incomplete");
    EXPECT_DEATH(Check(vk::Result::eTimeout), "vk::Result=Timeout");
    EXPECT_DEATH(Check(vk::Result::eSuboptimalKHR), "vk::Result=SuboptimalKHR");
    EXPECT_DEATH(Check(vk::Result::eErrorDeviceLost), "vk::Result=ErrorDeviceLost");
    // A value without an enumerator is printed in hex: -12345 as 32 bits is ffffcfc7. The
    // parentheses are escaped because the expected text is a regular expression.
    EXPECT_DEATH(Check(static_cast<vk::Result>(-12345)), "vk::Result=invalid \\( ffffcfc7 \\)");
}

TEST(CheckDeathTest, ResultValueGivesTheValueOrStops) {
    // Only compared, never handed to Vulkan, so any nonzero value serves.
    vk::DeviceMemory fake{reinterpret_cast<VkDeviceMemory>(u64{0x1234})};
    EXPECT_EQ(Check(vk::ResultValue<vk::DeviceMemory>{vk::Result::eSuccess, fake}), fake);
    EXPECT_DEATH(Check(vk::ResultValue<vk::DeviceMemory>{vk::Result::eErrorOutOfDeviceMemory, {}}),
                 "vk::Result=ErrorOutOfDeviceMemory");
}

using CheckTest = VulkanTest;

TEST_F(CheckTest, ChecksARealAllocation) {
    // 256 bytes from memory type 0, an index that every device has.
    const vk::MemoryAllocateInfo info{256, 0};
    const vk::DeviceMemory memory = Check(device().allocateMemory(info));
    EXPECT_TRUE(memory);
    device().freeMemory(memory);
}

// Records the names given through debug utils, then passes them on (or refuses them).
struct NameSpy {
    struct Named {
        VkObjectType type;
        u64 handle;
        std::string name;
    };
    // Static, because the replacement is called through a plain function pointer and has no object
    // to reach.
    static inline PFN_vkSetDebugUtilsObjectNameEXT real = nullptr;
    static inline std::vector<Named> names;
    static inline VkResult forced = VK_SUCCESS;
    static VKAPI_ATTR VkResult VKAPI_CALL Set(VkDevice device,
                                              const VkDebugUtilsObjectNameInfoEXT* info) {
        // Recorded before the result is chosen, so refused names are listed too. The text is
        // copied into a string, as the caller's pointer need only last for the call.
        names.push_back({info->objectType, info->objectHandle, info->pObjectName});
        return forced != VK_SUCCESS ? forced : real(device, info);
    }
};

TEST_F(CheckTest, NamesObjectsThroughDebugUtils) {
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    // The pointer is null when the debug utils extension is not enabled; stopping here leaves the
    // dispatcher untouched.
    ASSERT_NE(dispatch.vkSetDebugUtilsObjectNameEXT, nullptr);
    NameSpy::real = dispatch.vkSetDebugUtilsObjectNameEXT;
    dispatch.vkSetDebugUtilsObjectNameEXT = NameSpy::Set;
    // The list is static and would otherwise keep entries from an earlier run in the same process.
    NameSpy::names.clear();

    const vk::BufferCreateInfo buffer_info{{}, 64, vk::BufferUsageFlagBits::eTransferSrc};
    const vk::Buffer buffer = Check(device().createBuffer(buffer_info));
    const vk::SemaphoreCreateInfo semaphore_info{};
    const vk::Semaphore semaphore = Check(device().createSemaphore(semaphore_info));

    SetObjectName(device(), buffer, "post_process.frag");
    SetObjectName(device(), buffer, std::string_view{"Fault Buffer"});
    SetObjectName(device(), semaphore, "Swapchain Semaphore: image_acquired {}", 3u);
    // An unsigned char must be formatted as a number: the name expected below ends in 7, not in
    // the character with code 7.
    const unsigned char index = 7;
    SetObjectName(device(), buffer, "Frame image #{}", index);

    testing::internal::CaptureStderr();
    NameSpy::forced = VK_ERROR_OUT_OF_HOST_MEMORY;
    SetObjectName(device(), buffer, std::string_view{"refused"});
    NameSpy::forced = VK_SUCCESS;
    const std::string log = testing::internal::GetCapturedStderr();
    // Debug lines of this class are filtered out at the default threshold.
    EXPECT_EQ(log.find("Could not set object debug name"), std::string::npos) << log;

    // Put back before the ASSERT below, which could leave the test early with the spy still
    // installed.
    dispatch.vkSetDebugUtilsObjectNameEXT = NameSpy::real;

    const u64 buffer_handle = reinterpret_cast<u64>(static_cast<VkBuffer>(buffer));
    const u64 semaphore_handle = reinterpret_cast<u64>(static_cast<VkSemaphore>(semaphore));
    // Four accepted names plus the refused one. An ASSERT, since the lines below index into the
    // list.
    ASSERT_EQ(NameSpy::names.size(), 5u);
    EXPECT_EQ(NameSpy::names[0].type, VK_OBJECT_TYPE_BUFFER);
    EXPECT_EQ(NameSpy::names[0].handle, buffer_handle);
    EXPECT_EQ(NameSpy::names[0].name, "post_process.frag");
    EXPECT_EQ(NameSpy::names[1].name, "Fault Buffer");
    EXPECT_EQ(NameSpy::names[2].type, VK_OBJECT_TYPE_SEMAPHORE);
    EXPECT_EQ(NameSpy::names[2].handle, semaphore_handle);
    EXPECT_EQ(NameSpy::names[2].name, "Swapchain Semaphore: image_acquired 3");
    EXPECT_EQ(NameSpy::names[3].name, "Frame image #7");

    // The refused name left the buffer usable.
    EXPECT_GT(device().getBufferMemoryRequirements(buffer).size, 0u);
    device().destroyBuffer(buffer);
    device().destroySemaphore(semaphore);
}

} // namespace
} // namespace Vulkan::Test
