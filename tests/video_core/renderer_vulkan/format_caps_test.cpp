/*
 * Checks what an instance says about formats against what the driver says: whether a format has
 * given features, which format replaces one that lacks them, and which image properties it allows.
 * The expected feature answers come from DriverFeatures, which asks the physical device directly,
 * so they follow the device the tests run on. The caching test puts a counting function into the
 * global Vulkan dispatcher and takes it out again at the end. The last test holds the log kept
 * from device construction against the same surface format table.
 */
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

using FormatCapsTest = VulkanTest;
using B = vk::FormatFeatureFlagBits2;

// Linear tiling features are left out, so a format that has a feature only for linear images
// counts as lacking it.
vk::FormatFeatureFlags2 DriverFeatures(vk::PhysicalDevice gpu, vk::Format format) {
    vk::FormatProperties3 properties3{};
    vk::FormatProperties2 properties2{};
    // The chain must be in place before the query, which fills properties3 through it.
    properties2.pNext = &properties3;
    gpu.getFormatProperties2(format, &properties2);
    return properties3.optimalTilingFeatures | properties3.bufferFeatures;
}

TEST_F(FormatCapsTest, AnswersFromTheDriversOptimalAndBufferFeatures) {
    const auto gpu = instance().GetPhysicalDevice();
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        if (row.vk_format == vk::Format::eUndefined) {
            continue;
        }
        // All of the row's bits must be present: flags 0b110 against features 0b010 leave 0b010,
        // which differs from the flags, so the format is expected to be unsupported.
        const bool expected = (DriverFeatures(gpu, row.vk_format) & row.flags) == row.flags;
        EXPECT_EQ(instance().IsFormatSupported(row.vk_format, row.flags), expected)
            << vk::to_string(row.vk_format);
    }
    // An undefined format counts as supported whatever is asked of it here, though the loop above
    // skips such rows.
    EXPECT_TRUE(instance().IsFormatSupported(vk::Format::eUndefined, B::eStorageImage));
    // An empty set of features is met trivially.
    EXPECT_TRUE(instance().IsFormatSupported(vk::Format::eR8G8B8A8Unorm, {}));
    // Adding or removing a table row fails here until the count is changed to match.
    EXPECT_EQ(LiverpoolToVK::SurfaceFormats().size(), 80u);
    EXPECT_EQ(LiverpoolToVK::DepthFormats().size(), 6u);
}

TEST_F(FormatCapsTest, SubstitutesUnsupportedFormats) {
    const auto gpu = instance().GetPhysicalDevice();
    const vk::FormatFeatureFlags2 storage = B::eStorageImage;
    const bool srgb_storage = (DriverFeatures(gpu, vk::Format::eR8Srgb) & storage) == storage;
    const bool unorm_storage = (DriverFeatures(gpu, vk::Format::eR8Unorm) & storage) == storage;
    // The requested format wins if it can be stored to, then its Unorm counterpart; when neither
    // can, the request comes back unchanged.
    const vk::Format expected = srgb_storage    ? vk::Format::eR8Srgb
                                : unorm_storage ? vk::Format::eR8Unorm
                                                : vk::Format::eR8Srgb;
    EXPECT_EQ(instance().GetSupportedFormat(vk::Format::eR8Srgb, storage), expected);
    // The software device cannot store to sRGB images, so this is a real substitution.
    EXPECT_FALSE(srgb_storage);
    EXPECT_EQ(instance().GetSupportedFormat(vk::Format::eUndefined, storage),
              vk::Format::eUndefined);
    // Unlike eR8Srgb, this format is expected back as it was asked for.
    EXPECT_EQ(instance().GetSupportedFormat(vk::Format::eR8G8B8A8Srgb, storage),
              vk::Format::eR8G8B8A8Srgb);
}

// EXPECT_DEATH runs the call in a child process, so the abort does not end the test run. The text
// is matched as a pattern against the child's error output.
TEST(FormatCapsDeathTest, UnqueriedFormatIsAProgrammingError) {
    const Instance& instance = TestInstance();
    EXPECT_DEATH(instance.IsFormatSupported(vk::Format::eR64Uint,
                                                             B::eSampledImage),
                 "Properties of format R64Uint have not been queried.");
}

// Counts the driver's image-format queries and can answer in its place.
struct ImageFormatSpy {
    // The state is static because Query has to be a plain function pointer to fit the dispatch
    // table. `real` must be set before Query is installed, and `forced` stays in effect until it
    // is changed.
    static inline PFN_vkGetPhysicalDeviceImageFormatProperties2 real = nullptr;
    static inline int calls = 0;
    static inline VkResult forced = VK_SUCCESS;
    static VKAPI_ATTR VkResult VKAPI_CALL Query(VkPhysicalDevice gpu,
                                                const VkPhysicalDeviceImageFormatInfo2* info,
                                                VkImageFormatProperties2* properties) {
        // Counted before the forced result is looked at, so forced failures count as driver
        // queries too.
        ++calls;
        if (forced != VK_SUCCESS) {
            return forced;
        }
        return real(gpu, info, properties);
    }
};

