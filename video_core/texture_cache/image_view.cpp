/*
 * Turns guest image descriptors and colour or depth target registers into a view description, and
 * a description plus an image into a Vulkan view. The ImageViewInfo constructors only gather type,
 * format, range and swizzle; the ImageView constructor then fits usage, format and aspect to the
 * actual image before creating the handle. A view type that does not suit the image is logged, and
 * creation still goes ahead.
 */
#include "video_core/texture_cache/image_view.h"

#include <algorithm>

#include "common/assert.h"
#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_check.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {

namespace {

// Unknown values give "Invalid" instead of stopping the program, since this only feeds the error
// message about mismatched types.
std::string_view TypeName(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
        return "Color1D";
    case AmdGpu::ImageType::Color2D:
        return "Color2D";
    case AmdGpu::ImageType::Color3D:
        return "Color3D";
    case AmdGpu::ImageType::Cube:
        return "Cube";
    case AmdGpu::ImageType::Color1DArray:
        return "Color1DArray";
    case AmdGpu::ImageType::Color2DArray:
        return "Color2DArray";
    case AmdGpu::ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case AmdGpu::ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    default:
        return "Invalid";
    }
}

} // namespace

// One-dimensional types are viewed as 2D ones and cubes as 2D arrays of faces. Multisampled types
// share the plain 2D cases because in Vulkan the sample count belongs to the image, not to the
// view type.
vk::ImageViewType ConvertImageViewType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageViewType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageViewType::e3D;
    case AmdGpu::ImageType::Cube:
    case AmdGpu::ImageType::Color1DArray:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaaArray:
        return vk::ImageViewType::e2DArray;
    default:
        UNREACHABLE();
    }
}

// The image side is expected to be one of the base types, so array, cube and multisample image
// types are refused. A Color2DArray view of a Color3D image passes, while a Color3D view of a
// Color2D image does not.
bool IsViewTypeCompatible(AmdGpu::ImageType view_type, AmdGpu::ImageType image_type) {
    using AmdGpu::ImageType;
    switch (view_type) {
    case ImageType::Color1D:
    case ImageType::Color2D:
    case ImageType::Cube:
    case ImageType::Color1DArray:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return image_type == ImageType::Color1D || image_type == ImageType::Color2D ||
               image_type == ImageType::Color3D;
    case ImageType::Color3D:
        return image_type == ImageType::Color3D;
    default:
        UNREACHABLE();
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    is_storage = desc.is_written;
    const AmdGpu::DataFormat data_format = image.GetDataFmt();
    AmdGpu::NumberFormat num_format = image.GetNumberFmt();
    // Storage views cannot be sRGB.
    if (is_storage && num_format == AmdGpu::NumberFormat::Srgb) {
        num_format = AmdGpu::NumberFormat::Unorm;
    }
    format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, num_format);
    if (desc.is_depth) {
        format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(format);
    }
    // A base level past the image's last one views its last level, as a base layer past its
    // last layer views its last layer: the view stays inside the image it is made of.
    const u32 levels = FullMipChain(image);
    // FullMipChain has to be at least 1 for the subtraction. With 5 levels, a base level of 7
    // becomes 4 and the extent below is then cut to 5 - 4 = 1 level.
    range.base.level = std::min(static_cast<u32>(image.base_level), levels - 1);
    // A Vulkan 3D image has a single array layer, so its base layer can only be 0.
    range.base.layer = image.GetType() == AmdGpu::ImageType::Color3D
                           ? 0
                           : std::min(static_cast<u32>(image.base_array), image.NumLayers() - 1);
    range.extent.levels =
        std::min(image.NumViewLevels(desc.is_array), levels - range.base.level);
    range.extent.layers = image.NumViewLayers(desc.is_array);
    type = image.GetViewType(desc.is_array);
    // Kept in the descriptor's 1/256 level units; ImageView divides it later, so 384 stands for
    // level 1.5.
    min_lod = static_cast<u32>(image.min_lod);
    // Vulkan wants the identity swizzle on storage image views, which is what the default mapping
    // gives.
    if (!is_storage) {
        mapping = Vulkan::LiverpoolToVK::ComponentMapping(image.DstSelect());
    }
}

ImageViewInfo::ImageViewInfo(const AmdGpu::ColorBuffer& buffer) {
    range.base.layer = buffer.BaseSlice();
    // NumSlices is the end of the slice range, not its length: base slice 2 with NumSlices 6 gives
    // 4 layers, 2 to 5, and so an array view.
    range.extent.layers = buffer.NumSlices() - range.base.layer;
    type = range.extent.layers > 1 ? AmdGpu::ImageType::Color2DArray : AmdGpu::ImageType::Color2D;
    format = Vulkan::LiverpoolToVK::SurfaceFormat(buffer.GetDataFmt(), buffer.GetNumberFmt());
}

