/*
 * Turns guest format and swizzle codes into their Vulkan counterparts. The two format lookups scan
 * the renderer's tables for an exact match on both codes and stop fatally if none is found, while
 * depth promotion and component mapping are fixed switches that accept any input. No state is
 * kept, so the functions can be called in any order.
 */
#include "video_core/texture_cache/host_format.h"

#include "common/assert.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace VideoCore {

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 num = static_cast<u32>(num_format);
    // Both codes must match in the same entry, and the first such entry wins. The scan is linear,
    // so its cost grows with the table.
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
    // Depth and stencil are matched as a pair: a known depth code with an unlisted stencil code
    // still ends in the fatal path.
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
        // Formats without a counterpart here, including ones that are already depth formats, come
        // back unchanged, so callers cannot take the result to be a depth format.
        return format;
    }
}

vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping mapping) {
    const auto convert = [](AmdGpu::CompSwizzle swizzle) {
        switch (swizzle) {
        case AmdGpu::CompSwizzle::Zero:
            return vk::ComponentSwizzle::eZero;
        case AmdGpu::CompSwizzle::One:
            return vk::ComponentSwizzle::eOne;
        case AmdGpu::CompSwizzle::Red:
            return vk::ComponentSwizzle::eR;
        case AmdGpu::CompSwizzle::Green:
            return vk::ComponentSwizzle::eG;
        case AmdGpu::CompSwizzle::Blue:
            return vk::ComponentSwizzle::eB;
        case AmdGpu::CompSwizzle::Alpha:
            return vk::ComponentSwizzle::eA;
        }
        // Codes 2 and 3 select nothing on the guest; they read as zero.
        return vk::ComponentSwizzle::eZero;
    };
    return {convert(mapping.r), convert(mapping.g), convert(mapping.b), convert(mapping.a)};
}

} // namespace VideoCore
