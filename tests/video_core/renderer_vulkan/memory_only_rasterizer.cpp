// Guest memory without a GPU side: the memory manager tells the rasterizer about mappings, and
// these binaries have none, so the calls do nothing.

#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::RegisterMemory(VAddr, u64) {}
void Rasterizer::MapMemory(VAddr, u64) {}
bool Rasterizer::InvalidateMemory(VAddr, u64, bool) {
    return false;
}

} // namespace Vulkan
