#include "video_core/texture_cache/host_format.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace VideoCore {

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 num = static_cast<u32>(num_format);
    for (const auto& entry : Vulkan::LiverpoolToVK::SurfaceFormats()) {
        if (entry.data_format == data && entry.number_format == num) {
            return entry.vk_format;
        }
    }
    UNREACHABLE_MSG("Unknown data_format={} and num_format={}", data, num);
}

vk::Format DepthFormat(AmdGpu::ZFormat z_format, AmdGpu::StencilFormat stencil_format) {
    const u32 z = static_cast<u32>(z_format);
    const u32 stencil = static_cast<u32>(stencil_format);
    for (const auto& entry : Vulkan::LiverpoolToVK::DepthFormats()) {
        if (entry.z_format == z && entry.stencil_format == stencil) {
            return entry.vk_format;
        }
    }
    UNREACHABLE_MSG("Unknown z_format={} and stencil_format={}", z, stencil);
}

vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    default:
        return format;
    }
}

} // namespace VideoCore
