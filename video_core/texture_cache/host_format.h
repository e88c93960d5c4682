#pragma once

#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/vk_common.h"

// Guest-to-host format lookups over the renderer's format tables. A guest format pair the tables
// do not list has no host format; that is fatal, as a description without one cannot be built.
namespace VideoCore {

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
vk::Format DepthFormat(AmdGpu::ZFormat z_format, AmdGpu::StencilFormat stencil_format);
// A colour format that a depth binding reads becomes the depth format of the same layout.
vk::Format PromoteFormatToDepth(vk::Format format);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping mapping);

} // namespace VideoCore