ImageViewInfo::ImageViewInfo(const AmdGpu::DepthBuffer& buffer, AmdGpu::DepthView view,
                             AmdGpu::DepthControl control) {
    format = Vulkan::LiverpoolToVK::DepthFormat(buffer.z_info.format, buffer.stencil_info.format);
    // For a depth target this flag means that depth writes are on. Infos that differ only in that
    // compare unequal.
    is_storage = control.depth_write_enable;
    range.base.layer = view.slice_start;
    range.extent.layers = view.NumSlices() - range.base.layer;
    type = range.extent.layers > 1 ? AmdGpu::ImageType::Color2DArray : AmdGpu::ImageType::Color2D;
}

ImageView::ImageView(const Vulkan::Instance& instance, const ImageViewInfo& info_,
                     const Image& image)
    : info{info_} {
    vk::ImageViewUsageCreateInfo usage_ci{image.usage_flags};
    // A view would otherwise inherit the image's whole usage, and creation is invalid when the
    // view format cannot support storage, as is common with sRGB formats.
    if (!info.is_storage) {
        usage_ci.usage &= ~vk::ImageUsageFlagBits::eStorage;
    }
    // Declared outside the branch because usage_ci may point at it until the view has been
    // created.
    vk::ImageViewMinLodCreateInfoEXT min_lod_ci{};
    if (info.min_lod != 0 && instance.IsImageViewMinLodSupported()) {
        // Vulkan does not allow a minimum above the last level the view reaches. Base level 2 with
        // 3 levels ends at 4, so a raw 1280, which is 5.0, is lowered to 4.0.
        const float highest = static_cast<float>(info.range.base.level + info.range.extent.levels - 1);
        min_lod_ci.minLod = std::min(highest, static_cast<float>(info.min_lod) / 256.0f);
        usage_ci.pNext = &min_lod_ci;
    }

    vk::ImageAspectFlags aspect = image.aspect_mask;
    vk::Format format = info.format;
    // Vulkan depth formats are compatible only with themselves, so a request for the depth data as
    // R16 or R32 has to use the image's own format and select the plane by aspect.
    if (aspect & vk::ImageAspectFlagBits::eDepth) {
        switch (format) {
        case vk::Format::eR16Unorm:
        case vk::Format::eR32Uint:
        case vk::Format::eR32Sfloat:
        case vk::Format::eD16Unorm:
        case vk::Format::eD32Sfloat:
            aspect = vk::ImageAspectFlagBits::eDepth;
            format = image.info.pixel_format;
            break;
        default:
            break;
        }
    }
    // Reached with both aspects still set when the request was not for depth alone. An 8-bit
    // format then selects the stencil plane, while a combined depth-stencil format matches neither
    // switch and keeps both aspects.
    if (aspect != vk::ImageAspectFlagBits::eDepth && (aspect & vk::ImageAspectFlagBits::eStencil)) {
        switch (format) {
        case vk::Format::eR8Unorm:
        case vk::Format::eR8Uint:
        case vk::Format::eS8Uint:
            aspect = vk::ImageAspectFlagBits::eStencil;
            format = image.info.pixel_format;
            break;
        default:
            break;
        }
    }

    const vk::ImageViewCreateInfo view_ci{
        {},
        image.GetImage(),
        ConvertImageViewType(info.type),
        instance.GetSupportedFormat(format, image.format_features),
        info.mapping,
        {aspect, info.range.base.level, info.range.extent.levels, info.range.base.layer,
         info.range.extent.layers},
        &usage_ci,
    };
    if (!IsViewTypeCompatible(info.type, image.info.type)) {
        LOG_ERROR(Render_Vulkan, "image view type {} is incompatible with image type {}",
                  TypeName(info.type), TypeName(image.info.type));
    }
    auto [result, view] = instance.GetDevice().createImageViewUnique(view_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    image_view = std::move(view);

    // Depth is tested first, so a view with both aspects is labelled "Depth".
    const char* aspect_name = (aspect & vk::ImageAspectFlagBits::eDepth)     ? "Depth"
                              : (aspect & vk::ImageAspectFlagBits::eStencil) ? "Stencil"
                                                                             : "Color";
    // Levels and layers are printed as inclusive first:last pairs, so base level 2 with 3 levels
    // reads 2:4.
    Vulkan::SetObjectName(instance.GetDevice(), *image_view,
                          "ImageView {}x{}x{} {:#x}:{:#x} {}:{} {}:{} ({})", image.info.size.width,
                          image.info.size.height, image.info.size.depth, image.info.guest_address,
                          image.info.guest_size, info.range.base.level,
                          info.range.base.level + info.range.extent.levels - 1,
                          info.range.base.layer,
                          info.range.base.layer + info.range.extent.layers - 1, aspect_name);
}

} // namespace VideoCore
