/*
 * Works out where one element of a tiled surface lies in memory and converts whole images with
 * that. GeometryOf turns the tile mode into numbers, and ElementOffset picks the linear,
 * micro-tiled or macro-tiled formula for the level; both tiled formulas take the order inside an
 * 8x8 tile from PixelIndex. TiledOffsetOfLinearElement splits a linear index into level and
 * coordinates and adds the level's offset. Convert calls it for each element and copies one way or
 * the other.
 */
#include "tools/tiling/tiling_reference.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace TilingReference {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::MicroTileMode;

u32 Bit(u32 value, u32 bit) {
    return (value >> bit) & 1;
}

// Places the listed coordinate bits from bit 0 upward. Each entry is (coordinate, bit).
struct BitSource {
    char coord;
    u32 bit;
};

// Entry i of the order supplies bit i of the result, and unlisted coordinate bits have no effect.
// With the thin order, x = 2 and y = 1 set bits 2 and 1, which gives 6.
u32 Interleave(std::span<const BitSource> order, u32 x, u32 y, u32 z) {
    u32 index = 0;
    for (u32 i = 0; i < order.size(); ++i) {
        const u32 value = order[i].coord == 'x' ? x : order[i].coord == 'y' ? y : z;
        index |= Bit(value, order[i].bit) << i;
    }
    return index;
}

// Counts elements, not bytes. Only the low three bits of x and y are listed, so callers pass
// surface coordinates unreduced.
u32 PixelIndex(MicroTileMode mode, u32 bits, u32 thickness, u32 x, u32 y, u32 z) {
    static constexpr BitSource display8[] = {{'x', 0}, {'x', 1}, {'x', 2},
                                             {'y', 1}, {'y', 0}, {'y', 2}};
    static constexpr BitSource display16[] = {{'x', 0}, {'x', 1}, {'x', 2},
                                              {'y', 0}, {'y', 1}, {'y', 2}};
    static constexpr BitSource display32[] = {{'x', 0}, {'x', 1}, {'y', 0},
                                              {'x', 2}, {'y', 1}, {'y', 2}};
    static constexpr BitSource display64[] = {{'x', 0}, {'y', 0}, {'x', 1},
                                              {'x', 2}, {'y', 1}, {'y', 2}};
    static constexpr BitSource display128[] = {{'x', 0}, {'y', 0}, {'x', 1},
                                               {'y', 1}, {'x', 2}, {'y', 2}};
    static constexpr BitSource thin[] = {{'x', 0}, {'y', 0}, {'x', 1},
                                         {'y', 1}, {'x', 2}, {'y', 2}};
    static constexpr BitSource thick16[] = {{'x', 0}, {'y', 0}, {'x', 1}, {'y', 1},
                                            {'z', 0}, {'z', 1}, {'x', 2}, {'y', 2}};
    static constexpr BitSource thick32[] = {{'x', 0}, {'y', 0}, {'x', 1}, {'z', 0},
                                            {'y', 1}, {'z', 1}, {'x', 2}, {'y', 2}};
    static constexpr BitSource thick64[] = {{'x', 0}, {'y', 0}, {'z', 0}, {'x', 1},
                                            {'y', 1}, {'z', 1}, {'x', 2}, {'y', 2}};
    switch (mode) {
    case MicroTileMode::Display:
        switch (bits) {
        case 8:
            return Interleave(display8, x, y, z);
        case 16:
            return Interleave(display16, x, y, z);
        case 32:
            return Interleave(display32, x, y, z);
        case 64:
            return Interleave(display64, x, y, z);
        default:
            return Interleave(display128, x, y, z);
        }
    case MicroTileMode::Thin:
    case MicroTileMode::Depth:
        return Interleave(thin, x, y, z);
    // Modes other than the three above take the thick orders, whose two z bits number four slices.
    // Eight-slice tiles add the third z bit on top, so the index then reaches 511 instead of 255.
    default: {
        u32 index = bits <= 16   ? Interleave(thick16, x, y, z)
                    : bits == 32 ? Interleave(thick32, x, y, z)
                                 : Interleave(thick64, x, y, z);
        if (thickness == 8) {
            index |= Bit(z, 2) << 8;
        }
        return index;
    }
    }
}

struct Geometry {
    MicroTileMode micro_mode;
    ArrayMode array_mode;
    u32 thickness;
    u32 bits;
    u32 samples;
    // Macro-tiled modes only.
    u32 pipes = 0;
    u32 pipe_bits = 0;
    u32 pipe_config = 0;
    u32 bank_width = 0;
    u32 bank_height = 0;
    u32 num_banks = 0;
    u32 bank_bits = 0;
    u32 tile_split = 0;
    u32 aspect = 0;
};

