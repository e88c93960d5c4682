/*
 * Walks a fixed list of Vulkan extensions, compares each with what the device offers and collects
 * the names to enable, plus flags for the optional features gained. The required ones come first,
 * and the first absent one ends the selection before anything optional is tried. Callbacks run
 * between the two groups and after each optional hit, so a caller's own log lines fall in step
 * with the ones written here.
 */
#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/vk_device_extensions.h"

namespace Vulkan {

namespace {
// Compared as a plain number, so no enumerator of this name is needed in the Vulkan headers.
constexpr u32 KosmicKrispDriverId = 28;
}

ExtensionSelection SelectDeviceExtensions(std::span<const std::string> available,
                                          vk::DriverId driver_id, bool device_fault_reported,
                                          const std::function<void(const char*)>& after_required,
                                          const std::function<void(std::string_view)>& on_enabled) {
    ExtensionSelection selection;
    selection.enabled.reserve(MaxEnabledDeviceExtensions);
    // Appends a name the device offers and reports whether it did; an absent one leaves the list
    // as it was.
    const auto add = [&](const char* name) {
        const bool found =
            std::find(available.begin(), available.end(), std::string_view{name}) != available.end();
        if (found) {
            LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
            // Checked before the push, so the 35th name still passes with a size of 34 and a 36th
            // would fail.
            ASSERT_MSG(selection.enabled.size() < MaxEnabledDeviceExtensions,
                       "Too many device extensions to enable: {}", name);
            selection.enabled.push_back(name);
        } else {
            LOG_WARNING(Render_Vulkan, "Extension {} unavailable.", name);
        }
        return found;
    };
    const auto add_optional = [&](const char* name) {
        const bool found = add(name);
        if (found && on_enabled) {
            on_enabled(name);
        }
        return found;
    };

    for (const char* required :
         {VK_KHR_SWAPCHAIN_EXTENSION_NAME, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME,
          VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME}) {
        if (!add(required)) {
            // Earlier finds stay in the list: with only the push descriptor extension absent,
            // `enabled` holds the swapchain name alone and the two later ones are not looked up.
            selection.missing_required = required;
            break;
        }
    }
    if (after_required) {
        after_required(selection.missing_required);
    }
    if (selection.missing_required) {
        return selection;
    }

    OptionalCapabilities& caps = selection.capabilities;
    caps.maintenance_5 = add_optional(VK_KHR_MAINTENANCE_5_EXTENSION_NAME);
    caps.maintenance_8 = add_optional(VK_KHR_MAINTENANCE_8_EXTENSION_NAME);
    if (add_optional(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME)) {
        caps.attachment_feedback_loop =
            add_optional(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_DYNAMIC_STATE_EXTENSION_NAME);
        // A failed lookup appends nothing, so the layout's name is still the last entry and is the
        // one popped.
        if (!caps.attachment_feedback_loop) {
            // The layout is of no use to the renderer without the dynamic state.
            selection.enabled.pop_back();
        }
    }
    caps.depth_range_unrestricted = add_optional(VK_EXT_DEPTH_RANGE_UNRESTRICTED_EXTENSION_NAME);
    caps.dynamic_state_3 = add_optional(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME);
    caps.custom_border_color = add_optional(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    caps.depth_clip_control = add_optional(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME);
    caps.depth_clip_enable = add_optional(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME);
    caps.vertex_input_dynamic_state =
        add_optional(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME);
    // On this driver the extension is neither looked up nor logged, and `list_restart` stays false
    // even if the device offers it.
    if (static_cast<u32>(driver_id) != KosmicKrispDriverId) {
        caps.list_restart = add_optional(VK_EXT_PRIMITIVE_TOPOLOGY_LIST_RESTART_EXTENSION_NAME);
    }
    caps.amd_shader_explicit_vertex_parameter =
        add_optional(VK_AMD_SHADER_EXPLICIT_VERTEX_PARAMETER_EXTENSION_NAME);
    // A fallback, looked up only when the AMD extension is absent, so at most one of the two flags
    // is true and the pair counts once toward the limit of 35.
    if (!caps.amd_shader_explicit_vertex_parameter) {
        caps.fragment_shader_barycentric =
            add_optional(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME);
    }
    caps.provoking_vertex = add_optional(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME);
    caps.shader_stencil_export = add_optional(VK_EXT_SHADER_STENCIL_EXPORT_EXTENSION_NAME);
    caps.image_load_store_lod = add_optional(VK_AMD_SHADER_IMAGE_LOAD_STORE_LOD_EXTENSION_NAME);
    // No capability flag records this one; it shows only in the `enabled` list and through
    // `on_enabled`.
    add_optional(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
    caps.amd_gcn_shader = add_optional(VK_AMD_GCN_SHADER_EXTENSION_NAME);
    caps.amd_shader_trinary_minmax = add_optional(VK_AMD_SHADER_TRINARY_MINMAX_EXTENSION_NAME);
    caps.nv_framebuffer_mixed_samples =
        add_optional(VK_NV_FRAMEBUFFER_MIXED_SAMPLES_EXTENSION_NAME);
    caps.amd_mixed_attachment_samples =
        add_optional(VK_AMD_MIXED_ATTACHMENT_SAMPLES_EXTENSION_NAME);
    caps.shader_atomic_float = add_optional(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME);
    caps.shader_atomic_float2 = add_optional(VK_EXT_SHADER_ATOMIC_FLOAT_2_EXTENSION_NAME);
    caps.workgroup_memory_explicit_layout =
        add_optional(VK_KHR_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_EXTENSION_NAME);
    caps.image_2d_view_of_3d = add_optional(VK_EXT_IMAGE_2D_VIEW_OF_3D_EXTENSION_NAME);
    caps.image_view_min_lod = add_optional(VK_EXT_IMAGE_VIEW_MIN_LOD_EXTENSION_NAME);
    caps.supports_memory_budget = add_optional(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    caps.shader_clock = add_optional(VK_KHR_SHADER_CLOCK_EXTENSION_NAME);
    caps.diagnostic_checkpoints = add_optional(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
    // An offer from the device is not enough here: the caller must also have passed true, or
    // `device_fault` stays false with no log line.
    if (device_fault_reported) {
        caps.device_fault = add_optional(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    }
    caps.external_memory_host = add_optional(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    // Lets the recorder replay a run of plain draws as one command; every device offering the
    // extension supports its one feature.
    caps.multi_draw = add_optional(VK_EXT_MULTI_DRAW_EXTENSION_NAME);
    return selection;
}

} // namespace Vulkan
