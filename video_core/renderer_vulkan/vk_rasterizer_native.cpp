#include "video_core/amdgpu/native_batch_markers.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"

namespace Vulkan {

void Rasterizer::NativePassesSetup() {}

void Rasterizer::NativeShadowLearnEnd() {
    NativeShadow::NoteLearnEnd();
}

const GraphicsPipeline* Rasterizer::LookupNativeGraphicsPipeline() {
    // The register file at hand, which DrawRegs would fetch through a call.
    Impl& d = *impl;
    return d.pipeline_cache->GetGraphicsPipeline(d.Regs(), DrawIndirectParams{0, 0});
}

} // namespace Vulkan