Geometry GeometryOf(const VideoCore::ImageInfo& info) {
    const auto mode = info.tile_mode;
    Geometry g{};
    g.micro_mode = AmdGpu::GetMicroTileMode(mode);
    g.array_mode = AmdGpu::GetArrayMode(mode);
    g.thickness = AmdGpu::GetMicroTileThickness(g.array_mode);
    g.bits = info.num_bits;
    g.samples = info.num_samples;
    // PixelIndex sends a width it has no case for to its last order, so without this check an odd
    // width would give a wrong address instead of an error.
    if (g.bits != 8 && g.bits != 16 && g.bits != 32 && g.bits != 64 && g.bits != 128) {
        throw std::invalid_argument("element width without a tiling reference");
    }
    // For other modes these fields stay zero, and MacroOffset divides by several of them, so it
    // must only get a macro-tiled geometry.
    if (AmdGpu::IsMacroTiled(g.array_mode)) {
        const auto macro = AmdGpu::CalculateMacrotileMode(mode, g.bits, g.samples);
        g.pipe_config = static_cast<u32>(AmdGpu::GetPipeConfig(mode));
        g.pipes = g.pipe_config == 0 ? 2 : 8;
        g.pipe_bits = g.pipe_config == 0 ? 1 : 3;
        g.bank_width = AmdGpu::GetBankWidth(macro);
        g.bank_height = AmdGpu::GetBankHeight(macro);
        g.num_banks = AmdGpu::GetNumBanks(macro);
        g.bank_bits = static_cast<u32>(std::countr_zero(g.num_banks));
        g.tile_split = AmdGpu::CalculateTileSplit(mode, g.array_mode, g.micro_mode, g.bits);
        g.aspect = AmdGpu::GetMacrotileAspect(macro);
    }
    return g;
}

// Depth tiles keep a pixel's samples together, so the step between pixels grows with the sample
// count. In other modes the step is one element.
u64 ElementInMicroTile(const Geometry& g, u32 pixel) {
    return g.micro_mode == MicroTileMode::Depth ? u64{pixel} * g.bits * g.samples / 8
                                                : u64{pixel} * g.bits / 8;
}

// Slices are stored in slabs of `thickness`; the slice's low bits are placed inside the tile by
// PixelIndex. With 32-bit thin elements and a pitch of 64, element (8, 8) starts tile 9, at 9 *
// 256 = 2304. The thickness is passed separately because a mip can use thinner tiles than `g`
// states.
u64 MicroOffset(const Geometry& g, u32 thickness, u32 x, u32 y, u32 slice, u32 pitch,
                u32 height) {
    const u64 micro_tile_bytes = u64{64} * thickness * g.bits * g.samples / 8;
    const u64 slice_bytes = (u64{pitch} * height * thickness * g.bits * g.samples + 7) / 8;
    const u32 pixel = PixelIndex(g.micro_mode, g.bits, thickness, x, y, slice);
    return (slice / thickness) * slice_bytes +
           (u64{y / 8} * (pitch / 8) + x / 8) * micro_tile_bytes + ElementInMicroTile(g, pixel);
}

bool IsPrtMode(ArrayMode mode) {
    switch (static_cast<u32>(mode)) {
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 15:
        return true;
    default:
        return false;
    }
}

bool Is3DMode(ArrayMode mode) {
    const u32 m = static_cast<u32>(mode);
    return m == 12 || m == 13 || m == 14;
}

