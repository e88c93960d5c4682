/*
 * Checks which device extensions get enabled for a given offer, driver and fault-feature flag. A
 * test builds an offer from the required names plus some optional ones, runs
 * SelectDeviceExtensions with stderr captured, and then looks at the enabled names, the capability
 * flags and the log. The log matters as much as the result, because it alone tells an extension
 * that was tried and found unavailable from one that was not tried. Required names come first, and
 * a missing one ends the selection before the optional names.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_device_extensions.h"

namespace Vulkan {
namespace {

// The order matters: the selection is expected to begin with these names in this order, and the
// number enabled before a missing one is counted from it.
const std::vector<std::string> Required{"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                                        "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"};

// Contains both the AMD vertex parameter and the KHR barycentric extension, which exclude each
// other, so offering the whole list still leaves one name out.
const std::vector<std::string> Optional{
    "VK_KHR_maintenance5",
    "VK_KHR_maintenance8",
    "VK_EXT_attachment_feedback_loop_layout",
    "VK_EXT_attachment_feedback_loop_dynamic_state",
    "VK_EXT_depth_range_unrestricted",
    "VK_EXT_extended_dynamic_state3",
    "VK_EXT_custom_border_color",
    "VK_EXT_depth_clip_control",
    "VK_EXT_depth_clip_enable",
    "VK_EXT_vertex_input_dynamic_state",
    "VK_EXT_primitive_topology_list_restart",
    "VK_AMD_shader_explicit_vertex_parameter",
    "VK_KHR_fragment_shader_barycentric",
    "VK_EXT_provoking_vertex",
    "VK_EXT_shader_stencil_export",
    "VK_AMD_shader_image_load_store_lod",
    "VK_AMD_buffer_marker",
    "VK_AMD_gcn_shader",
    "VK_AMD_shader_trinary_minmax",
    "VK_NV_framebuffer_mixed_samples",
    "VK_AMD_mixed_attachment_samples",
    "VK_EXT_shader_atomic_float",
    "VK_EXT_shader_atomic_float2",
    "VK_KHR_workgroup_memory_explicit_layout",
    "VK_EXT_image_2d_view_of_3d",
    "VK_EXT_image_view_min_lod",
    "VK_EXT_memory_budget",
    "VK_KHR_shader_clock",
    "VK_NV_device_diagnostic_checkpoints",
    "VK_EXT_device_fault",
    "VK_EXT_external_memory_host",
    "VK_EXT_multi_draw",
};

// Puts the required names in front, so that the selection gets past them and reaches the optional
// ones under test.
std::vector<std::string> Offer(std::vector<std::string> extra) {
    std::vector<std::string> offered = Required;
    offered.insert(offered.end(), extra.begin(), extra.end());
    return offered;
}

// Works on its own copy of the list. A name that is not in it leaves the copy unchanged.
std::vector<std::string> Without(std::vector<std::string> names, const std::string& name) {
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

// Compares the characters, not the pointers: the enabled list holds C strings while the tests hold
// std::string.
bool Enabled(const ExtensionSelection& selection, const std::string& name) {
    return std::any_of(selection.enabled.begin(), selection.enabled.end(),
                       [&](const char* enabled) { return name == enabled; });
}

struct Logged {
    ExtensionSelection selection;
    std::string log;
};

// Runs one selection and keeps what it logged. The offer is often a temporary that is gone when
// the caller reads the result, so the names in enabled must not point into it. Captures cannot be
// nested, which is why tests that need the callbacks capture by themselves instead of calling
// this.
Logged Select(const std::vector<std::string>& offered, vk::DriverId driver = vk::DriverId::eMesaRadv,
              bool fault = true) {
    testing::internal::CaptureStderr();
    ExtensionSelection selection = SelectDeviceExtensions(offered, driver, fault);
    return {std::move(selection), testing::internal::GetCapturedStderr()};
}

TEST(DeviceExtensions, EverythingOfferedFillsTheWholeList) {
    std::vector<const char*> optional_seen;
    std::vector<std::string> offered = Offer(Optional);
    // Offered order does not matter; enabling follows the tables.
    std::reverse(offered.begin(), offered.end());
    testing::internal::CaptureStderr();
    // The fourth argument, the callback for a missing required name, is left empty; the fifth gets
    // the optional names.
    const ExtensionSelection selection = SelectDeviceExtensions(
        offered, vk::DriverId::eMesaRadv, true, {},
        [&](std::string_view name) { optional_seen.push_back(name.data()); });
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(selection.missing_required, nullptr);
    // Asserted rather than expected, since the loop below indexes the list and a shorter one would
    // be read past its end.
    ASSERT_EQ(selection.enabled.size(), MaxEnabledDeviceExtensions);
    for (std::size_t i = 0; i < Required.size(); ++i) {
        EXPECT_EQ(selection.enabled[i], Required[i]);
    }
    // The AMD vertex parameter wins over the barycentric extension.
    EXPECT_FALSE(Enabled(selection, "VK_KHR_fragment_shader_barycentric"));
    // One callback for each enabled name beyond the required ones, so a name that was passed over
    // is not reported.
    EXPECT_EQ(optional_seen.size(), MaxEnabledDeviceExtensions - Required.size());
    const OptionalCapabilities& caps = selection.capabilities;
    EXPECT_TRUE(caps.attachment_feedback_loop && caps.maintenance_5 && caps.maintenance_8 &&
                caps.amd_shader_explicit_vertex_parameter && caps.device_fault &&
                caps.supports_memory_budget && caps.external_memory_host && caps.list_restart &&
                caps.multi_draw);
    EXPECT_FALSE(caps.fragment_shader_barycentric);
}

// The layout and the dynamic state are useful only as a pair. With the layout alone on offer,
// neither ends up enabled and the capability stays off.
TEST(DeviceExtensions, FeedbackLoopNeedsBothExtensions) {
    const auto logged = Select(Offer({"VK_EXT_attachment_feedback_loop_layout"}));
    EXPECT_FALSE(Enabled(logged.selection, "VK_EXT_attachment_feedback_loop_layout"));
    EXPECT_FALSE(logged.selection.capabilities.attachment_feedback_loop);
    // The log line is written when the layout is tried, before its partner is known to be missing,
    // so it does not prove that the extension was enabled.
    EXPECT_NE(logged.log.find("Enabling extension: VK_EXT_attachment_feedback_loop_layout"),
              std::string::npos);
    EXPECT_NE(logged.log.find("Extension VK_EXT_attachment_feedback_loop_dynamic_state unavailable."),
              std::string::npos);
    // Back to the required names alone: the layout must not stay behind in the list.
    EXPECT_EQ(logged.selection.enabled.size(), Required.size());

    // Without the layout the dynamic state is not even tried.
    const auto dynamic_only = Select(Offer({"VK_EXT_attachment_feedback_loop_dynamic_state"}));
    EXPECT_EQ(dynamic_only.log.find("VK_EXT_attachment_feedback_loop_dynamic_state"),
              std::string::npos);
    EXPECT_FALSE(dynamic_only.selection.capabilities.attachment_feedback_loop);
}

TEST(DeviceExtensions, ConditionalRowsAreNotTried) {
    // The AMD vertex parameter makes the barycentric extension neither tried nor logged.
    const auto amd = Select(Offer({"VK_AMD_shader_explicit_vertex_parameter"}));
    // An extension that is tried but not offered would be logged as unavailable, so the absence of
    // its name shows that it was not tried at all.
    EXPECT_EQ(amd.log.find("VK_KHR_fragment_shader_barycentric"), std::string::npos);
    const auto khr = Select(Offer({"VK_KHR_fragment_shader_barycentric"}));
    EXPECT_TRUE(khr.selection.capabilities.fragment_shader_barycentric);

    // List restart is skipped on the KosmicKrisp driver.
    const auto kosmic = Select(Offer({"VK_EXT_primitive_topology_list_restart"}),
                               static_cast<vk::DriverId>(28));
    // The extension is on offer here, so its absence from the log is due to the driver.
    EXPECT_EQ(kosmic.log.find("VK_EXT_primitive_topology_list_restart"), std::string::npos);
    EXPECT_FALSE(kosmic.selection.capabilities.list_restart);

    // Device fault is tried only when the feature is reported.
    const auto no_fault = Select(Offer({"VK_EXT_device_fault"}), vk::DriverId::eMesaRadv, false);
    EXPECT_EQ(no_fault.log.find("VK_EXT_device_fault"), std::string::npos);
    EXPECT_FALSE(no_fault.selection.capabilities.device_fault);
    EXPECT_FALSE(Enabled(no_fault.selection, "VK_EXT_device_fault"));
}

// The offer lacks the third required name. The selection stops there with the two before it
// enabled, names the missing one both in the result and through the callback, and logs nothing
// about the first optional extension.
TEST(DeviceExtensions, MissingRequiredStopsBeforeOptional) {
    // The starting text separates a callback that was not called from one called with null, which
    // is what the second half expects.
    const char* reported_missing = "not called";
    testing::internal::CaptureStderr();
    const ExtensionSelection selection =
        SelectDeviceExtensions(Without(Offer(Optional), "VK_EXT_vertex_attribute_divisor"),
                               vk::DriverId::eMesaRadv, true,
                               [&](const char* missing) { reported_missing = missing; });
    const std::string log = testing::internal::GetCapturedStderr();
    // Read after the offer has been destroyed, so this name too must live outside the offered
    // strings.
    EXPECT_STREQ(selection.missing_required, "VK_EXT_vertex_attribute_divisor");
    EXPECT_STREQ(reported_missing, "VK_EXT_vertex_attribute_divisor");
    EXPECT_EQ(selection.enabled.size(), 2u);
    EXPECT_EQ(log.find("VK_KHR_maintenance5"), std::string::npos) << log;

    const char* none_missing = "not called";
    testing::internal::CaptureStderr();
    SelectDeviceExtensions(Required, vk::DriverId::eMesaRadv, true,
                           [&](const char* missing) { none_missing = missing; });
    testing::internal::GetCapturedStderr();
    // The callback runs on success as well and then gets null.
    EXPECT_EQ(none_missing, nullptr);
}

} // namespace
} // namespace Vulkan
