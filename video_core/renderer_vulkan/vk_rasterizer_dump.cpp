// Frame dump and probe hooks. No dump is ever started, so there is nothing to note, record or
// probe; the recording paths keep their calling points.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::DumpNote(std::string_view, std::string_view) {}
void Rasterizer::DumpCommand(std::string_view, const Pipeline*, std::string_view) {}
void Rasterizer::DumpAfter(const Pipeline*) {}
void Rasterizer::ProbeBuffer(std::string_view, const VideoCore::Buffer*, u64, u32, VAddr) {}
void Rasterizer::FinishProbes() {}

} // namespace Vulkan
