// Stand-in for the rasterizer's guest-memory side until the renderer exists: it keeps the mapped
// ranges that decide whether faults, invalidations and readbacks concern the GPU, and holds no
// GPU copies, so there is never anything to invalidate or write back.
#include <shared_mutex>

#include "common/interval_list.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "gpu/fault_path.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

namespace {
std::shared_mutex mapped_mutex;
Common::IntervalList<Common::Interval> mapped_ranges;
} // namespace

Rasterizer::Rasterizer(AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
    VideoCore::RegisterGuestFaultHandler();
    Common::Singleton<Core::MemoryManager>::Instance()->SetRasterizer(this);
}

Rasterizer::~Rasterizer() = default;

void Rasterizer::RegisterMemory(VAddr, u64) {}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    std::unique_lock lock{mapped_mutex};
    mapped_ranges.Add(Common::Interval{address, address + size});
}

bool Rasterizer::IsMapped(VAddr address, u64 size) {
    std::shared_lock lock{mapped_mutex};
    return mapped_ranges.Contains(address, address + size);
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    return IsMapped(address, size);
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool, u64) {
    return IsMapped(address, size);
}

bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}

} // namespace Vulkan
