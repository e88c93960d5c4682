#pragma once

// The sizes, placement and formats presentation derives from a flip: the frame size wanted for an
// area of the window, where the frame sits in that area, the view format of a display buffer and
// the PQ decoding table of HDR10 captures.

#include <array>

#include "common/types.h"
#include "gpu/videoout/video_out_driver.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

struct FrameSize {
    u32 width;
    u32 height;
    bool operator==(const FrameSize&) const = default;
};

// The largest size of the game's aspect `ratio` (width / height) that fits an area of
// `width` × `height` pixels, each side truncated toward zero and at least 1.
FrameSize FitExpectedGameSize(float ratio, s32 width, s32 height);

struct FramePlacement {
    u32 x;
    u32 y;
    u32 width;
    u32 height;
    bool operator==(const FramePlacement&) const = default;
};

// Where a frame of `frame_width` × `frame_height` is drawn in an area of `area_width` ×
// `area_height`: as wide or as high as the area allows, centred along the other side.
FramePlacement PlaceFrame(u32 frame_width, u32 frame_height, u32 area_width, u32 area_height);

// The view format through which a display buffer's cached image is sampled; the cached image is
// stored in RGBA order, so an ARGB guest format swaps red and blue here. Fatal for a format that
// no display buffer may have.
vk::Format GetFrameViewFormat(Libraries::VideoOut::PixelFormat format);

// SMPTE ST 2084 decoding of the 10-bit code values 0..1023 into nits.
const std::array<float, 1024>& GetPqDecodeNitsLut();

} // namespace Vulkan
