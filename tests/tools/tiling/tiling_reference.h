#pragma once

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/texture_cache/image_info.h"

// A plain CPU model of the guest tiling layouts, derived from the tiling tables. It addresses one
// element at a time and is the yardstick the GPU tiling passes are checked against.
namespace TilingReference {

// A single-sample 2D surface of the tile mode with its layout computed.
VideoCore::ImageInfo Surface(AmdGpu::TileMode mode, u32 bits, u32 width, u32 height, u32 levels,
                             u32 layers);

// Byte offset, from the start of the level, of element (x, y, slice) of a level of the image.
// Coordinates are in elements (4x4 blocks for block-compressed images).
u64 ElementOffset(const VideoCore::ImageInfo& info, u32 level, u32 x, u32 y, u32 slice);

// Byte offset in the tiled data of the element at index `index` of the linear data, where the
// linear data holds the levels one after another, each occupying its layout size. Within a level
// the rows are the level's padded `mips_layout` pitch apart, not the declared pitch: for macro-tiled
// surfaces that is a whole number of macro tiles, wider than the surface.
u64 TiledOffsetOfLinearElement(const VideoCore::ImageInfo& info, u64 index);

// Guest (tiled) bytes to linear bytes, and back. Both are `guest_size` bytes.
std::vector<u8> Detile(const VideoCore::ImageInfo& info, std::span<const u8> tiled);
std::vector<u8> Tile(const VideoCore::ImageInfo& info, std::span<const u8> linear);

} // namespace TilingReference
