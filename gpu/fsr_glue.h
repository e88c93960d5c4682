#pragma once

// FSR 3 anti-aliasing, upscaling and frame generation for the renderer. The rasterizer's resolve
// hooks call Prepare/Check/Record/RecordCopyOut and FgPrepare/FgRecordPrepare; the presenter's frame
// preparation calls FgBeginDispatch/FgRecordDispatch/FgView and SetGeneratedFrame. All of this
// runs on the command-processor thread; only the switches and counters in fsr_upscale.h are shared.

#include "common/types.h"
#include "gpu/fsr_upscale.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
}

namespace kel::fsr {

// A Vulkan image as the glue describes it to the FSR layer.
struct Image {
    vk::Image image;
    vk::Format format = vk::Format::eUndefined;
    vk::ImageUsageFlags usage;
    vk::ImageAspectFlags aspect;
    u32 width = 0;
    u32 height = 0;
};

// One FSR dispatch: the inputs come from the rasterizer, output and timing from Prepare.
struct Frame {
    Image color;
    Image depth;
    Image motion;
    Image output;
    float jitter[2] = {};
    float mv_scale[2] = {};
    float frame_ms = 0.0f;
    u64 frame_id = 0;
    // Jitter phase the rasterizer detected: 1, 2, or anything else for none.
    s32 phase = 0;
    bool reset = false;
};

// The frame-generation timing decided at the resolve, passed on to the prepare recording.
struct FgPrepared {
    float frame_ms = 0.0f;
    bool reset = false;
};

// The game's flipped display buffer.
struct Flip {
    vk::Image image;
    u32 width = 0;
    u32 height = 0;
};

// Creates the upscale context on first use and completes `frame` (output, jitter, motion-vector
// scale, timing). False leaves the game's resolve alone this frame.
bool Prepare(const Vulkan::Instance& instance, u32 width, u32 height, Frame& frame);
// Validates the complete frame before anything is recorded.
bool Check(const Frame& frame);
// Records the upscale dispatch into the glue's output image.
void Record(vk::CommandBuffer cmd, const Frame& frame);
// The context exists and its output size differs from its render size.
bool Upscaling();
// Copies the FSR output into `target`, which must be in the transfer-destination layout.
void RecordCopyOut(vk::CommandBuffer cmd, const Frame& frame, vk::Image target, u32 width,
                   u32 height, bool swap_rb);

// Decides the frame-generation timing of this frame and creates the frame-generation context on
// first use. False: nothing is prepared for the next flip.
bool FgPrepare(const Vulkan::Instance& instance, const Frame& frame, FgPrepared& prepared);
// Records the HUD-less copy of the FSR output and the frame-generation prepare.
void FgRecordPrepare(vk::CommandBuffer cmd, const Frame& frame, const FgPrepared& prepared);
// At a flip: whether a frame is interpolated (return) and whether it is shown (`show`).
bool FgBeginDispatch(const Flip& flip, bool& show);
// Records the interpolation; the flip image must be in the transfer-source layout. Afterwards the
// generated frame is readable through FgView in the shader-read-only layout.
void FgRecordDispatch(vk::CommandBuffer cmd, const Flip& flip);
vk::ImageView FgView();

// Destroys the contexts, the owned images and the view (the device must be idle) and returns the
// glue to its state at start, so that it may be used again on another device; the switches and
// counters stay. The presenter calls it before its device goes.
void Release();

} // namespace kel::fsr
