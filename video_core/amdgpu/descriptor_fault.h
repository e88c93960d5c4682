#pragma once

#include <string_view>

#include "common/types.h"

namespace AmdGpu {

// The kinds of guest descriptor or register value that cannot be served. Each costs only the
// resource, draw or dispatch that uses it; the first of each kind is logged.
enum class DescriptorFault : u32 {
    ImageTileMode,      // a T# tiling_index that names no tile mode
    ImageType,          // a T# type that names no image type
    ImageFormat,        // a T# data and number format pair the host has no format for
    ImageSamples,       // a multisampled T# of more than 16 samples
    ImageDepthFormat,   // a depth-compare sample of a T# that has no depth format
    ImageSize,          // a T# describing 4 GiB or more
    NumberConversion,   // SnormNz on a format that is neither 8 nor 16 bits per channel
    ColorTileMode,      // a colour buffer tile_mode_index that names no tile mode
    DepthFormat,        // a depth buffer whose formats name no depth-stencil surface
    ImageOverlap,       // a newer, larger image at the address of a cached one of its format
    PrimitiveType,      // a draw's primitive type register that names no primitive type
    FetchShader,        // a fetch shader outside guest memory or not of the fetch pattern
    VertexAttributes,   // a fetch shader of more attributes than the device's vertex input
    Count,
};

// Logs a warning for the first fault of its kind and counts every one.
void ReportDescriptorFault(DescriptorFault fault, std::string_view detail);

// How many faults of a kind this process has refused.
u64 DescriptorFaultCount(DescriptorFault fault);

} // namespace AmdGpu
