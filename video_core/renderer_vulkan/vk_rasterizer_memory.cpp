// The entries through which game threads, the runtime program and the command processor tell the
// GPU-side caches that guest memory was mapped, written or is about to be read. They run on the
// calling thread and never wait for the command processor.
#include <mutex>
#include <shared_mutex>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer_impl.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

bool Rasterizer::IsMapped(VAddr address, u64 size) {
    if (size == 0 || address + size < address) {
        return false;
    }
    std::shared_lock lock{impl->mapped_ranges_mutex};
    return impl->mapped_ranges.Contains(address, address + size);
}

bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool locks_held) {
    ++bind_epoch;
    if (!IsMapped(address, size)) {
        return false;
    }
    impl->buffer_cache->InvalidateMemory(address, size, locks_held);
    impl->texture_cache->InvalidateMemory(address, size);
    return true;
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool locks_held, u64 fault_ip) {
    ++bind_epoch;
    if (!IsMapped(address, size)) {
        return false;
    }
    impl->buffer_cache->ReadMemory(address, size, false, locks_held, fault_ip);
    return true;
}

void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    ++bind_epoch;
    impl->buffer_cache->NoteMappingChange(address, size);
    impl->page_manager->OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    ++bind_epoch;
    impl->buffer_cache->NoteMappingChange(address, size);
    std::unique_lock lock{impl->mapped_ranges_mutex};
    if (address < address + size) {
        impl->mapped_ranges.Add(Common::Interval{address, address + size});
    }
}

void Rasterizer::BeforeGpuThreadWrite(VAddr address, u64 size) {
    ++bind_epoch;
    if (size != 0) {
        impl->page_manager->InvalidateSrtWriteWatches(address, size);
    }
}

void Rasterizer::OnGpuThreadWrite(VAddr address, u64 size) {
    ++bind_epoch;
    impl->page_manager->InvalidateSrtWriteWatches(address, size);
    impl->buffer_cache->OnGpuThreadWrite(address, size);
}

void Rasterizer::WithSrtDirectWrite(const std::function<void()>& write) {
    impl->page_manager->WithSrtDirectWrite(write);
}

} // namespace Vulkan
