#pragma once

// State shared by the upscale and frame-generation halves of the FSR glue. Touched only on the
// command-processor thread.

#include <chrono>

#include "fsr-vulkan/include/ffx_vk_portable.h"
#include "gpu/fsr_glue.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace kel::fsr {

using Clock = std::chrono::steady_clock;

inline constexpr vk::Format kOwnedFormat = vk::Format::eR8G8B8A8Unorm;
inline constexpr float kDefaultFrameMs = 16.667f;
// Refusals and record failures are printed this many times per kind, then kept quiet.
inline constexpr u32 kReportLimit = 8;

// An image the glue owns for the rest of the run.
struct Owned {
    vk::Image image;
    Vulkan::Allocation* allocation = nullptr;
    vk::Format format = vk::Format::eUndefined;
    vk::ImageUsageFlags usage;
    u32 width = 0;
    u32 height = 0;
};

struct State {
    FfxVkPortableUpscaleContext* context = nullptr;
    FfxVkPortableUpscaleCreateInfo create{};
    Owned output;
    Owned down;
    Owned swapped;
    u32 width = 0;
    u32 height = 0;
    u32 out_width = 0;
    u32 out_height = 0;
    bool failed = false;
    u64 frame = 0;
    Clock::time_point last{};
    u32 refusals = 0;
    u32 dispatch_failures = 0;
};

struct FgState {
    FfxVkPortableFrameGenerationContext* context = nullptr;
    FfxVkPortableFrameGenerationCreateInfo create{};
    Owned hudless;
    Owned current;
    Owned output;
    vk::ImageView view;
    u32 width = 0;
    u32 height = 0;
    bool failed = false;
    bool prepared = false;
    bool reset = true;
    bool prepared_reset = false;
    u64 frame_id = 0;
    float frame_ms = kDefaultFrameMs;
    Clock::time_point last{};
    bool last_valid = false;
    float average_ms = kDefaultFrameMs;
    u64 dispatches = 0;
    u64 shown = 0;
    u32 reports = 0;
    u32 prepare_failures = 0;
    u32 dispatch_failures = 0;
};

inline State g;
inline FgState fg;
// The device the contexts and owned images were made on; kept so that Release can destroy them.
inline const Vulkan::Instance* g_instance = nullptr;

// The glue's only contacts with the clock and with object creation on the device, kept in a
// translation unit of their own (fsr_device.cpp) so that a program can link the glue with a clock
// it moves and creations it makes fail.
Clock::time_point Now();
// One image with its own memory from the renderer's allocator; false leaves both outputs empty.
bool AllocateImage(const Vulkan::Instance& instance, const vk::ImageCreateInfo& info,
                   vk::Image& image, Vulkan::Allocation*& allocation);
// One view; false leaves `view` empty.
bool CreateView(const Vulkan::Instance& instance, const vk::ImageViewCreateInfo& info,
                vk::ImageView& view);

// Creates one 2D image of `format` and `usage` through the renderer's allocator. A zero size or
// any failure answers false and leaves `owned` empty.
bool CreateOwned(const Vulkan::Instance& instance, Owned& owned, vk::Format format, u32 width,
                 u32 height, vk::ImageUsageFlags usage, vk::ImageCreateFlags flags = {});
void DestroyOwned(const Vulkan::Instance& instance, Owned& owned);

// The device as the FSR layer needs it.
FfxVkPortableDeviceInfo DeviceInfo(const Vulkan::Instance& instance);

// An image record for the FSR layer: one mip, one layer.
FfxVkPortableImage PortableImage(const Image& image, FfxVkPortableResourceState state);
FfxVkPortableImage PortableImage(const Owned& owned, FfxVkPortableResourceState state);
// A record for an optional image that is not supplied.
FfxVkPortableImage EmptyImage();

// One colour-image barrier over mip 0, layer 0.
void Barrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags src_stage,
             vk::AccessFlags src_access, vk::PipelineStageFlags dst_stage,
             vk::AccessFlags dst_access, vk::ImageLayout from, vk::ImageLayout to);
// Copies width x height of colour mip 0, layer 0, from `src` (general) to `dst` in `dst_layout`.
void CopyImage(vk::CommandBuffer cmd, vk::Image src, vk::Image dst, vk::ImageLayout dst_layout,
               u32 width, u32 height);

} // namespace kel::fsr
