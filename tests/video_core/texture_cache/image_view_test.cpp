/*
 * Builds guest texture, colour buffer and depth buffer descriptors by hand and checks the
 * ImageViewInfo derived from each: format, swizzle, view type, and base and extent of levels and
 * layers. The texture cases share one descriptor builder and vary the shader binding, since the
 * same descriptor gives different views for sampled, written and array bindings. The last test
 * checks the mapping from image types to Vulkan view types and the compatibility rule between
 * types. No Vulkan device is created here.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/fatal_guard.h"
#include "video_core/texture_cache/image_view.h"

namespace {

using namespace VideoCore;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;

// Starts from the null descriptor and overrides only what the tests need, so the green selector
// and the data format come from Null. Red and blue are swapped to make a lost swizzle visible.
// With last_level 3 and base level 0 there are 3 - 0 + 1 = 4 levels.
AmdGpu::Image SrgbTexture(ImageType type) {
    AmdGpu::Image image = AmdGpu::Image::Null(false);
    image.num_format = static_cast<u64>(NumberFormat::Srgb);
    image.dst_sel_x = static_cast<u64>(AmdGpu::CompSwizzle::Blue);
    image.dst_sel_z = static_cast<u64>(AmdGpu::CompSwizzle::Red);
    image.dst_sel_w = static_cast<u64>(AmdGpu::CompSwizzle::One);
    image.type = static_cast<u64>(type);
    image.width = 63;
    image.height = 63;
    image.last_level = 3;
    return image;
}

TEST(ImageViewInfo, StorageBindingsTakeUnormAndIdentity) {
    const AmdGpu::Image image = SrgbTexture(ImageType::Color2D);
    Shader::ImageResource sampled{};
    const ImageViewInfo read{image, sampled};
    EXPECT_EQ(read.format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(read.mapping, (vk::ComponentMapping{vk::ComponentSwizzle::eB,
                                                  vk::ComponentSwizzle::eG,
                                                  vk::ComponentSwizzle::eR,
                                                  vk::ComponentSwizzle::eOne}));
    EXPECT_FALSE(read.is_storage);
    EXPECT_EQ(read.range.extent.levels, 4u);
    Shader::ImageResource written{};
    written.is_written = true;
    // Only is_written differs from the first view. Vulkan requires an identity swizzle on storage
    // image views, so the red and blue swap must vanish here.
    const ImageViewInfo write{image, written};
    EXPECT_EQ(write.format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(write.mapping, vk::ComponentMapping{});
    EXPECT_TRUE(write.is_storage);
    EXPECT_NE(read, write);
}

TEST(ImageViewInfo, ArrayDescriptorReadByNonArrayBindingAndClampedBases) {
    AmdGpu::Image image = SrgbTexture(ImageType::Color2DArray);
    image.depth = 3; // four layers
    image.last_array = 3;
    // Both bases lie past the end: layer 9 is pulled back to last_array 3, and level 6 to
    // last_level 3, which leaves a single level.
    image.base_array = 9;
    image.base_level = 6;
    const ImageViewInfo single{image, Shader::ImageResource{}};
    EXPECT_EQ(single.type, ImageType::Color2D);
    EXPECT_EQ(single.range.extent.layers, 1u);
    EXPECT_EQ(single.range.base.layer, 3u);
    EXPECT_EQ(single.range.extent.levels, 1u);
    // The base level, too, stays inside the image's levels.
    EXPECT_EQ(single.range.base.level, image.NumLevels() - 1);
    Shader::ImageResource array{};
    array.is_array = true;
    // The last layer is inclusive, so layers 1 to 3 give an extent of 3.
    image.base_array = 1;
    image.base_level = 0;
    const ImageViewInfo arrayed{image, array};
    EXPECT_EQ(arrayed.type, ImageType::Color2DArray);
    EXPECT_EQ(arrayed.range.base.layer, 1u);
    EXPECT_EQ(arrayed.range.extent.layers, 3u);
}

TEST(ImageViewInfo, RenderTargetSlices) {
    AmdGpu::ColorBuffer cb{};
    cb.info.format = static_cast<u32>(DataFormat::Format8_8_8_8);
    cb.view.slice_start = 1;
    cb.view.slice_max = 3;
    cb.attrib.tile_mode_index = static_cast<u32>(AmdGpu::TileMode::Thin2DThin);
    const ImageViewInfo colour{cb};
    EXPECT_EQ(colour.type, ImageType::Color2DArray);
    EXPECT_EQ(colour.range.base.layer, 1u);
    EXPECT_EQ(colour.range.extent.layers, 3u);
    // One slice, 0 to 0, turns the same buffer into a plain 2D view.
    cb.view.slice_start = 0;
    cb.view.slice_max = 0;
    EXPECT_EQ(ImageViewInfo{cb}.type, ImageType::Color2D);

    AmdGpu::DepthBuffer db{};
    db.z_info.format = AmdGpu::ZFormat::Z32Float;
    AmdGpu::DepthView view{};
    view.slice_start = 2;
    view.slice_max = 2;
    AmdGpu::DepthControl control{};
    // Enabling depth writes is what the is_storage check below relies on.
    control.depth_write_enable = 1;
    const ImageViewInfo depth{db, view, control};
    EXPECT_EQ(depth.format, vk::Format::eD32Sfloat);
    EXPECT_TRUE(depth.is_storage);
    EXPECT_EQ(depth.type, ImageType::Color2D);
    EXPECT_EQ(depth.range.base.layer, 2u);
    EXPECT_EQ(depth.range.extent.layers, 1u);
}

TEST(ImageViewInfo, ViewTypes) {
    using T = ImageType;
    EXPECT_EQ(ConvertImageViewType(T::Color1D), vk::ImageViewType::e2D);
    EXPECT_EQ(ConvertImageViewType(T::Color2DMsaa), vk::ImageViewType::e2D);
    EXPECT_EQ(ConvertImageViewType(T::Cube), vk::ImageViewType::e2DArray);
    EXPECT_EQ(ConvertImageViewType(T::Color1DArray), vk::ImageViewType::e2DArray);
    EXPECT_EQ(ConvertImageViewType(T::Color3D), vk::ImageViewType::e3D);
    // A multisampled array is a real view type: the layers of a multisampled image.
    EXPECT_EQ(ConvertImageViewType(T::Color2DMsaaArray), vk::ImageViewType::e2DArray);
    EXPECT_TRUE(IsViewTypeCompatible(T::Cube, T::Color2D));
    EXPECT_TRUE(IsViewTypeCompatible(T::Color2D, T::Color3D));
    // Argument order matters: the same pair swapped is accepted above.
    EXPECT_FALSE(IsViewTypeCompatible(T::Color3D, T::Color2D));
    // Must be alive before the two calls below, which expect a fatal error to arrive as an
    // exception.
    ThrowOnFatal guard;
    EXPECT_THROW(ConvertImageViewType(T::Invalid), std::runtime_error);
    EXPECT_THROW(IsViewTypeCompatible(T::Invalid, T::Color2D), std::runtime_error);
}

} // namespace
