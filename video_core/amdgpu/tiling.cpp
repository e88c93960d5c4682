/*
 * Describes GPU surface tiling through three constant tables, indexed by the numeric value of a
 * tile mode, an array mode or a macro tile mode. The one-line getters fetch a row through a
 * checked accessor and return one column of it. CalculateMacrotileMode links the tables: it takes
 * the array mode, thickness and split size behind a tile mode, works out the bytes of a tile, and
 * turns them into a macro tile mode whose bank layout the getters can then look up. Nothing here
 * changes at run time, so calls may come in any order.
 */
#include "video_core/amdgpu/tiling.h"

#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// valid marks codes that tile_mode.inc lists. Gaps are zero-filled, and their zeros would
// otherwise read as real enumerators such as ArrayLinearGeneral.
struct TileModeRow {
    bool valid;
    std::string_view name;
    ArrayMode array_mode;
    MicroTileMode micro_tile_mode;
    PipeConfig pipe_config;
    PipeConfig alt_pipe_config;
    u32 sample_split;
    u32 tile_split_hw;
};

constexpr std::array<TileModeRow, 32> MakeTileModeRows() {
    std::array<TileModeRow, 32> rows{};
// Entries land at the index of their own code, so their order in the list is free. A code of 32 or
// more fails to compile, because the table is a constant expression; a repeated code keeps the
// later row.
#define TILE_MODE(name, code, array, micro, pipe, alt_pipe, sample_split, tile_split)              \
    rows[code] = {true,         #name,        ArrayMode::array, MicroTileMode::micro,               \
                  PipeConfig::pipe, PipeConfig::alt_pipe, sample_split, tile_split};
#include "video_core/amdgpu/tile_mode.inc"
#undef TILE_MODE
    return rows;
}

constexpr auto TILE_MODE_ROWS = MakeTileModeRows();

const TileModeRow& TileRow(TileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index >= TILE_MODE_ROWS.size() || !TILE_MODE_ROWS[index].valid) {
        UNREACHABLE_MSG("Unknown tile mode = {}", index);
    }
    return TILE_MODE_ROWS[index];
}

struct ArrayModeRow {
    u32 thickness;
    bool macro_tiled;
    bool prt;
};

// ArrayRow indexes by enumerator value, so rows must stay in the enum's order. The prt rows are
// all macro tiled too, which CalculateMacrotileMode relies on to accept them.
constexpr std::array<ArrayModeRow, 16> ARRAY_MODE_ROWS{{
    {1, false, false}, // ArrayLinearGeneral
    {1, false, false}, // ArrayLinearAligned
    {1, false, false}, // Array1DTiledThin1
    {4, false, false}, // Array1DTiledThick
    {1, true, false},  // Array2DTiledThin1
    {1, true, true},   // ArrayPrtTiledThin1
    {1, true, true},   // ArrayPrt2DTiledThin1
    {4, true, false},  // Array2DTiledThick
    {8, true, false},  // Array2DTiledXThick
    {4, true, true},   // ArrayPrtTiledThick
    {4, true, true},   // ArrayPrt2DTiledThick
    {1, true, true},   // ArrayPrt3DTiledThin1
    {1, true, false},  // Array3DTiledThin1
    {4, true, false},  // Array3DTiledThick
    {8, true, false},  // Array3DTiledXThick
    {4, true, true},   // ArrayPrt3DTiledThick
}};

const ArrayModeRow& ArrayRow(ArrayMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index >= ARRAY_MODE_ROWS.size()) {
        UNREACHABLE_MSG("Unknown array mode = {}", index);
    }
    return ARRAY_MODE_ROWS[index];
}

struct MacroTileRow {
    u32 bank_width;
    u32 bank_height;
    u32 num_banks;
    u32 macrotile_aspect;
    u32 alt_bank_height;
    u32 alt_num_banks;
    u32 alt_macrotile_aspect;
};

// Ordered by enumerator value as well. Rows 8 to 15 belong to partially resident modes, which
// CalculateMacrotileMode reaches by adding 8.
constexpr std::array<MacroTileRow, 16> MACRO_TILE_ROWS{{
    {1, 4, 16, 4, 4, 8, 2},  // Mode_1x4_16
    {1, 2, 16, 2, 4, 8, 2},  // Mode_1x2_16
    {1, 1, 16, 2, 2, 8, 1},  // Mode_1x1_16
    {1, 1, 16, 2, 2, 8, 1},  // Mode_1x1_16_Dup
    {1, 1, 8, 1, 1, 8, 1},   // Mode_1x1_8
    {1, 1, 4, 1, 1, 8, 1},   // Mode_1x1_4
    {1, 1, 2, 1, 1, 4, 1},   // Mode_1x1_2
    {1, 1, 2, 1, 1, 2, 1},   // Mode_1x1_2_Dup
    {1, 8, 16, 4, 4, 16, 2}, // Mode_1x8_16
    {1, 4, 16, 4, 4, 8, 2},  // Mode_1x4_16_Dup
    {1, 2, 16, 2, 2, 8, 1},  // Mode_1x2_16_Dup
    {1, 1, 16, 2, 1, 8, 1},  // Mode_1x1_16_Dup2
    {1, 1, 8, 1, 1, 4, 1},   // Mode_1x1_8_Dup
    {1, 1, 4, 1, 1, 4, 1},   // Mode_1x1_4_Dup
    {1, 1, 2, 1, 1, 2, 1},   // Mode_1x1_2_Dup2
    {1, 1, 2, 1, 1, 2, 1},   // Mode_1x1_2_Dup3
}};

