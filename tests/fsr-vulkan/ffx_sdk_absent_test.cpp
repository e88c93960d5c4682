// Capabilities of the software device, and the library's own back end without the SDK: the
// device is able, yet every create answers "unsupported".

#include "tests/fsr-vulkan/vk_fixture.h"

namespace fsr_test {
namespace {

class FsrDeviceTest : public VulkanFixture {};

TEST_F(FsrDeviceTest, CapabilitiesOfTheSoftwareDevice) {
    FfxVkPortableDeviceCapabilities caps{};
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(device().physical, nullptr), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps), FFX_VK_PORTABLE_ERROR_INVALID_POINTER);
    // One byte short of the 96 expected below, so the smallest possible shortfall must already be
    // refused.
    caps.structSize = 95;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(device().physical, &caps), FFX_VK_PORTABLE_ERROR_INVALID_STRUCT_SIZE);
    // A larger size than the library knows is accepted, and the query writes back its own size:
    // 1000 goes in, 96 comes out.
    caps.structSize = 1000;
    // A value the query cannot leave behind: the final check for at most 1 fails if the field is
    // not overwritten.
    caps.fsr4Int8Prerequisites = 77;
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(device().physical, &caps), FFX_VK_PORTABLE_OK);
    // Expected values are read from the driver and not written as constants, so the test holds for
    // other driver versions.
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(device().physical, &props);
    EXPECT_EQ(caps.structSize, 96u);
    EXPECT_EQ(caps.apiVersion, props.apiVersion);
    EXPECT_EQ(caps.vendorId, props.vendorID);
    EXPECT_TRUE(caps.hasComputeQueue);
    // The software device's subgroup is as wide as the host's vectors: 8 lanes with AVX, 4 with
    // SSE alone. The capability must be the driver's own figure.
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    // The subgroup structure is chained as pNext, so the one query below fills both.
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &subgroup};
    vkGetPhysicalDeviceProperties2(device().physical, &props2);
    EXPECT_GE(subgroup.subgroupSize, 4u);
    EXPECT_EQ(caps.subgroupSize, subgroup.subgroupSize);
    EXPECT_TRUE(caps.timelineSemaphore);
    EXPECT_TRUE(caps.synchronization2);
    EXPECT_TRUE(caps.subgroupOperations);
    EXPECT_TRUE(caps.requiredFsr3StorageFormats);
    EXPECT_TRUE(caps.fsr3ComputePrerequisites);
    EXPECT_TRUE(caps.fsr3FrameGenerationPrerequisites);
    // Either answer is accepted, as long as it is a plain 0 or 1.
    EXPECT_LE(caps.fsr4Int8Prerequisites, 1u);
}

TEST_F(FsrDeviceTest, WithoutTheSdkEveryCreateIsUnsupported) {
    // The device description is filled from the live fixture, so that the creates get past their
    // argument checks and reach the "unsupported" answer.
    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(info);
    info.physicalDevice = device().physical;
    info.device = device().device;
    info.getDeviceProcAddr = vkGetDeviceProcAddr;
    info.shaderStorageImageWriteWithoutFormatEnabled = 1;
    // The second extent is twice the first in both directions, a valid request. Using sizeof(up)
    // in its own initializer is fine because the operand is not evaluated.
    const FfxVkPortableUpscaleCreateInfo up{sizeof(up), 0, {16, 8}, {32, 16}};
    FfxVkPortableUpscaleContext* upscale = nullptr;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &up, &upscale), FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    EXPECT_EQ(upscale, nullptr);
    // Argument checks still come first.
    const FfxVkPortableUpscaleCreateInfo bad{sizeof(bad), 0, {16, 8}, {8, 8}};
    // Here the second extent is narrower than the first, 8 against 16. Getting "invalid argument"
    // and not "unsupported" proves the order of the checks.
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&info, &bad, &upscale), FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT);
    // Equal extents are acceptable here, so the missing SDK is what decides the result.
    const FfxVkPortableFrameGenerationCreateInfo fg{sizeof(fg), 0, {16, 8}, {16, 8},
                                                    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    FfxVkPortableFrameGenerationContext* frame_generation = nullptr;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&info, &fg, &frame_generation),
              FFX_VK_PORTABLE_ERROR_UNSUPPORTED);
    EXPECT_EQ(frame_generation, nullptr);
}

} // namespace
} // namespace fsr_test