// `total` is first built as an offset within a single bank of a single pipe. The pipe and bank
// then come from the tile coordinates and are inserted into it at the end.
u64 MacroOffset(const Geometry& g, u32 bank_swizzle, u32 x, u32 y, u32 slice, u32 pitch,
                u32 height) {
    const u32 t = g.thickness;
    const u32 p = g.pipes;
    u64 element = ElementInMicroTile(g, PixelIndex(g.micro_mode, g.bits, t, x, y, slice));
    u64 micro_tile_bytes = u64{64} * t * g.bits * g.samples / 8;
    u64 slices_per_tile = 1;
    u64 split_slice = 0;
    // A thin tile larger than the split size is cut into pieces that are stored like extra slices.
    // With 1024-byte tiles and a split of 512, byte 600 becomes byte 88 of piece 1.
    if (micro_tile_bytes > g.tile_split && t == 1) {
        slices_per_tile = micro_tile_bytes / g.tile_split;
        split_slice = element / g.tile_split;
        element %= g.tile_split;
        micro_tile_bytes = g.tile_split;
    }
    const u32 macro_pitch = 8 * g.bank_width * p * g.aspect;
    const u32 macro_height = 8 * g.bank_height * g.num_banks / g.aspect;
    // The part of a macro tile held by one bank of one pipe, which comes to bank_width *
    // bank_height micro tiles.
    const u64 macro_bytes =
        micro_tile_bytes * (macro_pitch / 8) * (macro_height / 8) / (p * g.num_banks);
    const u64 macro_offset =
        (u64{y / macro_height} * (pitch / macro_pitch) + x / macro_pitch) * macro_bytes;
    const u64 slice_bytes = u64{pitch / macro_pitch} * (height / macro_height) * macro_bytes;
    const u64 slice_offset = slice_bytes * (split_slice + slices_per_tile * (slice / t));
    const u64 tile_offset =
        (u64{(y / 8) % g.bank_height} * g.bank_width + ((x / 8) / p) % g.bank_width) *
        micro_tile_bytes;
    const u64 total = slice_offset + macro_offset + element + tile_offset;

    // Wrapping makes the pipe and bank pattern repeat in every macro tile. It has to come after
    // `total`, whose macro tile position needs the full coordinates.
    if (IsPrtMode(g.array_mode)) {
        x %= macro_pitch;
        y %= macro_height;
    }
    const u32 tx = x / 8;
    const u32 ty = y / 8;
    u32 pipe = 0;
    switch (g.pipe_config) {
    case 0:
        pipe = Bit(tx, 0) ^ Bit(ty, 0);
        break;
    case 10:
        pipe = (Bit(tx, 1) ^ Bit(ty, 0) ^ Bit(tx, 2)) | (Bit(tx, 0) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
        break;
    case 12:
        pipe = (Bit(tx, 0) ^ Bit(ty, 0) ^ Bit(tx, 1)) | (Bit(tx, 1) ^ Bit(ty, 1)) << 1 |
               (Bit(tx, 2) ^ Bit(ty, 2)) << 2;
        break;
    default:
        throw std::invalid_argument("pipe configuration without a tiling reference");
    }
    // With 8 pipes each slab advances by 3, and whole turns carry into the bank through
    // `slice_rotation`: slab 3 gives 9, so 1 for the pipe and 1 for the bank.
    if (Is3DMode(g.array_mode)) {
        pipe ^= (std::max(1u, p / 2 - 1) * (slice / t)) % p;
    }

    const u32 bx = tx / (g.bank_width * p);
    const u32 by = ty / g.bank_height;
    u32 bank = 0;
    // Low column bits are paired with high row bits. With 16 banks, bx = 0 and by = 8 set bank
    // bits 0 and 1, so the bank is 3.
    switch (g.num_banks) {
    case 16:
        bank = (Bit(bx, 0) ^ Bit(by, 3)) | (Bit(bx, 1) ^ Bit(by, 2) ^ Bit(by, 3)) << 1 |
               (Bit(bx, 2) ^ Bit(by, 1)) << 2 | (Bit(bx, 3) ^ Bit(by, 0)) << 3;
        break;
    case 8:
        bank = (Bit(bx, 0) ^ Bit(by, 2)) | (Bit(bx, 1) ^ Bit(by, 1) ^ Bit(by, 2)) << 1 |
               (Bit(bx, 2) ^ Bit(by, 0)) << 2;
        break;
    case 4:
        bank = (Bit(bx, 0) ^ Bit(by, 1)) | (Bit(bx, 1) ^ Bit(by, 0)) << 1;
        break;
    default:
        bank = Bit(bx, 0) ^ Bit(by, 0);
        break;
    }
    const u32 m = static_cast<u32>(g.array_mode);
    u32 slice_rotation = 0;
    if (m == 4 || m == 7 || m == 8) {
        slice_rotation = (g.num_banks / 2 - 1) * (slice / t);
    } else if (Is3DMode(g.array_mode)) {
        slice_rotation = std::max(1u, p / 2 - 1) * (slice / t) / p;
    }
    const u32 split_rotation = (m == 4 || m == 6 || m == 11 || m == 12)
                                   ? (g.num_banks / 2 + 1) * static_cast<u32>(split_slice)
                                   : 0;
    // The swizzle and rotations can exceed the bank count, and without the modulo the extra bits
    // would run into the upper part of the address.
    bank = ((bank ^ (bank_swizzle + slice_rotation)) ^ split_rotation) % g.num_banks;

    // The low 8 bits stay in place and the rest of `total` moves above the pipe and bank. With 8
    // pipes and 16 banks, total 300, pipe 3 and bank 5 give 44 + 768 + 10240 + 32768 = 43820.
    return (total % 256) | u64{pipe} << 8 | u64{bank} << (8 + g.pipe_bits) |
           (total / 256) << (8 + g.pipe_bits + g.bank_bits);
}

struct LevelDims {
    u32 pitch;
    u32 height;
};

LevelDims DimsOf(const VideoCore::ImageInfo& info, u32 level) {
    const auto& mip = info.mips_layout[level];
    // A partly covered block still takes a whole one, so a pitch of 10 gives 3 blocks.
    if (info.props.is_block) {
        return {std::max((mip.pitch + 3) / 4, 1u), std::max((mip.height + 3) / 4, 1u)};
    }
    return {mip.pitch, mip.height};
}

} // namespace

