/*
 * Checks the tiling lookups and calculations against literal expected values, so a changed table
 * entry shows up as a mismatch with a number written here. The first tests read properties
 * straight from a tile mode, array mode, macro tile mode or pipe configuration. Later ones check
 * results derived from several of these, where bits per pixel and sample count also matter. Inputs
 * outside the accepted ranges are tested apart, under a guard that makes a fatal stop catchable.
 * The tests share no state and can run in any order.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/video_core/amdgpu/fatal_guard.h"
#include "video_core/amdgpu/tiling.h"

namespace AmdGpu {
namespace {

TEST(Tiling, TileModeParameters) {
    struct Row {
        TileMode mode;
        ArrayMode array;
        MicroTileMode micro;
        PipeConfig pipe;
        u32 sample_split, tile_split;
    };
    // The last two columns are both plain u32, sample split before tile split, so swapping them in
    // a new row still compiles.
    const Row rows[] = {
        {TileMode::Depth2DThin64, ArrayMode::Array2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16, 1, 64},
        {TileMode::Depth2DThin1K, ArrayMode::Array2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16, 1, 1024},
        {TileMode::Depth2DThinPrt256, ArrayMode::ArrayPrt2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16, 1, 256},
        {TileMode::Depth2DThinPrt1K, ArrayMode::ArrayPrt2DTiledThin1, MicroTileMode::Depth, PipeConfig::P8_32x32_16x16, 1, 1024},
        {TileMode::DisplayLinearAligned, ArrayMode::ArrayLinearAligned, MicroTileMode::Display, PipeConfig::P8_32x32_16x16, 1, 64},
        {TileMode::DisplayThinPrt, ArrayMode::ArrayPrtTiledThin1, MicroTileMode::Display, PipeConfig::P8_32x32_8x16, 2, 64},
        {TileMode::Thin3DThin, ArrayMode::Array3DTiledThin1, MicroTileMode::Thin, PipeConfig::P8_32x32_8x16, 2, 64},
        {TileMode::Thick1DThick, ArrayMode::Array1DTiledThick, MicroTileMode::Thick, PipeConfig::P8_32x32_16x16, 1, 64},
        {TileMode::Thick3DXThick, ArrayMode::Array3DTiledXThick, MicroTileMode::Thick, PipeConfig::P8_32x32_8x16, 1, 64},
        {TileMode::DisplayLinearGeneral, ArrayMode::ArrayLinearGeneral, MicroTileMode::Display, PipeConfig::P2, 1, 64},
    };
    for (const auto& row : rows) {
        // The expectations below are the same lines for every row; the trace tells which mode
        // failed.
        SCOPED_TRACE(NameOf(row.mode));
        EXPECT_EQ(GetArrayMode(row.mode), row.array);
        EXPECT_EQ(GetMicroTileMode(row.mode), row.micro);
        EXPECT_EQ(GetPipeConfig(row.mode), row.pipe);
        EXPECT_EQ(GetSampleSplit(row.mode), row.sample_split);
        EXPECT_EQ(GetTileSplitHw(row.mode), row.tile_split);
    }
    // The alternate configuration is a separate lookup: it can have 16 pipes, while the general
    // linear mode stays at two.
    EXPECT_EQ(GetAltPipeConfig(TileMode::Thin2DThin), PipeConfig::P16_32x32_8x16);
    EXPECT_EQ(GetAltPipeConfig(TileMode::DisplayLinearGeneral), PipeConfig::P2);
}

TEST(Tiling, ArrayAndMacroTileModeTables) {
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array1DTiledThick), 4u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::Array3DTiledXThick), 8u);
    EXPECT_EQ(GetMicroTileThickness(ArrayMode::ArrayPrt3DTiledThin1), 1u);
    // Thickness does not imply macro tiling: this mode is four slices thick, yet counts as not
    // macro tiled.
    EXPECT_FALSE(IsMacroTiled(ArrayMode::Array1DTiledThick));
    EXPECT_TRUE(IsMacroTiled(ArrayMode::Array2DTiledThin1));
    EXPECT_TRUE(IsPrt(ArrayMode::ArrayPrt3DTiledThick));
    EXPECT_FALSE(IsPrt(ArrayMode::Array3DTiledThick));

    EXPECT_EQ(GetBankHeight(MacroTileMode::Mode_1x8_16), 8u);
    EXPECT_EQ(GetNumBanks(MacroTileMode::Mode_1x1_4), 4u);
    EXPECT_EQ(GetMacrotileAspect(MacroTileMode::Mode_1x4_16_Dup), 4u);
    EXPECT_EQ(GetBankWidth(MacroTileMode::Mode_1x1_2_Dup3), 1u);
    EXPECT_EQ(GetAltBankHeight(MacroTileMode::Mode_1x1_16_Dup2), 1u);
    EXPECT_EQ(GetAltMacrotileAspect(MacroTileMode::Mode_1x4_16), 2u);
    // Indexed by the numeric value of the macro tile mode, so the order of the entries matters.
    const u32 alt_banks[16] = {8, 8, 8, 8, 8, 8, 4, 2, 16, 8, 8, 8, 4, 4, 2, 2};
    for (u32 m = 0; m < 16; ++m) {
        EXPECT_EQ(GetAltNumBanks(static_cast<MacroTileMode>(m)), alt_banks[m]) << m;
    }
    EXPECT_EQ(GetPipeCount(PipeConfig::P2), 2u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P8_32x32_8x16), 8u);
    EXPECT_EQ(GetPipeCount(PipeConfig::P16_32x32_8x16), 16u);
}

TEST(Tiling, TileSplitAndMacroTileMode) {
    // Array and micro tile mode are looked up from the same tile mode, so the arguments always
    // agree with each other.
    const auto split = [](TileMode mode, u32 bpp) {
        return CalculateTileSplit(mode, GetArrayMode(mode), GetMicroTileMode(mode), bpp);
    };
    // An 8x8 tile at 32 bpp takes 256 bytes, doubled by a sample split of 2.
    EXPECT_EQ(split(TileMode::Thin2DThin, 32), 512u);
    // Doubling the 1024-byte tile would give 2048; the result is held at 1024.
    EXPECT_EQ(split(TileMode::Thin2DThin, 128), 1024u);
    EXPECT_EQ(split(TileMode::Thin2DThin, 8), 256u); // 2 x 64 bytes, raised to the minimum
    // Depth modes use the split fixed by the mode, here 128, even though the 32 bpp tile itself
    // takes 256 bytes.
    EXPECT_EQ(split(TileMode::Depth2DThin128, 32), 128u);

    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 1), MacroTileMode::Mode_1x1_16);
    // Four samples need 4 x 256 = 1024 bytes, but the 512-byte split caps that, which selects the
    // Dup entry. Uncapped, 1024 bytes would select Mode_1x1_8, as in the thick case below.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 4), MacroTileMode::Mode_1x1_16_Dup);
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 8, 1), MacroTileMode::Mode_1x4_16);
    // Same 64-byte tile as the line above; only the PRT array mode moves it to a different entry.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThinPrt, 8, 1), MacroTileMode::Mode_1x8_16);
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 16, 1), MacroTileMode::Mode_1x2_16);
    // Thick tiles are four slices deep: 32 bpp x 4 x 64 / 8 = 1024 bytes.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thick2DThick, 32, 1), MacroTileMode::Mode_1x1_8);
    // A tile below 64 bytes has no table row of its own: it takes the smallest tile's mode.
    EXPECT_EQ(CalculateMacrotileMode(TileMode::Thin2DThin, 4, 1), MacroTileMode::Mode_1x4_16);
}

TEST(Tiling, LookupsOutsideTheTablesStop) {
    // Must be alive before the first lookup, since EXPECT_THROW needs the fatal stop to arrive as
    // an exception.
    ThrowOnFatal guard;
    // A 1D mode is not macro tiled, so it has no macro tile mode.
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Thin1DThin, 32, 1), std::runtime_error);
    // Three is within the range of sample counts but not a power of two; 32 on the next line is a
    // power of two but too large.
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 3), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Thin2DThin, 32, 32), std::runtime_error);
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Thin2DThin, 0, 1), std::runtime_error);
    // One above the largest accepted depth; 128 bpp is used successfully in the split test.
    EXPECT_THROW(CalculateMacrotileMode(TileMode::Thin2DThin, 129, 1), std::runtime_error);
    EXPECT_THROW(GetPipeCount(PipeConfig::P4_16x16), std::runtime_error);
    EXPECT_THROW(GetArrayMode(static_cast<TileMode>(27)), std::runtime_error);
    EXPECT_THROW(GetTileSplitHw(static_cast<TileMode>(32)), std::runtime_error);
    EXPECT_THROW(IsMacroTiled(static_cast<ArrayMode>(16)), std::runtime_error);
    // The valid modes are 0 to 15, so 16 is the first value past the table.
    EXPECT_THROW(GetAltNumBanks(static_cast<MacroTileMode>(16)), std::runtime_error);
}

TEST(Tiling, Names) {
    // Naming does not stop on a value without a mode: GetArrayMode throws for 27 under the guard,
    // while NameOf returns normally with no guard here.
    EXPECT_EQ(NameOf(static_cast<TileMode>(27)), "");
    EXPECT_EQ(NameOf(static_cast<TileMode>(40)), "");
    EXPECT_EQ(NameOf(TileMode::DisplayLinearGeneral), "DisplayLinearGeneral");
    EXPECT_EQ(NameOf(TileMode::Thick3DXThick), "Thick3DXThick");
}

} // namespace
} // namespace AmdGpu
