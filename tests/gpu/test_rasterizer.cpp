/*
 * Implements the rasterizer's memory calls without Vulkan: each is logged in order, and mapped
 * ranges are kept in a list. Construction registers the object with the memory manager, MapMemory
 * fills the list, and invalidations and reads are logged first and then accepted only for ranges
 * it contains. Log and list belong to the process, not to an instance, so entries outlive the
 * rasterizer that made them.
 */
#include "tests/gpu/test_rasterizer.h"

#include <sys/mman.h>

#include "common/interval_list.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace gpu_test {
RasterizerLog& Log() {
    static RasterizerLog log;
    return log;
}
} // namespace gpu_test

namespace Vulkan {

namespace {
Common::IntervalList<Common::Interval> mapped;

void Record(const char* op, u64 address, u64 size, u64 ip = 0) {
    auto& log = gpu_test::Log();
    std::scoped_lock lock{log.mutex};
    log.calls.push_back({op, address, size, ip});
}

bool Take(VAddr address, u64 size) {
    if (!mapped.Contains(address, address + size)) {
        return false;
    }
    if (gpu_test::Log().unprotect) {
        // mprotect needs a page-aligned start: address 0x1010 with size 8 gives page 0x1000 and
        // length 0x18, which the kernel rounds up to the whole page.
        const u64 page = address & ~u64{4095};
        mprotect(reinterpret_cast<void*>(page), address + size - page, PROT_READ | PROT_WRITE);
    }
    return true;
}
} // namespace

Rasterizer::Rasterizer(const Device&, AmdGpu::Liverpool* liverpool_) : liverpool{liverpool_} {
    Common::Singleton<Core::MemoryManager>::Instance()->SetRasterizer(this);
}
Rasterizer::~Rasterizer() = default;

void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    Record("register", address, size);
}
void Rasterizer::MapMemory(VAddr address, u64 size) {
    Record("map", address, size);
    mapped.Add(Common::Interval{address, address + size});
}
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    return mapped.Contains(address, address + size);
}
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool) {
    Record("invalidate", address, size);
    return Take(address, size);
}
bool Rasterizer::ReadMemory(VAddr address, u64 size, bool, u64 fault_ip) {
    Record("read", address, size, fault_ip);
    return Take(address, size);
}
bool Rasterizer::PrepareDrawPipeFault(bool) {
    return false;
}

} // namespace Vulkan