TEST_F(FormatCapsTest, RemembersSuccessesAndRefusalsOnly) {
    auto& dispatch = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Saved before the replacement; in the other order Query would end up calling itself without
    // end.
    ImageFormatSpy::real = dispatch.vkGetPhysicalDeviceImageFormatProperties2;
    dispatch.vkGetPhysicalDeviceImageFormatProperties2 = ImageFormatSpy::Query;

    const vk::PhysicalDeviceImageFormatInfo2 color{vk::Format::eR8G8B8A8Unorm, vk::ImageType::e2D,
                                                   vk::ImageTiling::eOptimal,
                                                   vk::ImageUsageFlagBits::eSampled};
    ImageFormatSpy::calls = 0;
    const auto first = instance().GetImageFormatProperties(color);
    const auto second = instance().GetImageFormatProperties(color);
    EXPECT_EQ(first.result, vk::Result::eSuccess);
    EXPECT_EQ(second.value.imageFormatProperties.maxMipLevels,
              first.value.imageFormatProperties.maxMipLevels);
    // Two requests but one driver query, so the second answer came from memory.
    EXPECT_EQ(ImageFormatSpy::calls, 1);

    // A refusal is logged once and remembered.
    const vk::PhysicalDeviceImageFormatInfo2 refused{
        vk::Format::eR8G8B8A8Unorm, vk::ImageType::e3D, vk::ImageTiling::eLinear,
        vk::ImageUsageFlagBits::eDepthStencilAttachment, vk::ImageCreateFlagBits::eCubeCompatible};
    ImageFormatSpy::calls = 0;
    // Forcing the refusal keeps the outcome independent of the driver. The description differs
    // from `color`, whose success is already remembered and would be returned without reaching the
    // spy.
    ImageFormatSpy::forced = VK_ERROR_FORMAT_NOT_SUPPORTED;
    testing::internal::CaptureStderr();
    EXPECT_EQ(instance().GetImageFormatProperties(refused).result,
              vk::Result::eErrorFormatNotSupported);
    EXPECT_EQ(instance().GetImageFormatProperties(refused).result,
              vk::Result::eErrorFormatNotSupported);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ImageFormatSpy::calls, 1);
    EXPECT_NE(log.find("image format R8G8B8A8Unorm type 3D is not supported (flags { "
                       "CubeCompatible }, usage { DepthStencilAttachment })"),
              std::string::npos)
        << log;

    // Out of memory may pass, so the driver is asked again.
    vk::PhysicalDeviceImageFormatInfo2 oom = color;
    // The extra usage bit makes this a request not seen before; plain `color` would be answered
    // from memory and never meet the forced error.
    oom.usage |= vk::ImageUsageFlagBits::eTransferDst;
    ImageFormatSpy::calls = 0;
    ImageFormatSpy::forced = VK_ERROR_OUT_OF_HOST_MEMORY;
    EXPECT_EQ(instance().GetImageFormatProperties(oom).result, vk::Result::eErrorOutOfHostMemory);
    // With the override cleared, the same request reaches the real driver. A success and a count
    // of 2 show that the failure was not kept.
    ImageFormatSpy::forced = VK_SUCCESS;
    EXPECT_EQ(instance().GetImageFormatProperties(oom).result, vk::Result::eSuccess);
    EXPECT_EQ(ImageFormatSpy::calls, 2);

    // The dispatcher is global, so later tests would otherwise still go through the spy. The
    // checks above are EXPECT, not ASSERT, so a failed one does not skip this line.
    dispatch.vkGetPhysicalDeviceImageFormatProperties2 = ImageFormatSpy::real;
}

TEST_F(FormatCapsTest, ReportsFormatsThatLackFeatures) {
    const std::string& log = GetTestDevice().construction_log;
    EXPECT_NE(log.find("Block Texel View support: "), std::string::npos) << log;
    // Exactly the rows whose format lacks one of the row's features are reported.
    const auto gpu = instance().GetPhysicalDevice();
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        // The searched text ends at the comma after the format name, so D32Sfloat cannot match a
        // line about D32SfloatS8Uint.
        const bool reported =
            log.find(fmt::format("Surface format data_format={}, number_format={} is not fully "
                                 "supported (vk_format={},",
                                 row.data_format, row.number_format,
                                 vk::to_string(row.vk_format))) != std::string::npos;
        // Undefined rows are ruled out first, so the driver is not asked about them and they must
        // not appear in the log.
        const bool lacking = row.vk_format != vk::Format::eUndefined &&
                             (DriverFeatures(gpu, row.vk_format) & row.flags) != row.flags;
        // Comparing for equality catches both a missing report and a needless one.
        EXPECT_EQ(reported, lacking) << vk::to_string(row.vk_format);
    }
}

} // namespace
} // namespace Vulkan::Test
