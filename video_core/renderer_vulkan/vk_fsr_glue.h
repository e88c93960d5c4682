#pragma once

// What the rasterizer's resolve hooks need of the FSR 3 glue: the inputs of one dispatch and the
// calls that prepare, check and record it and copy its output into the game's target.

#include "common/types.h"
#include "gpu/fsr_upscale.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace kel::fsr {

struct Image {
    vk::Image image;
    vk::Format format;
    vk::ImageUsageFlags usage;
    vk::ImageAspectFlags aspect;
    u32 width;
    u32 height;
};

// One FSR dispatch: the game's scene at the render size, and what Prepare fills in.
struct Frame {
    Image color;
    Image depth;
    Image motion;
    Image output;
    float jitter[2];
    float mv_scale[2];
    float frame_ms;
    u64 frame_id;
    s32 phase;
    bool reset;
};

struct FgPrepared {
    float frame_ms;
    bool reset;
};

// False leaves the game's resolve alone this frame; a context that cannot be made turns FSR off
// for the rest of the run.
bool Prepare(const Vulkan::Instance& instance, u32 width, u32 height, Frame& frame);
bool Check(const Frame& frame);
void Record(vk::CommandBuffer cmdbuf, const Frame& frame);
bool Upscaling();
void RecordCopyOut(vk::CommandBuffer cmdbuf, const Frame& frame, vk::Image target, u32 width,
                   u32 height, bool swap_rb);
bool FgPrepare(const Vulkan::Instance& instance, const Frame& frame, FgPrepared& prepared);
void FgRecordPrepare(vk::CommandBuffer cmdbuf, const Frame& frame, const FgPrepared& prepared);

} // namespace kel::fsr
