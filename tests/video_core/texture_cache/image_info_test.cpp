/*
 * Checks how guest image descriptors, colour and depth target registers and display buffer
 * attributes turn into an ImageInfo: its size, format, layer count and the table of level offsets,
 * pitches and heights. The first tests pin the arithmetic underneath, macro tile extents and
 * padded sizes, and the later ones build whole descriptions on top of it. Descriptors come from
 * Texture and go through FromTexture, while colour targets start from ColorTarget; a test then
 * edits single fields. Others cover refusing descriptors that cannot be served, comparing formats,
 * and finding one image inside another.
 */
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/videoout/video_out_driver.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/fatal_guard.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"
#include "tools/tiling/tiling_reference.h"

namespace {

using namespace VideoCore;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

// Builds a descriptor as the guest stores it: extents, pitch and last level are kept minus one, so
// width, height and levels must be at least 1, and the address is in units of 256 bytes. A
// 256-texel width is stored as 255 and address 0x10000 as 0x100. The depth field is not set here;
// tests for volumes, arrays and cubes write it themselves, also minus one.
AmdGpu::Image Texture(u32 width, u32 height, DataFormat format, TileMode mode, u32 levels,
                      ImageType type = ImageType::Color2D) {
    AmdGpu::Image image = AmdGpu::Image::Null(false);
    image.base_address = 0x10000 >> 8;
    image.data_format = static_cast<u64>(format);
    image.num_format = static_cast<u64>(NumberFormat::Unorm);
    image.width = width - 1;
    image.height = height - 1;
    image.pitch = width - 1;
    image.tiling_index = static_cast<u64>(mode);
    image.last_level = levels - 1;
    image.type = static_cast<u64>(type);
    return image;
}

// Does not run CheckImageDescriptor first, so a test can also see what the constructor makes of a
// descriptor that is too large.
ImageInfo FromTexture(const AmdGpu::Image& image, bool is_depth = false) {
    Shader::ImageResource binding{};
    binding.is_depth = is_depth;
    return ImageInfo{image, binding};
}

// Checks the layout invariants every level table must keep, then returns the per-level rows.
void ExpectConsistentLayout(const ImageInfo& info) {
    // Levels lie back to back: each offset is the sum of the sizes before it, and the sum of all
    // sizes is guest_size. A gap or an overlap shows up at the first level after it.
    u32 offset = 0;
    for (u32 level = 0; level < info.resources.levels; ++level) {
        EXPECT_EQ(info.mips_layout[level].offset, offset) << "level " << level;
        offset += info.mips_layout[level].size;
    }
    EXPECT_EQ(info.guest_size, offset);
}

TEST(MacroTileExtents, FollowTheTilingTablesForOneSample) {
    struct Case {
        TileMode mode;
        std::array<std::pair<u32, u32>, 5> by_bits; // 8, 16, 32, 64, 128 bits
    };
    const Case cases[] = {
        {TileMode::Thin2DThin, {{{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}}},
        {TileMode::Thick2DThick, {{{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}}},
        {TileMode::Depth2DThin64, {{{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}}},
        {TileMode::Display2DThinPrt, {{{256, 256}, {256, 128}, {128, 128}, {128, 64}, {64, 64}}}},
    };
    for (const auto& c : cases) {
        // Column b stands for 8 << b bits, so b = 2 compares the 32-bit entry. For Thin2DThin that
        // is 128x64 texels, or 32 KiB at one sample.
        for (u32 b = 0; b < 5; ++b) {
            EXPECT_EQ(GetMacroTileExtents(c.mode, 8u << b, 1), c.by_bits[b])
                << AmdGpu::NameOf(c.mode) << " " << (8u << b) << " bits";
        }
    }
    // 96-bit elements use the 64-bit column.
    EXPECT_EQ(GetMacroTileExtents(TileMode::Thin2DThin, 96, 1),
              GetMacroTileExtents(TileMode::Thin2DThin, 64, 1));
}

TEST(MacroTileExtents, NonMacroModesAreEmptyAndMacroModesTileWholeMicroTiles) {
    // Modes 0 to 26 are walked by number. Modes 27 and 30 are rejected as tile mode faults in the
    // descriptor test below, so a loop over valid modes stops before them.
    for (u32 mode = 0; mode <= 26; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        const bool macro = AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode));
        for (u32 samples : {1u, 2u, 4u, 8u, 16u}) {
            for (u32 bits : {8u, 16u, 32u, 64u, 128u}) {
                const auto [w, h] = GetMacroTileExtents(tile_mode, bits, samples);
                // Zero extents mean that the mode has no macro tile. A caller has to test for this
                // before using them as a divisor.
                if (!macro) {
                    EXPECT_EQ(w, 0u);
                    EXPECT_EQ(h, 0u);
                    continue;
                }
                // Eight pipes of at least one 8x8 micro tile across.
                EXPECT_EQ(w % 64, 0u) << mode << " " << bits << " " << samples;
                EXPECT_EQ(h % 8, 0u) << mode << " " << bits << " " << samples;
                // Follows from the two checks above once neither extent is zero. It is needed
                // because 0 also passes a modulo test.
                EXPECT_GE(w * h, 64u * 8u) << mode;
            }
        }
    }
    // No sample count above 16, nor one that is not a power of two, has a macro tile.
    for (u32 samples : {0u, 3u, 32u, 1u << 15}) {
        EXPECT_EQ(GetMacroTileExtents(TileMode::Thin2DThin, 32, samples), (std::pair{0u, 0u}))
            << samples;
    }
}

// Linear pitch grows in steps until pitch * height is a multiple of the modulus, with the samples
// counted in. For the 8x3 case at 64 bits the step is 8: 8 * 3 = 24 is no multiple of 64, nor is
// any product up to 56 * 3 = 168, but 64 * 3 = 192 is. The padded pitch is thus 64 and the size
// 192 * 8 = 1536 bytes. Height is left as given.
TEST(ImageSize, LinearAndMicroTiledPaddingRules) {
    struct Case {
        u32 pitch, height, bits, samples;
        u32 padded_pitch;
        u64 size;
    };
    const Case linear[] = {
        {1, 1, 8, 1, 256, 256},     // pitch 64 grown until a multiple of 256 elements
        {8, 3, 64, 1, 64, 1536},    // step 8, modulus 64
        {4, 4, 64, 1, 16, 512},     // 4x4 BC1 blocks
        {100, 1, 32, 1, 128, 512},  // step 16, modulus 64
        {64, 64, 32, 4, 64, 65536}, // samples count towards the modulus
    };
    for (const auto& c : linear) {
        const auto [p, h, size] = ImageSizeLinearAligned(c.pitch, c.height, c.bits, c.samples);
        EXPECT_EQ(p, c.padded_pitch) << c.pitch << "x" << c.height << " " << c.bits;
        EXPECT_EQ(h, c.height);
        EXPECT_EQ(size, c.size);
    }
    // A linear product past 4 GiB is not truncated.
    EXPECT_EQ(std::get<2>(ImageSizeLinearAligned(16384, 16384, 128, 2)), 16384ull * 16384 * 32);

    {
        // The arguments are pitch, height, thickness, bits and samples. 4x4 is rounded up to one
        // 8x8 micro tile, 64 elements of 8 bytes, and 512 is already a multiple of 256, so the
        // pitch grows no further.
        const auto [p, h, size] = ImageSizeMicroTiled(4, 4, 1, 64, 1);
        EXPECT_EQ(p, 8u);
        EXPECT_EQ(h, 8u);
        EXPECT_EQ(size, 512u);
    }
    {
        // 8-bit 8x8 is 64 bytes: the pitch grows until a slice is a multiple of 256 bytes.
        const auto [p, h, size] = ImageSizeMicroTiled(8, 8, 1, 8, 1);
        // The pitch grows by whole micro tiles: 8, 16 and 24 give 64, 128 and 192 bytes, and 32 is
        // the first to reach 256.
        EXPECT_EQ(p, 32u);
        EXPECT_EQ(size, 256u);
        // A thick slab of four slices is already aligned.
        EXPECT_EQ(std::get<0>(ImageSizeMicroTiled(8, 8, 4, 8, 1)), 8u);
    }
}

TEST(ImageInfo, MipChainOfMacroTiledTextureDropsToMicroTilingBelowOneMacroTile) {
    // A macro tile of this mode at 32 bits is 128x64 texels. Levels 0 and 1 are at least that
    // large and stay macro tiled, while level 2 at 64x64 is too narrow, so it and the levels after
    // it are micro tiled.
    const ImageInfo info =
        FromTexture(Texture(256, 256, DataFormat::Format8_8_8_8, TileMode::Thin2DThin, 9));
    EXPECT_EQ(info.pixel_format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_TRUE(info.IsTiled());
    EXPECT_EQ(info.num_bits, 32u);
    ASSERT_EQ(info.resources.levels, 9u);
    const struct {
        u32 size, pitch, height;
    } levels[] = {{262144, 256, 256}, {65536, 128, 128}, {16384, 64, 64},
                  {4096, 32, 32},     {1024, 16, 16},    {256, 8, 8},
                  {256, 8, 8},        {256, 8, 8},       {256, 8, 8}};
    for (u32 i = 0; i < 9; ++i) {
        EXPECT_EQ(info.mips_layout[i].size, levels[i].size) << "level " << i;
        EXPECT_EQ(info.mips_layout[i].pitch, levels[i].pitch) << "level " << i;
        EXPECT_EQ(info.mips_layout[i].height, levels[i].height) << "level " << i;
    }
    // One bit per level: 0x1FC has bits 2 to 8 set, the seven levels below the macro tile size.
    EXPECT_EQ(info.micro_tiled_mips, 0x1FCu);
    ExpectConsistentLayout(info);
    EXPECT_EQ(info.guest_address, 0x10000u);
}

TEST(ImageInfo, BlockCompressedLevelsAreSizedInBlocksAndStoredInTexels) {
    // 16x16 texels are 4x4 blocks, padded to an 8x8 micro tile of blocks: 64 blocks of 8 bytes
    // give 512. Pitch and height are stored multiplied by the block size of 4, hence 32. Code that
    // wants blocks has to divide them by BlockDim again.
    const ImageInfo tiled =
        FromTexture(Texture(16, 16, DataFormat::FormatBc1, TileMode::Thin1DThin, 1));
    EXPECT_TRUE(tiled.props.is_block);
    EXPECT_EQ(tiled.num_bits, 64u);
    EXPECT_EQ(tiled.mips_layout[0].size, 512u);
    EXPECT_EQ(tiled.mips_layout[0].pitch, 32u);
    EXPECT_EQ(tiled.mips_layout[0].height, 32u);
    EXPECT_EQ(tiled.BlockDim(), (Extent2D{4, 4}));

    const ImageInfo linear =
        FromTexture(Texture(16, 16, DataFormat::FormatBc1, TileMode::DisplayLinearAligned, 1));
    EXPECT_FALSE(linear.IsTiled());
    // Four blocks per row are padded to 16, the same result as the 4x4 case at 64 bits in the
    // linear size test, and 16 blocks are stored as 64 texels.
    EXPECT_EQ(linear.mips_layout[0].pitch, 64u);
    EXPECT_EQ(linear.mips_layout[0].height, 32u);
    EXPECT_EQ(linear.mips_layout[0].size, 512u);
}

TEST(ImageInfo, ThickVolumeSlicesAreStoredInSlabs) {
    // 32x32x5, 32 bits, 1D thick: one slice is 4 KiB and five slices take two slabs of four.
    AmdGpu::Image image =
        Texture(32, 32, DataFormat::Format32, TileMode::Thick1DThick, 1, ImageType::Color3D);
    // The field holds depth minus one, so this is five slices.
    image.depth = 4;
    const ImageInfo info = FromTexture(image);
    EXPECT_TRUE(info.props.is_volume);
    EXPECT_EQ(info.size.depth, 5u);
    EXPECT_EQ(info.resources.layers, 1u);
    // Eight slices are stored for the five described, because the second slab is counted whole. A
    // volume keeps one layer; its depth is part of the level size.
    EXPECT_EQ(info.mips_layout[0].size, 32u * 32 * 4 * 8);
}

TEST(ImageInfo, CubeDescriptorHasSixLayersPerCubeRoundedToPowerOfTwo) {
    AmdGpu::Image image =
        Texture(64, 64, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 1, ImageType::Cube);
    // The cube type does not survive into the description: it becomes a 2D image whose faces are
    // layers. A depth field of 0 means one cube and so six layers.
    EXPECT_EQ(FromTexture(image).type, ImageType::Color2D);
    EXPECT_EQ(FromTexture(image).resources.layers, 6u);
    // Two cubes make 12 layers, and with pow2pad set these are rounded up to 16. The level size
    // covers the padding layers too, since the guest memory holds them.
    image.depth = 1;
    image.pow2pad = 1;
    const ImageInfo info = FromTexture(image);
    EXPECT_EQ(info.resources.layers, 16u);
    EXPECT_EQ(info.mips_layout[0].size, 64u * 64 * 4 * 16);
}

TEST(ImageInfo, DepthBindingPromotesTheFormat) {
    AmdGpu::Image image = Texture(64, 64, DataFormat::Format32, TileMode::Depth2DThin64, 1);
    image.num_format = static_cast<u64>(NumberFormat::Float);
    // The same descriptor yields a colour or a depth format depending on the binding alone, so two
    // bindings of one address can describe images with different host formats.
    EXPECT_EQ(FromTexture(image).pixel_format, vk::Format::eR32Sfloat);
    const ImageInfo info = FromTexture(image, true);
    EXPECT_EQ(info.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_TRUE(info.props.is_depth);
}

// Every tile mode and element width keeps the level table consistent, pads each level to whole
// tiles and never shrinks a level below its texels.
TEST(ImageInfo, LayoutOfEveryTileModeAndWidth) {
    const std::pair<DataFormat, u32> formats[] = {{DataFormat::Format8, 8},
                                                  {DataFormat::Format16, 16},
                                                  {DataFormat::Format32, 32},
                                                  {DataFormat::Format32_32, 64},
                                                  {DataFormat::Format32_32_32_32, 128}};
    for (u32 mode = 0; mode <= 26; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        const auto array_mode = AmdGpu::GetArrayMode(tile_mode);
        for (const auto& [format, bits] : formats) {
            // A full chain for 200 texels has 8 levels: 200, 100, 50, 25, 12, 6, 3 and 1. Neither
            // extent is a power of two, so padding shows at many levels.
            AmdGpu::Image image = Texture(200, 100, format, tile_mode, 8);
            image.num_format = static_cast<u64>(NumberFormat::Float);
            // Vulkan has no Unorm format with 32-bit channels, so those use Float, and the 8-bit
            // and 16-bit ones use Unorm.
            if (format == DataFormat::Format8 || format == DataFormat::Format16) {
                image.num_format = static_cast<u64>(NumberFormat::Unorm);
            }
            const ImageInfo info = FromTexture(image);
            SCOPED_TRACE(testing::Message() << AmdGpu::NameOf(tile_mode) << " " << bits);
            ASSERT_EQ(info.num_bits, bits);
            ExpectConsistentLayout(info);
            const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
            const auto [tw, th] = GetMacroTileExtents(tile_mode, bits, 1);
            for (u32 level = 0; level < 8; ++level) {
                const auto& mip = info.mips_layout[level];
                const u32 w = std::max(200u >> level, 1u);
                const u32 h = std::max(100u >> level, 1u);
                EXPECT_GE(mip.pitch, w);
                EXPECT_GE(mip.height, h);
                const bool micro = (info.micro_tiled_mips >> level) & 1;
                // Linear levels have no tiles, so just the plain product is checked before moving
                // on to the next level.
                if (array_mode == AmdGpu::ArrayMode::ArrayLinearAligned) {
                    EXPECT_EQ(u64{mip.size}, u64{mip.pitch} * mip.height * bits / 8);
                    continue;
                }
                // The image has a single layer, yet a thick mode still stores a whole slab for it.
                // A macro-tiled level uses the mode's full thickness, while a micro-tiled one
                // holds at most four slices, so a mode with thickness 8 drops to 4 at those
                // levels.
                const u32 slab = AmdGpu::IsMacroTiled(array_mode) && !micro
                                     ? thickness
                                     : std::min(thickness, 4u);
                EXPECT_EQ(u64{mip.size}, u64{mip.pitch} * mip.height * bits / 8 * slab);
                EXPECT_EQ(mip.size % 256, 0u);
                if (AmdGpu::IsMacroTiled(array_mode) && !micro) {
                    EXPECT_EQ(mip.pitch % tw, 0u);
                    EXPECT_EQ(mip.height % th, 0u);
                } else {
                    EXPECT_EQ(mip.pitch % 8, 0u);
                    EXPECT_EQ(mip.height % 8, 0u);
                }
                // Level 0 is never switched to micro tiling, even if it is smaller than a macro
                // tile. With Thin2DThin at 8 bits the tile is 256x128: level 0 at 200x100 stays
                // macro tiled and is padded to a whole tile, and level 1 at 100x50 becomes micro
                // tiled.
                EXPECT_EQ(micro, AmdGpu::IsMacroTiled(array_mode) && level > 0 &&
                                     (w < tw || h < th));
            }
        }
    }
}

TEST(ImageInfo, LinearGeneralIsServedUnpadded) {
    // 100 x 30 texels of 32 bits, three levels: each level is its own rows, without padding.
    AmdGpu::Image image =
        Texture(100, 30, DataFormat::Format8_8_8_8, TileMode::DisplayLinearGeneral, 3);
    EXPECT_FALSE(image.IsTiled());
    ASSERT_FALSE(CheckImageDescriptor(image, {}).has_value());
    const ImageInfo info = FromTexture(image);
    EXPECT_EQ(info.array_mode, AmdGpu::ArrayMode::ArrayLinearGeneral);
    EXPECT_EQ(info.mips_layout[0].size, 100u * 30 * 4);
    EXPECT_EQ(info.mips_layout[0].pitch, 100u);
    EXPECT_EQ(info.mips_layout[1].size, 50u * 15 * 4);
    EXPECT_EQ(info.mips_layout[1].offset, 100u * 30 * 4);
    // Shifting rounds down, so 30 >> 2 gives 7 rows. The three levels take 12000, 3000 and 700
    // bytes, 15700 in total, and neither a level nor the whole is rounded to 256 bytes.
    EXPECT_EQ(info.mips_layout[2].size, 25u * 7 * 4);
    EXPECT_EQ(info.guest_size, (100u * 30 + 50 * 15 + 25 * 7) * 4);
}

// Each case starts from the same valid 64x64 descriptor and changes what its name says, so a fault
// can be traced to that edit. An empty optional means that the descriptor passes. The check must
// agree with the constructors: what it accepts has to give a description of non-zero size and a
// view with a defined format.
TEST(ImageInfo, GuestValuesThatCannotBeServedAreFoundBeforeUse) {
    using Fault = AmdGpu::DescriptorFault;
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*edit)(AmdGpu::Image&);
        bool is_depth;
        std::optional<Fault> fault;
    };
    const Case cases[] = {
        {"valid", [](AmdGpu::Image&) {}, false, std::nullopt},
        {"tile mode 27", [](AmdGpu::Image& i) { i.tiling_index = 27; }, false,
         Fault::ImageTileMode},
        {"tile mode 30", [](AmdGpu::Image& i) { i.tiling_index = 30; }, false,
         Fault::ImageTileMode},
        {"tile mode 31", [](AmdGpu::Image& i) { i.tiling_index = 31; }, false, std::nullopt},
        {"type 0", [](AmdGpu::Image& i) { i.type = 0; }, false, Fault::ImageType},
        {"type 7", [](AmdGpu::Image& i) { i.type = 7; }, false, Fault::ImageType},
        {"16 samples",
         [](AmdGpu::Image& i) {
             i.type = static_cast<u64>(ImageType::Color2DMsaa);
             // For multisampled types last_level holds the base-two logarithm of the sample count
             // instead of a level: 4 gives 16 samples and is accepted, 5 gives 32 and is refused.
             i.last_level = 4;
             i.tiling_index = static_cast<u64>(TileMode::Thin2DThin);
         },
         false, std::nullopt},
        {"32 samples",
         [](AmdGpu::Image& i) {
             i.type = static_cast<u64>(ImageType::Color2DMsaaArray);
             i.last_level = 5;
         },
         false, Fault::ImageSamples},
        {"format pair without host format",
         [](AmdGpu::Image& i) { i.num_format = static_cast<u64>(NumberFormat::Float); }, false,
         Fault::ImageFormat},
        {"depth compare of RGBA8", [](AmdGpu::Image&) {}, true, Fault::ImageDepthFormat},
        {"depth compare of R32F",
         [](AmdGpu::Image& i) {
             i.data_format = static_cast<u64>(DataFormat::Format32);
             i.num_format = static_cast<u64>(NumberFormat::Float);
         },
         true, std::nullopt},
        {"SnormNz on 32 bits",
         [](AmdGpu::Image& i) {
             i.data_format = static_cast<u64>(DataFormat::Format32);
             i.num_format = static_cast<u64>(NumberFormat::SnormNz);
         },
         false, Fault::NumberConversion},
        {"SnormNz on 16 bits",
         [](AmdGpu::Image& i) {
             i.data_format = static_cast<u64>(DataFormat::Format16);
             i.num_format = static_cast<u64>(NumberFormat::SnormNz);
         },
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        AmdGpu::Image image = Texture(64, 64, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 1);
        c.edit(image);
        Shader::ImageResource binding{};
        binding.is_depth = c.is_depth;
        const auto fault = CheckImageDescriptor(image, binding);
        EXPECT_EQ(fault, c.fault) << c.name;
        // A refused descriptor is not passed on to the constructors.
        if (!fault) {
            // What passes the check makes an image description and a view without a fault.
            const ImageInfo info{image, binding};
            const ImageViewInfo view{image, binding};
            EXPECT_NE(info.guest_size, 0u) << c.name;
            EXPECT_EQ(info.num_samples, image.NumSamples()) << c.name;
            EXPECT_NE(view.format, vk::Format::eUndefined) << c.name;
        }
    }
}

TEST(ImageInfo, LevelsPastTheFullChainAreNotDescribed) {
    // 64 x 32 has seven levels down to 1 x 1; a descriptor naming sixteen describes seven, and
    // its views stay inside them.
    AmdGpu::Image image = Texture(64, 32, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 16);
    // The chain follows the larger extent: 64, 32, 16, 8, 4, 2, 1. The descriptor's own count is
    // an upper limit that is cut to this length.
    EXPECT_EQ(FullMipChain(image), 7u);
    EXPECT_EQ(FromTexture(image).resources.levels, 7u);
    image.base_level = 9;
    const ImageViewInfo view{image, Shader::ImageResource{}};
    // A base level past the chain is pulled back to the last level, 6, and the view keeps one
    // level so that its range is not empty. With base level 2 it covers levels 2 to 6, which is
    // five.
    EXPECT_EQ(view.range.base.level, 6u);
    EXPECT_EQ(view.range.extent.levels, 1u);
    image.base_level = 2;
    EXPECT_EQ((ImageViewInfo{image, Shader::ImageResource{}}.range.extent.levels), 5u);
    // A volume counts its depth; fewer levels than the chain stay as named.
    AmdGpu::Image volume =
        Texture(4, 4, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 8, ImageType::Color3D);
    // Depth 64 is the largest extent here and gives seven levels, although 4x4 alone would give
    // three. The eight levels named are cut to seven.
    volume.depth = 63;
    EXPECT_EQ(FullMipChain(volume), 7u);
    EXPECT_EQ(FullMipChain(Texture(256, 256, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 3)),
              3u);
}

TEST(ImageInfo, DescriptionsOf4GiBOrMoreAreRefusedBySize) {
    // 16384 x 16384 texels of 128 bits in four layers do not fit the 32-bit layout.
    AmdGpu::Image huge =
        Texture(16384, 16384, DataFormat::Format32_32_32_32, TileMode::Thin1DThin, 1,
                ImageType::Color2DArray);
    huge.num_format = static_cast<u64>(NumberFormat::Float);
    huge.depth = 3;
    // A guest_size of 0 is the sign of refusal. One layer alone takes 2^28 texels * 16 bytes = 4
    // GiB, just past what 32 bits hold, so the single-layer case with 15 levels below is refused
    // as well.
    EXPECT_EQ(FromTexture(huge).guest_size, 0u);
    // 15 levels of the same, and 8192 layers of a small one.
    huge.depth = 0;
    huge.last_level = 14;
    EXPECT_EQ(FromTexture(huge).guest_size, 0u);
    AmdGpu::Image layers = Texture(1024, 1024, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 1,
                                   ImageType::Color2DArray);
    // 8192 layers of 4 MiB each make 32 GiB. The level table is left at zero along with the total,
    // so no wrapped size can be picked up from it.
    layers.depth = 8191;
    const ImageInfo refused = FromTexture(layers);
    EXPECT_EQ(refused.guest_size, 0u);
    EXPECT_EQ(refused.mips_layout[0].size, 0u);
    // Just under the bound is served.
    huge.last_level = 0;
    huge.width = 8191;
    huge.pitch = 8191;
    // 2^13 * 2^14 * 2^4 is 2^31 bytes, which still fits the 32-bit fields. The layer count is one
    // here, as the depth field was set to 0 above.
    EXPECT_EQ(FromTexture(huge).guest_size, 8192u * 16384 * 16);
}

// The order of the arguments matters: the first format is the image's, the second the view's. An
// image in BC1 can be viewed as R16G16B16A16, but not the reverse. An undefined view format fits
// whatever base the table pairs it with, while an undefined base fits just an undefined view.
TEST(FormatCompatibility, ClassesOfTheViewMustAllBeInTheBase) {
    struct Case {
        vk::Format base, view;
        bool compatible;
    };
    using F = vk::Format;
    const Case cases[] = {
        {F::eR16G16B16A16Unorm, F::eBc1RgbUnormBlock, false},
        {F::eBc1RgbUnormBlock, F::eR16G16B16A16Unorm, true},
        {F::eR8G8B8A8Unorm, F::eR32Uint, true},
        {F::eR8G8B8A8Unorm, F::eR16G16Sfloat, true},
        {F::eR8G8B8A8Unorm, F::eR16Unorm, false},
        {F::eBc1RgbUnormBlock, F::eBc1RgbaUnormBlock, false},
        {F::eBc3UnormBlock, F::eBc7SrgbBlock, false},
        {F::eBc7UnormBlock, F::eR32G32B32A32Uint, true},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eR8G8B8A8Unorm, F::eUndefined, true},
        {F::eUndefined, F::eR8G8B8A8Unorm, false},
        {F::eUndefined, F::eUndefined, true},
        {F::eA4B4G4R4UnormPack16, F::eR16Uint, true},
        {F::eEtc2R8G8B8UnormBlock, F::eEtc2R8G8B8UnormBlock, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsVulkanFormatCompatible(c.base, c.view), c.compatible)
            << vk::to_string(c.base) << " as " << vk::to_string(c.view);
    }
    // While guard is alive a fatal error arrives as an exception, which EXPECT_THROW can catch.
    // The ETC2 format passes in the table when compared with itself, but is fatal when compared
    // with a different one.
    ThrowOnFatal guard;
    EXPECT_THROW(IsVulkanFormatCompatible(F::eR8Unorm, F::eEtc2R8G8B8UnormBlock),
                 std::runtime_error);

    ImageInfo a, b;
    a.pixel_format = F::eR16G16B16A16Unorm;
    b.pixel_format = F::eBc1RgbUnormBlock;
    // ImageInfo::IsCompatible is looser than the format check: the pair refused in one direction
    // above is accepted both ways here, with equal element widths. Differing sample counts still
    // rule it out.
    a.num_bits = b.num_bits = 64;
    EXPECT_TRUE(a.IsCompatible(b));
    EXPECT_TRUE(b.IsCompatible(a));
    b.num_samples = 2;
    EXPECT_FALSE(a.IsCompatible(b));
}

// Registers give sizes in tiles minus one: pitch in units of 8 texels, slice in 8x8 tiles. A pitch
// of 256 is stored as 31 and a 256x128 slice as 511. There is no height register; height comes
// from (511 + 1) * 64 / 256 = 128. A slice_max of 1 makes two layers, 0 and 1.
AmdGpu::ColorBuffer ColorTarget(TileMode mode) {
    AmdGpu::ColorBuffer cb{};
    cb.base_address = 0x200000 >> 8;
    cb.pitch.tile_max = 256 / 8 - 1;
    cb.slice.tile_max = 256 * 128 / 64 - 1;
    cb.info.format = static_cast<u32>(DataFormat::Format8_8_8_8);
    cb.info.number_type = static_cast<u32>(NumberFormat::Unorm);
    cb.attrib.tile_mode_index = static_cast<u32>(mode);
    cb.view.slice_max = 1;
    cb.cmask_base_address = 0x300000 >> 8;
    cb.fmask_base_address = 0x400000 >> 8;
    return cb;
}

TEST(ImageInfo, ColourBufferExtentFromHintOrPitch) {
    AmdGpu::ColorBuffer cb = ColorTarget(TileMode::Thin2DThin);
    cb.info.fast_clear = 1;
    // An empty extent leaves the registers as the source of the size, and size_from_pitch records
    // that. Such a size is the padded surface and may be larger than what the guest draws to.
    const ImageInfo from_pitch{cb, AmdGpu::Liverpool::CbDbExtent{}};
    EXPECT_EQ(from_pitch.size, (Extent3D{256, 128, 1}));
    EXPECT_TRUE(from_pitch.props.size_from_pitch);
    EXPECT_EQ(from_pitch.resources.layers, 2u);
    EXPECT_EQ(from_pitch.guest_size, 256u * 128 * 4 * 2);
    // A level's size includes its layers, so for one level it equals the whole: 256 * 128 * 4 * 2
    // = 262144 bytes.
    EXPECT_EQ(from_pitch.mips_layout[0].size, from_pitch.guest_size);
    EXPECT_EQ(from_pitch.mips_layout[0].height, 128u);
    EXPECT_EQ(from_pitch.meta_info.cmask_addr, 0x300000u);
    // The FMASK register holds an address, but it is not taken over here; with fast_clear set, the
    // CMASK address is.
    EXPECT_EQ(from_pitch.meta_info.fmask_addr, 0u);
    EXPECT_EQ(from_pitch.guest_address, 0x200000u);

    AmdGpu::Liverpool::CbDbExtent hint{};
    hint.width = 200;
    hint.height = 100;
    const ImageInfo from_hint{cb, hint};
    EXPECT_EQ(from_hint.size, (Extent3D{200, 100, 1}));
    EXPECT_FALSE(from_hint.props.size_from_pitch);

    // Linear: the size follows the extent height, level 0 keeps the register pitch.
    AmdGpu::ColorBuffer linear = ColorTarget(TileMode::DisplayLinearAligned);
    const ImageInfo lin{linear, hint};
    EXPECT_FALSE(lin.IsTiled());
    EXPECT_EQ(lin.mips_layout[0].pitch, 256u);
    // The hint shortens the surface to 100 rows but cannot narrow the rows, whose pitch fixes
    // where each one starts. That gives 256 * 100 * 4 * 2 = 204800 bytes.
    EXPECT_EQ(lin.mips_layout[0].height, 100u);
    EXPECT_EQ(lin.guest_size, 256u * 100 * 4 * 2);
}

TEST(ImageInfo, DepthBufferReadOrWriteAddresses) {
    AmdGpu::DepthBuffer db{};
    db.z_info.format = AmdGpu::ZFormat::Z32Float;
    db.z_info.tile_mode_index = static_cast<u32>(TileMode::Depth2DThin64);
    db.z_info.tile_surface_enable = 1;
    db.stencil_info.format = AmdGpu::StencilFormat::Stencil8;
    db.z_read_base = 0x1000;
    db.stencil_read_base = 0x2000;
    db.z_write_base = 0x3000;
    db.stencil_write_base = 0x4000;
    db.depth_size.pitch_tile_max = 512 / 8 - 1;
    db.depth_size.height_tile_max = 256 / 8 - 1;
    db.depth_slice.tile_max = 512 * 256 / 64 - 1;
    // The last argument selects the read or the write addresses. Bases are in units of 256 bytes,
    // so 0x1000 becomes 0x100000, while the HTILE address is passed in as whole bytes.
    const ImageInfo read{db, 3, 0x9000, AmdGpu::Liverpool::CbDbExtent{}, false};
    EXPECT_EQ(read.pixel_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(read.props.is_depth && read.props.has_stencil && read.props.is_tiled);
    // The host format combines depth and stencil, but the guest keeps them apart: num_bits counts
    // depth alone, and the stencil has its own address. stencil_size is one byte per texel of a
    // single slice, while guest_size covers the three slices.
    EXPECT_EQ(read.num_bits, 32u);
    EXPECT_EQ(read.guest_address, 0x100000u);
    EXPECT_EQ(read.stencil_addr, 0x200000u);
    EXPECT_EQ(read.meta_info.htile_addr, 0x9000u);
    EXPECT_EQ(read.stencil_size, 512u * 256);
    EXPECT_EQ(read.guest_size, 512u * 256 * 4 * 3);
    const ImageInfo write{db, 3, 0x9000, AmdGpu::Liverpool::CbDbExtent{}, true};
    EXPECT_EQ(write.guest_address, 0x300000u);
    EXPECT_EQ(write.stencil_addr, 0x400000u);
    db.z_info.tile_surface_enable = 0;
    db.z_info.format = AmdGpu::ZFormat::Z16;
    db.stencil_info.format = AmdGpu::StencilFormat::Invalid;
    const ImageInfo z16{db, 1, 0x9000, AmdGpu::Liverpool::CbDbExtent{}, false};
    // With tile_surface_enable cleared, the HTILE address passed in is ignored and 0 is stored.
    EXPECT_EQ(z16.meta_info.htile_addr, 0u);
    EXPECT_EQ(z16.num_bits, 16u);
    EXPECT_FALSE(z16.props.has_stencil);
    EXPECT_EQ(z16.pixel_format, vk::Format::eD16Unorm);
}

// Every element of a render or depth target, in every slice, has a place of its own inside the
// bytes its registers give, whatever the pitch and height: narrower or shorter than a macro tile,
// not a whole number of them, or whole macro tiles. Detiling reads and write-back writes exactly
// there, so a place past the end or shared with another element loses or corrupts texels.
TEST(ImageInfo, EveryTargetElementHasItsOwnPlaceInTheTargetsBytes) {
    struct Size {
        u32 pitch;
        u32 height;
    };
    constexpr Size sizes[] = {{64, 64}, {72, 40}, {264, 136}, {256, 256}};
    // guest_size is first shown to be exactly the number of elements times their size. If each
    // element then lands on a place of its own inside it, the mapping is one to one and leaves no
    // byte unused. An ASSERT in here ends this lambda, not the whole test.
    const auto expect_placed = [](const ImageInfo& info, u32 width, u32 height) {
        const u32 bpe = info.num_bits / 8;
        ASSERT_EQ(info.guest_size, u64{width} * height * bpe * info.resources.layers);
        std::vector<bool> seen(info.guest_size / bpe);
        u32 failures = 0;
        for (u32 slice = 0; slice < info.resources.layers; ++slice) {
            for (u32 y = 0; y < height; ++y) {
                for (u32 x = 0; x < width; ++x) {
                    const u64 offset = TilingReference::ElementOffset(info, 0, x, y, slice);
                    // The order of the conditions matters: the range check has to come before seen
                    // is indexed.
                    const bool ok =
                        offset % bpe == 0 && offset < info.guest_size && !seen[offset / bpe];
                    // Every failure is counted, but just the first three are printed; a broken
                    // mode could otherwise report tens of thousands of elements.
                    if (!ok && ++failures <= 3) {
                        ADD_FAILURE() << "element " << x << "," << y << "," << slice
                                      << " placed at " << offset;
                    }
                    if (ok) {
                        seen[offset / bpe] = true;
                    }
                }
            }
        }
        EXPECT_EQ(failures, 0u);
    };
    for (u32 mode = 0; mode <= 7; ++mode) {
        for (const auto format : {AmdGpu::ZFormat::Z16, AmdGpu::ZFormat::Z32Float}) {
            for (const Size size : sizes) {
                SCOPED_TRACE(testing::Message()
                             << "depth " << AmdGpu::NameOf(static_cast<TileMode>(mode)) << " "
                             << static_cast<u32>(format) << " " << size.pitch << "x"
                             << size.height);
                AmdGpu::DepthBuffer db{};
                db.z_info.format = format;
                db.z_info.tile_mode_index = mode;
                db.z_read_base = 0x1000;
                db.depth_size.pitch_tile_max = size.pitch / 8 - 1;
                db.depth_size.height_tile_max = size.height / 8 - 1;
                // Pitch and height are multiples of 8, so the division is exact: 72x40 is 45
                // tiles, stored as 44.
                db.depth_slice.tile_max = size.pitch * size.height / 64 - 1;
                expect_placed(ImageInfo{db, 2, 0, AmdGpu::Liverpool::CbDbExtent{}, false},
                              size.pitch, size.height);
            }
        }
    }
    // Colour targets in every thin tiled mode and element width.
    for (u32 mode = 0; mode <= 26; ++mode) {
        const auto tile_mode = static_cast<TileMode>(mode);
        // Leaves out the modes that are thicker than one slice and the aligned linear mode.
        if (AmdGpu::GetMicroTileThickness(AmdGpu::GetArrayMode(tile_mode)) != 1 ||
            tile_mode == TileMode::DisplayLinearAligned) {
            continue;
        }
        for (const DataFormat format : {DataFormat::Format8, DataFormat::Format16,
                                        DataFormat::Format8_8_8_8, DataFormat::Format16_16_16_16}) {
            for (const Size size : sizes) {
                SCOPED_TRACE(testing::Message() << "colour " << AmdGpu::NameOf(tile_mode) << " "
                                                << static_cast<u32>(format) << " " << size.pitch
                                                << "x" << size.height);
                AmdGpu::ColorBuffer cb = ColorTarget(tile_mode);
                cb.info.format = static_cast<u32>(format);
                cb.pitch.tile_max = size.pitch / 8 - 1;
                const u32 bytes = AmdGpu::NumBitsPerBlock(format) / 8;
                cb.slice.tile_max = size.pitch * size.height / 64 - 1;
                const ImageInfo info{cb, AmdGpu::Liverpool::CbDbExtent{}};
                ASSERT_EQ(info.num_bits, bytes * 8);
                expect_placed(info, size.pitch, size.height);
            }
        }
    }
}

TEST(ImageInfo, DisplayBufferPitchAndFormat) {
    using namespace Libraries::VideoOut;
    BufferAttributeGroup group{};
    group.attrib.pixel_format = PixelFormat::A8R8G8B8Srgb;
    group.attrib.width = 1000;
    group.attrib.height = 720;
    group.attrib.tiling_mode = TilingMode::Linear;
    const ImageInfo linear{group, 0x5000000};
    // A linear buffer keeps the width of 1000 as its pitch, while the tiled one below pads it to
    // 1024.
    EXPECT_EQ(linear.pitch, 1000u);
    EXPECT_EQ(linear.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_FALSE(linear.IsTiled());
    EXPECT_EQ(linear.guest_address, 0x5000000u);
    group.attrib.tiling_mode = TilingMode::Tile;
    group.attrib.pixel_format = PixelFormat::A2R10G10B10;
    const ImageInfo tiled{group, 0x5000000};
    EXPECT_EQ(tiled.pitch, 1024u);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_EQ(tiled.pixel_format, vk::Format::eA2B10G10R10UnormPack32);
    ExpectConsistentLayout(tiled);
    ThrowOnFatal guard;
    // A pixel format outside the handled values is fatal in the constructor instead of falling
    // back to a default.
    group.attrib.pixel_format = static_cast<PixelFormat>(0x12345678);
    EXPECT_THROW((ImageInfo{group, 0}), std::runtime_error);
}

// MipOf compares address, pitch, level count and array mode to find the level of the larger image
// that this one is, or gives -1. SliceOf then finds the layer within a given level. After most
// edits the field is put back before the next one, so that each -1 has a single cause.
TEST(ImageInfo, MipOfAndSliceOfFindLevelsAndLayersOfALargerImage) {
    AmdGpu::Image big_desc = Texture(256, 256, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 9,
                                     ImageType::Color2DArray);
    big_desc.depth = 3; // four layers
    const ImageInfo big = FromTexture(big_desc);
    ASSERT_EQ(big.resources.layers, 4u);

    // One layer of level 2 (64x64) viewed as its own image.
    AmdGpu::Image level2 = Texture(64, 64, DataFormat::Format8_8_8_8, TileMode::Thin1DThin, 1);
    // Level 2 holds four layers of 64 * 64 * 4 = 16384 bytes. The address points at its third
    // layer, which is why SliceOf gives 2. Both the offset and slice2 are multiples of 256, so the
    // shift loses nothing.
    const u32 slice2 = big.mips_layout[2].size / 4;
    level2.base_address = (big.guest_address + big.mips_layout[2].offset + 2 * slice2) >> 8;
    ImageInfo small = FromTexture(level2);
    EXPECT_EQ(small.MipOf(big), 2);
    EXPECT_EQ(small.SliceOf(big, 2), 2);
    // Misaligned inside the level, or a different pitch: not a level.
    small.guest_address += 256;
    EXPECT_EQ(small.MipOf(big), -1);
    EXPECT_EQ(small.SliceOf(big, 2), -1);
    small.guest_address -= 256;
    small.pitch = 128;
    EXPECT_EQ(small.MipOf(big), -1);
    // Before the level: no slice.
    small.pitch = 64;
    // Level 3 begins after the four layers of level 2, past this address. Level 9 does not exist,
    // as the larger image has levels 0 to 8.
    EXPECT_EQ(small.SliceOf(big, 3), -1);
    EXPECT_EQ(small.SliceOf(big, 9), -1);
    // Two levels are never a level of another image.
    small.resources.levels = 2;
    EXPECT_EQ(small.MipOf(big), -1);
    // The same bytes under another array mode are not a level of it.
    small.resources.levels = 1;
    // Shows that the restored image matches again, so the -1 that follows comes from the array
    // mode alone.
    EXPECT_EQ(small.MipOf(big), 2);
    small.array_mode = AmdGpu::ArrayMode::Array2DTiledThin1;
    EXPECT_EQ(small.MipOf(big), -1);
}

} // namespace
