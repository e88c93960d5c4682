// The part of the memory bridge that only looks guest ranges up: the runtime's callbacks and the
// library's own record of announced ranges. It stays apart from the rasterizer hand-over so that
// readers of guest memory (the shader translator among them) link without a rasterizer.
#include <algorithm>
#include <stdexcept>

#include "common/singleton.h"
#include "core/memory.h"

namespace Core {

namespace {
KelGpuCallbacks host{};
} // Anonymous namespace

void SetHostCallbacks(const KelGpuCallbacks& callbacks) {
    host = callbacks;
}

const KelGpuCallbacks& Host() {
    return host;
}

u8* HostBacking(VAddr address, u64 size) {
    return Common::Singleton<MemoryManager>::Instance()->BackingOf(address, size);
}

void AddressSpace::Register(VAddr address, u64 size, u8* backing) {
    if (size == 0) {
        return;
    }
    std::scoped_lock lock{mappings_mutex};
    mappings.Add(Common::Interval{address, address + size});
    announced.push_back({address, size, backing});
    // The table covers guest addresses below 2^40 only; the part of a range above it is not kept
    // in the table rather than aliasing a lower region.
    const u64 limit = std::min<u64>(address + size, u64{1} << ADDRESS_SPACE_BITS);
    for (u64 off = address; off < limit; off = (off & ~(PAGE_SIZE - 1)) + PAGE_SIZE) {
        backing_pages[off] = backing + (off - address);
    }
}

u8* AddressSpace::PageBacking(VAddr address) const {
    if (address >> ADDRESS_SPACE_BITS) {
        return nullptr;
    }
    u8* const* entry = backing_pages.find(address);
    return entry != nullptr ? *entry : nullptr;
}

void AddressSpace::Protect(VAddr address, u64 size, MemoryPermission permission) {
    if (host.protect == nullptr || host.protect(address, size, static_cast<u32>(permission)) == 0) {
        throw std::runtime_error("GPU protection failed");
    }
}

std::vector<Common::Interval> AddressSpace::GetUsableRegions() const {
    std::scoped_lock lock{mappings_mutex};
    return {mappings.begin(), mappings.end()};
}

u8* AddressSpace::Backing(VAddr address, u64 size) const {
    std::scoped_lock lock{mappings_mutex};
    for (auto it = announced.rbegin(); it != announced.rend(); ++it) {
        if (address >= it->address && address - it->address < it->size) {
            const u64 offset = address - it->address;
            return size <= it->size - offset ? it->backing + offset : nullptr;
        }
    }
    return nullptr;
}

u64 AddressSpace::Clamp(VAddr address, u64 size) const {
    std::scoped_lock lock{mappings_mutex};
    for (auto it = announced.rbegin(); it != announced.rend(); ++it) {
        if (address >= it->address && address - it->address < it->size) {
            return std::min(size, it->size - (address - it->address));
        }
    }
    return 0;
}

u8* MemoryManager::BackingOf(VAddr address, u64 size) const {
    return host.backing != nullptr ? host.backing(address, size) : space.Backing(address, size);
}

u64 MemoryManager::ClampOf(VAddr address, u64 size) const {
    return host.clamp != nullptr ? host.clamp(address, size) : space.Clamp(address, size);
}

} // namespace Core
