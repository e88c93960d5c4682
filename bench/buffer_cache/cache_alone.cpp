// Buffer cache benchmarks that never fault run the cache alone on their own thread: that thread
// is the command processor's, and the rasterizer they hand the cache answers nothing of guest
// memory. (The sparse arena benchmark faults, and answers for its guest ranges itself.)
#include <functional>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace VideoCore {
bool BufferCache::IsCpThread() const {
    return true;
}
void BufferCache::RunOnCpThread(bool, const std::function<void()>& func) {
    func();
}
} // namespace VideoCore

namespace Vulkan {
Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
}
Rasterizer::~Rasterizer() = default;
void Rasterizer::RegisterMemory(VAddr, u64) {
}
void Rasterizer::MapMemory(VAddr, u64) {
}
bool Rasterizer::IsMapped(VAddr, u64) {
    return false;
}
bool Rasterizer::InvalidateMemory(VAddr, u64, bool) {
    return false;
}
bool Rasterizer::ReadMemory(VAddr, u64, bool, u64) {
    return false;
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return true;
}
} // namespace Vulkan