VideoCore::ImageInfo Surface(AmdGpu::TileMode mode, u32 bits, u32 width, u32 height, u32 levels,
                             u32 layers) {
    VideoCore::ImageInfo info;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.props.is_tiled = info.array_mode != ArrayMode::ArrayLinearAligned;
    info.type = AmdGpu::ImageType::Color2D;
    info.num_bits = bits;
    info.pitch = width;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    // Comes last because the layout depends on the fields set above.
    info.UpdateSize();
    return info;
}

u64 ElementOffset(const VideoCore::ImageInfo& info, u32 level, u32 x, u32 y, u32 slice) {
    const Geometry g = GeometryOf(info);
    const auto [pitch, height] = DimsOf(info, level);
    if (g.array_mode == ArrayMode::ArrayLinearAligned) {
        return ((u64{slice} * height + y) * pitch + x) * (g.bits / 8);
    }
    if (!AmdGpu::IsMacroTiled(g.array_mode)) {
        return MicroOffset(g, g.thickness, x, y, slice, pitch, height);
    }
    // Each bit marks a level of a macro-tiled image that is only micro-tiled. Such a level uses
    // tiles of at most four slices, even in an eight-slice mode.
    if ((info.micro_tiled_mips >> level) & 1) {
        return MicroOffset(g, std::min(g.thickness, 4u), x, y, slice, pitch, height);
    }
    return MacroOffset(g, info.bank_swizzle, x, y, slice, pitch, height);
}

u64 TiledOffsetOfLinearElement(const VideoCore::ImageInfo& info, u64 index) {
    const u32 bpe = info.num_bits / 8;
    u32 level = 0;
    // Takes whole levels off the index until it falls inside one. If level 0 holds 4096 elements
    // and level 1 holds 1024, index 5000 becomes 904 in level 1; at a pitch and height of 32 that
    // is x = 8, y = 28, slice 0.
    while (level < info.resources.levels && index >= info.mips_layout[level].size / bpe) {
        index -= info.mips_layout[level].size / bpe;
        ++level;
    }
    if (level == info.resources.levels) {
        throw std::out_of_range("element past the image");
    }
    const auto [pitch, height] = DimsOf(info, level);
    const u32 x = static_cast<u32>(index % pitch);
    const u32 y = static_cast<u32>((index / pitch) % height);
    const u32 slice = static_cast<u32>(index / (u64{pitch} * height));
    return info.mips_layout[level].offset + ElementOffset(info, level, x, y, slice);
}

namespace {

template <bool to_linear>
std::vector<u8> Convert(const VideoCore::ImageInfo& info, std::span<const u8> source) {
    // A longer source is accepted, and its bytes past guest_size are ignored.
    if (source.size() < info.guest_size) {
        throw std::invalid_argument("source smaller than the image");
    }
    const u32 bpe = info.num_bits / 8;
    std::vector<u8> out(info.guest_size);
    for (u64 index = 0; index < info.guest_size / bpe; ++index) {
        const u64 tiled = TiledOffsetOfLinearElement(info, index);
        // Guards the read when detiling and the write when tiling, since both buffers hold at
        // least guest_size bytes.
        if (tiled + bpe > info.guest_size) {
            throw std::out_of_range("tiled element past the image");
        }
        if constexpr (to_linear) {
            std::memcpy(out.data() + index * bpe, source.data() + tiled, bpe);
        } else {
            std::memcpy(out.data() + tiled, source.data() + index * bpe, bpe);
        }
    }
    return out;
}

} // namespace

std::vector<u8> Detile(const VideoCore::ImageInfo& info, std::span<const u8> tiled) {
    return Convert<true>(info, tiled);
}

std::vector<u8> Tile(const VideoCore::ImageInfo& info, std::span<const u8> linear) {
    return Convert<false>(info, linear);
}

} // namespace TilingReference
