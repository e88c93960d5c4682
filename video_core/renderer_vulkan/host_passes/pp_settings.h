#pragma once

#include "common/types.h"

namespace Vulkan::HostPasses {

// Output conversion of the post-processing pass, pushed to its fragment shader as is.
struct PostProcessingSettings {
    float gamma = 1.0f;  // display gamma adjustment; 1.0 gives the standard sRGB encoding
    u32 hdr = 0;         // non-zero: the sample is written unchanged
    u32 srgb_input = 0;  // non-zero: the input holds sRGB-encoded values read through a UNORM view
};
static_assert(sizeof(PostProcessingSettings) == 12);

} // namespace Vulkan::HostPasses
