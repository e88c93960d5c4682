// Stand-in for the rasterizer's entries whose recording does not exist yet: occlusion counters are
// left to the command processor's emulation and no host markers are recorded. Draws, dispatches,
// DMA, fences, submissions and the guest-memory hooks are the real ones.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

OcclusionDumpResult Rasterizer::OcclusionDump(VAddr, u32) {
    return OcclusionDumpResult::Emulated;
}
bool Rasterizer::IsCountedOcclusionResult(VAddr, std::optional<u32>*) {
    return false;
}
void Rasterizer::ScopeMarkerBegin(std::string_view) {}
void Rasterizer::ScopeMarkerEnd() {}

} // namespace Vulkan