const MacroTileRow& MacroRow(MacroTileMode mode) {
    const u32 index = static_cast<u32>(mode);
    if (index >= MACRO_TILE_ROWS.size()) {
        UNREACHABLE_MSG("Unknown macro tile mode = {}", index);
    }
    return MACRO_TILE_ROWS[index];
}

} // namespace

ArrayMode GetArrayMode(TileMode mode) {
    return TileRow(mode).array_mode;
}
MicroTileMode GetMicroTileMode(TileMode mode) {
    return TileRow(mode).micro_tile_mode;
}
PipeConfig GetPipeConfig(TileMode mode) {
    return TileRow(mode).pipe_config;
}
PipeConfig GetAltPipeConfig(TileMode mode) {
    return TileRow(mode).alt_pipe_config;
}
u32 GetSampleSplit(TileMode mode) {
    return TileRow(mode).sample_split;
}
u32 GetTileSplitHw(TileMode mode) {
    return TileRow(mode).tile_split_hw;
}

u32 GetMicroTileThickness(ArrayMode mode) {
    return ArrayRow(mode).thickness;
}
bool IsMacroTiled(ArrayMode mode) {
    return ArrayRow(mode).macro_tiled;
}
bool IsPrt(ArrayMode mode) {
    return ArrayRow(mode).prt;
}

u32 GetBankWidth(MacroTileMode mode) {
    return MacroRow(mode).bank_width;
}
u32 GetBankHeight(MacroTileMode mode) {
    return MacroRow(mode).bank_height;
}
u32 GetNumBanks(MacroTileMode mode) {
    return MacroRow(mode).num_banks;
}
u32 GetMacrotileAspect(MacroTileMode mode) {
    return MacroRow(mode).macrotile_aspect;
}
u32 GetAltBankHeight(MacroTileMode mode) {
    return MacroRow(mode).alt_bank_height;
}
u32 GetAltNumBanks(MacroTileMode mode) {
    return MacroRow(mode).alt_num_banks;
}
u32 GetAltMacrotileAspect(MacroTileMode mode) {
    return MacroRow(mode).alt_macrotile_aspect;
}

u32 GetPipeCount(PipeConfig config) {
    switch (config) {
    case PipeConfig::P2:
        return 2;
    case PipeConfig::P8_32x32_8x16:
    case PipeConfig::P8_32x32_16x16:
        return 8;
    case PipeConfig::P16_32x32_8x16:
        return 16;
    default:
        UNREACHABLE_MSG("Unknown pipe config = {}", static_cast<u32>(config));
    }
}

// Returns the byte size at which a tile is split. Depth takes the size from the tile mode's row,
// capped at 1024; the rest scale the row's sample split by one sample's micro tile. With a sample
// split of 2 on a thin mode, 32 bpp gives 2 * 256 = 512, 8 bpp gives 128, raised to 256, and 128
// bpp gives 2048, cut to 1024.
u32 CalculateTileSplit(TileMode tile_mode, ArrayMode array_mode, MicroTileMode micro_tile_mode,
                       u32 bpp) {
    if (micro_tile_mode == MicroTileMode::Depth) {
        return std::min(GetTileSplitHw(tile_mode), 1024u);
    }
    // The division by 8 comes last so that elements below one byte still count: 1 bpp on a thin
    // mode gives 64 / 8 = 8 bytes.
    const u32 micro_tile_bytes = bpp * GetMicroTileThickness(array_mode) * 64 / 8;
    const u32 split = std::max(GetSampleSplit(tile_mode) * micro_tile_bytes, 256u);
    return std::min(split, 1024u);
}

MacroTileMode CalculateMacrotileMode(TileMode tile_mode, u32 bpp, u32 num_samples) {
    ASSERT_MSG(num_samples != 0 && std::has_single_bit(num_samples) && num_samples <= 16,
               "Invalid sample count {}", num_samples);
    ASSERT_MSG(bpp >= 1 && bpp <= 128, "Invalid bpp {}", bpp);
    const ArrayMode array_mode = GetArrayMode(tile_mode);
    ASSERT_MSG(IsMacroTiled(array_mode), "Tile mode not macro tiled");

    const u32 thickness = GetMicroTileThickness(array_mode);
    const u32 sample_bytes = num_samples * (bpp * thickness * 64 / 8);
    const u32 split = CalculateTileSplit(tile_mode, array_mode, GetMicroTileMode(tile_mode), bpp);
    // The floor of 64 keeps the quotient below at 1 or more. A quotient of 0 has bit width 0, and
    // subtracting 1 would wrap to a huge mode.
    const u32 tile_bytes = std::max(std::min(sample_bytes, split), 64u);
    // Rounds log2 of the 64-byte units down. Four 32 bpp samples on a thin mode take 1024 bytes; a
    // split of 256 leaves 256 / 64 = 4, so mode 2, or 10 when partially resident. The split's cap
    // of 1024 keeps mode within 0 to 4.
    const u32 mode = static_cast<u32>(std::bit_width(tile_bytes / 64) - 1);
    return static_cast<MacroTileMode>(IsPrt(array_mode) ? mode + 8 : mode);
}

std::string_view NameOf(TileMode mode) {
    const u32 index = static_cast<u32>(mode);
    // Repeats TileRow's check so that an unlisted code gives an empty view instead of reaching
    // UNREACHABLE_MSG. Names view string literals and stay valid for the whole run.
    if (index >= TILE_MODE_ROWS.size() || !TILE_MODE_ROWS[index].valid) {
        return {};
    }
    return TILE_MODE_ROWS[index].name;
}

bool IsKnownTileMode(TileMode mode) {
    const u32 index = static_cast<u32>(mode);
    return index < TILE_MODE_ROWS.size() && TILE_MODE_ROWS[index].valid;
}

} // namespace AmdGpu
