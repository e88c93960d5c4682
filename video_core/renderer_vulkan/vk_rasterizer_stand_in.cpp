// Stand-in for the rasterizer's entries whose recording does not exist yet: no draw is recorded
// and occlusion counters are left to the command processor's emulation. Dispatches, DMA, fences,
// submissions and the guest-memory hooks are the real ones.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

size_t Rasterizer::Draw(bool, u32, std::span<const u32>, size_t) {
    return 0;
}
void Rasterizer::DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) {}
OcclusionDumpResult Rasterizer::OcclusionDump(VAddr, u32) {
    return OcclusionDumpResult::Emulated;
}
bool Rasterizer::IsCountedOcclusionResult(VAddr, std::optional<u32>*) {
    return false;
}
void Rasterizer::NativeShadowLearnEnd() {}
void Rasterizer::ScopeMarkerBegin(std::string_view) {}
void Rasterizer::ScopeMarkerEnd() {}

} // namespace Vulkan
