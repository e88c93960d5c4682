#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Optional device capabilities that depend on an extension being enabled.
struct OptionalCapabilities {
    bool maintenance_5 = false;
    bool maintenance_8 = false;
    bool attachment_feedback_loop = false;
    bool depth_range_unrestricted = false;
    bool dynamic_state_3 = false;
    bool custom_border_color = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool fragment_shader_barycentric = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool supports_memory_budget = false;
    bool shader_clock = false;
    bool diagnostic_checkpoints = false;
    bool device_fault = false;
    bool external_memory_host = false;
    bool multi_draw = false;
};

struct ExtensionSelection {
    // Names to enable, in enabling order; they point to static strings.
    std::vector<const char*> enabled;
    OptionalCapabilities capabilities;
    // The first required extension the device lacks; nothing optional is tried then.
    const char* missing_required = nullptr;
};

// Every extension the tables can enable at once: 4 required and 31 optional.
inline constexpr std::size_t MaxEnabledDeviceExtensions = 35;

// Chooses the device extensions from those the device offers, logging each one enabled or
// missing. `after_required` gets the first missing required extension (or null) before any
// optional one is tried; when it returns, a selection with a missing required extension ends
// there. `on_enabled` runs right after each optional extension is enabled, so that its feature
// lines follow its own log line.
ExtensionSelection SelectDeviceExtensions(
    std::span<const std::string> available, vk::DriverId driver_id, bool device_fault_reported,
    const std::function<void(const char*)>& after_required = {},
    const std::function<void(std::string_view)>& on_enabled = {});

} // namespace Vulkan
