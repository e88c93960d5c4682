/*
 * Describes a view of part of an image as a comparable value, ImageViewInfo, and pairs that value
 * with the Vulkan view built from it, which ImageView owns.
 */
#pragma once

#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Shader {
struct ImageResource;
}
namespace Vulkan {
class Instance;
}

namespace VideoCore {

struct SubresourceBase {
    u32 level = 0;
    u32 layer = 0;

    bool operator==(const SubresourceBase&) const = default;
};

struct SubresourceRange {
    SubresourceBase base{};
    SubresourceExtent extent{};

    bool operator==(const SubresourceRange&) const = default;
};

struct ImageViewInfo {
    ImageViewInfo() = default;
    ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc);
    explicit ImageViewInfo(const AmdGpu::ColorBuffer& buffer);
    ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                  AmdGpu::DepthControl control);

    // The defaults describe a plain 2D colour view from level 0 and layer 0 with the identity
    // swizzle; the target constructors rely on them for what they leave unset.
    AmdGpu::ImageType type = AmdGpu::ImageType::Color2D;
    vk::Format format = vk::Format::eR8G8B8A8Unorm;
    SubresourceRange range{};
    vk::ComponentMapping mapping{};
    u32 min_lod = 0;
    bool is_storage = false;

    // Compares the swizzle, minimum LOD and storage flag too, so equal infos ask for the same view
    // of a given image.
    bool operator==(const ImageViewInfo&) const = default;
};

vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type);
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type);

struct Image;

struct ImageView {
    ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info, const Image& image);
    ~ImageView() = default;

    // The handle has one owner. Moving hands it over and leaves the source's handle empty.
    ImageView(const ImageView&) = delete;
    ImageView& operator=(const ImageView&) = delete;
    ImageView(ImageView&&) = default;
    ImageView& operator=(ImageView&&) = default;

    ImageViewInfo info;
    vk::UniqueImageView image_view;
};

} // namespace VideoCore
