#pragma once

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace AmdGpu {
// Face culling as the polygon-control register's two cull bits give it (front + 2 * back).
enum class CullMode : u32 { None = 0, Front = 1, Back = 2, FrontAndBack = 3 };
} // namespace AmdGpu

// Stateless conversions of GPU register and descriptor values to Vulkan values. Guest enumerations
// are total tables: a value outside them is a fatal error, and values Vulkan cannot express are
// replaced by the nearest one with a warning.
namespace Vulkan::LiverpoolToVK {

// One guest colour format and the host format with the features the renderer needs of it.
struct SurfaceFormatInfo {
    AmdGpu::DataFormat data_format;
    AmdGpu::NumberFormat number_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

// One guest depth/stencil format pair.
struct DepthFormatInfo {
    AmdGpu::ZFormat z_format;
    AmdGpu::StencilFormat stencil_format;
    vk::Format vk_format;
    vk::FormatFeatureFlags2 flags;
};

std::span<const SurfaceFormatInfo> SurfaceFormats();
std::span<const DepthFormatInfo> DepthFormats();

vk::Format SurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// Whether the table has a host format for this pair; a guest descriptor naming a pair it lacks is
// refused by its caller instead of reaching SurfaceFormat.
bool IsKnownSurfaceFormat(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat num_format);
// The same for a colour buffer's registers; a buffer naming a pair without a host format is
// treated as unbound everywhere it would become an image or an attachment.
bool IsKnownColorFormat(const AmdGpu::ColorBuffer& buffer);
vk::Format DepthFormat(AmdGpu::ZFormat z_format, AmdGpu::StencilFormat stencil_format);
vk::Format PromoteFormatToDepth(vk::Format format);
// The checks guest values pass before the two conversions above, which refuse anything else.
bool IsKnownDepthFormat(AmdGpu::ZFormat z_format, AmdGpu::StencilFormat stencil_format);
bool CanPromoteToDepth(vk::Format format);

vk::ComponentSwizzle ComponentSwizzle(AmdGpu::CompSwizzle comp_swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping comp_mapping);

vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
// The largest count not above num_samples that `supported` holds, or one sample.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported);

// The clear colour of a fast-cleared colour buffer, from its clear words.
vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

vk::PrimitiveTopology PrimitiveType(AmdGpu::PrimitiveType type);
// Whether a draw's primitive type register names a type `PrimitiveType` has a topology for.
bool HasPrimitiveTopology(AmdGpu::PrimitiveType type);
// Whether face culling applies to primitives of this type.
bool IsPrimitiveCulled(AmdGpu::PrimitiveType type);
vk::PolygonMode PolygonMode(AmdGpu::PolygonMode mode);
vk::CullModeFlagBits CullMode(AmdGpu::CullMode mode);
vk::FrontFace FrontFace(AmdGpu::FrontFace face);
vk::CompareOp CompareOp(AmdGpu::CompareFunc func);
vk::StencilOp StencilOp(AmdGpu::StencilFunc op);
vk::BlendFactor BlendFactor(AmdGpu::BlendFactor factor);
bool IsDualSourceBlendFactor(AmdGpu::BlendFactor factor);
vk::BlendOp BlendOp(AmdGpu::BlendFunc func);
vk::LogicOp LogicOp(AmdGpu::LogicOp logic_op);

vk::SamplerAddressMode ClampMode(AmdGpu::ClampMode mode);
vk::Filter Filter(AmdGpu::Filter filter);
vk::SamplerMipmapMode MipFilter(AmdGpu::MipFilter filter);
vk::BorderColor BorderColor(AmdGpu::BorderColor color);
vk::CompareOp DepthCompare(AmdGpu::DepthCompare compare);

} // namespace Vulkan::LiverpoolToVK
