// Stand-in for the rasterizer's entries whose recording does not exist yet: no draw, DMA fill or
// copy is recorded, GDS reads answer 0 and occlusion counters are left to the command processor's
// emulation. Dispatches, fences, submissions and the guest-memory hooks are the real ones.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

size_t Rasterizer::Draw(bool, u32, std::span<const u32>, size_t) {
    return 0;
}
void Rasterizer::DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) {}
void Rasterizer::FillBuffer(VAddr, u32, u32, bool) {}
void Rasterizer::CopyBuffer(VAddr, VAddr, u32, bool, bool) {}
bool Rasterizer::CopyBufferHostBatch(std::span<const HostCopy>) {
    return false;
}
u32 Rasterizer::ReadDataFromGds(u32) {
    return 0;
}
OcclusionDumpResult Rasterizer::OcclusionDump(VAddr, u32) {
    return OcclusionDumpResult::Emulated;
}
bool Rasterizer::IsCountedOcclusionResult(VAddr, std::optional<u32>*) {
    return false;
}
bool Rasterizer::BeforeDrawPipePacket(u32, const u32*, u32, int) {
    return false;
}
void Rasterizer::DrainDrawPipe(u32) {}
void Rasterizer::NativeShadowLearnEnd() {}
void Rasterizer::ScopeMarkerBegin(std::string_view) {}
void Rasterizer::ScopeMarkerEnd() {}

void EngineMarker(const u32*) {}

} // namespace Vulkan
