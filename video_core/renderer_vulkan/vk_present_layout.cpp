/*
 * Arithmetic and lookups for presentation, with no device calls. One function finds the largest
 * size of a given aspect inside an area, another centres a finished frame in an area, and the rest
 * map a guest pixel format to a view format and decode PQ code values. The decoding table is the
 * one piece of state, built on first use.
 */
#include "video_core/renderer_vulkan/vk_present_layout.h"

#include <algorithm>
#include <cmath>

#include "common/assert.h"

namespace Vulkan {

FrameSize FitExpectedGameSize(float ratio, s32 width, s32 height) {
    // An area below one pixel cannot hold an image; the frame keeps one pixel on that side.
    width = std::max(width, 1);
    height = std::max(height, 1);
    FrameSize size{static_cast<u32>(width), static_cast<u32>(height)};
    const float area_ratio = static_cast<float>(width) / static_cast<float>(height);
    // A ratio of 16:9 in a 1000 × 1000 area compares 1.78 with 1.0, so the width stays 1000 and
    // the height becomes 562.
    if (ratio < area_ratio) {
        size.width = static_cast<u32>(static_cast<float>(height) * ratio);
    } else {
        size.height = static_cast<u32>(static_cast<float>(width) / ratio);
    }
    size.width = std::max(size.width, 1u);
    size.height = std::max(size.height, 1u);
    return size;
}

FramePlacement PlaceFrame(u32 frame_width, u32 frame_height, u32 area_width, u32 area_height) {
    const float ratio = static_cast<float>(frame_width) / static_cast<float>(frame_height);
    const float area_ratio = static_cast<float>(area_width) / static_cast<float>(area_height);
    // The sizes passed in must be nonzero. A 1920 × 1080 frame in 1000 × 1000 gets height 562 and
    // y = 219. The branch keeps the computed side within the area, so the unsigned subtraction
    // does not wrap.
    if (ratio > area_ratio) {
        const u32 height = static_cast<u32>(static_cast<float>(area_width) / ratio);
        return {0, (area_height - height) / 2, area_width, height};
    }
    const u32 width = static_cast<u32>(ratio * static_cast<float>(area_height));
    return {(area_width - width) / 2, 0, width, area_height};
}

vk::Format GetFrameViewFormat(Libraries::VideoOut::PixelFormat format) {
    using Libraries::VideoOut::PixelFormat;
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        return vk::Format::eB8G8R8A8Srgb;
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        return vk::Format::eA2R10G10B10UnormPack32;
    default:
        UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
    }
}

const std::array<float, 1024>& GetPqDecodeNitsLut() {
    static const std::array<float, 1024> lut = [] {
        constexpr double m1 = 0.1593017578125;
        constexpr double m2 = 78.84375;
        constexpr double c1 = 0.8359375;
        constexpr double c2 = 18.8515625;
        constexpr double c3 = 18.6875;
        std::array<float, 1024> table{};
        for (u32 i = 0; i < table.size(); ++i) {
            const double e = std::clamp(static_cast<double>(i) / 1023.0, 0.0, 1.0);
            const double p = std::pow(e, 1.0 / m2);
            const double num = std::max(p - c1, 0.0);
            const double den = std::max(c2 - c3 * p, 0.000001);
            // Code 0 gives 0 nits because the numerator is clamped to zero; code 1023 gives p = 1,
            // a quotient of 1 and so 10000 nits.
            table[i] = static_cast<float>(10000.0 * std::pow(num / den, 1.0 / m1));
        }
        return table;
    }();
    return lut;
}

} // namespace Vulkan
