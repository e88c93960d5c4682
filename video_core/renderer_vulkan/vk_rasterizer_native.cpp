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
    return impl->pipeline_cache->GetGraphicsPipeline(DrawRegs(), DrawIndirectParams{0, 0});
}

} // namespace Vulkan
