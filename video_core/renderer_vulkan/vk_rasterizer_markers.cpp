// Debug scope markers: both marker switches are fixed off and no draw pipe exists, so each returns
// at once and records nothing.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::ScopeMarkerBegin(std::string_view, bool) {}
void Rasterizer::ScopeMarkerEnd(bool) {}
void Rasterizer::ScopedMarkerInsert(std::string_view, bool) {}
void Rasterizer::ScopedMarkerInsertColor(std::string_view, u32, bool) {}

} // namespace Vulkan
