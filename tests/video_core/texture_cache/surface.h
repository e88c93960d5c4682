#pragma once

#include <algorithm>

#include "video_core/texture_cache/image_info.h"

namespace VideoCore::Test {

using AmdGpu::ImageType;
using F = vk::Format;

// A linear surface of four-byte texels as the texture cache would describe it.
inline ImageInfo Surface(F format, ImageType type, Extent3D size, u32 levels, u32 layers,
                         u32 samples = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = type;
    info.size = size;
    info.pitch = size.width;
    info.resources = {levels, layers};
    info.num_samples = samples;
    info.props.is_volume = type == ImageType::Color3D;
    info.num_bits = 32;
    for (u32 m = 0; m < levels; ++m) {
        info.mips_layout[m].pitch = std::max(size.width >> m, 1u);
    }
    return info;
}

} // namespace VideoCore::Test
