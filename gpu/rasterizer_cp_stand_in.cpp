// Stand-in for the command-processor side of the rasterizer until the renderer exists: no draw,
// dispatch or copy is recorded, fences are written at once by the command processor, and nothing
// is ever pending on the GPU. The guest-memory side is in rasterizer_stand_in.cpp.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

size_t Rasterizer::Draw(bool, u32, std::span<const u32>, size_t) {
    return 0;
}
void Rasterizer::DrawIndirect(bool, VAddr, u32, u32, u32, VAddr, u16, u16) {}
void Rasterizer::DispatchDirect() {}
void Rasterizer::DispatchIndirect(VAddr, u32, u32) {}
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
bool Rasterizer::DeferUnifiedFence(VAddr, u32, std::optional<u32>, bool,
                                   Common::UniqueFunction<void>) {
    return false;
}
bool Rasterizer::PendingUnifiedLabel(VAddr, u32&) {
    return false;
}
void Rasterizer::SyncUnifiedRead(VAddr, u64) {}
void Rasterizer::BeforeGpuThreadWrite(VAddr, u64) {}
void Rasterizer::OnGpuThreadWrite(VAddr, u64) {}
void Rasterizer::OnFence() {}
void Rasterizer::Finish() {}
void Rasterizer::Flush() {}
void Rasterizer::OnSubmit() {}
bool Rasterizer::BeforeDrawPipePacket(u32, const u32*, u32, int) {
    return false;
}
void Rasterizer::DrainDrawPipe(u32) {}
void Rasterizer::NativeShadowLearnEnd() {}
void Rasterizer::SetAsyncCompute(bool async) {
    async_compute_translation = async;
}
void Rasterizer::ScopeMarkerBegin(std::string_view) {}
void Rasterizer::ScopeMarkerEnd() {}

void EngineMarker(const u32*) {}

} // namespace Vulkan
