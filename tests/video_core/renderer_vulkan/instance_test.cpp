/*
 * Checks how the Vulkan instance and device were set up, by comparing the text logged during
 * construction with what the instance's queries answer. Several tests read the same
 * construction_log from GetTestDevice(), so the wording and order of those log lines are part of
 * what is tested. The expected values are those of Mesa's software driver, and where driver
 * generations differ the expectation turns on whether the device reports Vulkan 1.4. The
 * validation filter and the fatal surface case use plain TEST, since they need no device.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_asc_family.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_validation_filter.h"
#include "test_device.h"

namespace Vulkan::Test {
namespace {

// The match is exact and case-sensitive. A caller that needs a whole log line puts the line breaks
// into the piece.
bool Contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

using InstanceTest = VulkanTest;

TEST_F(InstanceTest, BuildsWithoutValidationErrors) {
    const std::string& log = GetTestDevice().construction_log;
    // A missing validation layer would make every error count meaningless.
    EXPECT_TRUE(Contains(log, "Enabled instance layers: VK_LAYER_KHRONOS_validation")) << log;
    EXPECT_EQ(GetTestDevice().construction_errors, 0u) << log;
}

// Only what a layer says it does not support, and messages about those extensions' own
// structures and relaxed rules, are set aside.
TEST(ValidationFilterTest, SetsAsideOnlyWhatTheLayerDoesNotKnow) {
    // One call to the filter: id and message are its two inputs, set_aside is the answer expected.
    struct Case {
        const char* id;
        const char* message;
        bool set_aside;
    };
    // Neighbouring rows differ in one input to show that each counts. Structure type 1000470000 is
    // set aside under the VkDeviceCreateInfo id but not under the VkImageCreateInfo one, and
    // 1000999000 is kept even under the device id. The rows for 1000999000 and for the draw call
    // stand both before and after the accepted ones, so an answer that depended on earlier
    // messages would show.
    const Case cases[] = {
        {"", "Device Extension VK_KHR_external_fence is not supported by this layer", false},
        {"VUID-VkDeviceCreateInfo-pNext-pNext",
         "vkCreateDevice: pCreateInfo->pNext chain includes a structure with unknown "
         "VkStructureType (1000999000)",
         false},
        {"VUID-vkCmdDraw-None-02699", "a descriptor set is not bound", false},
        {"VUID-VkImageCreateInfo-pNext-pNext",
         "pCreateInfo->pNext chain includes a structure with unknown VkStructureType "
         "(1000470000)",
         false},
        {"", "Device Extension VK_KHR_maintenance5 is not supported by this layer", true},
        {"VUID-VkDeviceCreateInfo-pNext-pNext",
         "vkCreateDevice: pCreateInfo->pNext chain includes a structure with unknown "
         "VkStructureType (1000470000); Allowed structures are [...]",
         true},
        {"VUID-VkDeviceCreateInfo-pNext-pNext",
         "vkCreateDevice: pCreateInfo->pNext chain includes a structure with unknown "
         "VkStructureType (1000999000)",
         false},
        {"VUID-vkCmdDraw-None-02699", "a descriptor set is not bound", false},
    };
    for (const Case& c : cases) {
        // The message labels a failure because ids repeat between rows and are empty for the
        // extension messages.
        EXPECT_EQ(IsSetAsideValidationMessage(c.id, c.message), c.set_aside) << c.message;
    }
}

TEST_F(InstanceTest, ReportsTheQueueFamiliesOnStandardError) {
    const std::string& log = GetTestDevice().construction_log;
    // The software device has one family with one queue and no compute-only family.
    EXPECT_TRUE(Contains(log, "\nPORT_ASC compute queue family -1 (graphics family 0) readback on "
                              "it 0 readback family -1\n"))
        << log;
    // The second report must agree with the line above, where -1 stands for a family that was not
    // found.
    EXPECT_TRUE(Contains(log, "Readback queue: none, compute queue: none")) << log;
    EXPECT_FALSE(instance().HasReadbackQueue());
    EXPECT_FALSE(instance().HasComputeQueue());
    EXPECT_EQ(instance().GetGraphicsQueueFamilyIndex(), 0u);
    // With one queue in the only family, drawing and presenting have to share the same handle.
    EXPECT_EQ(instance().GetGraphicsQueue(), instance().GetPresentQueue());
    // These globals must hold the same -1 values that the PORT_ASC line printed.
    EXPECT_EQ(kel::asc_family::family, -1);
    EXPECT_EQ(kel::asc_family::readback_family, -1);
}

TEST_F(InstanceTest, EnablesTheWindowsInstanceExtensions) {
    const std::string& log = GetTestDevice().construction_log;
    // The names are searched as one joined string, so their order counts as well as their
    // presence.
    EXPECT_TRUE(Contains(
        log, "Enabled instance extensions: VK_KHR_xlib_surface, VK_KHR_surface, VK_EXT_debug_utils"))
        << log;
    const auto x11 = GetInstanceExtensions(Frontend::WindowSystemType::X11);
    // A wrong size ends the test here, before the indexing below could read past the end.
    ASSERT_EQ(x11.size(), 3u);
    EXPECT_STREQ(x11[0], "VK_KHR_xlib_surface");
    EXPECT_STREQ(x11[1], "VK_KHR_surface");
    EXPECT_STREQ(x11[2], "VK_EXT_debug_utils");

    const auto headless = GetInstanceExtensions(Frontend::WindowSystemType::Headless);
    ASSERT_EQ(headless.size(), 1u);
    EXPECT_STREQ(headless[0], "VK_EXT_debug_utils");

    // The capture covers only the Metal call and is closed before the expectations, so the text
    // compared comes from that call alone.
    testing::internal::CaptureStderr();
    const auto metal = GetInstanceExtensions(Frontend::WindowSystemType::Metal);
    const std::string metal_log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(metal_log, "Presentation not supported on this platform")) << metal_log;
    // An unsupported window system is not fatal at this stage: the generic surface extension is
    // still returned, only without a platform one beside it. CreateSurface is where the same
    // message is followed by a stop.
    ASSERT_EQ(metal.size(), 2u);
    EXPECT_STREQ(metal[0], "VK_KHR_surface");
    EXPECT_STREQ(metal[1], "VK_EXT_debug_utils");

    EXPECT_TRUE(GetInstanceLayers().empty());
}

TEST_F(InstanceTest, ChoosesTheSoftwareDeviceAtVulkan13) {
    // A lower bound, so that a driver reporting 1.4 passes too.
    EXPECT_GE(instance().ApiVersion(), VK_API_VERSION_1_3);
    EXPECT_EQ(instance().GetDriverID(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_EQ(instance().GetVendorName(), "llvmpipe");
    // The software device's subgroup is as wide as the host's vectors (8 with 256-bit AVX,
    // 4 with SSE alone), so the driver's own report is the measure.
    const u32 driver_subgroup =
        instance()
            .GetPhysicalDevice()
            .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupProperties>()
            .get<vk::PhysicalDeviceSubgroupProperties>()
            .subgroupSize;
    // Four 32-bit lanes fill a 128-bit vector. The bound also keeps the next comparison from
    // passing on two zeros.
    EXPECT_GE(driver_subgroup, 4u);
    EXPECT_EQ(instance().SubgroupSize(), driver_subgroup);
    EXPECT_FALSE(instance().IsIntegrated());
    EXPECT_FALSE(instance().IsDepthBoundsSupported());
    const std::string& log = GetTestDevice().construction_log;
    EXPECT_TRUE(Contains(log, "GPU_Vendor: llvmpipe")) << log;
    EXPECT_TRUE(Contains(log, "GPU_Integrated: No")) << log;
    EXPECT_TRUE(Contains(log, "Physical device subgroup size " + std::to_string(driver_subgroup)))
        << log;
}

TEST_F(InstanceTest, EnablesRequiredAndOfferedExtensions) {
    const std::string& log = GetTestDevice().construction_log;
    for (const char* required : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                 "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        EXPECT_TRUE(Contains(log, std::string("Enabling extension: ") + required)) << required;
    }
    // Offered by the software device.
    EXPECT_TRUE(instance().IsCustomBorderColorSupported());
    EXPECT_TRUE(instance().IsDepthClipControlSupported());
    EXPECT_TRUE(instance().IsDepthClipEnableSupported());
    EXPECT_TRUE(instance().IsDepthRangeUnrestrictedSupported());
    EXPECT_TRUE(instance().IsExtendedDynamicState3Supported());
    EXPECT_TRUE(instance().IsVertexInputDynamicState());
    EXPECT_TRUE(instance().IsProvokingVertexSupported());
    EXPECT_TRUE(instance().IsShaderStencilExportSupported());
    EXPECT_TRUE(instance().HasExternalMemoryHost());
    // This reads a single feature bit from the log. The extension can be present while separate
    // features of it are off.
    EXPECT_TRUE(Contains(log, "- extendedDynamicState3ColorWriteMask: 1")) << log;

    // Offered by Mesa 25's software device (Vulkan 1.4), not by Debian 12's Mesa 22.
    const bool newer = instance().ApiVersion() >= VK_MAKE_API_VERSION(0, 1, 4, 0);
    // Comparing with newer tests both directions: a 1.4 driver must have the feature and an older
    // one must not.
    EXPECT_EQ(instance().IsMaintenance8Supported(), newer);
    EXPECT_EQ(instance().CanReportMemoryUsage(), newer);
    for (const char* extension : {"VK_KHR_maintenance8", "VK_EXT_memory_budget"}) {
        // The log line states absence, hence the negated flag.
        EXPECT_EQ(Contains(log, std::string("Extension ") + extension + " unavailable."), !newer)
            << extension;
    }

    // Not offered: reported as absent.
    EXPECT_FALSE(instance().HasDiagnosticCheckpoints());
    EXPECT_FALSE(instance().HasDeviceFault());
    EXPECT_FALSE(instance().IsImageViewMinLodSupported());
    EXPECT_FALSE(instance().IsAmdGcnShaderSupported());
    EXPECT_FALSE(instance().IsMixedDepthSamplesSupported());

    // Mesa 22 offers the feedback-loop layout without its dynamic state, so neither stays
    // enabled; Mesa 25 offers both.
    EXPECT_TRUE(Contains(log, "Enabling extension: VK_EXT_attachment_feedback_loop_layout")) << log;
    EXPECT_EQ(
        Contains(log, "Extension VK_EXT_attachment_feedback_loop_dynamic_state unavailable."),
        !newer)
        << log;
    EXPECT_EQ(instance().IsAttachmentFeedbackLoopLayoutSupported(), newer);

    // Without the AMD extension the barycentric one is tried instead.
    EXPECT_TRUE(Contains(log, "Extension VK_AMD_shader_explicit_vertex_parameter unavailable."));
    // Only the name is searched for, so this holds whether the log says the extension was enabled
    // or was unavailable.
    EXPECT_TRUE(Contains(log, "VK_KHR_fragment_shader_barycentric")) << log;
}

TEST_F(InstanceTest, BudgetsTheDeviceMemory) {
    const auto& memory = instance().GetMemoryProperties();
    u64 device_local = 0;
    // Only the first memoryHeapCount entries of the fixed-size array are valid.
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            device_local += memory.memoryHeaps[i].size;
        }
    }
    // The software device sizes its heap from the host's free memory, which moves between
    // queries, so undo the reserve and compare the heap it implies with today's within 10%.
    const u64 budget = instance().GetTotalMemoryBudget();
    // Stops on a zero budget, for which the heap worked out below would be zero as well.
    ASSERT_GT(budget, 0u);
    // Above 7 GiB the reserve is taken as 1 GiB, so a budget of 15 GiB implies a 16 GiB heap. At
    // or below that it is an eighth of the heap, so 3.5 GiB implies 4 GiB. Both branches meet at
    // an 8 GiB heap, where each leaves 7 GiB. Dividing before multiplying loses less than 7 bytes,
    // far inside the tolerance.
    const u64 implied_heap = budget > (7ULL << 30) ? budget + (1ULL << 30) : budget / 7 * 8;
    EXPECT_NEAR(static_cast<double>(implied_heap), static_cast<double>(device_local),
                device_local * 0.1);
}

TEST_F(InstanceTest, CreatesASurfaceForTheWindow) {
    const auto info = TestWindow().GetWindowSystemInfo();
    ASSERT_EQ(info.type, Frontend::WindowSystemType::X11);
    const vk::SurfaceKHR surface = CreateSurface(instance().GetInstance(), info);
    // The support query and the destroy call below both need a real handle, so a null one ends the
    // test.
    ASSERT_TRUE(surface);
    vk::Bool32 supported = VK_FALSE;
    // This overload returns a result code and writes the answer through the pointer, so the call's
    // success and the answer are checked separately.
    EXPECT_EQ(instance().GetPhysicalDevice().getSurfaceSupportKHR(
                  instance().GetPresentQueueFamilyIndex(), surface, &supported),
              vk::Result::eSuccess);
    EXPECT_TRUE(supported);
    // vk::SurfaceKHR is a plain handle that frees nothing by itself, and a surface has to be
    // destroyed before its instance.
    instance().GetInstance().destroySurfaceKHR(surface);
}

// EXPECT_DEATH runs the call in a child process, so the stop does not end the test program.
// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(InstanceDeathTest, SurfaceWithoutPresentationStops) {
    Frontend::WindowSystemInfo headless{};
    // The null instance is enough because the window information has to be turned down before the
    // handle is used. The pattern allows any text, line breaks included, between the two messages.
    EXPECT_DEATH(CreateSurface(vk::Instance{}, headless),
                 "Presentation not supported on this platform(.|\n)*Unreachable code!");
}

} // namespace
} // namespace Vulkan::Test
