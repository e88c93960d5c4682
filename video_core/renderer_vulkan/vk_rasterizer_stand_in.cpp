// Stand-in for the rasterizer's entries whose recording does not exist yet: no host markers are
// recorded and no native shadow batch is learned.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::NativeShadowLearnEnd() {}
void Rasterizer::ScopeMarkerBegin(std::string_view) {}
void Rasterizer::ScopeMarkerEnd() {}

} // namespace Vulkan
