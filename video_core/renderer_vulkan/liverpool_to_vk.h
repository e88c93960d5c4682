#pragma once

#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

// One guest colour format (data format and number format codes) and the host format with the
// features the renderer needs of it.
struct SurfaceFormatInfo {
    u32 data_format;
    u32 number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

// One guest depth/stencil format pair (z format and stencil format codes).
struct DepthFormatInfo {
    u32 z_format;
    u32 stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

std::span<const SurfaceFormatInfo> SurfaceFormats();
std::span<const DepthFormatInfo> DepthFormats();

} // namespace Vulkan::LiverpoolToVK
