/*
 * Checks the buffer, image and sampler descriptors that shaders use to reach their resources. One
 * group of tests pins each listed field to its bit range, so a layout change is caught before any
 * accessor is involved. The others start from a zeroed descriptor, set a few raw fields and
 * compare the decoded sizes, formats, views and filters. Several tests keep changing the same
 * descriptor, so the order of the assignments matters: earlier values stay in force until they are
 * overwritten.
 */
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal_guard.h"
#include "tests/video_core/amdgpu/walking_one.h"
#include "video_core/amdgpu/resource.h"

namespace AmdGpu {
namespace {

// Each FIELD entry gives a member with its first and last bit, both inclusive and counted from the
// start of the descriptor. Stride at 48 to 61 is therefore 14 bits wide, with 0x3FFF as its
// largest value.
TEST(Resource, BufferBitLayout) {
    WalkingOne<Buffer>({
        FIELD(Buffer, base_address, 0, 39), FIELD(Buffer, stride, 48, 61),
        FIELD(Buffer, cache_swizzle, 62, 62), FIELD(Buffer, swizzle_enable, 63, 63),
        FIELD(Buffer, num_records, 64, 95), FIELD(Buffer, dst_sel_x, 96, 98),
        FIELD(Buffer, dst_sel_y, 99, 101), FIELD(Buffer, dst_sel_z, 102, 104),
        FIELD(Buffer, dst_sel_w, 105, 107), FIELD(Buffer, num_format, 108, 110),
        FIELD(Buffer, data_format, 111, 114), FIELD(Buffer, element_size, 115, 116),
        FIELD(Buffer, index_stride, 117, 118), FIELD(Buffer, add_tid_enable, 119, 119),
        FIELD(Buffer, mtype, 123, 125), FIELD(Buffer, type, 126, 127),
    });
}

// Positions run on across the 64-bit words: width starts at bit 64, the lowest bit of the second
// word, and base_array at bit 160, which is bit 32 of the third.
TEST(Resource, ImageBitLayout) {
    WalkingOne<Image>({
        FIELD(Image, base_address, 0, 37), FIELD(Image, mtype_l2, 38, 39),
        FIELD(Image, min_lod, 40, 51), FIELD(Image, data_format, 52, 57),
        FIELD(Image, num_format, 58, 61), FIELD(Image, mtype, 62, 63),
        FIELD(Image, width, 64, 77), FIELD(Image, height, 78, 91),
        FIELD(Image, perf_modulation, 92, 94), FIELD(Image, interlaced, 95, 95),
        FIELD(Image, dst_sel_x, 96, 98), FIELD(Image, dst_sel_y, 99, 101),
        FIELD(Image, dst_sel_z, 102, 104), FIELD(Image, dst_sel_w, 105, 107),
        FIELD(Image, base_level, 108, 111), FIELD(Image, last_level, 112, 115),
        FIELD(Image, tiling_index, 116, 120), FIELD(Image, pow2pad, 121, 121),
        FIELD(Image, mtype2, 122, 122), FIELD(Image, atc, 123, 123),
        FIELD(Image, type, 124, 127), FIELD(Image, depth, 128, 140),
        FIELD(Image, pitch, 141, 154), FIELD(Image, base_array, 160, 172),
        FIELD(Image, last_array, 173, 185), FIELD(Image, min_lod_warn, 192, 203),
        FIELD(Image, counter_bank_id, 204, 211), FIELD(Image, lod_hw_cnt_en, 212, 212),
        FIELD(Image, compression_en, 213, 213), FIELD(Image, alpha_is_on_msb, 214, 214),
        FIELD(Image, color_transform, 215, 215), FIELD(Image, alt_tile_mode, 216, 216),
    });
}

// The table leaves out unused1 because it overlaps border_color_ptr, and a single bit could then
// belong to two fields; it is checked by hand after the table.
TEST(Resource, SamplerBitLayout) {
    WalkingOne<Sampler>({
        FIELD(Sampler, clamp_x, 0, 2), FIELD(Sampler, clamp_y, 3, 5),
        FIELD(Sampler, clamp_z, 6, 8), FIELD(Sampler, max_aniso, 9, 11),
        FIELD(Sampler, depth_compare_func, 12, 14), FIELD(Sampler, force_unnormalized, 15, 15),
        FIELD(Sampler, aniso_threshold, 16, 18), FIELD(Sampler, mc_coord_trunc, 19, 19),
        FIELD(Sampler, force_degamma, 20, 20), FIELD(Sampler, aniso_bias, 21, 26),
        FIELD(Sampler, trunc_coord, 27, 27), FIELD(Sampler, disable_cube_wrap, 28, 28),
        FIELD(Sampler, filter_mode, 29, 30), FIELD(Sampler, min_lod, 32, 43),
        FIELD(Sampler, max_lod, 44, 55), FIELD(Sampler, perf_mip, 56, 59),
        FIELD(Sampler, perf_z, 60, 63), FIELD(Sampler, lod_bias, 64, 77),
        FIELD(Sampler, lod_bias_sec, 78, 83), FIELD(Sampler, xy_mag_filter, 84, 85),
        FIELD(Sampler, xy_min_filter, 86, 87), FIELD(Sampler, z_filter, 88, 89),
        FIELD(Sampler, mip_filter, 90, 91), FIELD(Sampler, mip_point_preclamp, 92, 92),
        FIELD(Sampler, disable_lsb_ceil, 93, 93), FIELD(Sampler, unused0, 94, 95),
        FIELD(Sampler, border_color_ptr, 96, 107), FIELD(Sampler, border_color_type, 126, 127),
    });
    // unused1 is a second view over bits 106-123, sharing its lowest two bits with border_color_ptr.
    Sampler s{};
    // raw1 is the upper 64 bits, so its bit 42 is descriptor bit 106: the first bit of unused1 and
    // bit 10 of border_color_ptr, which starts at 96.
    s.raw1 = u64{1} << 42;
    EXPECT_EQ(s.unused1, 1u);
    EXPECT_EQ(s.border_color_ptr, 1u << 10);
    // Bit 64 + 59 = 123 is the last one of unused1, at index 123 - 106 = 17, and lies outside
    // border_color_ptr.
    s.raw1 = u64{1} << 59;
    EXPECT_EQ(s.unused1, 1u << 17);
    EXPECT_EQ(s.border_color_ptr, 0u);
}

TEST(Resource, BufferAccessors) {
    Buffer buffer{};
    // With a stride of zero the record count is itself the size in bytes; otherwise the size is
    // stride times records, 16 * 64 = 1024.
    buffer.num_records = 64;
    EXPECT_EQ(buffer.GetSize(), 64u);
    buffer.stride = 16;
    EXPECT_EQ(buffer.GetSize(), 1024u);
    buffer.stride = 0x3FFF;
    buffer.num_records = 0xFFFFFFFF;
    EXPECT_EQ(buffer.GetSize(), u64{0x3FFF} * 0xFFFFFFFFull); // no 32-bit wrap
    EXPECT_TRUE(static_cast<bool>(buffer));
    EXPECT_TRUE(buffer.Valid());
    // A zeroed type field counts as valid, while a nonzero one is rejected even if the rest of the
    // descriptor is unchanged.
    buffer.type = 2;
    EXPECT_FALSE(buffer.Valid());

    // Both fields are exponents: the index stride is 8 << 3 = 64 and the element size 2 << 2 = 8.
    buffer.index_stride = 3;
    buffer.element_size = 2;
    EXPECT_EQ(buffer.GetIndexStride(), 64u);
    EXPECT_EQ(buffer.GetElementSize(), 8u);

    // Two translations meet here. This packed format is exposed with red and blue exchanged in the
    // component mapping, and Uscaled is reported as Uint together with a conversion that tells the
    // reader to turn the integer into a float.
    buffer.data_format = static_cast<u64>(DataFormat::Format11_11_10);
    buffer.num_format = static_cast<u64>(NumberFormat::Uscaled);
    buffer.dst_sel_x = static_cast<u64>(CompSwizzle::Red);
    buffer.dst_sel_y = static_cast<u64>(CompSwizzle::Green);
    buffer.dst_sel_z = static_cast<u64>(CompSwizzle::Blue);
    buffer.dst_sel_w = static_cast<u64>(CompSwizzle::One);
    EXPECT_EQ(buffer.GetNumberFmt(), NumberFormat::Uint);
    EXPECT_EQ(buffer.GetNumberConversion(), NumberConversion::UintToUscaled);
    const CompMapping dst = buffer.DstSelect();
    EXPECT_EQ(dst.r, CompSwizzle::Blue);
    EXPECT_EQ(dst.b, CompSwizzle::Red);
    EXPECT_EQ(dst.a, CompSwizzle::One);
}

// Everything except the type is zero. Counts stored less one then mean a single layer, level or
// texel of pitch, so a test sets only the fields it is about.
Image MakeImage(ImageType type) {
    Image image{};
    image.type = static_cast<u64>(type);
    return image;
}

TEST(Resource, ImageFormatsAndSwizzle) {
    // For these packed formats DstSelect has to exchange red and blue while green and the constant
    // alpha stay in place.
    for (const auto data : {DataFormat::Format5_6_5, DataFormat::Format11_11_10}) {
        Image image = MakeImage(ImageType::Color2D);
        image.data_format = static_cast<u64>(data);
        image.dst_sel_x = static_cast<u64>(CompSwizzle::Red);
        image.dst_sel_y = static_cast<u64>(CompSwizzle::Green);
        image.dst_sel_z = static_cast<u64>(CompSwizzle::Blue);
        image.dst_sel_w = static_cast<u64>(CompSwizzle::One);
        const CompMapping dst = image.DstSelect();
        EXPECT_EQ(dst.r, CompSwizzle::Blue);
        EXPECT_EQ(dst.g, CompSwizzle::Green);
        EXPECT_EQ(dst.b, CompSwizzle::Red);
        EXPECT_EQ(dst.a, CompSwizzle::One);
    }
    Image image = MakeImage(ImageType::Color2D);
    image.data_format = static_cast<u64>(DataFormat::Format11_11_10);
    // The format is reported with its component order reversed, which is the counterpart of the
    // red and blue exchange checked in the loop.
    EXPECT_EQ(image.GetDataFmt(), DataFormat::Format10_11_11);

    // A null image is false as a bool but still passes Valid, so the two checks are not
    // interchangeable. The flag selects a depth-compatible format instead of a colour one.
    const Image null_color = Image::Null(false);
    EXPECT_EQ(null_color.GetDataFmt(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(null_color.GetNumberFmt(), NumberFormat::Unorm);
    EXPECT_EQ(null_color.GetTileMode(), TileMode::Thin1DThin);
    EXPECT_EQ(null_color.GetType(), ImageType::Color2D);
    EXPECT_FALSE(static_cast<bool>(null_color));
    EXPECT_TRUE(null_color.Valid());
    const Image null_depth = Image::Null(true);
    EXPECT_EQ(null_depth.GetDataFmt(), DataFormat::Format32);
    EXPECT_EQ(null_depth.GetNumberFmt(), NumberFormat::Float);

    // The address is in 256-byte units, 0x12345 << 8 = 0x1234500, and the pitch is stored less
    // one.
    image.base_address = 0x12345;
    image.pitch = 255;
    EXPECT_EQ(image.Address(), 0x1234500u);
    EXPECT_EQ(image.Pitch(), 256u);
    image.tiling_index = static_cast<u64>(TileMode::DisplayLinearAligned);
    EXPECT_FALSE(image.IsTiled());
    image.tiling_index = static_cast<u64>(TileMode::Thin2DThin);
    EXPECT_TRUE(image.IsTiled());
    // A type code of 7 is rejected by Valid.
    EXPECT_FALSE(MakeImage(static_cast<ImageType>(7)).Valid());
}

TEST(Resource, ImageLayersLevelsAndViews) {
    Image cube = MakeImage(ImageType::Cube);
    EXPECT_EQ(cube.NumLayers(), 6u);
    // With this flag the layer count is rounded up to a power of two, so the six cube faces occupy
    // 8 layers.
    cube.pow2pad = 1;
    EXPECT_EQ(cube.NumLayers(), 8u);
    EXPECT_EQ(cube.GetBaseType(), ImageType::Color2D);

    Image volume = MakeImage(ImageType::Color3D);
    // For a volume, depth counts slices of the third dimension and must not be taken for array
    // layers.
    volume.depth = 31;
    EXPECT_EQ(volume.NumLayers(), 1u);

    Image array = MakeImage(ImageType::Color2DArray);
    // Depth is stored less one, so the image has 8 layers. The view covers layers 2 to 5, both
    // included: 5 - 2 + 1 = 4. Passing false asks for a view that is not an array, which has one
    // layer and the plain 2D type.
    array.depth = 7;
    array.base_array = 2;
    array.last_array = 5;
    EXPECT_EQ(array.NumViewLayers(true), 4u);
    EXPECT_EQ(array.GetViewType(false), ImageType::Color2D);
    EXPECT_EQ(array.NumViewLayers(false), 1u);
    // The first layer is now past the last one, 9 against 5; the count must be 1 and not wrap
    // below zero.
    array.base_array = 9;
    EXPECT_EQ(array.NumViewLayers(true), 1u);
    array.base_array = 0;
    array.last_array = 100; // clamped to the layers the image has
    EXPECT_EQ(array.NumViewLayers(true), 8u);

    Image msaa = MakeImage(ImageType::Color2DMsaa);
    // For multisampled images this field holds the base-2 logarithm of the sample count, so 2
    // means 4 samples, and the image has a single mip level.
    msaa.last_level = 2;
    EXPECT_EQ(msaa.NumSamples(), 4u);
    EXPECT_EQ(msaa.NumLevels(), 1u);
    EXPECT_EQ(msaa.NumViewLevels(true), 1u);
    EXPECT_EQ(MakeImage(ImageType::Color2DMsaaArray).GetViewType(false), ImageType::Color2DMsaa);

    Image mips = MakeImage(ImageType::Color2D);
    // Last level 1 below base level 3 still gives one level. With last level 9 the image has
    // levels 0 to 9, ten in all, and the view from 3 to 9 has seven.
    mips.last_level = 1;
    mips.base_level = 3;
    EXPECT_EQ(mips.NumViewLevels(false), 1u);
    mips.last_level = 9;
    EXPECT_EQ(mips.NumLevels(), 10u);
    EXPECT_EQ(mips.NumViewLevels(false), 7u);
    EXPECT_EQ(mips.NumSamples(), 1u);
    EXPECT_EQ(MakeImage(ImageType::Color1DArray).GetBaseType(), ImageType::Color1D);
}

TEST(Resource, ImageBankSwizzle) {
    Image image = MakeImage(ImageType::Color2D);
    image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
    image.tiling_index = static_cast<u64>(TileMode::Thin2DThin);
    // In 256-byte units, 0xABC5 >> 4 is 0xABC, and its low three bits give bank 4, the value
    // expected once alternate mode is on.
    image.base_address = 0xABC5; // bits 4.. of the 256-byte unit address select the bank
    EXPECT_EQ(image.GetBankSwizzle(), 0); // alternate mode off
    image.alt_tile_mode = 1;
    // 32 bpp, one sample: Mode_1x1_16, 8 alternate banks.
    EXPECT_EQ(image.GetBankSwizzle(), (0xABC5 >> 4) & 7);
    // Alternate mode is still on here, so the zero comes from the tile mode alone.
    image.tiling_index = static_cast<u64>(TileMode::Thin1DThin);
    EXPECT_EQ(image.GetBankSwizzle(), 0); // not macro tiled

    // Guest descriptors can carry formats or tile codes without a table entry: no swizzle, no stop.
    image.tiling_index = static_cast<u64>(TileMode::Thin2DThin);
    for (u32 format : {15u, 23u, 44u, 63u}) {
        image.data_format = format;
        EXPECT_EQ(image.GetBankSwizzle(), 0) << format;
    }
    // A known format is put back so that the tile code 28 is the sole reason for the zero.
    image.data_format = static_cast<u64>(DataFormat::Format8_8_8_8);
    image.tiling_index = 28;
    EXPECT_EQ(image.GetBankSwizzle(), 0);
    // Four-bit elements make a tile smaller than any bank geometry.
    image.tiling_index = static_cast<u64>(TileMode::Thin2DThin);
    image.data_format = static_cast<u64>(DataFormat::FormatBc1);
    EXPECT_EQ(image.GetBankSwizzle(), 0);
}

TEST(Resource, SamplerAccessors) {
    Sampler sampler{};
    EXPECT_FALSE(static_cast<bool>(sampler));
    // Only the top bit of the upper word is set, so the bool test has to look at both words.
    sampler.raw1 = u64{1} << 63;
    EXPECT_TRUE(static_cast<bool>(sampler));

    sampler = {};
    // The bias is a signed 14-bit value with 8 fraction bits: 0x3F00 - 0x4000 = -256, and -256 /
    // 256 = -1. The lod limits are unsigned with the same fraction, so 0xFFF is 4095 / 256.
    sampler.lod_bias = 0x3F00;
    sampler.min_lod = 256;
    sampler.max_lod = 0xFFF;
    EXPECT_FLOAT_EQ(sampler.LodBias(), -1.0f);
    EXPECT_FLOAT_EQ(sampler.MinLod(), 1.0f);
    EXPECT_FLOAT_EQ(sampler.MaxLod(), 4095.0f / 256.0f);
    sampler.lod_bias = 0x0180;
    EXPECT_FLOAT_EQ(sampler.LodBias(), 1.5f);

    // The ratio is two to the power of the field, and 4 is the largest code accepted.
    const float aniso[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    for (u32 i = 0; i < 5; ++i) {
        sampler.max_aniso = i;
        EXPECT_TRUE(sampler.Valid());
        EXPECT_EQ(sampler.MaxAniso(), aniso[i]);
    }
    sampler.max_aniso = 5;
    EXPECT_FALSE(sampler.Valid());
    {
        // The inner scope keeps the guard to this one call. Valid merely reports the bad code,
        // while MaxAniso treats it as fatal, so callers have to check Valid first.
        ThrowOnFatal guard;
        EXPECT_THROW(sampler.MaxAniso(), std::runtime_error);
    }
    // Each bad field is put back before the next one is tried, so that one broken field cannot
    // hide a missing check on another.
    sampler.max_aniso = 0;
    sampler.filter_mode = 3;
    EXPECT_FALSE(sampler.Valid());
    sampler.filter_mode = 2;
    sampler.mip_filter = 3;
    EXPECT_FALSE(sampler.Valid());

    EXPECT_TRUE(IsAnisoFilter(Filter::AnisoPoint));
    EXPECT_TRUE(IsAnisoFilter(Filter::AnisoLinear));
    EXPECT_FALSE(IsAnisoFilter(Filter::Bilinear));
}

// Formatting must also cope with codes that have no enumerator, since the type comes from raw
// descriptor bits: 3 prints as Unknown, while Invalid is a named value of its own.
TEST(Resource, ImageTypeNames) {
    EXPECT_EQ(fmt::format("{}", ImageType::Color2DMsaaArray), "Color2DMsaaArray");
    EXPECT_EQ(fmt::format("{}", ImageType::Invalid), "Invalid");
    EXPECT_EQ(fmt::format("{}", static_cast<ImageType>(3)), "Unknown");
}

} // namespace
} // namespace AmdGpu
