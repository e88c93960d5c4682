/*
 * Fills Vulkan create infos for the caller to pass on; nothing is created here. Each struct starts
 * zeroed, so `pNext`, `flags` and the queue family fields stay empty unless the caller sets them.
 */
#pragma once

// Create infos of the plain buffers and RGBA8 2D images the allocator tests make.
#include <vulkan/vulkan_core.h>

namespace Vulkan::Test {

inline VkBufferCreateInfo BufferInfo(VkDeviceSize size, VkBufferUsageFlags usage) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    // Exclusive sharing lets Vulkan ignore the zeroed queue family list.
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    return info;
}

inline VkImageCreateInfo ImageInfo(
    VkExtent3D extent, VkImageTiling tiling,
    VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    // A 2D image needs an extent depth of 1.
    info.extent = extent;
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = tiling;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    return info;
}

} // namespace Vulkan::Test
