/*
 * Records what the device can do with each pixel format and answers questions about it from
 * memory. GetFormatProperties builds a map with one driver query per distinct format, and
 * Instance's lookups read format_properties, so a format must be in that map before its features
 * are asked for. Questions about whole images, which also depend on type, tiling, usage and flags,
 * go through ImageFormatCache, which calls the driver on a miss. CollectImageFormatInfo probes
 * block texel views and warns about table formats that lack features they need.
 */
#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_device_choice.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

// Formats to query in addition to those in the two LiverpoolToVK tables; one that a table also
// lists costs nothing extra, as collect skips it.
constexpr std::array misc_formats{
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

const char* ImageTypeName(vk::ImageType type) {
    switch (type) {
    case vk::ImageType::e1D:
        return "1D";
    case vk::ImageType::e2D:
        return "2D";
    default:
        return "3D";
    }
}

} // namespace

std::unordered_map<vk::Format, vk::FormatProperties3> GetFormatProperties(
    vk::PhysicalDevice physical_device) {
    std::unordered_map<vk::Format, vk::FormatProperties3> result;
    const auto collect = [&](vk::Format format) {
        // Several table rows may name the same Vulkan format, so only the first asks the driver.
        if (result.contains(format)) {
            return;
        }
        vk::FormatProperties3 properties3{};
        vk::FormatProperties2 properties2{};
        properties2.pNext = &properties3;
        physical_device.getFormatProperties2(format, &properties2);
        // The map keeps a copy beyond this call, so it must not carry a chain pointer.
        properties3.pNext = nullptr;
        result.emplace(format, properties3);
    };
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        collect(row.vk_format);
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        collect(row.vk_format);
    }
    for (const vk::Format format : misc_formats) {
        collect(format);
    }
    return result;
}

ImageFormatCache::Result ImageFormatCache::Get(const vk::PhysicalDeviceImageFormatInfo2& info,
                                               const Query& query) {
    const std::array<u32, 5> key{static_cast<u32>(info.format), static_cast<u32>(info.type),
                                 static_cast<u32>(info.tiling), static_cast<u32>(info.usage),
                                 static_cast<u32>(info.flags)};
    // The lock is held while the query runs, so two threads asking for the same key cannot both
    // reach the driver; the second finds the stored result.
    std::scoped_lock lock{mutex};
    if (const auto it = results.find(key); it != results.end()) {
        return it->second;
    }
    Result result = query(info);
    // Only lasting answers are kept. Another error, such as running out of memory, may pass, so
    // the next call asks again.
    if (result.result == vk::Result::eSuccess ||
        result.result == vk::Result::eErrorFormatNotSupported) {
        results.emplace(key, result);
    }
    return result;
}

vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return UsableFormatFeatures(it->second);
}

bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    // Undefined counts as supported and must return before the lookup, which asserts on formats
    // absent from the map.
    if (format == vk::Format::eUndefined) {
        return true;
    }
    // Every requested bit must be present: features 0b0101 against flags 0b0110 leave 0b0100,
    // which differs from the flags, so the answer is false.
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    return ChooseSupportedFormat(format, flags,
                                 [this](vk::Format f) { return GetFormatFeatureFlags(f); });
}

ImageFormatCache::Result Instance::GetImageFormatProperties(
    const vk::PhysicalDeviceImageFormatInfo2& info) const {
    // This runs only on a cache miss, and an unsupported result is cached, so the error below is
    // logged once per distinct key rather than on every call.
    return image_format_cache.Get(info, [this](const vk::PhysicalDeviceImageFormatInfo2& query) {
        vk::ImageFormatProperties2 properties{};
        const vk::Result result = physical_device.getImageFormatProperties2(&query, &properties);
        if (result == vk::Result::eErrorFormatNotSupported) {
            LOG_ERROR(Render_Vulkan, "image format {} type {} is not supported (flags {}, usage {})",
                      vk::to_string(query.format), ImageTypeName(query.type),
                      vk::to_string(query.flags), vk::to_string(query.usage));
        }
        return ImageFormatCache::Result{result, properties};
    });
}

void Instance::CollectImageFormatInfo() {
    const vk::PhysicalDeviceImageFormatInfo2 probe{
        vk::Format::eBc1RgbaUnormBlock, vk::ImageType::e2D, vk::ImageTiling::eOptimal,
        vk::ImageUsageFlagBits::eSampled, vk::ImageCreateFlagBits::eBlockTexelViewCompatible};
    vk::ImageFormatProperties2 probe_properties{};
    // Asks the driver directly instead of through GetImageFormatProperties, so a device without
    // this feature logs no error.
    supports_block_texel_view = physical_device.getImageFormatProperties2(
                                    &probe, &probe_properties) == vk::Result::eSuccess;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}",
             supports_block_texel_view ? "Yes" : "No");

    const bool warn =
        Common::Log::IsEnabled(Common::Log::Class::Render_Vulkan, Common::Log::Level::Warning);
    for (const auto& row : LiverpoolToVK::SurfaceFormats()) {
        // The support test comes before warn, so each row is looked up even when warnings are off.
        if (!IsFormatSupported(row.vk_format, row.flags) && warn) {
            LOG_WARNING(Render_Vulkan,
                        "Surface format data_format={}, number_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        row.data_format, row.number_format, vk::to_string(row.vk_format),
                        vk::to_string(row.flags & ~GetFormatFeatureFlags(row.vk_format)));
        }
    }
    for (const auto& row : LiverpoolToVK::DepthFormats()) {
        if (!IsFormatSupported(row.vk_format, row.flags) && warn) {
            LOG_WARNING(Render_Vulkan,
                        "Depth format z_format={}, stencil_format={} is not fully supported "
                        "(vk_format={}, missing features={})",
                        static_cast<u32>(row.z_format), static_cast<u32>(row.stencil_format), vk::to_string(row.vk_format),
                        vk::to_string(row.flags & ~GetFormatFeatureFlags(row.vk_format)));
        }
    }
}

} // namespace Vulkan
